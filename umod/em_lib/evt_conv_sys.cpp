/*
 * Texts and components of the system, logical-disk and volume events:
 * TOC downgrade, logical-disk checks, volume copies, asynchronous-operation
 * responses, power failures, snapshot and pinned volumes, processes, node
 * up and down, alerts and the flash cache.
 */
#include <string.h>

#include "em_comp.h"
#include "em_evt_sys.h"
#include "em_record_read.h"
#include "em_render.h"
#include "qor_status.h"

namespace {

const char *status_text(qor_i32 status)
{
    return em_findtext(texlat, status);
}

/* The first set bit of the list decides the check's last words. */
struct ldck_bit {
    qor_u32 bit;
    const char *text;
};

// The order is a priority, not a numeric one: 0x81 has both 0x80 and 0x1 set and ends in ", is
// preserved", because that row comes first.
constexpr ldck_bit ldck_tail[] = {
    {0x2, ", read errors exceed RAID fault tolerance"},
    {0x80, ", is preserved"},
    {0x1, ", is stopping"},
    {0x40, ", failed, power fail is in progress"},
    {0x8, ", failed due to xcb failure"},
    {0x100, ", suspended by halvex during node up"},
};

// Adds to the text already in buf, so the caller must have written the head first. Status 0x32
// adds the stale-chunk words (0x10), then the fixed inconsistency (0x20), then the read errors
// (0x2). A bit without words here adds nothing.
void ldck_status_words(char *buf, qor_u32 s)
{
    if (s == 0) {
        evt_appendf(buf, " is consistent");
        return;
    }
    if (s & 0x10)
        evt_appendf(buf, ", rewrite failed, some chunks have been marked stale");
    // An inconsistency that was found ends the text: with 0x24 the words for 0x20, that it has
    // been fixed, are not added.
    if (s & 0x4) {
        evt_appendf(buf, ", data inconsistency found");
        return;
    }
    if (s & 0x20)
        evt_appendf(buf, ", data inconsistency has been fixed");
    for (const auto &b : ldck_tail)
        if (s & b.bit) {
            evt_appendf(buf, "%s", b.text);
            return;
        }
}

// Serves both relocation phases, which share a record and differ only in the head. The response
// header is the record's own ldrel_hdr.
void relocation_to_str(const evt_t *e, char *buf, const char *head)
{
    auto r = em_record<evt_ldrel_t>(e);
    const evtrsp_t &h = r.ldrel_hdr;
    em_putf(buf,
            "%s RspStatus: %u AsyncId: 0x%016llX Sysgen: %u LDid: %d, LDpos: %d, Status: %d, ErrPdId: %d, "
            "ErrPdOff: %u",
            head, static_cast<unsigned>(h.er_status), static_cast<unsigned long long>(h.async_id), h.sysgen,
            static_cast<int>(r.ldrel_ldid), static_cast<int>(r.ldrel_ldpos), r.ldrel_status,
            static_cast<int>(r.ldrel_pdid), r.ldrel_pdoff);
}

void completion_to_str(const evtrsp_t &h, char *buf, const char *what)
{
    em_putf(buf, "%s async completion: status = %s AsyncId: %016llX Sysgen: %u", what,
            status_text(h.er_status), static_cast<unsigned long long>(h.async_id), h.sysgen);
}

qor_u64 poster(const evt_t *e)
{
    // The node that the event id names. It is widened for use as a component number; the texts
    // narrow it to int for %d.
    return e->evt_id.nid;
}

/* The text of the lowest phase bit of a power-fail type, read from the
 * record as the integer it is. */
const char *em_pfail_type_text(qor_u32 bits)
{
    // The index is the bit number, so a new name has to go at the place of its bit.
    static const char *const names[] = {
        "Power loss",
        "Rd done",
        "First phase of rd complete",
        "Second phase of rd complete",
        "Third phase of rd complete",
        "Fourth phase of rd complete",
        "Pfail recovery needs vv check",
        "Pfail recovery needs ld check",
        "Chunklet pinning failed",
        "Starting powerfail from wextor",
        "Load credit info complete",
        "Fifth phase of rd complete",
    };
    // The scan runs upward, so for 0x6 bit 1 wins and the text is "Rd done". Zero, or bits beyond
    // the table alone, gives "undefined".
    for (qor_u32 b = 0; b < sizeof names / sizeof names[0]; b++)
        if (bits & (1u << b))
            return names[b];
    return "undefined";
}

} // namespace

extern "C" {

const char *power_fail_type_to_str(pfail_type_enum_t type)
{
    return em_pfail_type_text(static_cast<qor_u32>(type));
}

void dn_toc_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_downgrade_toc_t>(evt);
    em_putf(buf, "Error while attempting to downgrade TOC from version %u to %u", r.from_ver, r.to_ver);
}

void ldck_status_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_ldck_status_t>(evt);
    em_putf(buf, "logical disk %.*s is %d%% completed with the ld check\n", EM_FIXED(r.ldname),
            static_cast<int>(r.completed));
}

void nd_ldck_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_need_ck_t>(evt);
    // An empty name stands for all disks and becomes the -a option; otherwise the command names
    // the one disk.
    if (r.name[0] == '\0')
        em_putf(buf, "Need to run cli command: checkld -y %s", "-a");
    else
        em_putf(buf, "Need to run cli command: checkld -y %.*s", EM_FIXED(r.name));
}

void request_ldck_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_request_ldck_t>(evt);
    // The check-all flag comes first, and then the group and set fields are ignored. Otherwise a
    // set number of 0xFFFFFFFE makes rck_gidx a group number, while with other values it is an LD
    // number.
    if (r.rck_check_all != 0)
        em_putf(buf, "Request to check all LDs owned by node %u", r.rck_owner);
    else if (r.rck_setnum == 0xFFFFFFFEu)
        em_putf(buf, "Request to check LD group %u owned by node %u", r.rck_gidx, r.rck_owner);
    else
        em_putf(buf, "Request to check LD %u set %u owned by node %u", r.rck_gidx, r.rck_setnum, r.rck_owner);
}

void ldck_done_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_ldck_done_t>(evt);
    em_putf(buf, "Logical Disk check for LD %.*s done, status:0x%x, Raid set %u", EM_FIXED(r.ckd_ldname),
            r.ckd_err_code, r.ckd_setnum);
    // Must follow the em_putf above, because it appends. Status 0 on set 3 ends in "Raid set 3 is
    // consistent".
    ldck_status_words(buf, r.ckd_err_code);
}

void vvcopy_evt_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_vvcp_t>(evt);
    // The precision of %.*s must be an int, hence the two typed sizes; they also keep names
    // without an ending zero within their fields.
    const int sn = sizeof r.vvcp_src_name, dn = sizeof r.vvcp_dest_name;
    const char *src = r.vvcp_src_name, *dst = r.vvcp_dest_name;
    long long copied = r.vvcp_blocks_copied, total = r.vvcp_blocks_total;
    switch (r.vvcp_evt_type) {
    case 1:
        em_putf(buf, "Physical copy or promote from volume %.*s to %.*s started", sn, src, dn, dst);
        break;
    // Both types report progress with the same words.
    case 2:
    case 3:
        em_putf(buf, "Physical copy or promote from volume %.*s to %.*s copied\n%lld of %lld blocks", sn, src,
                dn, dst, copied, total);
        break;
    case 4:
        // Type 4 means only that the copy ended. The block counts tell how: 1024 of 1024 is
        // completed, 512 of 1024 is FAILED.
        if (copied == total)
            em_putf(buf, "Physical copy or promote from volume %.*s to %.*s completed\n%lld blocks copied",
                    sn, src, dn, dst, copied);
        else
            em_putf(buf,
                    "Physical copy or promote from volume %.*s to %.*s FAILED\n%lld of %lld blocks copied",
                    sn, src, dn, dst, copied, total);
        break;
    case 5:
        em_putf(buf, "Physical copy or promote from volume %.*s to %.*s halted\n%lld of %lld blocks copied",
                sn, src, dn, dst, copied, total);
        break;
    default:
        em_putf(buf,
                "Unknown event type 0x%x reported from physical copy\nor promote from volume %.*s to %.*s",
                r.vvcp_evt_type, sn, src, dn, dst);
        break;
    }
}

// The header is read first, and the type held in its async id tells which full record to read from
// the same event. Types 5, 6, 7, 9 and 16 need nothing beyond the header.
void evtrsp_to_str(evt_t *evt, char *buf)
{
    auto h = em_record<evtrsp_t>(evt);
    auto id = static_cast<unsigned long long>(h.async_id);
    switch (ASYNC_ID_TYPE(h.async_id)) {
    case 1: relocation_to_str(evt, buf, "LD Relocation sync phase"); break;
    case 2: relocation_to_str(evt, buf, "LD Relocation completed"); break;
    case 3: {
        auto r = em_record<evt_ascdb_t>(evt);
        em_putf(
            buf,
            "Async SCSI CDB Completion RspStatus: %u AsyncId: %016llX Sysgen: %u Source node: %d, pid: %d "
            "Length: %d",
            static_cast<unsigned>(h.er_status), id, h.sysgen, r.ascdb_srcnid, r.ascdb_srcpid,
            static_cast<int>(r.ascdb_length));
        break;
    }
    case 4: {
        auto r = em_record<evt_pdclr_t>(evt);
        em_putf(buf, "pd %u ch %u init completion: status = %s AsyncId: %016llX Sysgen: %u ", r.pdcev_pdid,
                r.pdcev_pdpos, status_text(h.er_status), id, h.sysgen);
        break;
    }
    case 5: completion_to_str(h, buf, "vv block 1"); break;
    case 6: completion_to_str(h, buf, "vv block 2"); break;
    case 7: completion_to_str(h, buf, "vv block 3"); break;
    case 9: completion_to_str(h, buf, "vv removal"); break;
    case 16: completion_to_str(h, buf, "block_less region move"); break;
    // Without a known type the rest of the record cannot be interpreted, so no field is printed.
    default: em_putf(buf, "Unknown Async Event completion"); break;
    }
}

// Switches on the same async type as evtrsp_to_str, so a type whose record changes has to be
// changed in both.
void evtrsp_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    auto h = em_record<evtrsp_t>(evt);
    switch (ASYNC_ID_TYPE(h.async_id)) {
    case 1:
    case 2: {
        auto r = em_record<evt_ldrel_t>(evt);
        // The position on the logical disk is the component and the disk its container, just as
        // the channel below is placed in its pd.
        add_component(cinfo, COMP_SW_LDCH, r.ldrel_ldpos);
        add_container(cinfo, COMP_SW_LD, r.ldrel_ldid);
        break;
    }
    case 3:
        add_component(cinfo, COMP_SW_PD, static_cast<qor_u32>(em_record<evt_ascdb_t>(evt).ascdb_srcpid));
        break;
    case 4: {
        auto r = em_record<evt_pdclr_t>(evt);
        add_component(cinfo, COMP_SW_CH, r.pdcev_pdpos);
        add_container(cinfo, COMP_SW_PD, r.pdcev_pdid);
        break;
    }
    case 5:
    case 6:
    // These completions are tied to volumes in general; no volume number is taken from the id.
    case 7: add_component_typeonly(cinfo, COMP_SW_VV); break;
    // For a removal the volume number is the id part of the async id itself.
    case 9: add_component(cinfo, COMP_SW_VV, ASYNC_ID_ID(h.async_id)); break;
    default: add_component_typeonly(cinfo, COMP_UNDEFINED); break;
    }
}

void power_fail_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_pfail_t>(evt);
    const char *type = em_pfail_type_text(static_cast<qor_u32>(r.pfail_evt_type));
    // The type is compared as a whole here, while the text comes from its lowest set bit. A value
    // that combines one of these types with another bit therefore gets the plain form without ids.
    if (r.pfail_evt_type == PFAIL_LDCK_VV)
        em_putf(buf, "Powerfail event - type: %s vvid 0x%x tag 0x%x", type, r.pfail_dsk_id, r.tag_type);
    else if (r.pfail_evt_type == PFAIL_LDCK_LD && r.pfail_setnum >= 0)
        em_putf(buf, "Powerfail event - type: %s ldid 0x%x rset %d", type, r.pfail_dsk_id, r.pfail_setnum);
    else if (r.pfail_evt_type == PFAIL_LDCK_LD)
        em_putf(buf, "Powerfail event - type: %s ldid 0x%x", type, r.pfail_dsk_id);
    else
        em_putf(buf, "Powerfail event - type: %s", type);
}

// Leaves buf exactly as it was, without even an ending zero, so the caller must not count on a
// text from this event.
void dif_error_to_str(evt_t *, char *) {}

void nd_rec_pfail_str(evt_t *, char *buf)
{
    em_putf(buf, "Node recovery requires a powerfail to continue");
}

void stale_sv_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_stale_sv_t>(evt);
    em_putf(buf, "Snapshot volume '%.*s' (0x%x) on cluster node %d", EM_FIXED(r.name), r.vv_id,
            static_cast<int>(poster(evt)));
}

void stale_sv_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_stale_sv_t>(evt);
    // One byte longer than the field, which leaves room for an ending zero even when the name
    // fills the field completely.
    char name[sizeof r.name + 1];
    add_named_component(cinfo, em_fixed_text(r.name, name), COMP_SW_VV, r.vv_id);
}

void pinned_vv_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_pinned_vv_t>(evt);
    // The times are printed with %d, so each is cut to its low 32 bits first; passing a wider
    // integer there would be undefined behaviour.
    auto low = [](qor_time_t t) { return static_cast<int>(static_cast<qor_u32>(t)); };
    // The count decides between two reports: a nonzero count shows the alert time and the count,
    // and zero shows the end time in their place.
    if (r.pinned_count != 0)
        em_putf(buf, "Volume '%.*s' has pinned pages. Begin: %d Alert: %d Err: %d Count: %d",
                EM_FIXED(r.name), low(r.fail_begin_time), low(r.fail_alert_time), r.err_status,
                static_cast<int>(r.pinned_count));
    else
        em_putf(buf, "Volume '%.*s' no longer has pinned pages. Begin: %d End %d Err: %d", EM_FIXED(r.name),
                low(r.fail_begin_time), low(r.fail_end_time), r.err_status);
}

void pinned_vv_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_pinned_vv_t>(evt);
    char name[sizeof r.name + 1];
    add_named_component(cinfo, em_fixed_text(r.name, name), COMP_SW_VV, r.vv_id);
}

void vv_lmeta_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_vv_meta_low_t>(evt);
    const char *kind;
    // One record serves three event types, and only the type tells which kind of volume is low.
    // Any other type reports its number and leaves before the volume is named.
    switch (evt->type) {
    case EVT_SNAP_DATA_LOW: kind = "Snap Data volume"; break;
    case EVT_SNAP_DATA2_LOW: kind = "Snap Data volume 2"; break;
    case EVT_SNAP_ADMIN_LOW: kind = "Snap Admin volume"; break;
    default: em_putf(buf, "wrong event id? %d", evt->type); return;
    }
    em_putf(buf, "%s '%.*s', id %d low on space, %d%% zone allocated", kind, EM_FIXED(r.vml_name),
            static_cast<int>(r.vml_halvex_id), r.vml_perc);
}

void proc_exited_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_proc_exit_t>(evt);
    // The status is printed as stored, without splitting it into exit code and signal. The node is
    // the one in the event id, since this text takes none from the record.
    em_putf(buf, "Process exited with status %d on node %d:  %.*s", r.pe_exitstatus,
            static_cast<int>(poster(evt)), EM_FIXED(r.pe_pgm_name));
}

void proc_syslog_msg_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_syslog_msg_t>(evt);
    em_putf(buf, "%.*s: %.*s", EM_FIXED(r.name), EM_FIXED(r.msg));
}

void syslog_msg_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    // The component type comes from the record itself, and the node in the event id serves as its
    // instance.
    add_component(cinfo, em_record<evt_syslog_msg_t>(evt).comp, poster(evt));
}

void ldck_stat_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    add_component(cinfo, COMP_SW_LD, em_record<evt_ldck_status_t>(evt).ldid);
}

void enid_to_str(evt_t *evt, char *buf)
{
    // Reads the same record as enb_to_str; only the wording tells online from booted.
    em_putf(buf, "Node %u is online", em_record<evt_node_booted_t>(evt).nid);
}

void enb_to_str(evt_t *evt, char *buf)
{
    em_putf(buf, "Node %u has booted", em_record<evt_node_booted_t>(evt).nid);
}

void nd_to_str(evt_t *evt, char *buf)
{
    em_putf(buf, "Node %u is offline", em_record<evt_node_down_t>(evt).nid);
}

void alert_change_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_alert_change_t>(evt);
    // The old state is printed before the new one, and both go through the same lookup.
    em_putf(buf, "Alert %u changed from state %s to %s", r.alertid, evt_alert_state_to_string(r.old_state),
            evt_alert_state_to_string(r.new_state));
}

/* A state other than the three known ones prints "unknown". */
void fcache_statechange_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_fcache_statechange_t>(evt);
    // The lookup can return null, which must not reach %s; the test below replaces it.
    const char *state = evt_fcache_state_to_string(static_cast<int>(r.fcs_enabled));
    // The limit keeps the comparison inside the field. The ending zero of "all" is compared too,
    // so a set whose name merely begins with "all" still prints as vvset.
    bool all = strncmp(r.fcs_name, "all", sizeof r.fcs_name) == 0;
    em_putf(buf, "Flash Cache for %s%.*s set to %s state", all ? "sys:" : "vvset:", EM_FIXED(r.fcs_name),
            state != nullptr ? state : "unknown");
}

void fcache_remove_to_str(evt_t *, char *buf)
{
    // No name or state is given, as the event is not read.
    em_putf(buf, "Flash Cache removed");
}

} // extern "C"
