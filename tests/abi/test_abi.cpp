// One place where the system's side of the platform interface meets the
// simulator's mirror of it (standin/abi): every hook number, every status
// the simulator answers, every command name of the control device, and the
// records that cross the device seam, field by field. Mirrored numbers
// carry no check anywhere else; a change on one side fails here.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <set>
#include <string>

#include "hulmad_nodecerrs.h"
#include "em_evt.h"
#include "qor_clus.h"
#include "qor_hook.h"
#include "qor_ioctl.h"
#include "qor_jbod.h"
#include "qor_mcall.h"
#include "qor_mcall_spn.h"
#include "qor_node_utils.h"
#include "qor_status.h"
#include "qor_textxlat.h"
#include "toc_pfail.h"
#include "wextor_pfail.h"
#include "qorsim/evtlog.h"
#include "qorsim/hooks.h"
#include "qorsim/kaldur.h"
#include "qorsim/ioctl_names.h"
#include "qorsim/layouts.h"
#include "qorsim/mcall.h"
#include "qorsim/spn.h"
#include "qorsim/status.h"
#include "ulvipc.h"
#include "update_lib.h"

// ---- records: the system's layouts against the stand-in's mirrors ----

#define SAME_FIELD(sys, sim, f) static_assert(offsetof(sys, f) == offsetof(sim, f), #f)

// The hook request.
static_assert(sizeof(qor_krn_hook_t) == sizeof(qorsim_hook_rec_t));
// The macro compares offsets, not types. A field that changes its width shows up only through a
// later field's offset or the record's size, which is why both kinds of check stand together.
SAME_FIELD(qor_krn_hook_t, qorsim_hook_rec_t, hook);
SAME_FIELD(qor_krn_hook_t, qorsim_hook_rec_t, arg1);
// With arg1 and arg4 both in place, the stretch between them has the same length on both sides.
SAME_FIELD(qor_krn_hook_t, qorsim_hook_rec_t, arg4);
// The request number has to match as well: equal records do not help if the simulator does not
// recognise the call that carries them.
static_assert(QOR_KRN_HOOK_IOCTL == QORSIM_HOOK_REQUEST);

// Interconnect IPC.
static_assert(sizeof(ulvipc_msg_t) == sizeof(qorsim_ipc_msg_t));
// Each side reads the message through its own declaration, so a shifted field would be taken from
// its neighbour's bytes without any error.
SAME_FIELD(ulvipc_msg_t, qorsim_ipc_msg_t, msg_cmpoff);
SAME_FIELD(ulvipc_msg_t, qorsim_ipc_msg_t, msg_size8);
SAME_FIELD(ulvipc_msg_t, qorsim_ipc_msg_t, usr_reason);
SAME_FIELD(ulvipc_msg_t, qorsim_ipc_msg_t, sys_reason);
SAME_FIELD(ulvipc_msg_t, qorsim_ipc_msg_t, msg_tag);
// These two records are compared by size alone; a swap of fields inside them would not be noticed
// here.
static_assert(sizeof(ulvipc_buff_t) == sizeof(qorsim_ipc_buff_t));
static_assert(sizeof(ulvipc_phinfo_arg_t) == sizeof(qorsim_ipc_info_arg_t));
// Values rather than layouts from here: a bit that differs would leave every record check passing
// and still change what a message means.
static_assert(ULVIPC_REPLY_BIT == qorsim::ipc_reply_bit);
static_assert(ULVIPC_FLAG_BLOCKED == qorsim::listen_blocked);

// Control-device calls.
static_assert(sizeof(iohdr_t) == sizeof(qorsim_iohdr_t));
// The header is pinned field by field because callers read results back through it: a failed
// call's reason comes from io_status, and io_total bounds what may be written to the caller's
// buffer.
SAME_FIELD(iohdr_t, qorsim_iohdr_t, io_srcnid);
SAME_FIELD(iohdr_t, qorsim_iohdr_t, io_prio_flg);
SAME_FIELD(iohdr_t, qorsim_iohdr_t, io_status);
SAME_FIELD(iohdr_t, qorsim_iohdr_t, io_cmd);
SAME_FIELD(iohdr_t, qorsim_iohdr_t, io_total);
SAME_FIELD(iohdr_t, qorsim_iohdr_t, io_len);
SAME_FIELD(iohdr_t, qorsim_iohdr_t, io_srctype);
SAME_FIELD(iohdr_t, qorsim_iohdr_t, io_srcpid);
SAME_FIELD(iohdr_t, qorsim_iohdr_t, io_sysgen);
SAME_FIELD(iohdr_t, qorsim_iohdr_t, io_chksum);
SAME_FIELD(iohdr_t, qorsim_iohdr_t, io_padding);
SAME_FIELD(iohdr_t, qorsim_iohdr_t, io_async);
SAME_FIELD(iohdr_t, qorsim_iohdr_t, io_ertxt);
SAME_FIELD(iohdr_t, qorsim_iohdr_t, io_reserve);
static_assert(sizeof(ioctl_rst_t) == sizeof(qorsim_rst_t));
// dst_node and the arguments are checked singly, since equal sizes alone would also hold with two
// of them exchanged.
SAME_FIELD(ioctl_rst_t, qorsim_rst_t, dst_node);
SAME_FIELD(ioctl_rst_t, qorsim_rst_t, arg1);
SAME_FIELD(ioctl_rst_t, qorsim_rst_t, arg2);
SAME_FIELD(ioctl_rst_t, qorsim_rst_t, arg3);
static_assert(KALDUR_CMD_REQUEST == QORSIM_KALDUR_CMD);
// A byte position, not a record: both sides must find the reply at the same place.
static_assert(KALDUR_REPLY_AT == QORSIM_KALDUR_REPLY_AT);

static_assert(sizeof(iover_t) == sizeof(qorsim_iover_t));
// offsetof follows the nested member and counts from the start of iover_t, so this covers both
// where iv_versn begins and where the field lies inside it.
SAME_FIELD(iover_t, qorsim_iover_t, iv_versn.vr_ioctl);
SAME_FIELD(iover_t, qorsim_iover_t, iv_versn.vr_cpu_info);
SAME_FIELD(iover_t, qorsim_iover_t, iv_versn.vr_padding);
// The name test at the end walks the simulator's range. Tying both ends to the system's range here
// is what makes that walk cover the system's commands too.
static_assert(QOR_IOCTL_FIRST == qorsim::ioctl_first && QOR_IOCTL_LAST == qorsim::ioctl_last);
static_assert(QOR_IOCTL_COUNT == qorsim::ioctl_count);

// Cluster membership.
static_assert(sizeof(cstate_t) == sizeof(qorsim_cstate_t));
// An array field's offset says where it starts, not how long it is; the offsets of later fields
// and the record's size catch a changed length.
SAME_FIELD(cstate_t, qorsim_cstate_t, cs_master);
SAME_FIELD(cstate_t, qorsim_cstate_t, cs_online);
SAME_FIELD(cstate_t, qorsim_cstate_t, cs_state);
SAME_FIELD(cstate_t, qorsim_cstate_t, cs_node_incns);
SAME_FIELD(cstate_t, qorsim_cstate_t, cs_node_recn);
SAME_FIELD(cstate_t, qorsim_cstate_t, cs_recn_mask);
SAME_FIELD(cstate_t, qorsim_cstate_t, cs_start_time);
SAME_FIELD(cstate_t, qorsim_cstate_t, cs_cp_type);
SAME_FIELD(cstate_t, qorsim_cstate_t, cs_upgr_state);
SAME_FIELD(cstate_t, qorsim_cstate_t, cs_upgr_group);
static_assert(sizeof(qor_clus_t) == sizeof(qorsim_clus_t));
SAME_FIELD(qor_clus_t, qorsim_clus_t, nd_channel);
// The INCN hook fills this field with the system number, so a shift here would give callers a
// wrong number from a call that succeeded.
SAME_FIELD(qor_clus_t, qorsim_clus_t, nd_sysid);
SAME_FIELD(qor_clus_t, qorsim_clus_t, session);

// Management calls, as the stand-in's services read them.
static_assert(sizeof(mcall_t) == sizeof(qorsim_mcall_t));
// Together with the line above, this ties three things to one value: the system's header, its
// mirror, and the plain constant for the header's length.
static_assert(sizeof(mcall_t) == QORSIM_MCALL_HDR);
SAME_FIELD(mcall_t, qorsim_mcall_t, mc_errinfo);
SAME_FIELD(mcall_t, qorsim_mcall_t, mc_callerid);
SAME_FIELD(mcall_t, qorsim_mcall_t, mc_domain_info);
// Here the mirror is only an offset, not a whole record, so moving mp_version in the system's
// record has to be followed in the constant.
static_assert(offsetof(mcping_t, mp_version) == QORSIM_MP_VERSION_OFF);
static_assert(MCALL_VERSION == QORSIM_MCALL_VERSION);
static_assert(sizeof(nodedown_t) == sizeof(qorsim_nodedown_t));
// Offsets of the shutdown request's fields; its size was compared just above, so an addition at
// the end is caught as well.
SAME_FIELD(nodedown_t, qorsim_nodedown_t, ndid);
SAME_FIELD(nodedown_t, qorsim_nodedown_t, type);
SAME_FIELD(nodedown_t, qorsim_nodedown_t, toc_ver);
SAME_FIELD(nodedown_t, qorsim_nodedown_t, is_update);
SAME_FIELD(nodedown_t, qorsim_nodedown_t, nd_switch_root);
SAME_FIELD(nodedown_t, qorsim_nodedown_t, ignore_task_checks);
// Another mirror that is a bare offset: the count must stay where the constant says, whatever else
// the record holds.
static_assert(offsetof(pshow_t, pshow_ld_count) == QORSIM_PSHOW_COUNT_OFF);

// The spare-part lookups' calls and records.
#define SAME_RECORD(sys, sim) static_assert(sizeof(sys) == sizeof(sim), #sys)
// Size matters most for records that come as an array: if one side's record were 8 bytes longer,
// the entry at index 3 would be read 24 bytes off, while the entry at index 0 would still look
// right.
SAME_RECORD(pdscmd_t, qorsim_pdscmd_t);
SAME_RECORD(disk_t, qorsim_disk_t);
SAME_RECORD(showport_t, qorsim_showport_t);
SAME_RECORD(portinfo_t, qorsim_portinfo_t);
SAME_RECORD(showjbod_t, qorsim_showjbod_t);
SAME_RECORD(jbod_t, qorsim_jbod_t);
SAME_RECORD(jbod_mfg_scmd_t, qorsim_jbod_mfg_scmd_t);
SAME_RECORD(mfg_halvex_t, qorsim_mfg_halvex_t);
SAME_RECORD(dimminfo_t, qorsim_dimminfo_t);
SAME_RECORD(dimm_entry_t, qorsim_dimm_entry_t);
SAME_RECORD(ideinfo_t, qorsim_ideinfo_t);
SAME_RECORD(ide_entry_t, qorsim_ide_entry_t);
SAME_RECORD(mciscsi_showport_t, qorsim_mciscsi_showport_t);
SAME_RECORD(iscsi_port_t, qorsim_iscsi_port_t);
SAME_RECORD(mcnet_listaddint_t, qorsim_mcnet_listaddint_t);
SAME_RECORD(nmla_addint_t, qorsim_nmla_addint_t);
SAME_RECORD(mcnet_showsfp_t, qorsim_mcnet_showsfp_t);
// From here on, chosen fields of the records above. Fields not named are held only by the size
// check, so a field the simulator starts to use should get its own line.
SAME_FIELD(pdscmd_t, qorsim_pdscmd_t, pscmd_spec.ps_wwn);
SAME_FIELD(pdscmd_t, qorsim_pdscmd_t, pscmd_count);
// A nested path again: it fails both when the inner record moves and when its own fields do.
SAME_FIELD(disk_t, qorsim_disk_t, d_jlst.jp_jbid);
SAME_FIELD(disk_t, qorsim_disk_t, d_devid);
SAME_FIELD(showport_t, qorsim_showport_t, showport_lpid);
SAME_FIELD(showport_t, qorsim_showport_t, showport_count);
SAME_FIELD(portinfo_t, qorsim_portinfo_t, portinfo_pcicard_type);
SAME_FIELD(portinfo_t, qorsim_portinfo_t, portinfo_sfp.part_num);
SAME_FIELD(showjbod_t, qorsim_showjbod_t, showjbod_count);
SAME_FIELD(showjbod_t, qorsim_showjbod_t, showjbod_getsfp);
SAME_FIELD(jbod_t, qorsim_jbod_t, jb_bvalid);
// Two separate state records inside jbod_t each carry their own transceiver data, so each path is
// pinned on its own.
SAME_FIELD(jbod_t, qorsim_jbod_t, jb_kx2_state.jext_sfp_info);
SAME_FIELD(jbod_t, qorsim_jbod_t, jb_sas_state.jext_sas_sfp_info);
SAME_FIELD(jbod_t, qorsim_jbod_t, jb_mfg_data.jbmf_ps);
SAME_FIELD(jbod_t, qorsim_jbod_t, jb_type);
SAME_RECORD(jstate_t, qorsim_jstate_t);
SAME_FIELD(jstate_t, qorsim_jstate_t, js_prod_id);
// The sizes of the two arrays themselves, taken from the members without an object. The offset
// above fixes the start, this fixes the length, and the next line fixes the constant that code may
// use in its place.
static_assert(sizeof(jstate_t::js_prod_id) == sizeof(qorsim_jstate_t::js_prod_id));
static_assert(JS_PROD_ID_LEN == QORSIM_JS_PROD_ID_LEN);
SAME_FIELD(jbod_mfg_scmd_t, qorsim_jbod_mfg_scmd_t, jbmf_aside);
SAME_FIELD(jbod_mfg_scmd_t, qorsim_jbod_mfg_scmd_t, mfg_data);
SAME_FIELD(mfg_halvex_t, qorsim_mfg_halvex_t, mfgsys_spares_pn);
SAME_FIELD(dimm_entry_t, qorsim_dimm_entry_t, di_info.part_num);
SAME_FIELD(ide_entry_t, qorsim_ide_entry_t, ii_info.model);
SAME_FIELD(mciscsi_showport_t, qorsim_mciscsi_showport_t, port_count);
SAME_FIELD(iscsi_port_t, qorsim_iscsi_port_t, port_inventory.portinfo_sfp);
SAME_FIELD(mcnet_listaddint_t, qorsim_mcnet_listaddint_t, nmla_count);
SAME_FIELD(nmla_addint_t, qorsim_nmla_addint_t, model);
SAME_FIELD(mcnet_showsfp_t, qorsim_mcnet_showsfp_t, sfp.part_num);
// Numbers passed inside records or as call codes. No layout check can see a change in them, so
// each is compared by value.
static_assert(JP_JBID_NONE == QORSIM_JP_JBID_NONE);
static_assert(MC_PING == QORSIM_MC_PING);
static_assert(MC_SYSINFO == QORSIM_MC_SYSINFO);
static_assert(MC_NODESHUTDOWN == QORSIM_MC_NODESHUTDOWN);
static_assert(MC_GETEVTPING == QORSIM_MC_GETEVTPING);
static_assert(MCLD_PSHOW == QORSIM_MCLD_PSHOW);
static_assert(MCTSK_READACTIVE == QORSIM_MCTSK_READACTIVE);

// The process manager's request and replies.
static_assert(sizeof(pm_msg_clnt_request_t) == sizeof(qorsim_pmc_req_t));
// The length constant is compared apart from the record size, as a bound used in code could differ
// while the records still agree.
static_assert(PM_CMD_LEN == QORSIM_PMC_CMD_MAX);
SAME_FIELD(pm_msg_clnt_request_t, qorsim_pmc_req_t, pid);
SAME_FIELD(pm_msg_clnt_request_t, qorsim_pmc_req_t, high_priority);
SAME_FIELD(pm_msg_clnt_request_t, qorsim_pmc_req_t, want_output);
static_assert(sizeof(pm_msg_clnt_run_once_response_t) == sizeof(qorsim_pmc_run_reply_t));
// Four message numbers in a single assertion: when it fails, compare them one by one, because the
// failure does not say which pair differs.
static_assert(PM_MSG_RUN_ONCE == QORSIM_PMC_RUN_ONCE && PM_MSG_RUN_POLL == QORSIM_PMC_RUN_POLL &&
              PM_MSG_KILL == QORSIM_PMC_KILL && PM_MSG_QUERY == QORSIM_PMC_QUERY);

// The node's PCIe correctable-error records.
static_assert(sizeof(getnodecerrs_ioctl_t) == sizeof(qorsim_getnodecerrs_t));
// gnc_count carries the caller's room in and the number of records out, so both directions depend
// on this one offset.
SAME_FIELD(getnodecerrs_ioctl_t, qorsim_getnodecerrs_t, gnc_count);
SAME_FIELD(getnodecerrs_ioctl_t, qorsim_getnodecerrs_t, gnc_reset);
SAME_FIELD(getnodecerrs_ioctl_t, qorsim_getnodecerrs_t, gnc_since);
SAME_FIELD(getnodecerrs_ioctl_t, qorsim_getnodecerrs_t, gnc_total);
// Error records are laid out one after another behind the head, so this size is also the step from
// one to the next.
static_assert(sizeof(hwerr_t) == sizeof(qorsim_hwerr_t));
SAME_FIELD(hwerr_t, qorsim_hwerr_t, hwe_desc);
SAME_FIELD(hwerr_t, qorsim_hwerr_t, hwe_reg);
SAME_FIELD(hwerr_t, qorsim_hwerr_t, hwe_total);
SAME_FIELD(hwerr_t, qorsim_hwerr_t, hwe_first);
SAME_FIELD(hwerr_t, qorsim_hwerr_t, hwe_vendor);
SAME_FIELD(hwerr_t, qorsim_hwerr_t, hwe_bus);
SAME_FIELD(hwerr_t, qorsim_hwerr_t, hwe_slot);
// A record of an event log, as the stand-in's reader frames it.
static_assert(sizeof(evt_log_t) == sizeof(qorsim_evt_log_t));
// The outer field and the inner ones are both checked: if the event line holds and one below it
// fails, the change lies inside the event record.
SAME_FIELD(evt_log_t, qorsim_evt_log_t, alertid);
SAME_FIELD(evt_log_t, qorsim_evt_log_t, event);
SAME_FIELD(evt_log_t, qorsim_evt_log_t, event.evt_time);
SAME_FIELD(evt_log_t, qorsim_evt_log_t, event.evt_class);
SAME_FIELD(evt_log_t, qorsim_evt_log_t, event.total_len);
// A reader that frames records needs both: the magic to recognise a record's start and the header
// length to find what follows it.
static_assert(EVT_RECORD_MAGIC == QORSIM_EVTLOG_MAGIC && EVT_HDR_LEN == QORSIM_EVT_HDR);
static_assert(EVT_DEBUG_CLASS == QORSIM_EVT_DEBUG_CLASS && EVT_EXT_CLASS == QORSIM_EVT_EXT_CLASS);

namespace {

// ---- hook numbers ----

struct hook_pair {
    // Used only in failure messages, so that a mismatch names the hook and not just two numbers.
    const char *name;
    int sys; /* the system's number (qor_hook.h) */
    int sim; /* the number the simulator acts on */
};

// Turns one name into both its text and its value. HOOK(QOR_HOOK_BIOS_INFO, BIOS) becomes
// "QOR_HOOK_BIOS_INFO", QOR_HOOK_BIOS_INFO, qorsim::hook::BIOS. The # operator keeps the name as
// written, even if it is itself a macro.
#define HOOK(sys, sim)               \
    {                                \
#sys, sys, qorsim::hook::sim \
    }
// Both hook tests run over this table. A hook new to the interface needs a line here and a row in
// the simulator; the order of lines does not matter.
const hook_pair hook_pairs[] = {
    HOOK(QOR_HOOK_ASIC_REGS, ASIC_REGS),
    HOOK(QOR_HOOK_CLUS_MY_NODE, MY_NODE),
    HOOK(QOR_HOOK_CLUS_MY_INCN, MY_INCN),
    HOOK(QOR_HOOK_CLUS_MASTER, MASTER),
    HOOK(QOR_HOOK_CLUS_PREV_MASTER, PREV_MASTER),
    HOOK(QOR_HOOK_CLUS_START_TIME, START_TIME),
    HOOK(QOR_HOOK_CLUS_CSTATE, CSTATE),
    HOOK(QOR_HOOK_CLUS_HW_UP, HW_UP),
    HOOK(QOR_HOOK_CLUS_ALIVE, ALIVE),
    HOOK(QOR_HOOK_CLUS_INNER_ALIVE, INNER_ALIVE),
    HOOK(QOR_HOOK_CLUS_STATE, STATE),
    HOOK(QOR_HOOK_CLUS_INCN, INCN),
    HOOK(QOR_HOOK_CLUS_RECN, RECN),
    HOOK(QOR_HOOK_CLUS_MANUFACTURING, MANUFACTURING),
    HOOK(QOR_HOOK_CLUS_PON, PON),
    HOOK(QOR_HOOK_CLUS_RECN_MASK, RECN_MASK),
    HOOK(QOR_HOOK_CLUS_WAIT_UPGRADE, WAIT_UPGRADE),
    HOOK(QOR_HOOK_CLUS_IN_UPGRADE, IN_UPGRADE),
    HOOK(QOR_HOOK_CLUS_START_UPGRADE, START_UPGRADE),
    HOOK(QOR_HOOK_CLUS_ABORT_UPGRADE, ABORT_UPGRADE),
    HOOK(QOR_HOOK_CLUS_WAIT_MASTER, WAIT_MASTER),
    HOOK(QOR_HOOK_CLUS_LOCKSTEP, LOCKSTEP),
    HOOK(QOR_HOOK_BIOS_INFO, BIOS),
    HOOK(QOR_HOOK_SYS_SERIES, SERIES),
    HOOK(QOR_HOOK_IPC_GET, IPC_GET),
    HOOK(QOR_HOOK_IPC_FIND, IPC_FIND),
    HOOK(QOR_HOOK_IPC_UNBIND, IPC_UNBIND),
    HOOK(QOR_HOOK_IPC_DEBUG, IPC_DEBUG),
    HOOK(QOR_HOOK_IPC_INFO, IPC_INFO),
    HOOK(QOR_HOOK_IPC_BACKUP, IPC_BACKUP),
    HOOK(QOR_HOOK_IPC_IS_PRIMARY, IPC_IS_PRIMARY),
    HOOK(QOR_HOOK_IPC_IS_BACKUP, IPC_IS_BACKUP),
    HOOK(QOR_HOOK_IPC_CANCEL, IPC_CANCEL),
    HOOK(QOR_HOOK_IPC_REGISTER, IPC_REGISTER),
    HOOK(QOR_HOOK_IPC_WAIT, IPC_WAIT),
    HOOK(QOR_HOOK_IPC_LIMITS, IPC_LIMITS),
    HOOK(QOR_HOOK_IPC_REQUEST, IPC_REQUEST),
    HOOK(QOR_HOOK_IPC_LISTEN, IPC_LISTEN),
    HOOK(QOR_HOOK_IPC_READ_REQUEST, IPC_READ_REQ),
    HOOK(QOR_HOOK_IPC_REPLY, IPC_REPLY),
    HOOK(QOR_HOOK_IPC_READ_REPLY, IPC_READ_REPLY),
    HOOK(QOR_HOOK_IPC_SEND, IPC_SEND),
    HOOK(QOR_HOOK_IPC_LISTEN_PH, IPC_LISTEN_PH),
};
#undef HOOK

TEST(Abi, EveryHookNumberIsTheSimulatorsNumber)
{
    // EXPECT rather than ASSERT, so one run reports every pair that differs.
    for (const hook_pair &h : hook_pairs)
        EXPECT_EQ(h.sys, h.sim) << h.name;
}

// Compares the table with the simulator's rows in both directions: first each row must be a listed
// hook, then the sizes must agree.
TEST(Abi, EveryHookTheSimulatorMarshalsIsASystemHook)
{
    std::set<int> sys;
    // insert() reports false for a number already present. Without this check a doubled line would
    // shrink the set and blur the size comparison below.
    for (const hook_pair &h : hook_pairs)
        EXPECT_TRUE(sys.insert(h.sys).second) << h.name << " listed twice";
    for (const qorsim::hook_row &r : qorsim::hook_rows)
        EXPECT_EQ(sys.count(r.hook), 1u)
            << "the simulator marshals hook " << r.hook << ", which the system does not name";
    // Each row was found in the set above, so with distinct rows a larger set means a hook that no
    // row handles: with hooks {1, 2, 3} and rows {1, 2}, the loop passes and 3 against 2 fails
    // here.
    EXPECT_EQ(sys.size(), std::size(qorsim::hook_rows)) << "a system hook without a simulator row";
}

// ---- statuses the simulator answers ----

struct status_pair {
    // Unlike the hook names this text is itself compared, so its spelling counts.
    const char *name; /* the system's name, as texlat_short spells it */
    int sys;
    int sim;
};

// STATUS(ULVIPC_FAIL, IPC_FAIL) gives the text "ULVIPC_FAIL", the system's value and
// qorsim::st::IPC_FAIL. The two names may differ; only the first must match the system's table.
#define STATUS(sys, sim)           \
    {                              \
#sys, sys, qorsim::st::sim \
    }
// A status the simulator newly answers must be added by hand: nothing here walks the simulator's
// own list.
const status_pair status_pairs[] = {
    STATUS(TE_PASS, PASS),
    STATUS(TE_FAIL, FAIL),
    STATUS(TE_ACTIVE, ACTIVE),
    STATUS(TE_INVALID, INVALID),
    STATUS(TE_POWERFAIL, POWERFAIL),
    STATUS(ULV_NODE_DOWN, NODE_DOWN),
    STATUS(ULV_PROCESS_DOWN, PROCESS_DOWN),
    STATUS(ULVIPC_NODE_DOWN, IPC_NODE_DOWN),
    STATUS(ULVIPC_NO_REQ, NO_REQ),
    STATUS(ULVIPC_QUEUE_FULL, QUEUE_FULL),
    STATUS(ULVIPC_FAIL, IPC_FAIL),
    STATUS(ULVIPC_NOPHANDLE, NOPHANDLE),
    STATUS(ULVIPC_DUP, DUP),
    STATUS(ULVIPC_ASSIGNED, ASSIGNED),
    STATUS(ULVIPC_BADARG, BADARG),
    STATUS(ULVIPC_BLOCKED, BLOCKED),
    STATUS(ULVIPC_PH_GONE, PH_GONE),
    STATUS(ULVIPC_PRIMARY, PRIMARY),
    STATUS(ULVIPC_COLLISION, COLLISION),
    STATUS(ULVIPC_SEND_LM, SEND_LM),
    STATUS(ULVIPC_CANCEL, CANCEL),
};
#undef STATUS

TEST(Abi, EveryStatusTheSimulatorAnswersIsTheSystemsCode)
{
    // Two checks per status: equal numbers, then the name found for the simulator's number. The
    // second also catches a code that the text table gives to another name.
    for (const status_pair &s : status_pairs) {
        EXPECT_EQ(s.sys, s.sim) << s.name;
        /* The system's own tables know the code by the same name. */
        EXPECT_STREQ(findtext(texlat_short, s.sim), s.name) << "code " << s.sim;
    }
}

// ---- command names of the control device ----

TEST(Abi, EveryCommandCodeHasTheSameNameOnBothSides)
{
    // Both ends are included, and every code between them must have a name, so a gap in the
    // simulator's names fails as well.
    for (uint32_t code = qorsim::ioctl_first; code <= qorsim::ioctl_last; code++) {
        const char *sim = qorsim::ioctl_name(code);
        // EXPECT_STREQ takes two null pointers as equal, so this check comes first: a code without
        // a name must not pass as a match. ASSERT ends the test at the first such code.
        ASSERT_NE(sim, nullptr) << std::hex << code;
        EXPECT_STREQ(findtext(ioxlat, static_cast<int64_t>(code)), sim) << std::hex << code;
    }
}

} // namespace
