// Reading the chosen TOC from its disks and parsing a read image into the
// index; then the missing-node rule of a clean shutdown.
//
// The parse is a bounded walk: an image from a disk, a kernel or a file
// (--parse-mtoc) is walked only over the bytes it holds (ti_toc_alloc_size);
// a marker that passes them fails the parse, an image shorter than its
// header indexes nothing.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "qor_fs_client.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "toc_choose.h"
#include "toc_index.h"
#include "toc_read.h"
#include "toc_walk.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

// The node set of the cluster record of the last parse (tc_onlines).
uint32_t cluster_onlines;
int power_checks;

bool in(uint32_t mask, int n)
{
    return (mask >> n) & 1u;
}

void set_disk_state(toc_info_t *ti, uint64_t wwn, bool holds_valid) REQUIRES(ti->ti_disks_mtx)
{
    toc_info_disk_t *pd = get_wextor_disk_by_wwn(ti, wwn);
    if (pd == nullptr)
        return;
    if (holds_valid && pd->tid_is_toc_pd) {
        pd->tid_toc_state = 1;
        return;
    }
    pd->tid_toc_state = 3;
    ti->ti_toc_clear_needed = 1;
}

void mark_toc_state(toc_info_t *ti, const toc_desc_elem_t *e, bool holds_valid)
{
    qor::mutex_guard g(&ti->ti_disks_mtx);
    for (const desc_dsklst_t *dl = e->tde_disks; dl != nullptr; dl = dl->dl_next)
        set_disk_state(ti, dl->dl_disk->trdl_wwn, holds_valid);
}

void mark_read_valid_tocs(toc_info_t *ti)
{
    qor::mutex_guard g(&ti->ti_disks_mtx);
    for (uint32_t i = 0; i <= ti->ti_disks_end && i < TI_MAX_DISKS; i++) {
        toc_info_disk_t &pd = ti->ti_disks[i];
        if (pd.tid_id != NODSK && pd.tid_id < TI_MAX_DISKS &&
            (ti->ti_read_valid_toc[pd.tid_id / 32] >> (pd.tid_id % 32)) & 1u)
            pd.tid_toc_state = 1;
    }
}

// Every online member of the cluster record's set has "complete_shutdown".
bool shut_down_cleanly(uint32_t set)
{
    uint32_t members = set & wextor_online_nodes();
    if (members == 0)
        return false;
    for (int n = 0; n < WEXTOR_NODES; n++) {
        if (!in(members, n))
            continue;
        fs_read_file_msg_reply_t *r =
            fs_read_file(static_cast<node_t>(n), WEXTOR_TOUCH_DIR "complete_shutdown", 0, 1);
        bool ok = r->err == 0;
        free(r);
        if (!ok)
            return false;
    }
    return true;
}

// The markers of the image into the index; 0 or the failing status.
status_t walk_markers(toc_info_t *ti)
{
    toc_header_t *image = ti->ti_toc;
    uint64_t held = ti->ti_toc_alloc_size;
    if (image == nullptr || held < TH_SIZE)
        return 1;
    uint64_t len = image->th_uncompressed_len, room = held - TH_SIZE;
    toc_marker_walk_t w;
    toc_marker_walk_init(&w, reinterpret_cast<uint8_t *>(image) + TH_SIZE, len < room ? len : room, TH_SIZE);
    cluster_onlines = 0;
    for (;;) {
        toc_marker_ref_t m;
        toc_walk_status_t ws = toc_marker_next(&w, &m);
        if (ws == TOC_WALK_END)
            break;
        if (ws != TOC_WALK_OK)
            return 1;
        if (m.type == CLUSTER_TYPE && m.len >= sizeof(uint32_t))
            memcpy(&cluster_onlines, m.data, sizeof(uint32_t));
        int st = wextor_process_mrk(ti, const_cast<toc_marker_t *>(m.tm), static_cast<uint32_t>(m.offset), 0);
        if (st != 0)
            return st;
    }
    if (w.pos < w.len) { // an all-zero marker ended the walk
        qor_print("th_uncompressed_len is %d but should be %d; correcting.\n", image->th_uncompressed_len,
                  static_cast<int>(w.pos));
        image->th_uncompressed_len = static_cast<uint32_t>(w.pos);
    } else if (len > room) {
        return 1; // the area passes the bytes held
    }
    return 0;
}

void drop_toc(toc_info_t *ti)
{
    toc_discard_image(ti);
    ti->ti_tocgen = 0;
}

// After a clean shutdown a node of the cluster may be missing: wait for it
// unless its regulator is stuck, enough checks passed or the node has been
// up long enough.  0, or 28 with the TOC dropped.
status_t missing_node_rule(toc_info_t *ti)
{
    if (ti->ti_need_all_nodes_incase_of_pf)
        return 0;
    uint32_t present = get_present_nodes(0), online = wextor_online_nodes();
    uint32_t missing = cluster_onlines & ~online;
    bool pair_half = std::popcount(present) == 2 && std::popcount(online) == 1;
    if (!pair_half && std::popcount(missing) != 1)
        return 0;
    power_checks++;
    if (consistent_bad_power_regulator_state(online, cluster_onlines ? cluster_onlines : present))
        return 0;
    if (std::popcount(online) > 1 && power_checks > 3)
        return 0;
    if (wextor_node_uptime() >= TOC_UPTIME_WAIT)
        return 0;
    drop_toc(ti);
    clear_startup_tocs();
    append_fake_toc_desc(
        "TOC information found after clean shutdown, but missing nodes from mask 0x%02x.  Run "
        "\"sethalvex tocgen\" to start despite this.",
        present);
    return 28;
}

} // namespace

extern "C" {

void toc_discard_image(toc_info_t *ti)
{
    free(ti->ti_toc);
    ti->ti_toc = nullptr;
    init_toc_locations(ti);
}

status_t wextor_analyze_toc(toc_info_t *ti, toc_desc_elem_t *chosen, toc_desc_elem_t *unchosen,
                            const trdl_t *disk)
{
    ti->ti_first_parse_in_progress = 1;
    status_t st = walk_markers(ti);
    ti->ti_first_parse_in_progress = 0;
    if (st != 0)
        return st;
    // A fresh start after an unclean shutdown waits for every present node.
    if (ti->ti_tocgen == 0 && !memory_log_present && !ti->ti_need_all_nodes_incase_of_pf_passed &&
        !shut_down_cleanly(cluster_onlines)) {
        ti->ti_need_all_nodes_incase_of_pf = 1;
        return 28;
    }
    if (chosen != nullptr) {
        ti->ti_sysid = chosen->tde_desc.sysid;
        memcpy(ti->ti_sysname, chosen->tde_desc.sysname, sizeof(ti->ti_sysname));
        mark_toc_state(ti, chosen, true);
        ti->ti_valid_tocs = static_cast<int>(chosen->tde_desc.count);
    } else {
        mark_read_valid_tocs(ti);
    }
    for (const toc_desc_elem_t *e = unchosen; e != nullptr; e = e->tde_next) {
        mark_toc_state(ti, e, false);
        ti->ti_toc_clear_needed = 1;
    }
    ti->ti_unwritten_last_header = ti->ti_toc;
    ti->ti_tocgen = ti->ti_toc->th_generation;
    if (disk != nullptr) {
        ti->ti_sysid = disk->trdl_label.lh_sysid;
        memcpy(ti->ti_sysname, disk->trdl_label.lh_sysname, sizeof(ti->ti_sysname));
    }
    return 0;
}

status_t get_toc_from_dl(toc_info_t *ti, toc_desc_elem_t *chosen, toc_desc_elem_t *unchosen)
{
    bool read = false;
    for (const desc_dsklst_t *dl = chosen->tde_disks; dl != nullptr && !read; dl = dl->dl_next) {
        const trdl_t *d = dl->dl_disk;
        toc_header_t *image = nullptr;
        if (read_toc(ti, d->trdl_node, d->trdl_handle, d->trdl_wwn, nullptr, &image, 0,
                     chosen->tde_desc.reason) != 0)
            continue;
        ti->ti_toc = image;
        if (wextor_analyze_toc(ti, chosen, unchosen, d) == 0)
            read = true;
        else
            toc_discard_image(ti);
    }
    return read ? missing_node_rule(ti) : 1;
}

} // extern "C"
