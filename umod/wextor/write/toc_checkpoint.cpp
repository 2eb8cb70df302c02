// Checkpoints: when one is due, the checkpoint with its retries through
// the disks' second paths until the kernel-derived time-out (then the
// immediate power-fail of the cluster), one attempt (base place, the
// compressed image, its write to every TOC disk and its judgement), the
// retry time-out, and the downgrade to an older TOC version.
//
// A base never passes its place: a compressed image longer than a place
// of K writes nothing and fails the attempt, so neither the other base nor
// chunklet data behind K - 4096 is ever overwritten.  Before the base, the
// header block the checkpoint's header will take is emptied, so that no
// header on the disk names the place being overwritten.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qor_inject.h"
#include "qor_ioctl.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qorsim/layouts.h"
#include "toc_checkpoint.h"
#include "toc_index.h"
#include "toc_inject_points.h"
#include "toc_read.h"
#include "toc_update.h"
#include "toc_vwrite.h"
#include "tocconv.h"
#include "wextor_paths.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

constexpr uint32_t none = 0xFFFFFFFFu;

uint32_t k_blocks(const toc_info_t *ti)
{
    return ti->ti_chunksize > 0 ? static_cast<uint32_t>(ti->ti_chunksize) : TOC_CHUNK_BLOCKS_DEF;
}

void sleep_unlocked(unsigned secs) REQUIRES(toc_mtx)
{
    qor_mutex_exit(&toc_mtx);
    sleep(secs);
    qor_mutex_enter(&toc_mtx);
}

const toc_header_t *ctoc(const toc_info_t *ti)
{
    return static_cast<const toc_header_t *>(ti->ti_ctoc);
}

// Bytes of the base phase: the larger of the minimum base size and the
// image's disk size, cut to the buffer (bytes past the image mean nothing);
// 0 when the image itself does not fit its place.
uint32_t base_phase_len(const toc_info_t *ti)
{
    const toc_header_t *c = ctoc(ti);
    uint32_t hsize = tocconv_struct_sizes(TH_STRUCT_ID, c->th_version);
    uint64_t image = get_tocsize_ver(c->th_version, hsize, c->th_toc_len);
    uint64_t place = toc_base_place_blocks(k_blocks(ti)) * DBLK_UNTAGGED_SZ;
    uint64_t end = static_cast<uint64_t>(k_blocks(ti) - TOC_AREA_TAIL_BLOCKS) * DBLK_UNTAGGED_SZ;
    if (image > place || c->th_base_toc_offset + image > end) {
        qor_print("checkpoint_toc: base of %llu bytes does not fit its place of %llu bytes at %u\n",
                  static_cast<unsigned long long>(image), static_cast<unsigned long long>(place),
                  c->th_base_toc_offset);
        return 0;
    }
    uint64_t len = image > ti->ti_min_checkpoint_size ? image : ti->ti_min_checkpoint_size;
    len = len < ti->ti_ctoc_alloc_size ? len : ti->ti_ctoc_alloc_size;
    len = len < place ? len : place;
    len = len < end - c->th_base_toc_offset ? len : end - c->th_base_toc_offset;
    return static_cast<uint32_t>(len / DBLK_UNTAGGED_SZ * DBLK_UNTAGGED_SZ);
}

// The checkpoint's disks: every TOC disk and every valid one (T); those
// that can be written now go on the list (L), the valid among them in V0.
dsklst_t *checkpoint_disks(toc_info_t *ti, int use_pd_handles, int *t, int *v0, int *l)
{
    dsklst_t *list = nullptr;
    *t = *v0 = *l = 0;
    qor::mutex_guard g(&ti->ti_disks_mtx);
    for (toc_info_disk_t *d = ti->ti_disks_inuse_list; d != nullptr; d = d->tid_update_next) {
        if (d->tid_id == NODSK || (!d->tid_is_toc_pd && d->tid_toc_state != PD_TS_VALID))
            continue;
        (*t)++;
        if (d->tid_pd_mstate != 0 || d->tid_consecutive_very_slow >= 2)
            continue;
        if (d->tid_toc_state == PD_TS_VALID)
            (*v0)++;
        if (use_pd_handles && d->tid_handles[0] == 0)
            continue;
        dsklst_push(&list, d);
        (*l)++;
    }
    return list;
}

// The attempt's first step: the base place and the compressed image.
void prepare_image(toc_info_t *ti)
{
    toc_header_t *th = ti->ti_toc;
    toc_choose_base_place(th, ti->ti_chunksize > 0 ? static_cast<uint32_t>(ti->ti_chunksize) : 0);
    if (th->th_version >= TH_VER_CRC) {
        th->th_old_base_tocgen = 0;
        th->th_old_mtoc_len = 0;
        th->th_old_base_toc_offset = 0;
    }
    if (compress_toc(th, &ti->ti_ctoc, &ti->ti_ctoc_alloc_size, &ti->ti_compression_ratio) != 0)
        qor_print("checkpoint_toc: the base header could not be completed\n");
    qor_print("Compression ratio for TOC generation %d: %1.3f\n", static_cast<int>(th->th_generation),
              static_cast<double>(ti->ti_compression_ratio));
}

// The TOC lock goes only for the current version's write: past the analysis.
int write_checkpoint(toc_info_t *ti, dsklst_t *list, int t, int use_pd_handles)
    REQUIRES(toc_mtx) NO_THREAD_SAFETY_ANALYSIS
{
    const toc_header_t *c = ctoc(ti);
    uint32_t base_len = base_phase_len(ti);
    if (base_len == 0) {
        delete_list(list);
        return 1;
    }
    auto *buf = static_cast<uint8_t *>(ti->ti_ctoc);
    // First the header block this checkpoint's header goes to is emptied:
    // it may name the place the new base overwrites (the base before the
    // current one), and a reader that falls back to it, or takes it on a
    // tie of generations, would read a torn base.
    alignas(8) uint8_t empty[DBLK_UNTAGGED_SZ] = {};
    uint32_t magic = TH_STRUCT_ID;
    memcpy(empty, &magic, sizeof magic);
    uint32_t mine = (TOC_PHEADER_BLOCK0 + ti->ti_current_pheader_num % 2) * DBLK_UNTAGGED_SZ;
    uint8_t *bufs[4] = {empty, buf, buf, buf};
    uint32_t offs[4] = {mine, c->th_base_toc_offset, mine,
                        (TOC_PHEADER_BLOCK0 + (ti->ti_current_pheader_num + 1) % 2) * DBLK_UNTAGGED_SZ};
    uint32_t lens[4] = {DBLK_UNTAGGED_SZ, base_len, DBLK_UNTAGGED_SZ, DBLK_UNTAGGED_SZ};
    bool current = c->th_version == TH_VER;
    int phases = current ? 3 : 4;
    if (current) {
        toc_release_for_write();
        if (checkpoint_sleep_time)
            sleep(checkpoint_sleep_time);
    }
    // Kept aside until the lock is back: ti_valid_tocs is the TOC lock's.
    int valid = write_out_current_toc(list, t, bufs, offs, lens, phases, 0, 0, t, use_pd_handles);
    if (current)
        toc_retake_after_write();
    ti->ti_valid_tocs = valid;
    int result = calc_success(static_cast<uint32_t>(ti->ti_valid_tocs), static_cast<uint32_t>(t));
    if (current && result == 0) {
        toc_switch_pending = 1;
        result = clear_unused_tocs(use_pd_handles);
    }
    return result;
}

unsigned seconds_since(time_t t0)
{
    return static_cast<unsigned>(time(nullptr) - t0);
}

} // namespace

extern "C" {

int toc_switch_pending = 1;
int toc_writes_in_flight = 0;

void toc_release_for_write(void)
{
    toc_writes_in_flight++;
    qor_mutex_exit(&toc_mtx);
}

void toc_retake_after_write(void)
{
    qor_mutex_enter(&toc_mtx);
    if (--toc_writes_in_flight == 0)
        qor_cv_broadcast(&toc_cv);
}

void toc_wait_for_disk_writes(void)
{
    while (toc_writes_in_flight > 0)
        wextor_toc_cv_wait();
}

void toc_choose_base_place(toc_header_t *th, uint32_t k)
{
    toc_info_t *ti = &sys_tocinfo;
    if (ti->ti_reuse_base_toc_location) {
        ti->ti_reuse_base_toc_location = 0;
        toc_switch_pending = 0;
    }
    if (th->th_base_toc_offset == 0) {
        th->th_base_toc_offset = TOC_BASE_A_OFFSET;
        toc_switch_pending = 0;
    } else if (toc_switch_pending) {
        // With K not known yet the smallest K places B: rewriting the
        // current base in place would leave no intact base during the write.
        if (k == 0)
            k = TOC_CHUNK_BLOCKS_DEF;
        int32_t h = (static_cast<int32_t>(k) - static_cast<int32_t>(TOC_AREA_TAIL_BLOCKS) -
                     static_cast<int32_t>(TOC_BASE_A_BLOCK)) /
                    2;
        uint64_t step = static_cast<uint64_t>(static_cast<int64_t>(h) * DBLK_UNTAGGED_SZ);
        uint64_t next = th->th_base_toc_offset + step;
        uint64_t end = static_cast<uint64_t>(k - TOC_AREA_TAIL_BLOCKS) * DBLK_UNTAGGED_SZ;
        th->th_base_toc_offset = next + step > end ? TOC_BASE_A_OFFSET : static_cast<uint32_t>(next);
        toc_switch_pending = 0;
    }
}

int toc_require_rewrite(void)
{
    toc_info_t *ti = &sys_tocinfo;
    if (ti->ti_need_checkpoint) {
        qor_print("Rewrite required\n");
        ti->ti_need_checkpoint = 0;
        return 1;
    }
    if (wextor_touch_file_exists("alwaysrewrite")) {
        qor_print("Forcing checkpoint due to flag file\n");
        return 1;
    }
    if (random_checkpoint_chance != 0 && static_cast<qor_u32>(random() % 100) < random_checkpoint_chance) {
        qor_print("Forcing random checkpoint\n");
        return 1;
    }
    uint64_t used = ti->ti_toc != nullptr ? ti->ti_toc->th_log_used : 0;
    uint64_t half = ti->ti_log_size / 2;
    if (used + 100 < half) {
        qor_print("TOC log can still take %u more bytes, will do checkpoint at %d bytes\n",
                  static_cast<unsigned>(ti->ti_log_size - used - 100), static_cast<int>(half - used - 100));
        return 0;
    }
    qor_print("Forcing checkpoint of TOC due to size\n");
    return 1;
}

unsigned get_toc_retry_timeout(void)
{
    auto *b = static_cast<qorsim_mkaccess_t *>(ioctl_alloc(VACMD_GET, sizeof(qorsim_mkaccess_t)));
    snprintf(b->mkv_name, sizeof b->mkv_name, "%s", "orvan_timeout");
    unsigned v = 0;
    if (ioctl_check(b) >= 0 && reinterpret_cast<iohdr_t *>(b)->io_status == 0)
        v = b->mkv_data;
    ioctl_free(&b);
    unsigned t = v < 41 ? v / 2 : v - 41;
    return t < TOC_RETRY_MAX_SECS ? t : TOC_RETRY_MAX_SECS;
}

int checkpoint_toc(int use_pd_handles)
{
    toc_info_t *ti = &sys_tocinfo;
    ti->ti_slow_disks = 0;
    if (use_pd_handles) {
        update_pd_handles();
        qor_print("Reattempt at checkpoint; using old generation %d\n",
                  ctoc(ti) != nullptr ? static_cast<int>(ctoc(ti)->th_generation) : 0);
    } else {
        prepare_image(ti);
    }
    if (ctoc(ti) == nullptr)
        return 1;
    checkpoint_update_list(ti);
    int t, v0, l;
    dsklst_t *list = checkpoint_disks(ti, use_pd_handles, &t, &v0, &l);
    if (t == 0) {
        if (!use_pd_handles)
            return 0;
        qor_print("checkpoint_toc: Could not find any disks to write to.\n");
        sleep_unlocked(1);
        return 1;
    }
    uint32_t gen = ctoc(ti)->th_generation;
    if (ti->ti_last_attempted_checkpoint_gen == gen && !above_pfail_threshold(l, t)) {
        qor_print("checkpoint_toc: Not above pfail threshold (%d, %d)\n", l, t);
        delete_list(list);
        sleep_unlocked(1);
        return 1;
    }
    ti->ti_last_attempted_checkpoint_gen = gen;
    qor_print("checkpoint_toc params: (%d %d %d %d)\n", t, v0, l, t);
    int result = write_checkpoint(ti, list, t, use_pd_handles);
    const toc_header_t *c = ctoc(ti);
    qor_print("checkpoint_toc done: size %d\n",
              static_cast<int>(get_tocsize_ver(
                  c->th_version, tocconv_struct_sizes(TH_STRUCT_ID, c->th_version), c->th_toc_len)));
    return result;
}

int do_checkpoint_toc(int do_compact)
{
    toc_info_t *ti = &sys_tocinfo;
    if (ti->ti_unsafe_to_checkpoint && ti->ti_toc->th_version == TH_VER) {
        qor_print("Unsafe to checkpoint due to most recent log needing both areas; creating empty update\n");
        create_empty_update();
    }
    ti->ti_no_logs_since_checkpoint = 1;
    ti->ti_unwritten_log_end_prewrite = ti->ti_unwritten_log_end;
    ti->ti_generation_prewrite = ti->ti_toc->th_generation;
    update_toc_failover_info(1, ti->ti_generation_prewrite);
    ti->ti_old_base_tocgen = ti->ti_base_tocgen;
    ti->ti_old_toc_size = ti->ti_toc->th_uncompressed_len;
    ti->ti_old_base_toc_offset = ti->ti_toc->th_base_toc_offset;
    cycle_location_hashtables(ti);
    if (do_compact) {
        compact_toc(ti);
        ti->ti_base_tocgen = ti->ti_toc->th_generation;
        ti->ti_new_log_start = ti->ti_next_log_offset;
        ti->ti_toc->th_log_start = ti->ti_next_log_offset;
    } else {
        ti->ti_new_log_start = none;
    }
    qor_inj(TIP_CHECKPOINT_START, nullptr);
    ti->ti_checkpoint_in_progress = 1;
    if (checkpoint_toc(0) == 0) {
        qor_inj(TIP_CHECKPOINT_BEFORE_SETGEN, nullptr);
        qor_inj(TIP_CHECKPOINT_END, nullptr);
    } else {
        unsigned limit = get_toc_retry_timeout();
        if (limit != TOC_RETRY_MAX_SECS)
            qor_print("Retry timeout is nonstandard %u seconds.\n", limit);
        time_t t0 = time(nullptr);
        for (;;) {
            sleep(1);
            if (checkpoint_toc(1) == 0)
                break;
            check_pfail_now();
            if (seconds_since(t0) >= limit) {
                qor_print("Timed out trying to checkpoint TOC, initiating powerfail.\n");
                wextor_immediate_pfail();
                return 1; // reached only where the power-fail returns (tests)
            }
        }
    }
    ti->ti_old_base_tocgen = 0;
    ti->ti_old_toc_size = 0;
    ti->ti_old_base_toc_offset = 0;
    if (ti->ti_new_log_start != none)
        ti->ti_current_log_start = ti->ti_new_log_start;
    ti->ti_checkpoint_in_progress = 0;
    return 0;
}

status_t downgrade_toc(uint32_t tocver)
{
    toc_info_t *ti = &sys_tocinfo;
    const toc_header_t *th = ti->ti_toc;
    QOR_ASSERT(th != NULL);
    QOR_ASSERT(th->th_version == TH_VER);
    qor_inj(TIP_DOWNGRADE_START, nullptr);
    sync_flusher(0);
    ti->ti_toc->th_generation++;
    ti->ti_tocgen = ti->ti_toc->th_generation;
    uint64_t size =
        get_tocsize_ver(TH_VER, tocconv_struct_sizes(TH_STRUCT_ID, TH_VER), ti->ti_toc->th_uncompressed_len);
    void *image = ti->ti_toc;
    if (!tocconv_conversions(&image, static_cast<size_t>(size), tocver, TOCCONV_IMAGE)) {
        qor_print("TOC downgrade failure, initiating powerfail.\n");
        ti->ti_state = TS_PFAILING;
        qor_cv_broadcast(&toc_cv);
        return TE_POWERFAIL;
    }
    ti->ti_toc = static_cast<toc_header_t *>(image);
    status_t st = do_checkpoint_toc(0);
    set_toc_shutdown_flag();
    qor_inj(TIP_DOWNGRADE_END, nullptr);
    return st;
}

} // extern "C"
