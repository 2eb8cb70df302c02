// Clearing the headers of disks that hold a stale TOC (two empty header
// blocks at byte 8704), retried at every later write until none is left,
// and the test whether the kernel knows any defined disk at all.
#include <cstring>
#include <vector>

#include "qor_ioctl.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "qorsim/toc.h"
#include "toc_vwrite.h"

namespace {

constexpr uint32_t clear_offset = TOC_PHEADER_BLOCK0 * DBLK_UNTAGGED_SZ;
// With 512-byte blocks this is 1024 bytes, so one write covers bytes 8704 to 9727: both header
// slots that ti_current_pheader_num % 2 chooses between.
constexpr uint32_t clear_len = 2 * DBLK_UNTAGGED_SZ;

bool clearable(const toc_info_disk_t &d)
{
    return d.tid_id != NODSK && d.tid_devtype != devtype_volume;
}

// Marks the disks to clear and lists the ones that can be written now.
std::vector<toc_info_disk_t *> disks_to_clear(toc_info_t *ti)
{
    std::vector<toc_info_disk_t *> out;
    qor::mutex_guard g(&ti->ti_disks_mtx);
    for (uint32_t i = 0; i < ti->ti_disks_end && i < TI_MAX_DISKS; i++) {
        toc_info_disk_t &d = ti->ti_disks[i];
        if (!clearable(d))
            continue;
        // Even a VALID disk is marked once it is no longer a TOC disk. An INVALID one is left
        // alone, so a disk already cleared is not written again.
        if (!d.tid_is_toc_pd && d.tid_toc_state != PD_TS_INVALID)
            d.tid_toc_state = PD_TS_NEEDSCLEARING;
        if (d.tid_toc_state == PD_TS_NEEDSCLEARING && d.tid_pd_mstate == 0)
            out.push_back(&d);
    }
    return out;
}

// Each block keeps its magic, at bytes 0 and 512 of the buffer, and is zero otherwise, like the
// block write_checkpoint empties before a base.
void empty_headers(uint8_t *buf)
{
    memset(buf, 0, clear_len);
    for (uint32_t b = 0; b < 2; b++) {
        uint32_t magic = TH_STRUCT_ID;
        memcpy(buf + b * DBLK_UNTAGGED_SZ, &magic, sizeof magic);
    }
}

} // namespace

extern "C" {

// Runs after a successful log write or current-version checkpoint. In write_checkpoint a return of
// 1 fails the attempt, so do_checkpoint_toc retries it.
int clear_unused_tocs(int use_pd_handles)
{
    toc_info_t *ti = &sys_tocinfo;
    if (!ti->ti_toc_clear_needed)
        return 0;
    // Dropped before the work; the paths below that leave disks uncleared raise it again.
    ti->ti_toc_clear_needed = 0;
    std::vector<toc_info_disk_t *> disks = disks_to_clear(ti);
    int c = static_cast<int>(disks.size());
    if (c == 0)
        return 0;
    qor_print("Clearing %d unused TOC areas.\n", c);
    dsklst_t *list = nullptr;
    for (auto it = disks.rbegin(); it != disks.rend(); ++it)
        dsklst_push(&list, *it);
    alignas(8) uint8_t headers[clear_len];
    empty_headers(headers);
    uint8_t *bufs[1] = {headers};
    uint32_t offs[1] = {clear_offset}, lens[1] = {clear_len};
    write_out_current_toc(list, c, bufs, offs, lens, 1, 0, -1, c, use_pd_handles);
    int uncleared = 0;
    for (toc_info_disk_t *d : disks) {
        // Every listed disk went in as NEEDSCLEARING, so VALID here means the write reached it.
        // What it now holds is an empty header, hence INVALID.
        if (d->tid_toc_state == PD_TS_VALID) {
            d->tid_toc_state = PD_TS_INVALID;
        } else {
            d->tid_toc_state = PD_TS_NEEDSCLEARING;
            uncleared++;
        }
    }
    int total = ti->ti_toc != nullptr ? static_cast<int>(ti->ti_toc->th_total_tocs) : 0;
    if (above_startup_threshold(uncleared, total)) {
        qor_print("%d uncleared tocs might potentially make quorum; engaging paranoia.\n", uncleared);
        ti->ti_toc_clear_needed = 1;
        return 1;
    }
    if (uncleared == 0) {
        // checkpoint_disks and log_disks walk this list under the same mutex.
        qor::mutex_guard g(&ti->ti_disks_mtx);
        ti->ti_disks_inuse_list = nullptr;
        return 0;
    }
    qor_print("%d TOCs were unable to be cleared; will retry at next TOC update.\n", uncleared);
    ti->ti_toc_clear_needed = 1;
    return 0;
}

// A failed ioctl counts as no disk defined, which makes write_toc_update use handles. Only a
// positive finding is remembered; until then each call asks the kernel again.
int no_pds_defined(void)
{
    static bool seen_defined = false;
    if (seen_defined)
        return 0;
    void *buf = ioctl_alloc(PDCMD_GETDEFINED, sizeof(qorsim_getdefined_t));
    int none = 1;
    if (ioctl_check(buf) >= 0 && static_cast<iohdr_t *>(buf)->io_status == 0) {
        const auto *g = static_cast<const qorsim_getdefined_t *>(buf);
        for (uint32_t w : g->pgd_defined)
            if (w != 0)
                none = 0;
    }
    ioctl_free(&buf);
    if (!none)
        seen_defined = true;
    return none;
}

} // extern "C"
