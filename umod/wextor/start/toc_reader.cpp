// The TOC reader thread and what it asks of the kernels: the settings of
// a server that ended (a non-zero generation makes a failover start) and
// its memory log.  A fresh start repeats an attempt every 5 seconds, with
// the TOC lock released while it sleeps, until a TOC is read or a wipe
// made one.
//
//   situation                               path                             ends with
//   settings with generation 0 (a wipe)     manualstartup touched, power-fail wextor_immediate_pfail
//   fresh start, "manualstartup"            wait on toc_cv for the choice    a wipe: thread ends
//   failover, or a log with no base         get_toc_failover (must succeed)  memory log to the kernels
//   fresh start                             get_toc_freshstart every 5 s     memory log to the kernels
//
// After a read: the memory log to every kernel when its newest header is
// the TOC read, the online nodes' saves cleared, "ignore97221" removed.
//
// The memory log from the kernels is outside input: the newest record's
// position must leave room for a header inside the log, else it is no
// memory log and the disks are used.
#include <unistd.h>

#include <cstring>

#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_thread.h"
#include "toc_kinfo.h"
#include "toc_read.h"
#include "toc_reader.h"
#include "toc_update.h"
#include "wextor_paths.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

void wait_while_present(const char *path, unsigned secs, const char *message)
{
    if (!qor_node_path_exists(path))
        return;
    qor_print("%s", message);
    while (qor_node_path_exists(path))
        sleep(secs);
}

// 1 when the newest header of the memory log is generation gen of a TOC.
bool memory_log_holds(const toc_info_t *ti, uint32_t gen)
{
    if (static_cast<uint64_t>(ti->ti_last_log_pos) + TH_SIZE > ti->ti_log_size)
        return false;
    toc_header_t h;
    memcpy(&h, ti->ti_mem_log + ti->ti_last_log_pos, sizeof h);
    return h.th_struct_id == TH_STRUCT_ID && h.th_generation == gen;
}

void hand_memory_log_to_kernels(const toc_info_t *ti)
{
    uint32_t gen = ti->ti_toc->th_generation;
    qor_print("Updating memory log with generation %d\n", gen);
    auto *tli =
        static_cast<toclog_info_t *>(ioctl_alloc(SCCMD_TOCLOG_SETINFO, TOCLOG_INFO_HDR + ti->ti_log_size));
    tli->tli_node = TLI_NODE_ALL;
    tli->tli_update_offset = 0;
    tli->tli_update_len = ti->ti_log_size;
    tli->tli_last_log_offset = ti->ti_last_log_pos;
    tli->tli_generation = gen;
    tli->tli_online_nodes = wextor_online_nodes();
    memcpy(tli->tli_buf, ti->ti_mem_log, ti->ti_log_size);
    ioctl_check(tli);
    ioctl_free(&tli);
}

// The analysis cannot follow a caller's guard let go (and taken back) here.
void reader_ends(qor::mutex_guard &g, const char *message) NO_THREAD_SAFETY_ANALYSIS
{
    if (message != nullptr)
        qor_print("%s", message);
    g.unlock();
    free_wextor_brief_print();
}

// Step 7: fresh-start attempts until the state moves on; false when a
// wipe made a TOC meanwhile (the thread then ends).
bool read_a_valid_toc(toc_info_t *ti, qor::mutex_guard &g) NO_THREAD_SAFETY_ANALYSIS
{
    qor_print("Attempting to read a valid TOC.\n");
    while (ti->ti_state == TS_INITING) {
        check_pfail_now();
        status_t st = ti->ti_tocgen != 0 ? get_toc_failover(ti) : get_toc_freshstart(ti);
        if (st == 0 && ti->ti_state != TS_INITING)
            break;
        g.unlock();
        sleep(toc_reader_retry_secs);
        g.lock();
        if (ti->ti_toc != nullptr && ti->ti_state != TS_INITING)
            return false;
    }
    return true;
}

} // namespace

extern "C" {

unsigned toc_reader_retry_secs = 5;

int get_wextor_params(node_t node, toc_info_t *ti)
{
    auto *wi = static_cast<wextor_info_t *>(ioctl_alloc(SCCMD_GET_TS_INFO, sizeof(wextor_info_t)));
    wi->wi_hdr.io_node = node;
    int answered = ioctl_check(wi) >= 0 && wi->wi_info.info_set != 0;
    if (answered) {
        const qor_wextor_info_t &k = wi->wi_info;
        ti->ti_tocgen = k.cur_gen;
        if (k.startup_pct != 0) {
            ti->ti_startup_pct = k.startup_pct;
            ti->ti_pfail_pct = k.pfail_pct;
            ti->ti_warn_pct = k.warn_pct;
            ti->ti_err_pct = k.err_pct;
        }
        if (k.cur_gen == 0) {
            ti->ti_sysid = k.sysid;
            ti->ti_quadport = k.quadport;
            memcpy(ti->ti_sysname, k.sysname, sizeof(ti->ti_sysname));
        }
        memcpy(ti->ti_read_valid_toc, k.valid_toc, sizeof(ti->ti_read_valid_toc));
    }
    ioctl_free(&wi);
    return answered;
}

int retrieve_wextor_params(toc_info_t *ti)
{
    for (node_t n = 0; n < WEXTOR_NODES; n++)
        if (get_wextor_params(n, ti))
            return 1;
    return 0;
}

int retrieve_kernel_logs(toc_info_t *ti)
{
    uint32_t len = ti->ti_log_size;
    if (len == 0 || len > TI_MEM_LOG_BYTES)
        return 0;
    auto *tli = static_cast<toclog_info_t *>(ioctl_alloc(SCCMD_TOCLOG_RETRIEVEINFO, TOCLOG_INFO_HDR + len));
    tli->tli_node = TLI_NODE_ALL;
    int usable = 0;
    if (ioctl_check(tli) >= 0 && tli->tli_generation != 0) {
        uint32_t off = tli->tli_last_log_offset;
        toc_header_t h{};
        if (static_cast<uint64_t>(off) + TH_SIZE <= len)
            memcpy(&h, tli->tli_buf + off, sizeof h);
        if (h.th_struct_id == 0) {
            qor_print("False alarm 1 in retrieving memory log, using disk\n");
        } else {
            qor_print("retrieve_kernel_logs: Generation %d base tocgen %d at %d old base tocgen %d at %d\n",
                      h.th_generation, h.th_base_tocgen, h.th_base_toc_offset, h.th_old_base_tocgen,
                      h.th_old_base_toc_offset);
            ti->ti_last_log_pos = off;
            memcpy(ti->ti_mem_log, tli->tli_buf, len);
            usable = 1;
        }
    }
    ioctl_free(&tli);
    return usable;
}

int toc_reader_thread(void *)
{
    toc_info_t *ti = &sys_tocinfo;
    (void)qoropen_sys(0);
    wait_while_present(WEXTOR_TOUCH_DIR "readwait", 1, "Pausing due to readwait\n");
    wait_while_present(WEXTOR_RUN_MARKER, 10,
                       WEXTOR_RUN_MARKER
                       " present; shouldn't have happened, will not read TOC while it exists.\n");
    qor::mutex_guard g(&toc_mtx);
    if (ti->ti_toc != nullptr) {
        // A wipe served before this point made the TOC (and told the
        // kernels generation 0): nothing is left to read.
        reader_ends(g, "Read thread exiting, wipe was done before the TOC was read\n");
        return 0;
    }
    if (retrieve_wextor_params(ti) && ti->ti_tocgen == 0) {
        qor_print("wextor restart after a wipe with no admits; restarting with manual startup.\n");
        qor_node_shell("pervix touch " WEXTOR_TOUCH_DIR "manualstartup;pervix sync");
        wextor_immediate_pfail();
        reader_ends(g, nullptr);
        return 0;
    }
    bool failover = ti->ti_tocgen != 0;
    if (!failover && wextor_touch_file_exists("manualstartup")) {
        ti->ti_manual_startup = 1;
        qor_print("wextor waiting for manual startup\n");
        while (ti->ti_manual_startup)
            qor_cv_wait(&toc_cv, &toc_mtx);
        if (ti->ti_toc != nullptr) {
            reader_ends(g, "Read thread exiting, wipe was done from manual startup\n");
            return 0;
        }
    }
    if (retrieve_kernel_logs(ti))
        memory_log_present = 1;
    if (failover || memory_log_has_baseless_toc(ti)) {
        qor_print("Attempting to read failover TOC.\n");
        status_t status = get_toc_failover(ti);
        QOR_ASSERT(status == TE_PASS);
    } else if (!read_a_valid_toc(ti, g)) {
        reader_ends(g, "Read thread exiting, wipe was done from invalid TOCs\n");
        return 0;
    }
    if (memory_log_holds(ti, ti->ti_toc->th_generation))
        hand_memory_log_to_kernels(ti);
    wextor_clear_pfail(wextor_online_nodes());
    generation_log_write(1, !memory_log_present, ti->ti_toc->th_generation);
    if (failover)
        toc_reader_after_failover();
    unlink(qor_node_file(WEXTOR_TOUCH_DIR "ignore97221").c_str());
    reader_ends(g, "Read thread complete.\n");
    return 0;
}

void start_toc_reader_thread(void)
{
    qor_thread_create_detached(toc_reader_thread, nullptr);
}

} // extern "C"
