// The failed-checkpoint action: one block of 0xAD written, by disk id, to
// the other base place of every TOC disk in use, at the block the injection
// names, and then the server panics, so that a restart finds the header
// still naming an intact base and a damaged place beside it.
//
// The block lies within the other place: a value outside 0 to S - 1 would
// write past it (into the log area or the next chunklet), so the action
// does not fire.  Without a TOC there is no other place and it does not
// fire either.
#include <vector>

#include "qor_lock.h"
#include "qor_print.h"
#include "toc_format.h"
#include "toc_info.h"
#include "toc_inject.h"
#include "toc_vwrite.h"
#include "wextor_state.h"

namespace {

constexpr uint8_t fill_byte = 0xAD;

uint64_t chunklet_blocks(const toc_info_t *ti)
{
    return ti->ti_chunksize > 0 ? static_cast<uint64_t>(ti->ti_chunksize) : TOC_CHUNK_BLOCKS_DEF;
}

// The byte offset of the other base place: S blocks on from the current
// one, or base place A when a place there would pass the area's end (the
// checkpoint's rule; judged by the place's start alone, the other place of
// a base in B would be B + S, past both places).
uint64_t other_place(const toc_info_t *ti, uint64_t k, uint64_t s)
{
    uint64_t next = ti->ti_toc->th_base_toc_offset + s * DBLK_UNTAGGED_SZ;
    if (next + s * DBLK_UNTAGGED_SZ > (k - TOC_AREA_TAIL_BLOCKS) * DBLK_UNTAGGED_SZ)
        return uint64_t{TOC_BASE_A_BLOCK} * DBLK_UNTAGGED_SZ;
    return next;
}

dsklst_t *toc_disks(toc_info_t *ti, int *count)
{
    dsklst_t *list = nullptr;
    *count = 0;
    qor::mutex_guard g(&ti->ti_disks_mtx);
    for (toc_info_disk_t *d = ti->ti_disks_inuse_list; d != nullptr; d = d->tid_update_next)
        if (d->tid_id != NODSK && d->tid_is_toc_pd) {
            dsklst_push(&list, d);
            (*count)++;
        }
    return list;
}

// False when the injection's block lies outside the other place.
bool write_damage(toc_info_t *ti, int value)
{
    uint64_t k = chunklet_blocks(ti);
    uint64_t s = toc_base_place_blocks(k);
    if (value < 0 || static_cast<uint64_t>(value) >= s) {
        qor_print("failed_checkpoint: block %d is outside the base place of %llu blocks\n", value,
                  static_cast<unsigned long long>(s));
        return false;
    }
    uint64_t at = other_place(ti, k, s) + static_cast<uint64_t>(value) * DBLK_UNTAGGED_SZ;
    std::vector<uint8_t> block(DBLK_UNTAGGED_SZ, fill_byte);
    uint8_t *bufs[1] = {block.data()};
    uint32_t offs[1] = {static_cast<uint32_t>(at)};
    uint32_t lens[1] = {DBLK_UNTAGGED_SZ};
    int n = 0;
    dsklst_t *list = toc_disks(ti, &n);
    (void)write_out_current_toc(list, n, bufs, offs, lens, 1, 0, 0, n, 0);
    return true;
}

} // namespace

extern "C" unsigned int do_failed_checkpoint(void *, qor_inj_t *inj, inj_action_t *)
{
    int value = inj->inj_ifp.inj_value;
    unsigned int r = wextor_inj_with_toc([value] { return write_damage(&sys_tocinfo, value) ? 0u : 1u; });
    if (r == 0)
        wextor_inj_host.panic("Injected panic\n");
    return r;
}
