// Applying one update: its log record, the check that the grown TOC still
// fits a base place, the memory log (or, when the log cannot take it, a
// checkpoint), the synchronous wait and the side-log line.
#include <cstdlib>

#include "qor_inject.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_toc.h"
#include "toc_inject_points.h"
#include "toc_read.h"
#include "toc_update.h"
#include "wextor_state.h"

namespace {

constexpr uint64_t base_reserved_bytes = 2097152;
constexpr uint64_t fit_no_limit = 4294967040ull;

void set_block(toc_info_t *ti, uint32_t on)
{
    ti->ti_block_until_checkpoint = on;
    qor_cv_broadcast(&toc_cv);
}

// The log cannot take the record: the update becomes durable through a checkpoint.
void checkpoint_instead(toc_info_t *ti) REQUIRES(toc_mtx)
{
    set_block(ti, 1);
    sync_flusher(0);
    qor_inj(TIP_PRE_OOS_SYNC, nullptr);
    ti->ti_need_checkpoint = 1;
    qor_cv_broadcast(&toc_cv);
    sync_flusher(0);
    qor_inj(TIP_POST_OOS_SYNC, nullptr);
    set_block(ti, 0);
}

bool update_is_synchronous()
{
    static int forced = -1;
    if (forced < 0) {
        forced = wextor_touch_file_exists("wextor_force_sync") ? 1 : 0;
        if (forced)
            qor_print("Forcing a sync on every update\n");
    }
    const toc_info_t &ti = sys_tocinfo;
    return forced != 0 || qor_one_bits(wextor_online_nodes()) == 1 || ti.ti_weak_battery;
}

// Step 5: the record into the memory log; TE_PASS when it is there or a
// checkpoint took the update.
status_t log_record(toc_info_t *ti, uint8_t *buf, uint32_t len) REQUIRES(toc_mtx)
{
    status_t status = add_to_memory_log(buf, len);
    if ((status == TE_RETRY || status == TE_NOSPACE) && ti->ti_toc->th_total_tocs == 0) {
        qor_print(
            "Log space exceeded while running diskless.  Sorry, you can only have 8M of TOC updates in this "
            "state.\n");
        return TE_NOSPACE;
    }
    if (status == TE_RETRY) {
        ti->ti_block_until_checkpoint = 1;
        sync_flusher(0);
        status = add_to_memory_log(buf, len);
        if (status == TE_PASS) {
            set_block(ti, 0);
            return TE_PASS;
        }
        status = TE_NOSPACE;
    }
    if (status == TE_NOSPACE) {
        checkpoint_instead(ti);
        return TE_PASS;
    }
    if (status != TE_PASS && status != TE_POWERFAIL)
        qor_panic("Unexpected return");
    return status;
}

} // namespace

extern "C" {

uint32_t toc_fit_limit(uint32_t chunksize, float compression_ratio)
{
    float r = compression_ratio < 0.1f ? 0.1f : compression_ratio;
    uint64_t k = chunksize != 0 ? chunksize : TOC_CHUNK_BLOCKS_DEF;
    uint64_t bytes = k * DBLK_UNTAGGED_SZ;
    uint64_t p = 0;
    if (bytes > base_reserved_bytes && (bytes - base_reserved_bytes) / DBLK_UNTAGGED_SZ > TOC_BASE_A_BLOCK)
        p = ((bytes - base_reserved_bytes) / DBLK_UNTAGGED_SZ - TOC_BASE_A_BLOCK) / 2 * DBLK_UNTAGGED_SZ;
    double m = static_cast<double>(static_cast<float>(p) / r) * 0.99;
    if (m >= static_cast<double>(fit_no_limit))
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(m);
}

status_t apply_updates(void *updated_markers, uint32_t markers_length, char *erbuf)
{
    toc_info_t *ti = &sys_tocinfo;
    while (ti->ti_block_until_checkpoint)
        wextor_toc_cv_wait();
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    status_t status = build_toc_log(ti, updated_markers, markers_length, &buf, &len, erbuf);
    if (status != TE_PASS)
        return status;
    if (toc_fit_limit(static_cast<uint32_t>(ti->ti_chunksize), ti->ti_compression_ratio) <=
        ti->ti_toc->th_mtoc_len) {
        free(buf);
        return TE_NOSPACE;
    }
    qor_inj(TIP_UPDATE_START, nullptr);
    status = log_record(ti, buf, len);
    free(buf);
    if (status != TE_PASS)
        return status;
    if (update_is_synchronous())
        sync_flusher(1);
    generation_log_write(0, 0, ti->ti_toc->th_generation);
    return TE_PASS;
}

} // extern "C"
