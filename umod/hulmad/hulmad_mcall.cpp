// The node server's management-call service: the dispatch table of the
// opcodes 463 to 519, the thread that waits for mastership and serves
// "MCHDLR", and the path of one request (check, audit, handler, missing
// error text, reply).
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>

#include "hulmad_evtlog.h"
#include "hulmad_km.h"
#include "hulmad_km_backup.h"
#include "hulmad_mcall.h"
#include "hulmad_sched.h"
#include "hulmad_start.h"
#include "qor_ipcmsg.h"
#include "qor_mcall_log.h"
#include "qor_mcall_server.h"
#include "qor_lock.h"
#include "qor_node_root.h"
#include "qor_node_utils.h"
#include "qor_print.h"
#include "qor_status.h"

extern "C" {

// Serves the node's management calls. mcall_svr runs the start-up steps in order and then hands
// mcall_process to the server as the function that takes a request. mcall_process checks the
// request, finds the handler by subtracting the first opcode from the requested one, and replies
// with whatever buffer the handler leaves in *msg_data. Handlers are passed only that buffer
// pointer; the message itself reaches them through a per-thread pointer set just around the
// handler call. The two mutexes here are initialised before the server starts.
qor_mutex_t showversion_mutex;
qor_mutex_t authlib_mutex;

#define MD_ROW(op, fn) \
    {                  \
        op, fn         \
    }
// A row's position matters: opcode 472 is looked up at index 472 - 463 = 9, so an opcode inside
// the range needs its own row in numeric order even when it is unsupported. The first and last
// rows mark the ends of the range and have no function to call.
mchdlr_disp_t mdisp_table[MDISP_ROWS] = {
    MD_ROW(MC_MCALLHDLR_FIRST, nullptr),
    MD_ROW(MC_SYSCLOCK, mcall_sysclock),
    MD_ROW(MC_GETTZLIST, mcall_gettzlist),
    MD_ROW(MC_SETTZ, mcall_settz),
    MD_ROW(MC_VERSIONS, mcall_sysversion),
    MD_ROW(MC_DPKGVERSION, mcall_dpkgversion),
    MD_ROW(MC_UPDATE_HISTORY, mcall_update_history),
    MD_ROW(MC_GETPATCHDESCRIPTION, mcall_getpatchdescription),
    MD_ROW(MC_GETUSERS, mcall_getusers),
    MD_ROW(MC_NVAR_SET, mcall_nvar_set),
    MD_ROW(MC_NVAR_GET, mcall_nvar_get),
    MD_ROW(MC_NVAR_RESET, mcall_nvar_reset),
    MD_ROW(475, mcall_unsupported),
    MD_ROW(476, mcall_unsupported),
    MD_ROW(MC_TIMEZONE, mcall_timezone),
    MD_ROW(MCEM_LOG_READ, mcall_log_read),
    MD_ROW(MCEM_LOG_READ_XML, mcall_log_read_xml),
    MD_ROW(MCEM_CLASS_TYPES_XML, mcall_class_types_xml),
    MD_ROW(MCEM_EVT_TYPES_XML, mcall_evt_types_xml),
    MD_ROW(MCEM_COMP_TYPES_XML, mcall_comp_types_xml),
    MD_ROW(MCEM_ALERT_STATES_XML, mcall_alert_states_xml),
    MD_ROW(MCEM_LOG_REMOVE, mcall_log_remove),
    MD_ROW(MCEM_LOG_STATS, mcall_log_stats),
    MD_ROW(MCTSK_READHIST, mcall_task_read_history),
    MD_ROW(MCTSK_DELHIST, mcall_task_del_history),
    MD_ROW(MCNS_GETMEMVAL, mcall_ns_getsetval),
    MD_ROW(MCNS_SETMEMVAL, mcall_ns_getsetval),
    MD_ROW(MCNS_CALLFUNC, mcall_ns_callfunc),
    MD_ROW(MCSCHED_CREATE, mcall_sched_create),
    MD_ROW(MCSCHED_REMOVE, mcall_sched_remove),
    MD_ROW(MCSCHED_PAUSE, mcall_sched_pause),
    MD_ROW(MCSCHED_RESUME, mcall_sched_resume),
    MD_ROW(MCSCHED_SET, mcall_sched_set),
    MD_ROW(MCSCHED_GET, mcall_sched_show),
    MD_ROW(MCSCHED_RUN, mcall_sched_run_task),
    MD_ROW(MCSCHED_SHOWCOMMANDS, mcall_sched_getcommands),
    MD_ROW(MCSCHED_DETECTBURST, mcall_sched_detectburst),
    MD_ROW(MCSCHED_DOWNGRADE, mcall_sched_downgrade),
    MD_ROW(MC_GORVELSTOP, mcall_gorvel_stop),
    MD_ROW(MC_GORVELSTART, mcall_gorvel_start),
    MD_ROW(MCKM_CREATE, mcall_km_create),
    MD_ROW(MCKM_REMOVE, mcall_km_remove),
    MD_ROW(MCKM_GET, mcall_km_get),
    MD_ROW(MCKM_COMMIT, mcall_km_commit),
    MD_ROW(MCKM_BACKUP, mcall_km_backup),
    MD_ROW(MCKM_RESTORE, mcall_km_restore),
    MD_ROW(MCKM_EKM_CONFIG, mcall_km_ekmconfig),
    MD_ROW(MCKM_GET_FIPS, mcall_km_get_fips),
    MD_ROW(MCKM_DOWNGRADE_PR_TABLE, mcall_km_downgrade_pr_table),
    MD_ROW(MC_MCALLHDLR_FILLER1, mcall_unsupported),
    MD_ROW(MC_MCALLHDLR_FILLER2, mcall_unsupported),
    MD_ROW(MC_MCALLHDLR_FILLER3, mcall_unsupported),
    MD_ROW(515, mcall_unsupported),
    MD_ROW(516, mcall_unsupported),
    MD_ROW(517, mcall_unsupported),
    MD_ROW(518, mcall_unsupported),
    MD_ROW(MC_MCALLHDLR_LAST, nullptr),
};
#undef MD_ROW

} // extern "C"

namespace {

// Kept per thread because the server is started with MCHDLR_THREADS; one shared pointer would let
// a handler see the message of a request running beside it.
thread_local const ulvipc_msg_t *current_msg;

} // namespace

extern "C" {

// Null unless the calling thread is inside a handler, so a thread that a handler starts must be
// given the message explicitly.
const ulvipc_msg_t *hulmad_mcall_msg(void)
{
    return current_msg;
}

// The platform's task history is not part of this system.
status_t mcall_task_read_history(mcall_t **hdr)
{
    return mcall_unsupported(hdr);
}
status_t mcall_task_del_history(mcall_t **hdr)
{
    return mcall_unsupported(hdr);
}

void mcall_process(ulvipc_msg_t *msg, qor_u32, void **msg_data, void *)
{
    auto *hdr = static_cast<mcall_t *>(*msg_data);
    // Has to come before the table lookup, which uses the opcode as an index without a check of
    // its own. A nonzero result ends the request here, unlogged by this function.
    if (mcall_check_inputs(msg, hdr, MC_MCALLHDLR_FIRST, MC_MCALLHDLR_LAST))
        return;
    // Emptied so that text already in the request cannot pass for the handler's own error message.
    hdr->mc_ertxt[0] = '\0';
    hdr->mc_callerid[MC_CALLERID_LEN - 1] = '\0';
    mcall_logentry(0, hdr, 0);
    current_msg = msg;
    status_t status =
        mdisp_table[hdr->mc_opcode - MC_MCALLHDLR_FIRST].md_func(reinterpret_cast<mcall_t **>(msg_data));
    // Cleared so that the pointer does not outlive the request it belongs to.
    current_msg = nullptr;
    // The request's own buffer holds the bytes received; a buffer a builder
    // made holds mc_bufsize.
    bool own = *msg_data == hdr;
    // The handler may have put another buffer in *msg_data, so the pointer is read again; the
    // comparison for own needs the old value and must come first.
    hdr = static_cast<mcall_t *>(*msg_data);
    // msg_size8 counts units of eight bytes, so a value of 40 means 320 bytes held.
    size_t held = own ? static_cast<size_t>(msg->msg_size8) * 8 : hdr->mc_bufsize;
    if (status != TE_PASS)
        mcall_fill_missing_ertxt(hdr, status);
    QOR_ASSERT(hdr->mc_size <= hdr->mc_bufsize);
    mcall_logentry(1, hdr, status);
    hdr->mc_status = status;
    QOR_ASSERT(hdr->mc_size >= sizeof (*hdr));
    mcall_send_reply(msg, hdr, status, held);
    // The reply is copied out by the send; what stays is freed by the loop.
    km_wipe_sent_buffer(hdr, held);
}

void mcall_svr_prepare(void)
{
    // Checks the order that the lookup in mcall_process relies on: at i = 9 the row must carry
    // opcode 472.
    for (qor_u32 i = 0; i < MDISP_ROWS - 1; i++)
        QOR_ASSERT(mdisp_table[i].md_opcode == i + MC_MCALLHDLR_FIRST);
    // Loads the time-zone data before any handler formats a time.
    time_t zero = 0;
    (void)localtime(&zero);
    mcall_init_sp_filter();
    hulmad_debug_calls_init();
}

int mcall_svr(void *)
{
    mcall_svr_prepare();
    // The scheduler, the key manager and the server all start after this wait, so a node that is
    // not master gets no further.
    wait_for_this_node_master();
    sched_init();
    // A failure stops the service here, before it takes any request.
    if (km_init() != 0)
        qor_panic("Unable to initialize key manager!\n");
    crthread_detached(delayed_queue_monitor, nullptr, "delayed_queue_monitor");
    qor_mutex_init(&showversion_mutex);
    qor_mutex_init(&authlib_mutex);
    svr_sender_check_t check = {0, mcall_origin_sender_check, nullptr};
    mcall_start_server_checked(MCHDLR_NAME, 1, MCHDLR_THREADS, mcall_process, nullptr, nullptr, nullptr,
                               &check);
}

} // extern "C"
