/*
 * Texts and components of the cluster and chunklet events: membership and
 * cluster upgrades, media errors and freed resources, chunklet and RAID-set
 * state changes, chunklet log space, write-through mode and start of
 * logical disks, rolling-upgrade messages, and the events without a
 * payload of their own.
 */
#include "em_comp.h"
#include "em_evt_hw.h"
#include "em_record_read.h"
#include "em_render.h"
#include "qor_state_text.h"
#include "qor_status.h"

namespace {

// Reads the transition code of the upgrade form of a membership event. membership_to_str tests the
// same field against 4 for a plain membership event, so the two sets of codes must be kept apart:
// 4 means joined there and falls to the default text here.
const char *upgrade_text(qor_u32 transition)
{
    switch (transition) {
    case 1: return "Expedition Cluster formed";
    case 2: return "Legacy Cluster decommissioned";
    case 3: return "Cluster Upgrade complete";
    default: return "Unkown event";
    }
}

// Reads the LD id through the evt_clspc_t layout whatever the event's type. ldrstcr_comp_info
// passes a RAID-set record through here, so ldrstcr_ldid has to stay at the offset of clspc_ldid;
// if either record moves its id, that caller needs a read of its own.
void ld_component(evt_t *e, evt_component_info_t *cinfo)
{
    add_component(cinfo, COMP_SW_LD, em_record<evt_clspc_t>(e).clspc_ldid);
}

} // namespace

extern "C" {

void membership_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_membership_t>(evt);
    // The cluster field picks the sentence: 0 is a plain membership change, 1 and 2 are the two
    // sides of an upgrade. In a plain change transition 4 reads as joined and any other value as
    // left. Other cluster values match neither branch and write nothing to buf.
    if (r.cmm_cluster == 0)
        em_putf(buf, "Cluster Membership Event: Node %d %s the Cluster.", static_cast<int>(r.cmm_node),
                r.cmm_transition == 4 ? "joined" : "left");
    else if (r.cmm_cluster == 1 || r.cmm_cluster == 2)
        em_putf(buf, "Cluster Upgrade Event Seen on %s Cluster: %s.",
                r.cmm_cluster == 1 ? "Legacy " : "Expedition", upgrade_text(r.cmm_transition));
}

void cmm_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_membership_t>(evt);
    // One node number goes in twice, under two component types, so the event can be found by
    // either.
    add_component(cinfo, COMP_SW_OS, r.cmm_node);
    add_component(cinfo, COMP_SW_CM, r.cmm_node);
}

void mederr_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_medfail_t>(evt);
    em_putf(buf, "pd %u ch %u got media error", r.mf_pdid, r.mf_pdchunk);
}

void pinfree_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_pinfree_t>(evt);
    em_putf(buf, "pd %u ch %u has its preserved resources freed up", r.pf_pdid, r.pf_pdchunk);
}

/* Serves the media-error and the freed-resources types alike. */
void mederr_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_medfail_t>(evt);
    // A chunk number has a meaning only within its disk, so the disk goes in as the container of
    // the chunk.
    add_component(cinfo, COMP_SW_CH, r.mf_pdchunk);
    add_container(cinfo, COMP_SW_PD, r.mf_pdid);
}
// The alias is a second symbol for the same code, so a freed-resources record is read as
// evt_medfail_t. Its disk and chunk numbers must therefore lie where evt_medfail_t has them. The
// quoted target has to be an unmangled name defined in this translation unit, which the extern "C"
// block provides.
void pinfree_comp_info(evt_t *evt, evt_component_info_t *cinfo) __attribute__((alias("mederr_comp_info")));

void chstcr_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_chstcr_t>(evt);
    em_putf(buf, "Chunklet state change ld %u ldch %u (pd %u ch %u off 0x%x)\n", r.chstcr_ldid,
            r.chstcr_ldpos, r.chstcr_pdid, r.chstcr_pdpos, r.chstcr_choff);
    // The raw number stands beside the name of each state, so the value stays readable whatever
    // the table yields for it. The reason is given by its text alone.
    evt_appendf(buf, "  old state=%u (%s), new state=%u (%s) reason %s", r.chstcr_oldst,
                em_findtext(chio_state_xlat, r.chstcr_oldst), r.chstcr_newst,
                em_findtext(chio_state_xlat, r.chstcr_newst), em_findtext(texlat_short, r.chstcr_status));
    // The event's class, not its record, decides the suffix. At most one is added, the first match
    // winning; any other class ends the text after the reason.
    auto cls = static_cast<evt_class_t>(evt->evt_class);
    if (evt_class_compare(cls, EVT_HALVEX_CLASS))
        evt_appendf(buf, " sent to halvex");
    else if (evt_class_compare(cls, EVT_WEXTOR_CLASS))
        evt_appendf(buf, " sent to wextor");
}

void chstcr_to_short(evt_t *evt, char *buf)
{
    // Gives just the location, without the offset, the states or the reason that chstcr_to_str
    // adds.
    auto r = em_record<evt_chstcr_t>(evt);
    em_short_putf(buf, "Chunklet state change ld %u ldch %u (pd %u ch %u)\n", r.chstcr_ldid, r.chstcr_ldpos,
                  r.chstcr_pdid, r.chstcr_pdpos);
}

void chstcr_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_chstcr_t>(evt);
    // The same chunklet is named by its logical and by its physical place. For position 3 of LD 7,
    // held on chunk 40 of pd 12, this adds LDCH 3 with container LD 7, then CH 40 with container
    // PD 12.
    add_component(cinfo, COMP_SW_LDCH, r.chstcr_ldpos);
    add_container(cinfo, COMP_SW_LD, r.chstcr_ldid);
    add_component(cinfo, COMP_SW_CH, r.chstcr_pdpos);
    add_container(cinfo, COMP_SW_PD, r.chstcr_pdid);
}

void ldrstcr_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_ldrstcr_t>(evt);
    em_putf(buf, "Ldsk %d RAID set number %d new state %s\n", static_cast<int>(r.ldrstcr_ldid),
            static_cast<int>(r.ldrstcr_setnum), em_findtext(rset_state_xlat, r.ldrstcr_newst));
}

void ldrstcr_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    ld_component(evt, cinfo);
}

void clspc_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_clspc_t>(evt);
    // The cast makes the argument match %llx whatever integer type stands behind the 64-bit field.
    em_putf(buf, "Log LD %u Space remaining=0x%llx", r.clspc_ldid,
            static_cast<unsigned long long>(r.clspc_space));
}

void clspc_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    ld_component(evt, cinfo);
}

void pinld_ifail_to_str(evt_t *, char *buf)
{
    em_putf(buf, "Pinld interface initialization failed");
}

void ping_to_str(evt_t *, char *buf)
{
    em_putf(buf, "Ping event");
}

void invalid_template_comp_info(evt_t *, evt_component_info_t *cinfo)
{
    // The event is not read, so no number can be given and the component is its type alone.
    add_component_typeonly(cinfo, COMP_SW_TEMPLATE);
}

void ld_wrtthru_to_str(evt_t *evt, char *buf)
{
    // Two event types share this text, and the direction comes from the type, not from the record.
    // Any type other than EVT_LD_WRTTHRU prints "out of", which matters before this function is
    // used for a further type. The name is printed with a length limit, so it needs no terminator
    // in the record.
    auto r = em_record<evt_qordev_t>(evt);
    em_putf(buf, "LD %u(%.*s) is %s write-through mode", r.id, EM_FIXED(r.name),
            evt->type == EVT_LD_WRTTHRU ? "in" : "out of");
}

void ld_started_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_qordev_t>(evt);
    em_putf(buf, "LD %u(%.*s) has started", r.id, EM_FIXED(r.name));
}

/* Serves the write-through, started and data-pinned logical-disk types. */
void ld_wrtthru_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_qordev_t>(evt);
    // One byte more than the record's field, so that a name filling the whole field still gets its
    // terminator; the call below takes a plain string without a length.
    char name[sizeof r.name + 1];
    add_named_component(cinfo, em_fixed_text(r.name, name), COMP_SW_LD, r.id);
}
// Data-pinned records are read as evt_qordev_t through this alias, so their id and name must keep
// that layout.
void pdata_ld_comp_info(evt_t *evt, evt_component_info_t *cinfo)
    __attribute__((alias("ld_wrtthru_comp_info")));

void ld_wrtthru_batch_to_str(evt_t *evt, char *buf)
{
    // Unlike the single-disk text, the direction here comes from a flag in the record. The record
    // is read for a count but no disk ids, and the matching component function likewise reports
    // the type alone.
    auto r = em_record<evt_wrtthru_batch_t>(evt);
    em_putf(buf, "%u LDs are %s write-through mode", r.wrtevt_count,
            r.wrtevt_writethru != 0 ? "in" : "out of");
}

void ld_wrtthru_batch_comp_info(evt_t *, evt_component_info_t *cinfo)
{
    add_component_typeonly(cinfo, COMP_SW_LD);
}

void rollevt_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_rolling_msg_t>(evt);
    em_putf(buf, "Roll Upgrade msg %d : version num %uwas received from node %d with msgid %d",
            r.roll_msg.mslm_type, r.roll_msg.mslm_ver, r.roll_node, r.roll_msg.mslm_msgid);
}

int bin_true_evt_compare(evt_t *, evt_t *)
{
    // Neither event is looked at: any two give the same nonzero answer.
    return 1;
}

} // extern "C"
