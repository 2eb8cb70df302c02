/*
 * Texts, components and XML of the web-service connection, the
 * file-services state changes and free over-provisioning space; components
 * of subsystem failures and LD checks; the short texts of four generated
 * space and lock types, whose argument N is field fN of the definition.
 */
#include <string>

#include "em_comp.h"
#include "em_evt_sys.h" /* evt_ldck_done_t */
#include "em_fsvc.h"
#include "em_hand_impl.h"
#include "em_render.h"
#include "em_statechange.h"
#include "em_xml.h"
#include "qor_state_text.h"

namespace {

// Renderers get a bare pointer and no size, so buf must have room for MAX_EVT_DATA_STRLEN bytes;
// the short forms assume MAX_EVT_SHORTDESC_STRLEN instead.
constexpr size_t buflen = MAX_EVT_DATA_STRLEN;
constexpr size_t shortlen = MAX_EVT_SHORTDESC_STRLEN;

/* The state description: from its offset to its NUL or the event's end. */
std::string fsvc_desc(const evt_t *e)
{
    // The text may fill the event with no NUL after it, so strnlen is held to the room left from
    // this offset.
    size_t room = em_room_at(e, EVT_FSVC_DESC_OFF);
    const char *p = reinterpret_cast<const char *>(e) + EVT_FSVC_DESC_OFF;
    return std::string(p, strnlen(p, room));
}

/* Argument n (from 1) of a generated event. */
struct args {
    event_argv_t av;
    // The result is dropped on purpose of the zeroing inside em_event_args: a type with no display
    // description leaves every value 0 and every string null, which num and str turn into 0 and
    // "".
    explicit args(evt_t *e) { em_event_args(e, &av); }
    // Arguments count from 1 and the array from 0, so field f4 is eav_dta[3]. The value is
    // narrowed to unsigned to match the %u formats.
    unsigned num(int n) const { return static_cast<unsigned>(av.eav_dta[n - 1].val); }
    const char *str(int n) const { return av.eav_dta[n - 1].str != nullptr ? av.eav_dta[n - 1].str : ""; }
};

} // namespace

extern "C" {

// Two discriminators are checked in turn, the record's type and then the activity's. Each unknown
// value is printed as a number and ends the rendering.
void wsapi_conv_fn(evt_t *e, char *buf)
{
    auto r = em_record<evt_wsapi_t>(e);
    const evt_wsapi_socket_activity_t &a = r.socket_activity;
    if (r.type != WSAPI_SOCKET_EVENT) {
        snprintf(buf, buflen, "Unknown wsapi_socket_event type: %d", r.type);
        return;
    }
    if (a.type != WSAPI_CONNECT && a.type != WSAPI_DISCONNECT) {
        snprintf(buf, buflen, "Unknown wsapi_socket_event connection activity type: %d", a.type);
        return;
    }
    // Only connect and disconnect get this far, so the else branch of the last argument means
    // disconnect. The em_str temporaries live until the end of the whole call, which keeps their
    // c_str() pointers valid.
    snprintf(buf, buflen, "Connection from %s port %u for orig %s, port %u to port %u %s.",
             em_str(a.caddress).c_str(), a.cport, em_str(a.orig_caddress).c_str(), a.orig_cport, a.sport,
             a.type == WSAPI_CONNECT ? "opened" : "closed");
}

void wsapi_comp_info(evt_t *e, evt_component_info_t *info)
{
    // The component's id is the node id in the event header; the record is not read.
    add_component(info, COMP_SW_WSAPI, e->evt_id.nid);
}

void evt_subsys_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, COMP_HW_NODE, e->evt_id.nid);
}

void ldck_done_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, COMP_SW_LD, em_record<evt_ldck_done_t>(e).ckd_ldid);
}

void overprov_free_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_overprov_free_t>(e);
    snprintf(buf, buflen, "CPG %u has %llu of overprovisioning free space", r.ovr_evt_tpid,
             static_cast<unsigned long long>(r.ovr_evt_freespace));
}

void fsvc_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_fsvc_sc_t>(e);
    snprintf(buf, buflen, "%s:%llu:%s %s  (%s)", component_type_to_long_desc(r.component_type),
             static_cast<unsigned long long>(r.component_id), em_str(r.component_name).c_str(),
             ext_findtext(comp_state_xlat, r.sc_compstate, 1), fsvc_desc(e).c_str());
}

// The braces fill the callee's argument by position, so the order of these values must follow its
// members: the component first, then the two container type and id pairs.
void fsvc_comp_info(evt_t *e, evt_component_info_t *info)
{
    auto r = em_record<evt_fsvc_sc_t>(e);
    em_str name(r.component_name);
    em_add_obj_components(info,
                          {r.component_type, r.component_id_specified, r.component_id, name.c_str(), false, 0,
                           0, r.container_type1, r.container_id1, r.container_type2, r.container_id2});
}

/* The description is escaped: it is the poster's text. */
void fsvc_statechange_xml(evt_t *e, char *buf)
{
    auto r = em_record<evt_fsvc_sc_t>(e);
    char desc[buflen];
    // A failed escape leaves an empty description, so the element is still written and the XML
    // stays balanced.
    if (em_xml_escape(desc, sizeof desc, fsvc_desc(e).c_str()) < 0)
        desc[0] = '\0';
    // Each element name is passed twice, around its content, and must match its partner.
    // OverallState takes the state's table text, while StCompState takes the escaped description.
    em_putf(buf,
            "  <%s>\n    <%s>%s</%s>\n    <%s>\n      <%s>%s</%s>\n      <%s>%s</%s>\n    </%s>\n  </%s>\n",
            "ObjStates", "OverallState", ext_findtext(comp_state_xlat, r.sc_compstate, 0), "OverallState",
            "State", "StCompType", component_type_to_long_desc(r.component_type), "StCompType", "StCompState",
            desc, "StCompState", "State", "ObjStates");
}

void config_lock_hold_time_to_short_str(evt_t *e, char *buf)
{
    args a(e);
    // The first argument is printed signed: a stored 0xFFFFFFFF shows as -1, not 4294967295.
    snprintf(buf, shortlen, "lock hld sec: %d, vvol lck ct: %u, ioctl ct: %u, mcall act ct: %u",
             static_cast<int>(a.num(1)), a.num(2), a.num(3), a.num(4));
}

void rawsp_to_short(evt_t *e, char *buf)
{
    args a(e);
    // The arguments used are f1 and f3; f2 is skipped here, whereas rawspu_to_short prints f2.
    snprintf(buf, shortlen, "Total %s raw space %u%% usage threshold", a.str(1), a.num(3));
}

void rawspu_to_short(evt_t *e, char *buf)
{
    args a(e);
    snprintf(buf, shortlen, "Available %s raw space %uG threshold", a.str(1), a.num(2));
}

void tpgwp_to_short(evt_t *e, char *buf)
{
    args a(e);
    snprintf(buf, shortlen, "CPG %s %s space > %u%% used", a.str(4), a.str(5), a.num(6));
}

} // extern "C"
