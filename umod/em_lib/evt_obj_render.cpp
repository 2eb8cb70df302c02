/*
 * Texts, components and XML of the object events (types 64 to 66) and of
 * the component state change (type 67): the component, its overall state
 * and up to 64 detail states.
 *
 * The detail count comes from the poster: it is clamped to 0..64, so that
 * no detail is read past the pair arrays or the event.
 */
#include <algorithm>

#include "em_comp.h"
#include "em_hand_impl.h"
#include "em_obj.h"
#include "em_objstate.h"
#include "em_render.h"
#include "em_statechange.h"
#include "qor_state_text.h"

namespace {

// Turns object events and component state changes into a text line, a short description, a
// component list or an XML block. em_add_obj_components builds the list from plain fields, and
// obj_comp_info fills those fields from a record. The state change texts start with the component,
// add the overall state and then fit in as many details as the buffer allows. The XML is all or
// nothing instead. Output buffers of the long text and the XML must hold buflen bytes, because the
// remaining room is computed from that constant and not from a passed size.
constexpr size_t buflen = MAX_EVT_DATA_STRLEN;

// Every loop over sc_ctypes and sc_cstates takes its bound from here. A count of -3 gives 0 and a
// count of 200 gives 64.
int detail_count(const evt_obj_statechange_t &sc)
{
    return std::clamp(sc.sc_statecnt, 0, SC_MAX_STATES);
}

// Decides whether detail_text adds the raw state code in braces; for other overall states the
// words stand alone.
bool degraded_or_failed(int overall)
{
    return overall == ES_DEGRADED || overall == ES_FAILED;
}

// True when the event's component list already holds this kind, so that detail_text need not name
// it again.
bool listed(const evt_component_info_t &info, int kind)
{
    for (int i = 0; i < info.count; i++)
        if (em_comp_kind(&info.components[i].component) == kind)
            return true;
    return false;
}

/* The text of detail i into out (buflen bytes). */
void detail_text(const evt_obj_statechange_t &sc, const evt_component_info_t &info, int i, char *out)
{
    int kind = sc.sc_ctypes[i], state = sc.sc_cstates[i];
    bool codes = degraded_or_failed(sc.sc_compstate);
    const char *name = nullptr, *text = nullptr;
    // Kind 0 marks a state of the event's own component, so the words come from sc_comptype and no
    // component name is written.
    if (kind == 0) {
        evt_get_component_state_str(sc.sc_comptype, state, 1, &name, &text);
        if (codes)
            snprintf(out, buflen, "%s {0x%x}", text, state);
        else
            snprintf(out, buflen, "%s", text);
        return;
    }
    // A detail of another kind gets its name only when the list lacks that kind. With a degraded
    // overall state, an unlisted kind and state 5, the result is the name, the state text and
    // {0x5}.
    evt_get_component_state_str(kind, state, 1, &name, &text);
    bool with_name = !listed(info, kind);
    if (codes && with_name)
        snprintf(out, buflen, "%s %s {0x%x}", name, text, state);
    else if (codes)
        snprintf(out, buflen, "%s {0x%x}", text, state);
    else if (with_name)
        snprintf(out, buflen, "%s %s", name, text);
    else
        snprintf(out, buflen, "%s", text);
}

/* Appends a formatted piece at *used within buflen; false when it is
 * empty or does not fit. */
bool xml_piece(char *buf, size_t *used, const char *format, ...) QOR_PRINTF(3, 4);
// On failure *used stays put, but a cut piece may already be in buf, so the caller has to discard
// the buffer. *used must be below buflen on entry.
bool xml_piece(char *buf, size_t *used, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf + *used, buflen - *used, format, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, without the NUL. With 10 bytes left, 9 characters
    // fit, while 10 are refused because the last one was cut.
    if (n <= 0 || static_cast<size_t>(n) >= buflen - *used)
        return false;
    *used += static_cast<size_t>(n);
    return true;
}

bool state_element(char *buf, size_t *used, const evt_obj_statechange_t &sc, int i)
{
    // Kind 0 is replaced by the event's own type here, so a client reads a real kind in
    // StCompTypeInt and never the 0 marker.
    int kind = sc.sc_ctypes[i] != 0 ? sc.sc_ctypes[i] : sc.sc_comptype, state = sc.sc_cstates[i];
    const char *name = nullptr, *text = nullptr;
    evt_get_component_state_str(kind, state, 0, &name, &text);
    char xlat[MAX_EVT_SHORTDESC_STRLEN], code[16];
    evt_get_comp_xlat(kind, state, xlat, sizeof xlat);
    snprintf(code, sizeof code, "0x%x", state);
    return xml_piece(
        buf, used,
        "    <State>\n      <StCompType>%s</StCompType>\n      <StCompTypeInt>%d</StCompTypeInt>\n"
        "      <StCompState>%s</StCompState>\n      <StCompStateValue>%s</StCompStateValue>\n"
        "      <StCompStateXlat>%s</StCompStateXlat>\n    </State>\n",
        name, kind, text, code, xlat);
}

const char *overall_text(int state, int long_desc)
{
    return ext_findtext(comp_state_xlat, state, long_desc);
}

} // namespace

// An empty name falls back to type and id, and a name without a specified id is added without one.
// Containers go in after the component; a container type of 0 means none, and the two are tested
// independently.
void em_add_obj_components(evt_component_info_t *info, const em_obj_fields &f)
{
    if (f.name[0] == '\0')
        add_component(info, f.type, f.id);
    else if (f.id_specified == 0)
        add_component_noid(info, f.name, f.type);
    else if (f.with_wwn && component_should_display_wwn(f.type) == 0)
        add_named_wwn_component(info, f.name, f.type, f.id, f.wwn, f.wwn_re);
    else
        add_named_component(info, f.name, f.type, f.id);
    if (f.cont_type1 != 0)
        add_container(info, f.cont_type1, f.cont_id1);
    if (f.cont_type2 != 0)
        add_container(info, f.cont_type2, f.cont_id2);
}

extern "C" {

// The component text is written first because the operation word is appended to it. A type outside
// the three object events reads "unknown operation".
void obj_str(evt_t *e, char *buf)
{
    evt_get_component_info_str(e, buf, 0);
    const char *op = e->type == EVT_NEW_OBJ            ? "added"
                     : e->type == EVT_REMOVED_OBJ      ? "removed"
                     : e->type == EVT_CHANGED_OBJ_CONF ? "modified"
                                                       : "unknown operation";
    evt_appendf(buf, " %s", op);
}

void obj_comp_info(evt_t *e, evt_component_info_t *info)
{
    auto r = em_record<evt_obj_t>(e);
    em_str name(r.component_name);
    em_add_obj_components(info, {r.component_type, r.component_id_specified, r.component_id, name.c_str(),
                                 true, r.component_wwn, r.component_wwn_re, r.container_type1,
                                 r.container_id1, r.container_type2, r.container_id2});
}

// Details are added whole or left out, so the text never ends in the middle of one.
void obj_statechange_str(evt_t *e, char *buf)
{
    auto sc = em_record<evt_obj_statechange_t>(e);
    evt_get_component_info_str(e, buf, 0);
    int n = em_bappendf(buf, buflen, " %s", overall_text(sc.sc_compstate, 1));
    if (n < 0)
        return;
    // The append result serves as the offset of the terminating NUL, where the first detail is
    // written.
    size_t used = static_cast<size_t>(n);
    evt_component_info_t info{};
    // The same component list that describes the event tells detail_text which names would be
    // repetition.
    evt_get_component_info(e, &info);
    int cnt = detail_count(sc);
    char detail[buflen];
    for (int i = 0; i < cnt; i++) {
        detail_text(sc, info, i, detail);
        const char *prefix = i == 0 ? " (" : ", ", *suffix = i == cnt - 1 ? ")" : "";
        size_t need = strlen(prefix) + strlen(detail) + strlen(suffix);
        // Using >= keeps a byte for the NUL: a 5-character only detail needs 8 with its brackets,
        // so at least 9 bytes must be left. A skipped detail does not stop the loop, so a shorter
        // later one can still fit.
        if (detail[0] == '\0' || need >= buflen - used)
            continue;
        used += static_cast<size_t>(snprintf(buf + used, buflen - used, "%s%s%s", prefix, detail, suffix));
    }
}

// The text is composed in a full-size local buffer and then cut, so buf only needs
// MAX_EVT_SHORTDESC_STRLEN bytes. Details are left out.
void obj_statechange_short_str(evt_t *e, char *buf)
{
    auto sc = em_record<evt_obj_statechange_t>(e);
    char full[buflen];
    evt_get_component_info_str(e, full, 0);
    evt_appendf(full, " %s", overall_text(sc.sc_compstate, 1));
    size_t n = strnlen(full, MAX_EVT_SHORTDESC_STRLEN - 1);
    memcpy(buf, full, n);
    buf[n] = '\0';
}

void obj_statechange_xml(evt_t *e, char *buf)
{
    auto sc = em_record<evt_obj_statechange_t>(e);
    size_t used = 0;
    bool ok = xml_piece(
        buf, &used,
        "  <ObjStates>\n    <OverallState>%s</OverallState>\n    <OverallStateInt>%d</OverallStateInt>\n",
        overall_text(sc.sc_compstate, 0), sc.sc_compstate);
    int cnt = detail_count(sc);
    for (int i = 0; ok && i < cnt; i++)
        ok = state_element(buf, &used, sc, i);
    // Any piece that failed empties the result, so a caller gets either a closed ObjStates element
    // or an empty string.
    if (!ok || !xml_piece(buf, &used, "  </ObjStates>\n"))
        buf[0] = '\0';
}

} // extern "C"
