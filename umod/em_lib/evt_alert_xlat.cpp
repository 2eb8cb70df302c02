/*
 * How a consumer translates an alert: its metadata, its translation type
 * and the file-services test; and the ComponentTypeList document of every
 * named component kind.
 */
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>

#include "em_comp.h"
#include "em_fsvc.h"
#include "em_render.h"
#include "em_statechange.h"

namespace {

constexpr int alert_xlat_other = 0;
constexpr int alert_xlat_statechange = 1;
constexpr int alert_xlat_fsvc = 2;
constexpr int alert_xlat_not_alert = 3;
constexpr size_t comp_type_off = 72;

bool fsvc_type(int t)
{
    return (t >= 521 && t <= 555) || t == 582 || (t >= 736 && t <= 739) || t == 972 || t == 973 || t == 988 ||
           t == 989 || t == 1036;
}

/* The kind a file-services event names: a generated type's is its
 * descriptor's (its payload holds packed arguments), any other's the int
 * at offset 72. */
int fsvc_kind(evt_t *e)
{
    if (const event_display_desc_t *d = find_display_desc_check(static_cast<evt_type_t>(e->type)))
        return static_cast<int>(d->evd_comp_id);
    qor_i32 v = 0;
    if (std::min<size_t>(e->total_len, MAX_EVENT_LEN) >= comp_type_off + sizeof v)
        memcpy(&v, reinterpret_cast<const char *>(e) + comp_type_off, sizeof v);
    return v;
}

/* tmpl with its two "%s" replaced by a and b, appended at buf + used. */
size_t fill_entry(char *buf, size_t used, const char *tmpl, const char *a, const char *b)
{
    for (const char *arg : {a, b}) {
        const char *mark = strstr(tmpl, "%s");
        size_t n = static_cast<size_t>(mark - tmpl);
        memcpy(buf + used, tmpl, n);
        used += n;
        size_t alen = strlen(arg);
        memcpy(buf + used, arg, alen);
        used += alen;
        tmpl = mark + 2;
    }
    size_t rest = strlen(tmpl);
    memcpy(buf + used, tmpl, rest + 1);
    return used + rest;
}

} // namespace

extern "C" {

void evt_get_metadata(evt_t *e, char *buf)
{
    buf[0] = '\0';
    conv_data_to_str fn = type_info_table[sanitize_evt_type(e->type)].get_alertmeta_fn;
    if (fn != nullptr)
        fn(e, buf);
}

int evt_get_alert_xlat_type(evt_t *e)
{
    auto cls = static_cast<evt_class_t>(e->evt_class);
    if (!evt_class_compare(cls, EVT_ALERT_CLASS) && !evt_class_compare(cls, EVT_SVCALERT_CLASS))
        return alert_xlat_not_alert;
    if (e->type == EVT_COMP_STATE_CHANGE)
        return alert_xlat_statechange;
    return fsvc_check(e) ? alert_xlat_fsvc : alert_xlat_other;
}

int fsvc_check(evt_t *e)
{
    return fsvc_type(e->type) && fsvc_check_comp_type(fsvc_kind(e));
}

int fsvc_check_comp_type(int k)
{
    return (k >= 110 && k <= 144) || k == 146 || (k >= 151 && k <= 154) || (k >= 160 && k <= 162);
}

/* Kind names and long texts hold no markup character, so the document is
 * written unescaped; the buffer's minimum holds the whole document (its
 * length is the catalogue's EM_COMP_TYPES_DOC_LEN). */
static_assert(EM_COMP_TYPES_DOC_LEN < MIN_COMP_TYPES_XML_BUF_SIZE, "the smallest buffer holds the document");

int evt_get_comp_types_xml(char *buf, int buflen)
{
    QOR_ASSERT(buflen >= MIN_COMP_TYPES_XML_BUF_SIZE);
    size_t used = sizeof comp_types_xml_hdr;
    memcpy(buf, comp_types_xml_hdr, used);
    for (int k = 0; k < COMP_LAST; k++) {
        const char *name = components[k].type_str;
        if (name == nullptr || name[0] == '\0')
            continue;
        used = fill_entry(buf, used, comp_types_xml_entry, name, component_type_to_long_desc(k));
    }
    size_t tail = strlen(comp_types_xml_tail);
    memcpy(buf + used, comp_types_xml_tail, tail + 1);
    return static_cast<int>(used + tail);
}

} // extern "C"
