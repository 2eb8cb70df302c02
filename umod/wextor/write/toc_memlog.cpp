// The memory log, a byte image of the TOC disks' log area, with its copy in
// every online node's kernel (SCCMD_TOCLOG_SETINFO), and the server's
// settings in every kernel (SCCMD_SET_TS_INFO, one pool job per node).
//
// Positions: S (ti_current_log_start) is the oldest record still needed,
// N (ti_next_log_offset) where the next goes.  A record is placed only when
// it ends strictly before S (N < S) or before L + S, so at least one block
// stays free and a full log is never mistaken for an empty one.  The
// unwritten range [ti_unwritten_log_start, ti_unwritten_log_end) is what
// the flusher has still to carry to the disks.
//
// A record that the log does not take is not kept by pointer: its header
// is copied, since the caller frees the record while the flusher may still
// read the newest header.
#include <cstring>
#include <optional>

#include "qor_ioctl.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_thdpool.h"
#include "qor_toc.h"
#include "toc_kinfo.h"
#include "toc_update.h"
#include "toc_walk.h"
#include "wextor_state.h"

namespace {

toc_header_t spilled_header;

void spill(toc_info_t *ti, const uint8_t *rec)
{
    memcpy(&spilled_header, rec, sizeof spilled_header);
    ti->ti_unwritten_last_header = &spilled_header;
}

// The record to every online node's kernel; false when a node refused it.
bool send_to_kernels(const toc_info_t *ti, const uint8_t *rec, uint32_t pos, uint32_t len)
{
    void *buf = ioctl_allocn(SCCMD_TOCLOG_SETINFO, len + TOCLOG_INFO_HDR);
    auto *tli = static_cast<toclog_info_t *>(buf);
    tli->tli_hdr.io_node = IO_NODE_ANY;
    tli->tli_type = 0;
    tli->tli_node = TLI_NODE_ALL;
    tli->tli_online = 0;
    tli->tli_recn = 0;
    tli->tli_last_log_offset = pos;
    tli->tli_update_offset = pos;
    tli->tli_generation = ti->ti_toc->th_generation;
    tli->tli_update_len = len;
    tli->tli_online_nodes = wextor_online_nodes();
    memcpy(tli->tli_buf, rec, len);
    memset(tli->tli_buf + len, 0, TOCLOG_INFO_HDR - sizeof(toclog_info_t));
    bool ok = ioctl_check(buf) >= 0;
    ioctl_free(&buf);
    return ok;
}

qor_wextor_info_t settings(const toc_info_t *ti, uint32_t generation)
{
    qor_wextor_info_t info{};
    info.info_set = 1;
    info.startup_pct = ti->ti_startup_pct;
    info.pfail_pct = ti->ti_pfail_pct;
    info.warn_pct = ti->ti_warn_pct;
    info.err_pct = ti->ti_err_pct;
    info.sysid = ti->ti_sysid;
    info.quadport = ti->ti_quadport;
    memcpy(info.sysname, ti->ti_sysname, sizeof info.sysname);
    info.cur_gen = generation;
    return info;
}

void mark_valid_disks(const toc_info_t *ti, int claim_tocs_invalid, qor_wextor_info_t *info)
    REQUIRES(ti->ti_disks_mtx)
{
    if (claim_tocs_invalid)
        return;
    for (uint32_t i = 0; i < ti->ti_disks_end && i < TI_MAX_DISKS; i++) {
        const toc_info_disk_t &disk = ti->ti_disks[i];
        if (disk.tid_id != NODSK && disk.tid_toc_state == PD_TS_VALID)
            qor_bmap_set(info->valid_toc, QOR_VALID_TOC_WORDS * 32, disk.tid_id);
    }
}

// One pool job per online node, ascending; under ti_pool_mtx.
void dispatch_settings(toc_info_t *ti, const qor_wextor_info_t &info)
{
    uint32_t online = wextor_online_nodes();
    for (uint32_t n = 0; n < WEXTOR_NODES; n++) {
        if (!((online >> n) & 1) || toc_ctl.toc_tsi[n] == nullptr)
            continue;
        toc_ctl.toc_actives++;
        toc_ctl.toc_tsi[n]->wi_info = info;
        if (qor_thdpool_dispatch(ti->ti_pool, do_ts_info_ioctl, toc_ctl.toc_tsi[n]) != TE_PASS)
            toc_ctl.toc_actives--;
    }
}

// The settings to every online node; with let_toc_go the TOC lock is let
// go while the nodes take them (the disks and pool locks first: they come
// after it).
void send_settings(int claim_tocs_invalid, uint32_t generation, bool let_toc_go)
    REQUIRES(toc_mtx) NO_THREAD_SAFETY_ANALYSIS // guards let go and taken back by let_toc_go
{
    toc_info_t *ti = &sys_tocinfo;
    qor_wextor_info_t info = settings(ti, generation);
    std::optional<qor::mutex_guard> d(std::in_place, &ti->ti_disks_mtx);
    mark_valid_disks(ti, claim_tocs_invalid, &info);
    std::optional<qor::mutex_guard> p(std::in_place, &ti->ti_pool_mtx);
    dispatch_settings(ti, info);
    if (let_toc_go) {
        p.reset();
        d.reset();
        qor_mutex_exit(&toc_mtx);
        p.emplace(&ti->ti_pool_mtx);
    }
    while (toc_ctl.toc_actives > 0)
        qor_cv_wait(&ti->ti_pool_cv, &ti->ti_pool_mtx);
    if (let_toc_go) {
        p.reset();
        qor_mutex_enter(&toc_mtx);
    }
}

} // namespace

extern "C" {

int qor_bmap_set(uint32_t *bmap, uint32_t bmap_sz, uint32_t pos)
{
    if (pos >= bmap_sz)
        return 0;
    bmap[pos / 32] |= 1u << (pos % 32);
    return 1;
}

status_t add_to_memory_log(uint8_t *log_buf, uint32_t log_len)
{
    toc_info_t *ti = &sys_tocinfo;
    const uint32_t l = ti->ti_log_size;
    if (log_len > l || force_add_to_memory_log_nospace) {
        spill(ti, log_buf);
        return TE_NOSPACE;
    }
    const uint32_t s = ti->ti_current_log_start, n = ti->ti_next_log_offset;
    const uint64_t end = n < s ? s : static_cast<uint64_t>(l) + s;
    if (static_cast<uint64_t>(n) + log_len >= end) {
        spill(ti, log_buf);
        return ti->ti_checkpoint_in_progress ? TE_RETRY : TE_NOSPACE;
    }
    ti->ti_last_log_pos = n;
    ti->ti_next_log_offset = static_cast<uint32_t>((static_cast<uint64_t>(n) + log_len) % l);
    bool sent = send_to_kernels(ti, log_buf, n, log_len);
    ti->ti_unwritten_last_header = reinterpret_cast<toc_header_t *>(ti->ti_mem_log + n);
    toc_log_copy_in(ti->ti_mem_log, l, n, log_buf, log_len);
    uint64_t stop = static_cast<uint64_t>(n) + log_len;
    ti->ti_unwritten_log_end = static_cast<uint32_t>(stop <= l ? stop : stop - l);
    qor_cv_broadcast(&toc_cv);
    if (!sent) {
        qor_print("The kernels did not take TOC generation %u; starting power-fail\n",
                  ti->ti_toc->th_generation);
        ti->ti_state = TS_PFAILING;
        return TE_POWERFAIL;
    }
    return TE_PASS;
}

void do_ts_info_ioctl(void *buffer)
{
    (void)ioctl_check(buffer);
    toc_info_t *ti = &sys_tocinfo;
    qor::mutex_guard g(&ti->ti_pool_mtx);
    if (--toc_ctl.toc_actives == 0)
        qor_cv_broadcast(&ti->ti_pool_cv);
}

void update_toc_failover_info(int claim_tocs_invalid, uint32_t generation)
{
    send_settings(claim_tocs_invalid, generation, false);
}

void toc_flusher_failover_info(int claim_tocs_invalid, uint32_t generation)
{
    send_settings(claim_tocs_invalid, generation, true);
}

} // extern "C"
