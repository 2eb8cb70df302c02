// The TOC control calls: the wipe to an empty TOC (525), the write-order
// hints (526), the expected generation of a rolling upgrade (529) and the
// checks of a downgrade (530).
//
// A wipe starts the TOC anew: besides the image and the index it resets
// every field that places the log and the bases, so that the first new
// record names no log start, base or old base of the image it replaces.
#include <uuid/uuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor_ioctl.h"
#include "qor_mcall_server.h"
#include "qor_print.h"
#include "qor_status.h"
#include "toc_checkpoint.h"
#include "toc_index.h"
#include "toc_update.h"
#include "wextor_calls.h"
#include "wextor_state.h"

namespace {

constexpr uint32_t wipe_image_bytes = 0x800000;
constexpr uint32_t wipe_base_offset = 0x802600;
// Newest version mcall_downgrade acts on: 1 to 190 are handled, while 0 and 191 upwards pass with
// nothing done.
constexpr uint32_t downgrade_newest = 190;

// Only slots below ti_disks_end are reset, and TI_MAX_DISKS bounds the loop as well. The end mark
// drops to 0 under the same lock, so other holders of the lock see the old table or an empty one.
void free_disk_slots(toc_info_t &ti)
{
    qor::mutex_guard g(&ti.ti_disks_mtx);
    for (uint32_t i = 0; i < ti.ti_disks_end && i < TI_MAX_DISKS; i++) {
        ti.ti_disks[i].tid_id = NODSK;
        ti.ti_disks[i].tid_toc_state = 2;
    }
    ti.ti_disks_end = 0;
}

// The log and base positions of a TOC that was never written.
void reset_log_state(toc_info_t &ti)
{
    ti.ti_current_log_start = 0;
    ti.ti_next_log_offset = 0;
    ti.ti_unwritten_log_start = 0;
    ti.ti_unwritten_log_end = 0;
    ti.ti_unwritten_log_end_prewrite = 0;
    ti.ti_generation_prewrite = 0;
    ti.ti_unwritten_last_header = nullptr;
    ti.ti_last_log_pos = 0;
    ti.ti_base_tocgen = 0;
    ti.ti_old_base_tocgen = 0;
    ti.ti_old_base_toc_offset = 0;
    ti.ti_old_toc_size = 0;
    ti.ti_unsafe_to_checkpoint = 0;
    ti.ti_reuse_base_toc_location = 0;
    ti.ti_last_written_generation = 0;
    // Unlike the positions above, this one is reset to all ones, not to zero.
    ti.ti_new_log_start = 0xFFFFFFFFu;
    memset(ti.ti_mem_log, 0, sizeof(ti.ti_mem_log));
}

// Frees the old image, so pointers into it are dead after this call. The new one is zero-filled,
// which leaves header fields not set below at 0, and it gets a fresh random uuid that tells it
// apart from the image it replaces.
void new_empty_image(toc_info_t &ti)
{
    free(ti.ti_toc);
    ti.ti_toc = static_cast<toc_header_t *>(calloc(1, wipe_image_bytes));
    if (ti.ti_toc == nullptr)
        qor_panic("Unable to allocate %u bytes", wipe_image_bytes);
    ti.ti_toc_alloc_size = wipe_image_bytes;
    toc_header_t *h = ti.ti_toc;
    h->th_struct_id = TH_STRUCT_ID;
    h->th_version = TH_VER;
    h->th_generation = 0;
    h->th_base_toc_offset = wipe_base_offset;
    uuid_generate_random(h->th_uuid);
}

// One bare command to a node; false with the error text on failure.
bool node_command(ioctl_enum_t cmd, int node, char *text)
{
    void *buf = ioctl_alloc(cmd, sizeof(iohdr_t));
    static_cast<iohdr_t *>(buf)->io_node = static_cast<node_t>(node);
    int rc = ioctl_call(buf);
    // Both results count: the call itself must succeed and the node must report status 0. The text
    // is taken from the buffer before it is freed.
    bool ok = rc >= 0 && static_cast<iohdr_t *>(buf)->io_status == 0;
    if (!ok)
        ioctl_errtext(buf, text, "");
    ioctl_free(&buf);
    return ok;
}

// Bit n of the mask stands for node n, so 0x5 reaches nodes 0 and 2. A failure is only logged: the
// second command is still sent and the remaining nodes are still visited.
void reset_node_logs(uint32_t online)
{
    char text[IOCTL_ERRTEXT_LEN];
    for (int n = 0; n < WEXTOR_NODES; n++) {
        if ((online & (1u << n)) == 0)
            continue;
        if (!node_command(SCCMD_TOCLOG_CLEARPFAIL, n, text))
            qor_print("Clearing powerfail for node %d failed: %s\n", n, text);
        if (!node_command(SCCMD_TOCLOG_RESETMEM, n, text))
            qor_print("Resetting mirror log memory for node %d failed: %s\n", n, text);
    }
}

// The hints of a request whose length matches its count; nullptr with
// the text set otherwise.
const mcts_orderhints_t *hints_request(mcall_t *hdr)
{
    constexpr qor_u32 fixed = offsetof(mcts_orderhints_t, tsoh_hints);
    // tsoh_count lies in the fixed part, so the request must be known to hold that much before the
    // count is read.
    if (hdr->mc_size < fixed || hdr->mc_bufsize < fixed) {
        (void)mcall_invlen(hdr, fixed);
        return nullptr;
    }
    auto *r = reinterpret_cast<const mcts_orderhints_t *>(hdr);
    // Computed in 64 bits, as a large count times the hint size can exceed 32 bits. The range test
    // then comes before the cast, which would otherwise cut the length down to a small one that
    // might match.
    uint64_t want = fixed + static_cast<uint64_t>(r->tsoh_count) * sizeof(tsoh_hint_t);
    if (want > UINT32_MAX || mcall_invlen(hdr, static_cast<qor_u32>(want))) {
        if (want > UINT32_MAX)
            snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "Hint count %u is out of range.", r->tsoh_count);
        return nullptr;
    }
    // Ids index ti_disks directly in mcall_orderhints. Checking them all here means that one bad
    // hint rejects the request before any disk is changed.
    for (qor_u32 i = 0; i < r->tsoh_count; i++)
        if (r->tsoh_hints[i].tsoh_id >= TI_MAX_DISKS) {
            snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "Hint for disk %u is out of range.",
                     r->tsoh_hints[i].tsoh_id);
            return nullptr;
        }
    return r;
}

} // namespace

extern "C" {

// The order matters: disk writes are waited for and the flusher completes a round before the image
// is freed and the log positions are reset. The state turns ready only when the new image is in
// place.
status_t mcall_wipe(mcall_t **hdr)
{
    if (mcall_invlen(*hdr, sizeof(mcts_wipe_t)))
        return TE_INVALID;
    const auto *w = reinterpret_cast<const mcts_wipe_t *>(*hdr);
    toc_info_t &ti = sys_tocinfo;
    toc_wait_for_disk_writes();
    qor_print("Performing a wipe - creating empty TOC (\"%.32s\":%d).\n", w->tsw_sysname,
              static_cast<int>(w->tsw_sysid));
    ti.ti_sysid = w->tsw_sysid;
    ti.ti_quadport = w->tsw_quadport;
    // Cleared first so that a shorter new name leaves no tail of the old one.
    memset(ti.ti_sysname, 0, sizeof(ti.ti_sysname));
    memcpy(ti.ti_sysname, w->tsw_sysname, strnlen(w->tsw_sysname, sizeof(ti.ti_sysname)));
    ti.ti_tocgen = 0;
    toc_flusher_wait_round();
    init_toc_locations(&ti);
    free_disk_slots(ti);
    new_empty_image(ti);
    reset_log_state(ti);
    reset_node_logs(ti.ti_online_nodes);
    update_toc_failover_info(1, 0);
    ti.ti_get_toc_tried = 1;
    ti.ti_state = TS_READY;
    // Wakes threads waiting on toc_cv. mcall_waitforready tests its condition again and also needs
    // ti_initial_events_handled, so TS_READY alone may not release it.
    qor_cv_broadcast(&toc_cv);
    return TE_PASS;
}

status_t mcall_orderhints(mcall_t **hdr)
{
    qor_print("Received updated write order hints.\n");
    const mcts_orderhints_t *r = hints_request(*hdr);
    if (r == nullptr)
        return TE_INVALID;
    toc_info_t &ti = sys_tocinfo;
    qor::mutex_guard g(&ti.ti_disks_mtx);
    qor_u32 present = 0, missing = 0;
    for (qor_u32 i = 0; i < r->tsoh_count; i++) {
        const tsoh_hint_t &h = r->tsoh_hints[i];
        toc_info_disk_t &d = ti.ti_disks[h.tsoh_id];
        // A hint without a loop marks the disk as gone but keeps its last known loop. If a disk
        // appears twice the later hint decides its fields, yet both are counted.
        if (h.tsoh_loop != TI_NO_LOOP) {
            d.tid_last_known_loop = h.tsoh_loop;
            d.tid_looks_gone = 0;
            present++;
        } else {
            d.tid_looks_gone = 1;
            missing++;
        }
    }
    ti.ti_disks_inuse_list = nullptr;
    ti.ti_need_hints = 0;
    // The comparison is strict: 2 present and 3 missing set the flag, while 3 and 3, or an empty
    // list, clear it.
    ti.ti_most_disks_missing = present < missing;
    return TE_PASS;
}

status_t mcall_setexptocgen(mcall_t **hdr)
{
    toc_info_t &ti = sys_tocinfo;
    if (ti.ti_toc == nullptr) {
        return wextor_call_fails(*hdr, TE_FAIL, "No TOC in memory\n");
    }
    // The generation comes from the header of the image in memory, which is why a missing TOC is
    // refused first, with updates left enabled.
    qor_u32 gen = ti.ti_toc->th_generation;
    qor_print("Rolling upgrade: setting tocgen on expedition to %d\n", static_cast<int>(gen));
    auto *tv = static_cast<tocgen_ioctl_t *>(ioctl_alloc(SCCMD_SETEXPTOCGEN, sizeof(tocgen_ioctl_t)));
    tv->tv_tocgen = gen;
    ioctl_check(tv);
    ioctl_free(&tv);
    ti.ti_disable_updates = 1;
    return TE_PASS;
}

status_t mcall_downgrade(mcall_t **hdr)
{
    if (mcall_invlen(*hdr, sizeof(mcts_downgrade_t)))
        return TE_INVALID;
    qor_u32 version = reinterpret_cast<const mcts_downgrade_t *>(*hdr)->tsd_tocver;
    // These versions need no conversion here, so the call passes even without a TOC in memory and
    // leaves updates enabled.
    if (version == 0 || version > downgrade_newest)
        return TE_PASS;
    if (sys_tocinfo.ti_toc == nullptr) {
        return wextor_call_fails(*hdr, TE_FAIL, "No TOC in memory\n");
    }
    qor_print("Downgrading TOC to version %d\n", static_cast<int>(version));
    // Both flags are raised before the conversion starts and are not lowered here afterwards,
    // whatever downgrade_toc returns.
    sys_tocinfo.ti_disable_updates = 1;
    sys_tocinfo.ti_shutting_down = 1;
    return downgrade_toc(version);
}

} // extern "C"
