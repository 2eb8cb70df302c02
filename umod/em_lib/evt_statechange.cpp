/*
 * Posting a component state change: the header the state gives (an alert
 * for a degraded component unless it fixes itself, for a failed one when
 * asked), the tier of the detail pairs, the fields, the spare-part number
 * of a hardware tier, then one post.  The exported forms fill in the
 * arguments they do not take.
 */
#include <cstring>

#include "em_post.h"
#include "em_spn.h"
#include "em_statechange.h"
#include "qor_memory.h"

namespace {

// Builds one component state-change event on the stack and posts it. The exported evt_post_* forms
// all lead to post_statechange_event and differ just in the arguments they fix: auto-fix,
// alerting, container names and the third container. State and flags decide the severity and
// whether it is an alert; the alert decides the tier; the tier decides whether a spare-part number
// is looked up. That chain, and the filling of the fields before the lookup, fixes the order of
// the steps.
void copy_name(char *field, const char *name)
{
    // A null name leaves the field as it is, which is all zeros after the memset in
    // post_statechange_event.
    if (name != nullptr)
        qor_strncpy(field, name, SC_NAME_LEN);
}

bool hardware_tier(int tier)
{
    return tier == EVT_TIER_HW_REPLACEMENT || tier == EVT_TIER_HW_CHECK;
}

} // namespace

extern "C" {

// Returns what evt_post returns. compname and the container names may be null, and so may ctypes
// where the entries carry no types. The *_specified flags tell an ID of 0 that is meant from one
// that was not given.
int post_statechange_event(evt_compstate_e state, component_type_t comptype, int compid_specified,
                           qor_u64 compid, const char *compname, int conttype1, int contid_specified1,
                           qor_u64 contid1, const char *contname1, int conttype2, int contid_specified2,
                           qor_u64 contid2, const char *contname2, int conttype3, int contid_specified3,
                           qor_u64 contid3, const char *contname3, int statecnt, int *ctypes, int *cstates,
                           int forceautofix, int post_alert)
{
    QOR_ASSERT(state != ES_UNKNOWN);
    // sc_ctypes and sc_cstates are filled up to statecnt below, so the count must not exceed
    // SC_MAX_STATES.
    QOR_ASSERT(statecnt <= SC_MAX_STATES);
    // A negative count becomes 0, so the event goes out without detail pairs.
    if (statecnt < 0)
        statecnt = 0;

    // States other than degraded and failed keep these values and are posted as plain information.
    int class_ = EVT_STATUS_MOD_CLASS, severity = EVT_SEV_INFO;
    bool alert = false;
    if (state == ES_DEGRADED) {
        severity = EVT_SEV_DEGRADED;
        // A degraded component that will fix itself raises no alert even if post_alert is set. The
        // failed case below ignores forceautofix, so a failure still alerts.
        alert = post_alert && !forceautofix;
    } else if (state == ES_FAILED) {
        severity = EVT_SEV_MAJOR;
        alert = post_alert != 0;
    }
    // The alert class is added to the status class, so the posted value carries both.
    if (alert)
        class_ += EVT_ALERT_CLASS;

    evt_obj_statechange_t ev;
    // Clearing the whole structure gives absent names, unused detail pairs and an unset spare-part
    // number a defined value of zero in the posted event.
    memset(&ev, 0, sizeof ev);
    evt_init(&ev.sc_hdr, severity, class_, EVT_COMP_STATE_CHANGE, sizeof ev);
    // Marks events that need no later fix: a return to normal, or a degraded state that is forced
    // to auto-fix. A failed state is not marked, even with forceautofix set.
    if (state == ES_NORMAL || (state == ES_DEGRADED && forceautofix))
        ev.sc_hdr.evt_autofix = 1;
    // The detail pairs are examined only for alerts. A degraded event with forceautofix therefore
    // has the general tier, and the spare-part step below is passed over.
    int tier = alert ? evt_set_sc_tier(comptype, statecnt, ctypes, cstates) : EVT_TIER_GENERAL;
    ev.sc_hdr.evt_tier = static_cast<qor_u8>(tier);

    ev.sc_comptype = comptype;
    ev.sc_compstate = state;
    // Packs the four "specified" arguments into one byte, one flag each. Any non-zero argument
    // counts as set.
    ev.sc_flags = static_cast<qor_u8>(
        (compid_specified ? SC_COMPID_SPECIFIED : 0) | (contid_specified1 ? SC_CONTID_SPECIFIED1 : 0) |
        (contid_specified2 ? SC_CONTID_SPECIFIED2 : 0) | (contid_specified3 ? SC_CONTID_SPECIFIED3 : 0));
    ev.sc_compid = compid;
    ev.sc_contid1 = contid1;
    ev.sc_contid2 = contid2;
    ev.sc_contid3 = contid3;
    copy_name(ev.sc_compname, compname);
    copy_name(ev.sc_contname1, contname1);
    copy_name(ev.sc_contname2, contname2);
    copy_name(ev.sc_contname3, contname3);
    ev.sc_conttype1 = conttype1;
    ev.sc_conttype2 = conttype2;
    ev.sc_conttype3 = conttype3;
    ev.sc_statecnt = statecnt;
    // The two arrays are independent: if one is null its entries become 0 while the other's are
    // still copied, and sc_statecnt keeps the full count.
    for (int i = 0; i < statecnt; i++) {
        ev.sc_ctypes[i] = ctypes != nullptr ? ctypes[i] : 0;
        ev.sc_cstates[i] = cstates != nullptr ? cstates[i] : 0;
    }

    // Must come after the component and container fields are filled, because get_comp_spn is
    // handed the event itself to work from. Nodes take their own path, which picks the part by
    // detail state.
    if (hardware_tier(tier)) {
        if (comptype == COMP_HW_NODE)
            get_node_sc_spn(cstates[0], ev.sc_spn, SC_SPN_LEN);
        else
            get_comp_spn(&ev.sc_hdr, ev.sc_spn, SC_SPN_LEN);
    }
    return evt_post(&ev.sc_hdr);
}

// Marks all three container IDs as specified and passes no container names. Both the auto-fix and
// the alert choice stay with the caller.
int evt_post_statechange_ctypes_cont3_forceautofix_post_alert(
    evt_compstate_e state, component_type_t comptype, int compid_specified, qor_u64 compid,
    const char *compname, int conttype1, qor_u64 contid1, int conttype2, qor_u64 contid2, int conttype3,
    qor_u64 contid3, int statecnt, int *ctypes, int *cstates, int forceautofix, int post_alert)
{
    return post_statechange_event(state, comptype, compid_specified, compid, compname, conttype1, 1, contid1,
                                  nullptr, conttype2, 1, contid2, nullptr, conttype3, 1, contid3, nullptr,
                                  statecnt, ctypes, cstates, forceautofix, post_alert);
}

// As the form above, but with alerting on; a degraded state with forceautofix set still raises
// none.
int evt_post_statechange_ctypes_cont3_forceautofix(evt_compstate_e state, component_type_t comptype,
                                                   int compid_specified, qor_u64 compid, const char *compname,
                                                   int conttype1, qor_u64 contid1, int conttype2,
                                                   qor_u64 contid2, int conttype3, qor_u64 contid3,
                                                   int statecnt, int *ctypes, int *cstates, int forceautofix)
{
    return post_statechange_event(state, comptype, compid_specified, compid, compname, conttype1, 1, contid1,
                                  nullptr, conttype2, 1, contid2, nullptr, conttype3, 1, contid3, nullptr,
                                  statecnt, ctypes, cstates, forceautofix, 1);
}

// Takes two containers. The third is passed as type 0, ID 0 and not specified, so its flag stays
// clear in the event.
int evt_post_statechange_ctypes(evt_compstate_e state, component_type_t comptype, int compid_specified,
                                qor_u64 compid, const char *compname, int conttype1, qor_u64 contid1,
                                int conttype2, qor_u64 contid2, int statecnt, int *ctypes, int *cstates)
{
    return post_statechange_event(state, comptype, compid_specified, compid, compname, conttype1, 1, contid1,
                                  nullptr, conttype2, 1, contid2, nullptr, 0, 0, 0, nullptr, statecnt, ctypes,
                                  cstates, 0, 1);
}

// Auto-fix is fixed at 1, which keeps degraded states from alerting; failed states still do.
int evt_post_statechange_ctypes_autofix(evt_compstate_e state, component_type_t comptype,
                                        int compid_specified, qor_u64 compid, const char *compname,
                                        int conttype1, qor_u64 contid1, int conttype2, qor_u64 contid2,
                                        int statecnt, int *ctypes, int *cstates)
{
    return post_statechange_event(state, comptype, compid_specified, compid, compname, conttype1, 1, contid1,
                                  nullptr, conttype2, 1, contid2, nullptr, 0, 0, 0, nullptr, statecnt, ctypes,
                                  cstates, 1, 1);
}

// Takes states without types: the null ctypes makes every sc_ctypes entry 0.
int evt_post_statechange(evt_compstate_e state, component_type_t comptype, int compid_specified,
                         qor_u64 compid, const char *compname, int container_type, qor_u64 container_id,
                         int container_type2, qor_u64 container_id2, int statecnt, int *cstates)
{
    return post_statechange_event(state, comptype, compid_specified, compid, compname, container_type, 1,
                                  container_id, nullptr, container_type2, 1, container_id2, nullptr, 0, 0, 0,
                                  nullptr, statecnt, nullptr, cstates, 0, 1);
}

// Combines the missing types with forced auto-fix, so a degraded state is posted at degraded
// severity, marked auto-fix and without an alert.
int evt_post_statechange_forceautofix(evt_compstate_e state, component_type_t comptype, int compid_specified,
                                      qor_u64 compid, const char *compname, int container_type,
                                      qor_u64 container_id, int container_type2, qor_u64 container_id2,
                                      int statecnt, int *cstates)
{
    return post_statechange_event(state, comptype, compid_specified, compid, compname, container_type, 1,
                                  container_id, nullptr, container_type2, 1, container_id2, nullptr, 0, 0, 0,
                                  nullptr, statecnt, nullptr, cstates, 1, 1);
}

// The caller says for each of the two containers whether its ID is specified, so a container can
// be identified by name alone.
int evt_post_statechange_named(evt_compstate_e state, component_type_t comptype, int compid_specified,
                               qor_u64 compid, const char *compname, int conttype1, int contid_specified1,
                               qor_u64 contid1, const char *contname1, int conttype2, int contid_specified2,
                               qor_u64 contid2, const char *contname2, int statecnt, int *cstates)
{
    return post_statechange_event(state, comptype, compid_specified, compid, compname, conttype1,
                                  contid_specified1, contid1, contname1, conttype2, contid_specified2,
                                  contid2, contname2, 0, 0, 0, nullptr, statecnt, nullptr, cstates, 0, 1);
}

// Differs from the form above only in forcing auto-fix.
int evt_post_statechange_autofix_named(evt_compstate_e state, component_type_t comptype, int compid_specified,
                                       qor_u64 compid, const char *compname, int conttype1,
                                       int contid_specified1, qor_u64 contid1, const char *contname1,
                                       int conttype2, int contid_specified2, qor_u64 contid2,
                                       const char *contname2, int statecnt, int *cstates)
{
    return post_statechange_event(state, comptype, compid_specified, compid, compname, conttype1,
                                  contid_specified1, contid1, contname1, conttype2, contid_specified2,
                                  contid2, contname2, 0, 0, 0, nullptr, statecnt, nullptr, cstates, 1, 1);
}

} // extern "C"
