// The flusher's log round: the pending memory-log bytes (one phase, or two
// when they wrap) and then the newest record's header as a header block,
// to every TOC disk that holds the current TOC; the judgement of the write
// against the power-fail and checkpoint thresholds, and the checkpoint
// that takes its place when it falls short.
#include <unistd.h>

#include <cstring>

#include "qor_inject.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_toc.h"
#include "toc_checkpoint.h"
#include "toc_inject_points.h"
#include "toc_vwrite.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

// The 512 bytes of the newest record's header, taken across the log's end.
void header_block(const toc_info_t *ti, const toc_header_t *header, uint8_t *out)
{
    const auto *p = reinterpret_cast<const uint8_t *>(header);
    const uint8_t *log = ti->ti_mem_log;
    uint32_t size = ti->ti_log_size;
    if (p < log || p >= log + size || size == 0) {
        memset(out, 0, DBLK_UNTAGGED_SZ);
        memcpy(out, header, sizeof(toc_header_t));
        return;
    }
    size_t at = static_cast<size_t>(p - log),
           first = size - at < DBLK_UNTAGGED_SZ ? size - at : DBLK_UNTAGGED_SZ;
    memcpy(out, p, first);
    memcpy(out + first, log, DBLK_UNTAGGED_SZ - first);
}

// The first log write after a checkpoint names no old base and the new log start.
void after_checkpoint(const toc_info_t *ti, uint8_t *block)
{
    toc_header_t h;
    memcpy(&h, block, sizeof h);
    h.th_old_base_tocgen = 0;
    h.th_log_start = ti->ti_new_log_start;
    h.th_crc32 = build_crc32(&h, TH_CRC_BYTES);
    memcpy(block, &h, sizeof h);
}

// The write list: valid disks not hinted gone; I counts the others that a
// checkpoint could bring up to date; a valid disk hinted gone is dropped.
dsklst_t *log_disks(toc_info_t *ti, int *v, int *i, int *t)
{
    dsklst_t *list = nullptr;
    *v = *i = *t = 0;
    qor::mutex_guard g(&ti->ti_disks_mtx);
    for (toc_info_disk_t *d = ti->ti_disks_inuse_list; d != nullptr; d = d->tid_update_next) {
        if (d->tid_id == NODSK)
            continue;
        (*t)++;
        bool hinted = d->tid_looks_gone && !ti->ti_most_disks_missing;
        if (d->tid_pd_mstate != 0)
            continue;
        if (d->tid_toc_state == PD_TS_VALID && !hinted) {
            dsklst_push(&list, d);
            (*v)++;
        } else if (!hinted) {
            (*i)++;
        } else if (d->tid_toc_state == PD_TS_VALID) {
            qor_print("halvex suggests not trying pd %d; invalidating it.\n", static_cast<int>(d->tid_id));
            d->tid_toc_state = d->tid_is_toc_pd ? PD_TS_INVALID : PD_TS_NEEDSCLEARING;
        }
    }
    return list;
}

} // namespace

extern "C" {

int write_toc_update(uint8_t **log_bufs, const uint32_t *log_offs, const uint32_t *log_lens, int phase_count)
{
    toc_info_t *ti = &sys_tocinfo;
    int use_handles = no_pds_defined() || ti->ti_most_disks_missing;
    if (toc_require_rewrite())
        return TE_FAIL;
    if (ti->ti_most_disks_missing)
        qor_print("Halvex reported most disks missing, using handles\n");
    checkpoint_update_list(ti);
    if (use_handles)
        update_pd_handles();
    int v, i, t;
    dsklst_t *list = log_disks(ti, &v, &i, &t);
    if (t == 0) {
        delete_list(list);
        return TE_FAIL;
    }
    if (!above_pfail_threshold(v + i, t)) {
        qor_print("write_toc_update: Not above pfail threshold (%d, %d, %d)\n", v, i, t);
        delete_list(list);
        return TE_FAIL;
    }
    bool checkpoint_helps = above_checkpoint_threshold(v + i, t);
    if (!above_checkpoint_threshold(v, t)) {
        if (checkpoint_helps) {
            qor_print("write_toc_update: Not above checkpoint threshold(%d, %d, %d)\n", v, i, t);
            delete_list(list);
            return TE_FAIL;
        }
        qor_print(
            "write_toc_update: Not above checkpoint threshold (%d, %d, %d) failed, but we do not believe "
            "it possible to fix this with a checkpoint.\n",
            v, i, t);
    }
    if (log_sleep_time != 0)
        sleep(log_sleep_time);
    int w = write_out_current_toc(list, t, log_bufs, log_offs, log_lens, phase_count, 0, -1, t, use_handles);
    ti->ti_valid_tocs = w;
    if (!above_checkpoint_threshold(w, t)) {
        if (checkpoint_helps) {
            qor_print("write_toc_update: Reporting TE_FAIL due to above_checkpoint_threshold(%d, %d)\n", w,
                      t);
            return TE_FAIL;
        }
        qor_print(
            "write_toc_update: above_checkpoint_threshold(%d, %d) failed, but we do not believe it possible "
            "to fix this with a checkpoint.\n",
            w, t);
    }
    if (calc_success(static_cast<uint32_t>(w), static_cast<uint32_t>(t)) == 1) {
        qor_print("write_toc_update: Reporting TE_FAIL due to calc_success(%d, %d)\n", w, t);
        return TE_FAIL;
    }
    return clear_unused_tocs(0);
}

void write_log_to_log_area(uint32_t start_offset, uint32_t end_offset, toc_header_t *header)
{
    toc_info_t *ti = &sys_tocinfo;
    check_pfail_now();
    qor_inj(TIP_FAILED_CHECKPOINT, nullptr);
    alignas(8) uint8_t block[DBLK_UNTAGGED_SZ];
    header_block(ti, header != nullptr ? header : ti->ti_toc, block);
    if (ti->ti_no_logs_since_checkpoint)
        after_checkpoint(ti, block);
    uint8_t *bufs[3];
    uint32_t offs[3], lens[3];
    int n = 0;
    auto phase = [&](uint8_t *b, uint32_t off, uint32_t len) {
        bufs[n] = b;
        offs[n] = off;
        lens[n] = len;
        n++;
    };
    if (start_offset < end_offset) {
        phase(ti->ti_mem_log + start_offset, TOC_LOG_START + start_offset, end_offset - start_offset);
    } else if (start_offset > end_offset) {
        uint32_t tail = start_offset < ti->ti_log_size ? ti->ti_log_size - start_offset : 0;
        phase(ti->ti_mem_log + start_offset, TOC_LOG_START + start_offset, tail);
        phase(ti->ti_mem_log, TOC_LOG_START, end_offset);
    }
    phase(block, (TOC_PHEADER_BLOCK0 + ti->ti_current_pheader_num % 2) * DBLK_UNTAGGED_SZ, DBLK_UNTAGGED_SZ);
    toc_release_for_write();
    int rc = write_toc_update(bufs, offs, lens, n);
    toc_retake_after_write();
    ti->ti_no_logs_since_checkpoint = 0;
    if (rc == TE_FAIL)
        do_checkpoint_toc(1);
}

} // extern "C"
