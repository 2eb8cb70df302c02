/*
 * Texts and components of the remote-copy events: the dispatching
 * converter of the engine's eleven fixed payloads, volume-synchronisation
 * progress, snapshot requests and the transport's chunks in flight.
 */
#include "em_comp.h"
#include "em_hand_impl.h"
#include "em_render.h"
#include "em_rmm.h"
#include "qor_status.h"

// Turns remote-copy and transport events into English sentences and names the components they
// concern. rmm_conv_fn picks a formatter by event type, and several formatters then pick the
// sentence by a status code in the payload. rmm_comp_info switches over the type separately, so a
// new type that has components to name needs a case in both. Payload fields are read from a copy
// obtained through em_record, and each sentence goes through snprintf into a caller's buffer taken
// to be MAX_EVT_DATA_STRLEN bytes long. The functions keep no state of their own between calls.
#define RMM_TARGET_DOWN_FMT                                                                            \
    "All links to Remote Copy target %s are down and remote copy can no longer transmit.  Either the " \
    "target "                                                                                          \
    "system has failed or there is an issue with the network."
#define RMM_LINK_FMT "The Remote Copy link %s has changed its status to %s"
// The numbers are this side's version and minimum, then the target's version and minimum. All four
// are %d, so arguments passed in another order would still compile and give a wrong sentence.
#define RMM_VERSION_MISMATCH_FMT                                                                          \
    "Remote Copy target %s at an unsupported release level; my_version=%d, my min_supported_version=%d, " \
    "target "                                                                                             \
    "version=%d, target's min_supported_version=%d"
#define RMM_VV_STATUS_FMT1                                                                                \
    "Remote Copy primary volume %s (ID %d) received an IO error (0x%x: %s) from the secondary site with " \
    "volume "                                                                                             \
    "ID %d; mirroring stopped for the group"
#define RMM_VV_STATUS_FMT2 "Remote Copy primary volume %s (ID %d) was set to UNSYNC status. Reason: %s"
#define RMM_VV_STATUS_FMT3                                                                                 \
    "The resync snapshot of primary volume %s (ID %d) went stale and was deleted.  Next resync must be a " \
    "full "                                                                                                \
    "synchronization."
#define RMM_VV_STATUS_FMT4                                                                                  \
    "Remote Copy timed out for primary volume %s (ID %d) to target %d, its group will be stopped for this " \
    "target."
#define RMM_VV_STATUS_FMT5                                                                                \
    "Remote Copy read error for primary volume %s (ID %d) while sending to target %d, its group will be " \
    "stopped "                                                                                            \
    "for this target."
#define RMM_VVSYNC_FAIL_FMT1                                                                             \
    "Remote Copy synchronization for volume ID %d failed to complete, successfully copied %lld of %lld " \
    "blocks"
#define RMM_VVSYNC_FAIL_FMT2                                                                                \
    "Automatic synchronization of group %s failed.  Probably was unable to create snapshots of primary or " \
    "secondary volumes."
#define RMM_VVSYNC_FAIL_FMT3                                                                                 \
    "Periodic synchronization of some volumes in group %s to target %s have exceeded their synchronization " \
    "period."
#define RMM_VVSYNC_FAIL_FMT4 \
    "Periodic synchronization of group %s to target %s completed within its synchronization period."
// The closing line feed is removed by the clean-up in evt_type_data_to_string, but
// evt_type_data_to_alert_string leaves the converter's text as it is, line feed included.
#define RMM_LINK_DEGRADED_FMT \
    "Link %s's performance may be degraded.  Only %d sockets were opened instead of %d\n"
#define RMM_LINK_RTT_FMT                                                                             \
    "Link %s's heartbeat round trip time has shown a recent spike, the link's performance may have " \
    "degraded.\n"

extern "C" {

// The arrays and the snprintf calls expand the same macros, so the two wordings cannot drift
// apart. A const array at namespace scope has internal linkage in C++ even inside this block, so
// other files can reach these only if a header included above declares them extern.
const char evt_rmm_target_down_str[] = RMM_TARGET_DOWN_FMT;
const char evt_rmm_link_str[] = RMM_LINK_FMT;
const char evt_rmm_version_mismatch_str[] = RMM_VERSION_MISMATCH_FMT;
const char evt_rmm_vv_status_str1[] = RMM_VV_STATUS_FMT1;
const char evt_rmm_vv_status_str2[] = RMM_VV_STATUS_FMT2;
const char evt_rmm_vv_status_str3[] = RMM_VV_STATUS_FMT3;
const char evt_rmm_vv_status_str4[] = RMM_VV_STATUS_FMT4;
const char evt_rmm_vv_status_str5[] = RMM_VV_STATUS_FMT5;
const char evt_rmm_vvsync_failure_str1[] = RMM_VVSYNC_FAIL_FMT1;
const char evt_rmm_vvsync_failure_str2[] = RMM_VVSYNC_FAIL_FMT2;
const char evt_rmm_vvsync_failure_str3[] = RMM_VVSYNC_FAIL_FMT3;
const char evt_rmm_vvsync_failure_str4[] = RMM_VVSYNC_FAIL_FMT4;
const char evt_rmm_link_degraded_str[] = RMM_LINK_DEGRADED_FMT;
const char evt_rmm_link_rtt_warning_str[] = RMM_LINK_RTT_FMT;

} // extern "C"

namespace {

// The converters receive no buffer size, so every caller must supply at least this many bytes.
// Longer text is cut by snprintf and still ends in a zero byte.
constexpr size_t buflen = MAX_EVT_DATA_STRLEN;

// Gives 64-bit counts the exact type that %lld expects, whatever integer type qor_u64 stands for.
// A value of 2^63 or more would print as negative.
long long ll(qor_u64 v)
{
    return static_cast<long long>(v);
}

void rmm_status_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_rmm_status_t>(e);
    // Each text brings its own leading blank because the format places %s directly after the full
    // stop. Any other dispenser status adds nothing and leaves no stray blank at the end.
    const char *td = r.rmm_td_status == 1   ? " Ticket dispenser primary is on this node."
                     : r.rmm_td_status == 2 ? " Ticket dispenser backup is on this node."
                                            : "";
    // Only status 1 selects the primary wording; every other value, 0 included, is reported as the
    // secondary module.
    if (r.rmm_status == 1)
        snprintf(buf, buflen, "Remote Copy primary kernel module started on node %d.%s", r.rmm_node, td);
    else
        snprintf(buf, buflen, "Remote Copy secondary kernel module started on node %d.%s", r.rmm_node, td);
}

// Statuses 7 and 8 are performance warnings with sentences of their own and return early. The
// remaining values are link states that share one sentence.
void rmm_link_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_rmm_link_t>(e);
    em_str name(r.rmm_halvex_name);
    // For this status the two version fields carry socket counts: rmm_target_min_version is the
    // number opened and rmm_target_version the number wanted. Values 2 and 4 give "Only 2 sockets
    // were opened instead of 4".
    if (r.rmm_status == 7) {
        snprintf(buf, buflen, RMM_LINK_DEGRADED_FMT, name.c_str(), r.rmm_target_min_version,
                 r.rmm_target_version);
        return;
    }
    if (r.rmm_status == 8) {
        snprintf(buf, buflen, RMM_LINK_RTT_FMT, name.c_str());
        return;
    }
    const char *st = r.rmm_status == 3   ? "UP"
                     : r.rmm_status == 4 ? "DOWN"
                     : r.rmm_status == 5 ? "EXITED"
                                         : "Unknown";
    snprintf(buf, buflen, RMM_LINK_FMT, name.c_str(), st);
}

// The status selects the sentence and with it the payload fields that are read: the error code for
// 1, the reason text for 3, the target id for 5 and 7. The ids are cast to int to match %d.
void rmm_vv_status_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_rmm_vvstatus_t>(e);
    em_str name(r.rmm_primary_name);
    int pvid = static_cast<int>(r.rmm_primary_vid), svid = static_cast<int>(r.rmm_secondary_vid);
    switch (r.rmm_status) {
    case 1:
        // The error appears twice, as a hexadecimal code and as the text that findtext finds for
        // it in texlat, so the number remains available to the reader beside the wording.
        snprintf(buf, buflen, RMM_VV_STATUS_FMT1, name.c_str(), pvid, r.rmm_error,
                 findtext(texlat, r.rmm_error), svid);
        break;
    case 2:
        snprintf(buf, buflen,
                 "Remote Copy secondary volume %d stopped for primary volume %d; mirroring stopped for "
                 "the group",
                 svid, pvid);
        break;
    // The temporary em_str lives until the end of the full expression, so its c_str() stays valid
    // during the snprintf call. Keeping that pointer for a later statement would leave it
    // dangling.
    case 3: snprintf(buf, buflen, RMM_VV_STATUS_FMT2, name.c_str(), pvid, em_str(r.rmm_ertxt).c_str()); break;
    case 4: snprintf(buf, buflen, RMM_VV_STATUS_FMT3, name.c_str(), pvid); break;
    case 5: snprintf(buf, buflen, RMM_VV_STATUS_FMT4, name.c_str(), pvid, r.rmm_local_targetID); break;
    case 7: snprintf(buf, buflen, RMM_VV_STATUS_FMT5, name.c_str(), pvid, r.rmm_local_targetID); break;
    case 6:
        // Volumes are named by id alone here, secondary first: svid 12 and pvid 7 read "secondary
        // volume 12 has failed over volume 7".
        snprintf(buf, buflen,
                 "Remote Copy secondary volume %d has failed over volume %d; mirroring stopped for the "
                 "group",
                 svid, pvid);
        break;
    default: snprintf(buf, buflen, "Remote Copy: unknown volume status change event for volume %d", pvid);
    }
}

void rmm_cache_str(evt_t *e, char *buf)
{
    auto r = em_record<rm_res_mgmt_event_t>(e);
    // The fields are widened to unsigned so that they match %x and %u whatever their width in the
    // record. The type both selects the sentence and is printed in it.
    unsigned usage = r.rm_res_evt_usage, type = r.rm_res_evt_type, node = r.rm_res_evt_node;
    unsigned jnode = r.journal_node_id, jid = r.journal_id, sid = r.journal_stream_id;
    switch (type) {
    case 1:
        snprintf(buf, buflen, "Primary High water mark reached usage 0x%xmemory type 0x%x nodeid %u\n", usage,
                 type, node);
        break;
    case 2:
        snprintf(buf, buflen, "Primary Low water mark reached usage 0x%xmemory type 0x%x nodeid %u\n", usage,
                 type, node);
        break;
    case 3:
        snprintf(buf, buflen, "Secondary High water mark reached usage 0x%xmemory type 0x%x nodeid %u\n",
                 usage, type, node);
        break;
    case 4:
        snprintf(buf, buflen, "Secondary Low water mark reached usage 0x%xmemory type 0x%x nodeid %u\n",
                 usage, type, node);
        break;
    case 5:
        snprintf(buf, buflen, "Secondary reserve memory usage 0x%xmemory type 0x%x nodeid %u\n", usage, type,
                 node);
        break;
    // From here to type 8 the memory belongs to a journal, so the sentence adds the journal's id
    // and its owner node, which may differ from the reporting node.
    case 6:
        snprintf(
            buf, buflen,
            "Journal highwatermark usage 0x%xtype 0x%x current node id %u owner node id %u journal Id %u\n",
            usage, type, node, jnode, jid);
        break;
    case 7:
        snprintf(buf, buflen,
                 "Journal lowwatermark usage 0x%xtype 0x%x nodeid %u owner node id %u journal Id %u\n", usage,
                 type, node, jnode, jid);
        break;
    // A push failure concerns one stream, so this is the only case that prints the stream id.
    case 8:
        snprintf(buf, buflen,
                 "Journal push failure usage 0x%xtype 0x%x nodeid %u owner node id %u journal Id %u stream "
                 "Id %u\n",
                 usage, type, node, jnode, jid, sid);
        break;
    default: snprintf(buf, buflen, "Undefined cache management event \n");
    }
}

} // namespace

extern "C" {

// Formats a volume synchronisation event by its status: 4, 5 and 8 are failures or overruns, 9 a
// return to schedule, 6 and 7 the start and end of a run, and the rest plain progress.
// rmm_vvsync_compare accepts just 8 and 9 as possible duplicates, matching them by group and
// target.
void prt_evt_rmm_vvsync(evt_rmm_vvsync_v1_t *e, char *buf)
{
    auto r = em_record<evt_rmm_vvsync_v1_t>(&e->hdr);
    em_str group(r.rmm_group), target(r.rmm_target);
    int vid = static_cast<int>(r.rmm_vid);
    switch (r.rmm_status) {
    // The counts stay in blocks here, as in the progress sentence at the end, while the start and
    // completion sentences convert them to megabytes.
    case 4: snprintf(buf, buflen, RMM_VVSYNC_FAIL_FMT1, vid, ll(r.rmm_copied), ll(r.rmm_length)); break;
    case 5: snprintf(buf, buflen, RMM_VVSYNC_FAIL_FMT2, group.c_str()); break;
    case 6: {
        char when[EM_CTIME_LEN];
        // A shift by 11 divides by 2048, which turns 512-byte blocks into megabytes: 20971520
        // blocks print as 10240MB. The division rounds down, so fewer than 2048 blocks print as
        // 0MB.
        snprintf(buf, buflen,
                 "Remote Copy synchronization for volume %d in group %s to target %s has started at %s with "
                 "initial "
                 "offset %lldMB and volume length %lldMB.",
                 vid, group.c_str(), target.c_str(), em_ctime(r.rmm_sync_time, when), ll(r.rmm_offset >> 11),
                 ll(r.rmm_length >> 11));
        break;
    }
    // On completion rmm_sync_time is a duration in seconds, whereas for status 6 the same field is
    // a point in time and goes through em_ctime. The status must therefore be known before the
    // field is interpreted.
    case 7:
        snprintf(buf, buflen,
                 "Remote Copy synchronization for volume %d in group %s to target %s has completed, having "
                 "synchronized %lldMB of %lldMB and transmitted %lldMB in %d seconds.",
                 vid, group.c_str(), target.c_str(), ll(r.rmm_copied >> 11), ll(r.rmm_length >> 11),
                 ll(r.rmm_actual_sent >> 11), static_cast<int>(r.rmm_sync_time));
        break;
    case 8: snprintf(buf, buflen, RMM_VVSYNC_FAIL_FMT3, group.c_str(), target.c_str()); break;
    case 9: snprintf(buf, buflen, RMM_VVSYNC_FAIL_FMT4, group.c_str(), target.c_str()); break;
    // Statuses without a case above still yield a full sentence with raw block counts, and an
    // unlisted code reads "unknown" instead of leaving the buffer untouched.
    default: {
        const char *st = r.rmm_status == 1   ? "started"
                         : r.rmm_status == 2 ? "in progress"
                         : r.rmm_status == 3 ? "done"
                                             : "unknown";
        snprintf(buf, buflen,
                 "Status of Remote Copy synchronization for volume %d on node %d: %s,  copied %lld of %lld "
                 "blocks, "
                 "offset=%lld",
                 vid, r.rmm_node, st, ll(r.rmm_copied), ll(r.rmm_length), ll(r.rmm_offset));
    }
    }
}

// Each type has its own payload layout, so the type must be settled before em_record is given a
// record type. A type without a case gets a fixed sentence, which means the buffer is written on
// every path.
void rmm_conv_fn(evt_t *e, char *buf)
{
    switch (e->type) {
    case EVT_RMM_STATUS: rmm_status_str(e, buf); break;
    // The cast only adapts the pointer to the parameter type; the callee passes the header
    // straight back to em_record and reads the fields from its copy.
    case EVT_RMM_VVSYNC: prt_evt_rmm_vvsync(reinterpret_cast<evt_rmm_vvsync_v1_t *>(e), buf); break;
    case EVT_RMM_DOWN:
        snprintf(buf, buflen, RMM_TARGET_DOWN_FMT,
                 em_str(em_record<evt_rmm_down_t>(e).rmm_target_name).c_str());
        break;
    case EVT_RMM_LINK: rmm_link_str(e, buf); break;
    case EVT_RMM_VV_STATUS: rmm_vv_status_str(e, buf); break;
    // The braces confine r to this case. Without them the later labels would jump past its
    // initialisation, which C++ rejects.
    case EVT_RMM_VERSION_MISMATCH: {
        auto r = em_record<evt_rmm_version_mismatch_t>(e);
        snprintf(buf, buflen, RMM_VERSION_MISMATCH_FMT, em_str(r.rmm_target_name).c_str(), r.my_version,
                 r.my_min_version, r.target_version, r.target_min_version);
        break;
    }
    case EVT_RMM_TARGET_INFO: snprintf(buf, buflen, "Remote Copy received target info event"); break;
    case EVT_RMM_BAD_CONFIG:
        snprintf(buf, buflen, "Remote copy encountered an invalid TOC entry: %s",
                 em_str(em_record<evt_rmm_bad_config_t>(e).rmm_ertxt).c_str());
        break;
    // Shares the record layout of EVT_RMM_BAD_CONFIG; just the fixed part of the sentence differs.
    case EVT_RMM_BAD_RCFC_PORT_CONFIG:
        snprintf(buf, buflen, "Remote copy encountered an unsupported RCFC port configuration: %s",
                 em_str(em_record<evt_rmm_bad_config_t>(e).rmm_ertxt).c_str());
        break;
    case EVT_RMM_VV_FAILED_IO_PANIC:
        snprintf(buf, buflen,
                 "Remote Copy vv %d may have lost failed IO information due to kernel panic. Setting the "
                 "volume to "
                 "NotSynced to prevent loss of data.",
                 em_record<evt_rmm_vv_failed_io_panic_t>(e).rmm_volume_ID);
        break;
    case EVT_RM_CACHE_MGMT: rmm_cache_str(e, buf); break;
    default: snprintf(buf, buflen, "Remote Copy: unknown event");
    }
}

void rmm_snapvv_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_rmm_snapvv_t>(e);
    snprintf(buf, buflen, "Remote Copy take snapshots for group %d vid= %u", r.rmm_gid, r.rmm_vid);
}

// Adds the ticket and target to the data of the request text, so a completion can be matched to
// its ticket. The ticket id is cast to int for %d.
void rmm_snapvv_done_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_rmm_snapvv_done_t>(e);
    snprintf(buf, buflen, "Remote Copy take snapshots for group %d vid= %u for ticket=%d tid=%d", r.rmm_gid,
             r.rmm_vid, static_cast<int>(r.rmm_ticket_id), r.rmm_target_id);
}

void xport_evt2str(evt_t *e, char *buf)
{
    // The type is tested before the payload is read, because the flying-chunks layout applies to
    // this one type.
    if (e->type != EVT_XPORT_CHUNKS_FLYING) {
        snprintf(buf, buflen, "Xport: unknown event");
        return;
    }
    auto r = em_record<evt_xport_flying_chunks_t>(e);
    snprintf(buf, buflen, "Too many (%u) xport chunks in flight from node %d to node %d at destination %s",
             r.xp_chunk_flying, r.xp_node, r.xp_dst_node, em_str(r.xp_dst_type_name).c_str());
}

// Records the remote-copy component type first, so even an event without a case below is
// attributed to remote copy. The cases then add the volume or link concerned as a component and
// the node as a container.
void rmm_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component_typeonly(info, COMP_SW_RMM);
    switch (e->type) {
    case EVT_RMM_STATUS: add_container(info, COMP_SW_OS, em_record<evt_rmm_status_t>(e).rmm_node); break;
    case EVT_RMM_VVSYNC: {
        auto r = em_record<evt_rmm_vvsync_v1_t>(e);
        add_component(info, COMP_SW_VV, r.rmm_vid);
        add_container(info, COMP_SW_OS, r.rmm_node);
        break;
    }
    case EVT_RMM_LINK: {
        auto r = em_record<evt_rmm_link_t>(e);
        // The link is added with both its name and its id; volumes are added by id alone.
        add_named_component(info, em_str(r.rmm_halvex_name).c_str(), COMP_SW_RMM_LINK, r.rmm_link_ID);
        break;
    }
    case EVT_RMM_VV_STATUS:
        // Only the primary volume is recorded, even for the statuses whose sentence also names the
        // secondary.
        add_component(info, COMP_SW_VV, em_record<evt_rmm_vvstatus_t>(e).rmm_primary_vid);
        break;
    default: break;
    }
}

// Transport events are filed under the remote-copy type. The event itself is not looked at, so the
// result is the same for any type.
void xport_add_comp(evt_t *, evt_component_info_t *info)
{
    add_component_typeonly(info, COMP_SW_RMM);
}

} // extern "C"
