/*
 * Rendering an event through its row of type_info_table: the full text
 * with its clean-up of unprintable bytes, the alert, short and XML forms,
 * the duplicate test, and the default text functions that rows name.
 *
 * Clean-up: a line feed becomes a blank (a final one ends the text); any
 * other byte below 32, 127 and every byte from 128 up becomes '~'.  In
 * developer mode a replaced byte is reported as a coding bug (which stops
 * the process), except in the coding-bug event's own text; an event that
 * this process took from the library and holds is acknowledged first.
 */
#include <string.h>

#include "em_post.h"
#include "em_render.h"
#include "em_render_impl.h"
#include "em_xml.h"
#include "qor_coding_bug.h"

namespace {

const type_info_t &row_of(const evt_t *e)
{
    return type_info_table[sanitize_evt_type(e->type)];
}

/* Cleans buf in place; returns the last byte replaced, or -1. */
int clean_text(char *buf)
{
    int replaced = -1;
    for (size_t i = 0; buf[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(buf[i]);
        if (c == '\n') {
            if (buf[i + 1] == '\0')
                buf[i] = '\0';
            else
                buf[i] = ' ';
        } else if (c < 32 || c >= 127) {
            buf[i] = '~';
            replaced = c;
        }
    }
    return replaced;
}

void report_unprintable(const evt_t *e, int byte, const char *text)
{
    if (!em_has_inited() || !in_developer_mode || e->type == EVT_CODING_BUG)
        return;
    em_render_ack(e);
    const char *key = evt_type_to_type_string(e->type);
    qor_print("event type %s has 0x%02X byte in string: %s", key, byte, text);
    qor_coding_bug(EVT_SEV_MINOR, __FILE__, __LINE__, "event type %s has 0x%02X byte in string: %s", key,
                   byte, text);
}

/* The cleaned full text cut to the short form's 63 characters. */
void short_text(evt_t *e, char *buf)
{
    char full[MAX_EVT_DATA_STRLEN];
    evt_type_data_to_string(e, full);
    size_t n = strnlen(full, MAX_EVT_SHORTDESC_STRLEN - 1);
    memcpy(buf, full, n);
    buf[n] = '\0';
}

} // namespace

extern "C" {

void evt_type_data_to_string(evt_t *e, char *buf)
{
    buf[0] = '\0';
    row_of(e).evt_conv_fn(e, buf);
    buf[MAX_EVT_DATA_STRLEN - 1] = '\0';
    int byte = clean_text(buf);
    if (byte >= 0)
        report_unprintable(e, byte, buf);
}

void evt_type_data_to_alert_string(evt_t *e, char *buf)
{
    buf[0] = '\0';
    row_of(e).evt_conv_fn(e, buf);
}

void evt_type_data_to_short_string(evt_t *e, char *buf)
{
    buf[0] = '\0';
    row_of(e).short_conv_fn(e, buf);
}

void evt_type_data_to_xml(evt_t *e, char *buf)
{
    buf[0] = '\0';
    row_of(e).xml_conv_fn(e, buf);
}

int evt_is_duplicate_alert(evt_t *a, evt_t *b)
{
    if (a == b)
        return 1;
    if (a->type != b->type)
        return 0;
    return row_of(a).compare_evt_fn(a, b) != 0;
}

void def_conv(evt_t *, char *buf)
{
    strcpy(buf, "Binary data");
}

void def_short_conv(evt_t *e, char *buf)
{
    short_text(e, buf);
}

/* The short text escaped for element content, so that a document that
 * embeds the XML form stays well-formed. */
void def_xml_conv(evt_t *e, char *buf)
{
    char text[MAX_EVT_SHORTDESC_STRLEN];
    short_text(e, text);
    em_xml_escape(buf, MAX_EVT_DATA_STRLEN, text);
}

} // extern "C"
