/*
 * Renderers of the text payloads.  Each copies the text from its offset up
 * to its NUL, the event's end (total_len) or the buffer's limit, whichever
 * comes first, and terminates the copy inside the buffer.
 */
#include <string.h>

#include <algorithm>

#include "em_text.h"

namespace {

void copy_text(const evt_t *e, size_t off, size_t max_chars, char *buf)
{
    size_t end = std::min(static_cast<size_t>(e->total_len), static_cast<size_t>(MAX_EVENT_LEN));
    size_t n = 0;
    if (end > off)
        n = strnlen(reinterpret_cast<const char *>(e) + off, std::min(end - off, max_chars));
    memcpy(buf, reinterpret_cast<const char *>(e) + off, n);
    buf[n] = '\0';
}

} // namespace

extern "C" {

void str_to_str(evt_t *evt, char *buf)
{
    copy_text(evt, EVT_HDR_LEN, MAX_EVT_DATA_STRLEN - 1, buf);
}

void comp_str_to_str(evt_t *evt, char *buf)
{
    copy_text(evt, EVT_COMP_STR_TEXT_OFF, MAX_EVT_DATA_STRLEN - 1, buf);
}

void evt_vv_printf_to_str(evt_t *evt, char *buf)
{
    copy_text(evt, EVT_NOTIFY_VV_TEXT_OFF, MAX_EVT_DATA_STRLEN - 1, buf);
}

void qortcl_to_str(evt_t *evt, char *buf)
{
    copy_text(evt, EVT_QORTCL_TEXT_OFF, EVT_QORTCL_DATA_LEN - 1, buf);
}

} // extern "C"
