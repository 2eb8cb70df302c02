/*
 * Texts of the user-operation, internal-drive, event-storm, power-failure
 * recovery, preserved-data, port, host, process, authentication-helper,
 * file-transfer, task and SCSI loop-echo events.
 */
#include "em_hand_impl.h"
#include "em_render.h"
#include "em_userop.h"
#include "qor_state_text.h"

namespace {

// Turns typed event records into one-line English messages. Most renderers take a copy of the
// record with em_record, wrap its character fields in em_str and format into buf, which the caller
// must supply with at least MAX_EVT_DATA_STRLEN bytes; longer texts are cut there by snprintf.
// Packed port ids go through em_lpid_parts and come out as node:slot:port. Some renderers compare
// total_len with the expected size before they read the record, either to choose a layout or to
// fall back to a fixed message. The renderers keep no state between calls, so they may run in any
// order.
constexpr size_t buflen = MAX_EVT_DATA_STRLEN;
constexpr size_t qualifier_chars = 15;

// Stands in for the real message when total_len is not the size the renderer expects, so that no
// field is taken from a record of another shape.
void invalid(char *buf)
{
    snprintf(buf, buflen, "Invalid event data");
}

// In the legacy layout the address is held in reserved2 and the operation in reserved1, and there
// is no qualifier. The empty string passed in its place keeps the formats the same as in
// userop_to_str.
void userop_legacy(const evt_userop_t &r, char *buf)
{
    em_str user(r.user);
    em_str addr(r.reserved2), port(r.port);
    em_str op(r.reserved1);
    em_str data(r.data);
    // Port "22" gives "(u@h:22)  op data" with two blanks after the parenthesis, while an empty
    // port gives "(u@h) op data" with one.
    if (port.s[0] != '\0')
        snprintf(buf, buflen, "(%s@%s:%s)  %s%s %s", user.c_str(), addr.c_str(), port.c_str(), op.c_str(), "",
                 data.c_str());
    else
        snprintf(buf, buflen, "(%s@%s) %s%s %s", user.c_str(), addr.c_str(), op.c_str(), "", data.c_str());
}

} // namespace

extern "C" {

void userop_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_userop_t>(e);
    // The exact length is what marks the legacy layout. It has to be tested before addr, opstr and
    // reserved2 are used, because reserved2 means the address there and the qualifier here.
    if (e->total_len == EVT_USEROP_LEGACY_LEN) {
        userop_legacy(r, buf);
        return;
    }
    em_str user(r.user);
    em_str addr(r.addr);
    em_str port(r.port), res2(r.reserved2);
    em_str op(r.opstr);
    em_str data(r.data);
    // Holds a blank, up to 15 characters and the NUL, hence the 2. It starts empty so that an
    // operation without a qualifier gets no extra blank.
    char qual[qualifier_chars + 2] = "";
    // The blank travels with the qualifier: operation "set" with "vv" prints as "set vv", and
    // without it as "set". The 15 in the format must stay in step with qualifier_chars.
    if (res2.s[0] != '\0')
        snprintf(qual, sizeof qual, " %.15s", res2.c_str());
    if (port.s[0] != '\0')
        snprintf(buf, buflen, "(%s@%s:%s)  %s%s %s", user.c_str(), addr.c_str(), port.c_str(), op.c_str(),
                 qual, data.c_str());
    else
        snprintf(buf, buflen, "(%s@%s) %s%s %s", user.c_str(), addr.c_str(), op.c_str(), qual, data.c_str());
}

void evt_ide_err_handling_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_ide_error_handling_t>(e);
    // The flags are tested in order and the first one set decides the text, so a halt hides a
    // reboot, and both hide the reasons for staying up. With none set, the message names the event
    // type instead.
    if (r.node_being_halted)
        snprintf(buf, buflen, "Node %d is being shutdown by the system because it had internal drive errors.",
                 r.nid);
    else if (r.node_being_rebooted)
        snprintf(buf, buflen, "Node %d is being rebooted by the system because it had internal drive errors.",
                 r.nid);
    else if (r.last_node_left_in_system)
        snprintf(buf, buflen,
                 "Node %d is not being shutdown by the system even though there are internal drive errors "
                 "because it "
                 "is the last node left alive.",
                 r.nid);
    else if (r.ld_availability_compromised)
        snprintf(
            buf, buflen,
            "Node %d is not being shutdown by the system even though there are internal drive errors because "
            "some LDs cannot be served by the remaining nodes.",
            r.nid);
    else
        snprintf(buf, buflen, "Invalid event of type %d.", e->type);
}

void evt_too_many_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_too_many_events_t>(e);
    // saved_dir is printed only here, as the number of the archive directory; the other text
    // reports that nothing was archived and leaves it out.
    if (r.saved_away)
        snprintf(
            buf, buflen,
            "Too many events are being generated.  %d event files were rolled over in less than %d seconds.  "
            "Current event files have been archived in saved_events/%d.",
            r.num_rollovers, r.num_seconds, r.saved_dir);
    else
        snprintf(
            buf, buflen,
            "Too many events are being generated.  %d event files were rolled over in less than %d seconds.  "
            "Current event files could not be archived because too many have been archived already.",
            r.num_rollovers, r.num_seconds);
}

void pfrec_done_to_str(evt_t *e, char *buf)
{
    // The failure reason is a code that findtext looks up in pf_reason_xlat, while the two node
    // sets are printed as hex masks.
    auto r = em_record<evt_pfrec_done_t>(e);
    snprintf(
        buf, buflen,
        "System recovery completed. NM1 type %d Online nodes 0x%x. Missing node: %d. Reason: %s Nodes Alive: "
        "0x%x.",
        r.prd_nm1_recovery, r.prd_curr_online, r.prd_missing_node,
        findtext(pf_reason_xlat, r.prd_pfail_reason), r.prd_nodes_alive);
}

void bad_pfhdr_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_bad_pfhdr_t>(e);
    snprintf(
        buf, buflen,
        " Powerfail recovery found badly formatted header on node %d  Crc mismatch: %d Size mismatch: %d",
        r.bph_reporting_node, r.bph_crc_mismatch, r.bph_size_mismatch);
}

void pldunavail_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_pdevunavail_t>(e);
    // The flag comes from the event, not from the record, and lets one event type report both the
    // loss of the LD and its return. The em_str temporary lives until the snprintf call ends, so
    // its c_str stays valid while it is formatted.
    if (e->evt_autofix)
        snprintf(buf, buflen, "LD %s (%u) is now available", em_str(r.pu_name).c_str(), r.pu_id);
    else
        snprintf(buf, buflen, "LD %s (%u) is unavailable because of preserved data.",
                 em_str(r.pu_name).c_str(), r.pu_id);
}

void pdinval_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_pdinval_conf_t>(e);
    em_lpid p = em_lpid_parts(r.pi_lpid);
    // glibc reads L before X as long long, hence the casts. Each WWN is padded to 16 digits, so
    // 0xAB prints as 0x00000000000000AB.
    snprintf(buf, buflen,
             "pd %d (wwn 0x%016LX) is showing up with two wwns on port %u:%u:%u - 0x%016LX and 0x%016LX.",
             static_cast<int>(r.pi_id), static_cast<unsigned long long>(r.pi_nodewwn), p.node, p.slot, p.port,
             static_cast<unsigned long long>(r.pi_portwwn1), static_cast<unsigned long long>(r.pi_portwwn2));
}

void evt_wextor_needshints_to_str(evt_t *, char *buf)
{
    snprintf(buf, buflen, "wextor requested hints from halvex");
}

void ide_fileintegrity_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_corrupt_ide_t>(e);
    // The node number is taken from the event's own id, since the message uses only the counts,
    // flags and file list of the record.
    int node = e->evt_id.nid;
    em_str files(r.filelist);
    // A count of 0 settles the message before the flags are looked at, so run_failure and
    // partial_list matter only for a nonzero count. After a run failure the list names what could
    // not be run, not invalid files.
    if (r.count == 0)
        snprintf(buf, buflen, "The check for valid files on the internal drive of node %d passed.", node);
    else if (r.run_failure)
        snprintf(buf, buflen,
                 "The check for invalid files on the internal drive of node %d failed due to being unable to "
                 "run the "
                 "following: %s",
                 node, files.c_str());
    else if (r.partial_list)
        snprintf(buf, buflen,
                 "The check for valid files on the internal drive of node %d found many invalid files, "
                 "including: %s",
                 node, files.c_str());
    else
        snprintf(buf, buflen,
                 "The check for valid files on the internal drive of node %d found the following invalid "
                 "files: %s",
                 node, files.c_str());
}

void hport_up_to_str(evt_t *e, char *buf)
{
    // The length must match exactly before hport_id is read. hport_down_to_str applies the same
    // test to the same record type.
    if (e->total_len != EVT_HPORT_LEN)
        return invalid(buf);
    em_lpid p = em_lpid_parts(em_record<evt_hport_t>(e).hport_id);
    snprintf(buf, buflen, "Host port (%u:%u:%u) is up", p.node, p.slot, p.port);
}

void hport_down_to_str(evt_t *e, char *buf)
{
    if (e->total_len != EVT_HPORT_LEN)
        return invalid(buf);
    // Unlike the up message, this one also needs hport_str, which is shown in parentheses after
    // the state.
    auto r = em_record<evt_hport_t>(e);
    em_lpid p = em_lpid_parts(r.hport_id);
    snprintf(buf, buflen, "Host port (%u:%u:%u) is down (%s)", p.node, p.slot, p.port,
             em_str(r.hport_str).c_str());
}

void port_incomp_psa_to_str(evt_t *e, char *buf)
{
    if (e->total_len != EVT_PORT_INCOMP_PSA_LEN)
        return invalid(buf);
    auto r = em_record<evt_port_incomp_psa_t>(e);
    em_lpid p = em_lpid_parts(r.port_id);
    // Disk is the fallback: a port_tp other than peer or host is shown as disk, including values
    // added later.
    const char *use = r.port_tp == PT_TP_PEER ? "peer" : r.port_tp == PT_TP_HOST ? "host" : "disk";
    snprintf(buf, buflen, "Port (%u:%u:%u) is used for %s", p.node, p.slot, p.port, use);
}

void rm_pfail_evt_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_rm_pfail_recovery_t>(e);
    snprintf(buf, buflen, "RM retransmit needed for VV %u off %llu len %llu to target %d", r.vv_id,
             static_cast<unsigned long long>(r.off), static_cast<unsigned long long>(r.len), r.target_ID);
}

void process_unresponsive_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_process_unresponsive_t>(e);
    // Tells whether only the event handling of the named process is stuck or the process as a
    // whole.
    if (r.evt_unresponsive)
        snprintf(buf, buflen, "%s event handling appears to be unresponsive.", em_str(r.name).c_str());
    else
        snprintf(buf, buflen, "%s appears to be unresponsive.", em_str(r.name).c_str());
}

void auth_helper_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_auth_helper_t>(e);
    // The message is prepared for all types, but the exit and signal cases print a number from the
    // record and ignore it.
    em_str msg(r.u.msg);
    switch (r.type) {
    case ahe_syscall_err: snprintf(buf, buflen, "unexpected system call error: %s", msg.c_str()); break;
    case ahe_nonzero_exit: snprintf(buf, buflen, "child unexpectedly exited with value %d", r.u.exval); break;
    case ahe_signal_kill: snprintf(buf, buflen, "child unexpectedly killed by signal %d", r.u.signum); break;
    case ahe_alloc_failure: snprintf(buf, buflen, "allocation failure: %s", msg.c_str()); break;
    case ahe_internal_err: snprintf(buf, buflen, "unexpected internal error: %s", msg.c_str()); break;
    case ahe_client_info: snprintf(buf, buflen, "connection from: %s", msg.c_str()); break;
    case ahe_gen_err: snprintf(buf, buflen, "%s", msg.c_str()); break;
    // A type without a case still yields a message, with its number, so a new ahe_ value needs its
    // own case to be readable.
    default: snprintf(buf, buflen, "unknown event type (%d)", r.type);
    }
    buf[buflen - 1] = '\0';
}

void transfer_request_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_transfer_request_t>(e);
    // EVT_TRANSFER_ALL_NODES is a marker in the node field, so it must be caught before the field
    // is printed as a node number.
    if (r.node == EVT_TRANSFER_ALL_NODES)
        snprintf(buf, buflen, "Request to transfer file %s from all nodes", em_str(r.filename).c_str());
    else
        snprintf(buf, buflen, "Request to transfer file %s from node %d", em_str(r.filename).c_str(),
                 static_cast<int>(r.node));
    buf[buflen - 1] = '\0';
}

void ha_input_to_str(evt_t *, char *buf)
{
    snprintf(buf, buflen, "Host Agent Data");
}

void host_id_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_host_id_t>(e);
    // source_type selects the field that identifies the host: the iSCSI name, or the WWN for both
    // FC and SAS. Reading the other one would name the wrong host.
    switch (r.source_type) {
    case PORT_TYPE_ISCSI:
        snprintf(buf, buflen, "Host information for %s", em_str(r.source_iscsiname).c_str());
        break;
    case PORT_TYPE_FC:
    case PORT_TYPE_SAS:
        snprintf(buf, buflen, "Host information for %016llx", static_cast<unsigned long long>(r.source_wwn));
        break;
    default:
        snprintf(buf, buflen, "Host information for unknown");
        // An unexpected type is also reported through qor_print with its value and place in the
        // code, while buf still gets a complete message.
        qor_print("%s default case limb %d %s %d\n", __func__, r.source_type, __FILE__, __LINE__);
    }
    buf[buflen - 1] = '\0';
}

void host_id_ready_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_host_id_ready_t>(e);
    em_lpid p = em_lpid_parts(r.portid_lpid);
    // porttype tells which member of port is valid, iscsi_name or wwn, so it has to be tested
    // before either is formatted.
    switch (r.porttype) {
    case PORT_TYPE_ISCSI:
        snprintf(buf, buflen, "Port %d:%d:%d: %d bytes of host information for %s", p.node, p.slot, p.port,
                 static_cast<int>(r.num_bytes), em_str(r.port.iscsi_name).c_str());
        break;
    case PORT_TYPE_FC:
    case PORT_TYPE_SAS:
        snprintf(buf, buflen, "Port %d:%d:%d: %d bytes of host information for %016llx", p.node, p.slot,
                 p.port, static_cast<int>(r.num_bytes), static_cast<unsigned long long>(r.port.wwn));
        break;
    // For an unknown type the port numbers and byte count are dropped too, and unlike in
    // host_id_to_str nothing is printed besides.
    default: snprintf(buf, buflen, "Host information for unknown");
    }
    buf[buflen - 1] = '\0';
}

void task_update_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_task_update_t>(e);
    snprintf(buf, buflen, "Update task ID %d: %s", static_cast<int>(r.task_id), em_str(r.update_str).c_str());
    buf[buflen - 1] = '\0';
}

void scsi_loop_echo_to_str(evt_t *e, char *buf)
{
    // Only the port id of the record is used; node 1, slot 2, port 3 gives "Port 1:2:3 scsi loop
    // echo".
    em_lpid p = em_lpid_parts(em_record<evt_scsi_loop_echo_t>(e).sle_lpid);
    snprintf(buf, buflen, "Port %d:%d:%d scsi loop echo", p.node, p.slot, p.port);
}

} // extern "C"
