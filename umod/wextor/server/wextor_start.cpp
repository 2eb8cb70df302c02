// The daemon's process set-up (wextor_init) and its start-up after the
// command line: memory lock, mastership, the ioctl source and the drain of
// an earlier instance's ioctls, the monitors, then the call service.
#include <unistd.h>

#include <cstdio>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_logmgr.h"
#include "qor_memory.h"
#include "qor_node_utils.h"
#include "qor_print.h"
#include "qor_thread.h"
#include "qor_toc.h"
#include "wextor_calls.h"
#include "wextor_cli.h"
#include "wextor_daemon.h"
#include "wextor_mcall.h"
#include "toc_reader.h"
#include "wextor_paths.h"
#include "wextor_state.h"
#include "toc_events.h"
#include "toc_inject.h"
#include "toc_update.h"

namespace {

constexpr uint32_t tool_block_size = 512;

void init_process()
{
    sc_open();
    em_init();
    logmgr_spawn_monitorthread("wextor", 0);
    wextor_init_inj();
}

} // namespace

extern "C" {

// With full 0 this prepares just toc_mtx, toc_cv and sys_tocinfo; the capability query and the
// toc_ctl allocation belong to the daemon alone.
void wextor_init(int full)
{
    if (full)
        init_process();
    // Both must exist before wextor_daemon starts the reader, flusher and event threads.
    qor_mutex_init(&toc_mtx);
    qor_cv_init(&toc_cv);
    uint32_t block_size = full ? dif_capability_init() : tool_block_size;
    if (full)
        toc_ctl_alloc(block_size);
    toc_info_init(&sys_tocinfo, full);
}

// One buffer serves all nodes in turn, so its header is set up again before each barrier. The
// result of ioctl_check is not looked at: a node that fails does not keep the others from being
// drained.
void wait_for_old_ioctls(void)
{
    qor_print("Waiting for ioctls to finish.\n");
    void *buf = ioctl_alloc(SCCMD_BARRIER, sizeof(iohdr_t));
    for (node_t n = 0; n < WEXTOR_NODES; n++) {
        ioctl_reinit(buf, SCCMD_BARRIER, sizeof(iohdr_t));
        static_cast<iohdr_t *>(buf)->io_node = n;
        ioctl_check(buf);
    }
    ioctl_free(&buf);
    qor_print("Done waiting for ioctls to finish.\n");
}

void wextor_daemon(void)
{
    qor_use_mlock();
    qor_setup_async_printing(0);
    wextor_init(1);
    generation_log_init();
    wait_for_this_node_master();
    // Reads ti_my_node, so it has to come after wextor_init has set up sys_tocinfo.
    ioctl_set_source(IO_TYPE_WEXTOR, sys_tocinfo.ti_my_node, getpid());
    // Has to finish before the reader and flusher threads start, or their ioctls could overlap
    // those of the earlier instance.
    wait_for_old_ioctls();
    wextor_init_cluster_monitor();
    qor_thread_create_detached(weak_battery_monitor, nullptr);
    wextor_debug_calls_init();
    start_toc_reader_thread();
    start_toc_flusher_thread();
    start_wextor_evt_handler();
    // Runs on the calling thread and comes last, so the threads above are already started when the
    // first call is received.
    toc_mcall_svr();
}

} // extern "C"
