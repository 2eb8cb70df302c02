// Dropping disks from a node's vector write: the failed ones, then the
// slow ones (slower than their type's threshold, within the slow-disk
// budget and never below the checkpoint threshold), the report of long
// writes by band, and the per-status error list printed after each pass.
#include <cstdlib>
#include <cstring>
#include <string>

#include "em_components.h"
#include "em_evt.h"
#include "em_text.h"
#include "qor_lock.h"
#include "qor_platform.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_textxlat.h"
#include "toc_vwrite.h"

namespace {

// Holds one element per distinct status. add_pd_errlist and display_pd_errlist do no locking of
// their own and rely on the caller holding ti_pool_mtx.
pd_errlist_t *errlist = nullptr;

#define toc_post(...)                                                                                   \
    evt_comp_printf(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, COMP_SW_TOC, 0, COMP_UNDEFINED, 0, \
                    __VA_ARGS__)

int type_of(const toc_info_disk_t *pd)
{
    // Anything out of range counts as devtype_unknown, so the result is a valid index into the
    // per-type arrays.
    int t = pd->tid_devtype;
    return t >= 0 && t < devtype_count ? t : devtype_unknown;
}

uint32_t total_tocs()
{
    const toc_header_t *th = sys_tocinfo.ti_toc;
    return th != nullptr ? th->th_total_tocs : 0;
}

// A slow disk may be dropped unless the buffer would fall to the
// checkpoint threshold; false stops discarding in this buffer.
bool may_drop_slow(const vioctl_t *v, const toc_info_disk_t *pd)
{
    // Judged as if the disk were already gone. Agreeing also raises ti_slow_disks, so this must be
    // called under ti_pool_mtx and only for a disk that then leaves.
    int left = static_cast<int>(v->vio_pd_entry_num) - 1;
    if (!above_checkpoint_threshold(left, static_cast<int>(total_tocs()))) {
        toc_post("Disk %d is slow but needed to avoid a checkpoint.\n", static_cast<int>(pd->tid_id));
        return false;
    }
    toc_post("Disk %d has been marked slow\n", static_cast<int>(pd->tid_id));
    sys_tocinfo.ti_slow_disks++;
    return true;
}

void invalidate(toc_info_disk_t *pd)
{
    // A disk without tid_is_toc_pd needs clearing whatever its state was. For the others only
    // PD_TS_VALID and PD_TS_UNKNOWN change, and other states stay.
    if (!pd->tid_is_toc_pd)
        pd->tid_toc_state = PD_TS_NEEDSCLEARING;
    else if (pd->tid_toc_state == PD_TS_VALID || pd->tid_toc_state == PD_TS_UNKNOWN)
        pd->tid_toc_state = PD_TS_INVALID;
}

} // namespace

extern "C" {

// Milliseconds, indexed by device type; toc_calc_slow passes VIO_NEVER_SLOW through unchanged.
const uint32_t slow_thresh_default[devtype_count] = {
    VIO_NEVER_SLOW, 4000, 8000, 4000, 4000, VIO_NEVER_SLOW, VIO_NEVER_SLOW,
};

// Band edges in seconds, falling. The first value is just an upper limit and the final 0 ends the
// loop in display_long_updates, so 45 seconds falls in the 30 to 60 band and a write under 1
// second is not reported.
const uint32_t groupings[] = {0xFFFFFFFFu, 3600, 60, 30, 16, 8, 4, 2, 1, 0};

void toc_calc_avg_write_time(const vioctl_t *v, uint32_t *averages)
{
    uint64_t sum[devtype_count] = {};
    uint32_t n[devtype_count] = {};
    for (uint32_t i = 0; i < v->vio_pd_entry_num; i++) {
        const pd_vioctl_t &e = v->vio_pd_entries[i];
        // Failed writes do not count towards the average. A type with no good write gets 0, which
        // makes toc_calc_slow use the default.
        if (e.pdvio_status != 0)
            continue;
        int t = type_of(vio_entry_disk(&e));
        sum[t] += ticks_to_milliseconds(e.pdvio_time);
        n[t]++;
    }
    for (int t = 0; t < devtype_count; t++)
        averages[t] = n[t] ? static_cast<uint32_t>(sum[t] / n[t]) : 0;
}

void toc_calc_slow(const uint32_t *averages, uint32_t *thresholds)
{
    for (int t = 0; t < devtype_count; t++) {
        uint32_t def = slow_thresh_default[t];
        // The threshold rises when the whole type is slow: with a default of 4000, an average of
        // 3000 keeps 4000 and one of 5000 gives 10000. The cap keeps the doubling from wrapping
        // around.
        if (def == VIO_NEVER_SLOW || averages[t] < def)
            thresholds[t] = def;
        else
            thresholds[t] = averages[t] > VIO_NEVER_SLOW / 2 ? VIO_NEVER_SLOW - 1 : 2 * averages[t];
    }
}

int criteria_vioctl_fail(const pd_vioctl_t *entry, const uint32_t *)
{
    return entry->pdvio_status != 0;
}

// Slow when over the type's threshold and the budget allows one more; the
// budget counts against th_total_tocs, and with none (only stale copies
// being cleared) it counts as reached.
int skip_slow_disk(const pd_vioctl_t *entry, const uint32_t *thresholds)
{
    toc_info_disk_t *pd = vio_entry_disk(entry);
    uint64_t limit = thresholds[type_of(pd)];
    uint64_t t = ticks_to_milliseconds(entry->pdvio_time);
    if (t <= limit) {
        pd->tid_consecutive_very_slow = 0;
        return 0;
    }
    uint32_t total = total_tocs();
    // The disk under test is counted in: with 200 copies and a limit of 10 percent, 18 slow disks
    // allow one more (19 * 100 / 200 = 9), but 19 do not (20 * 100 / 200 = 10).
    if (total == 0 || (static_cast<uint32_t>(sys_tocinfo.ti_slow_disks) + 1) * 100 / total >=
                          static_cast<uint32_t>(sys_tocinfo.ti_slow_disk_pct)) {
        toc_post("Not skipping slow disk %d as we would be over threshold\n", static_cast<int>(pd->tid_id));
        return 0;
    }
    // Only writes over twice the limit build up the counter: with a limit of 4000, 9000 adds one
    // and 7000 resets it.
    pd->tid_consecutive_very_slow = t > 2 * limit ? pd->tid_consecutive_very_slow + 1 : 0;
    return 1;
}

void discard_bad_disks(vioctl_t *vioctl, dsklst_t **failed_list, vio_criterion_fn criterion)
{
    uint32_t averages[devtype_count], thresholds[devtype_count];
    // Averages and thresholds are taken once, so dropping a disk does not shift the mark for the
    // ones after it.
    toc_calc_avg_write_time(vioctl, averages);
    toc_calc_slow(averages, thresholds);
    QOR_ASSERT(vioctl->vio_pd_entry_num <= MAX_VIO_DISKS);
    for (uint32_t i = 0; i < vioctl->vio_pd_entry_num;) {
        pd_vioctl_t &e = vioctl->vio_pd_entries[i];
        toc_info_disk_t *pd = vio_entry_disk(&e);
        bool slow = criterion == skip_slow_disk;
        int meets;
        if (slow) {
            // The budget check and the raise of ti_slow_disks in may_drop_slow share one lock, or
            // two nodes could both take the last free place. A refusal ends the loop and keeps the
            // remaining disks.
            qor::mutex_guard g(&sys_tocinfo.ti_pool_mtx);
            meets = criterion(&e, thresholds);
            if (meets && !may_drop_slow(vioctl, pd))
                return;
        } else {
            meets = criterion(&e, thresholds);
        }
        if (!meets) {
            i++;
            continue;
        }
        invalidate(pd);
        if (failed_list != nullptr)
            dsklst_push(failed_list, pd);
        {
            qor::mutex_guard g(&sys_tocinfo.ti_pool_mtx);
            add_pd_errlist(pd->tid_id, e.pdvio_status);
        }
        // Has to come last, because e refers to slot i, which then holds the next disk. For the
        // same reason i is not advanced.
        pdvio_resize_one(vioctl, i);
    }
}

void display_long_updates(const vioctl_t *v)
{
    for (int b = 1; groupings[b] != 0; b++) {
        std::string ids;
        for (uint32_t i = 0; i < v->vio_pd_entry_num; i++) {
            uint32_t s = ticks_to_seconds(v->vio_pd_entries[i].pdvio_time);
            if (s >= groupings[b] && s < groupings[b - 1])
                ids += " " + std::to_string(v->vio_pd_entries[i].pdvio_pdid);
        }
        if (!ids.empty())
            toc_post("The following PDs took between %u-%u seconds:%s\n", groupings[b], groupings[b - 1],
                     ids.c_str());
    }
}

void add_pd_errlist(uint32_t id, status_t status)
{
    pd_errlist_t *e = errlist;
    while (e != nullptr && e->status != status)
        e = e->next;
    if (e == nullptr) {
        e = static_cast<pd_errlist_t *>(calloc(1, sizeof(pd_errlist_t)));
        if (e == nullptr)
            qor_panic("Unable to allocate %u bytes", static_cast<unsigned>(sizeof(pd_errlist_t)));
        e->status = status;
        e->next = errlist;
        errlist = e;
    }
    // Ids beyond PD_ERRLIST_MAX are left out, so the printed count stops at that limit.
    if (e->pd_count < PD_ERRLIST_MAX)
        e->pd_list[e->pd_count++] = id;
}

void display_pd_errlist(void)
{
    // Frees each element once printed and leaves the list empty for the next pass.
    while (errlist != nullptr) {
        pd_errlist_t *e = errlist;
        std::string ids;
        for (uint32_t i = 0; i < e->pd_count; i++)
            ids += " " + std::to_string(static_cast<int>(e->pd_list[i]));
        qor_print("%s writing to %d pds:%s\n", findtext(texlat_short, e->status),
                  static_cast<int>(e->pd_count), ids.c_str());
        errlist = e->next;
        free(e);
    }
}

} // extern "C"
