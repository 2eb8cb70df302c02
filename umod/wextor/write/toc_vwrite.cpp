// The write engine: phases (buffer, disk offset, length) written to a list
// of disks in batches, one vector ioctl per node and chunk, the nodes in
// parallel on "toc_pool", each phase only after every node finished the
// one before; disks that fail or are slow leave the batch at once, and the
// disks that took every phase become PD_TS_VALID.  Two passes: a second one
// through the failed (by handle) or missing (by disk id) disks when the
// first did not reach its threshold.
#include "toc_vwrite.h"

#include <cstdlib>
#include <cstring>

#include "em_components.h"
#include "em_evt.h"
#include "em_text.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_thdpool.h"
#include "wextor_state.h"

namespace {

// The running pass's failed list, or none (by disk id): guarded by ti_pool_mtx.
dsklst_t **pass_failed = nullptr;

vioctl_t *node_buffer(int node)
{
    return static_cast<vioctl_t *>(toc_ctl.toc_vioctl[node]);
}

dsklst_t *pop(dsklst_t **list)
{
    dsklst_t *e = *list;
    *list = e->dl_next;
    e->dl_next = nullptr;
    return e;
}

void append(dsklst_t **to, dsklst_t *from)
{
    while (*to != nullptr)
        to = &(*to)->dl_next;
    *to = from;
}

void add_entry(vioctl_t *v, toc_info_disk_t *pd, uint64_t handle, uint32_t pdid)
{
    pd_vioctl_t &e = v->vio_pd_entries[v->vio_pd_entry_num++];
    e.pdvio_handle = handle;
    e.pdvio_mhandle = reinterpret_cast<uintptr_t>(pd);
    e.pdvio_khandle = 0;
    e.pdvio_pdid = pdid;
    // Counts as failed until the ioctl reports otherwise, as criteria_vioctl_fail drops an entry
    // whose status is not 0.
    e.pdvio_status = 1;
    e.pdvio_time = 0;
}

// Fills one batch from the front of the list; a disk that does not fit its
// node's buffer stays at the front for the next batch.
void fill_batch(toc_info_t *ti, dsklst_t **list, int max_at_a_time, int use_secondary_path,
                dsklst_t **failed_list, int use_handles)
{
    QOR_ASSERT(toc_ctl.toc_actives == 0);
    for (int n = 0; n < WEXTOR_NODES; n++)
        node_buffer(n)->vio_pd_entry_num = 0;
    int placed = 0;
    // Each turn takes the front disk off the list or ends the batch, and list elements are freed
    // or moved to the failed list. max_at_a_time has to be at least 1, or the loop in
    // write_out_current_toc_int would never shorten the list.
    while (*list != nullptr && placed < max_at_a_time) {
        toc_info_disk_t *pd = (*list)->dl_disk;
        QOR_ASSERT(pd->tid_id != NODSK);
        int node;
        uint64_t handle = 0;
        uint32_t pdid = pd->tid_id;
        if (!use_handles) {
            // By disk id, a disk that looks gone is put off to the second pass, which tries it
            // anyway; without a failed list it is dropped.
            if (pd->tid_looks_gone && !use_secondary_path) {
                dsklst_t *e = pop(list);
                if (failed_list != nullptr)
                    append(failed_list, e);
                else
                    free(e);
                continue;
            }
            node = ti->ti_my_node;
        } else {
            // use_secondary_path doubles as the index, 0 for the first path and 1 for the second.
            handle = pd->tid_handles[use_secondary_path];
            if (handle == 0) {
                free(pop(list));
                continue;
            }
            node = pd->tid_nodes[use_secondary_path];
            pdid = NODSK;
        }
        if (node < 0 || node >= WEXTOR_NODES) {
            free(pop(list));
            continue;
        }
        vioctl_t *v = node_buffer(node);
        if (v->vio_pd_entry_num >= MAX_VIO_DISKS)
            break;
        add_entry(v, pd, handle, pdid);
        free(pop(list));
        placed++;
    }
}

// One phase to every node buffer with entries; returns when all finished.
void run_phase(toc_info_t *ti, uint8_t *buf, uint32_t off, uint32_t len) REQUIRES(ti->ti_pool_mtx)
{
    // Workers read these shared fields without the lock. That works because they are set under
    // ti_pool_mtx before any dispatch, and run_phase returns only when no worker is active.
    toc_ctl.toc_buf = buf;
    toc_ctl.toc_off = off;
    toc_ctl.toc_len = len;
    if (len == 0)
        return;
    for (int n = 0; n < WEXTOR_NODES; n++) {
        vioctl_t *v = node_buffer(n);
        if (v->vio_pd_entry_num == 0)
            continue;
        // Raised before the dispatch and taken back if that fails, because no worker would then
        // lower it and the wait below would never end. Workers need the mutex held here, so the
        // count cannot drop to 0 halfway through the loop.
        toc_ctl.toc_actives++;
        if (qor_thdpool_dispatch(ti->ti_pool, toc_wrt_proc, v) != 0) {
            toc_ctl.toc_actives--;
            qor_print("Could not dispatch the TOC write of node %d\n", n);
        }
    }
    // The wait gives up ti_pool_mtx, which is what lets the workers get going.
    while (toc_ctl.toc_actives > 0)
        qor_cv_wait(&ti->ti_pool_cv, &ti->ti_pool_mtx);
}

int finish_batch()
{
    int done = 0;
    for (int n = 0; n < WEXTOR_NODES; n++) {
        vioctl_t *v = node_buffer(n);
        if (v->vio_pd_entry_num > 0 && v->vio_hdr.io_status == 0)
            done += mark_pds_valid(v);
        pdvio_reset(v);
    }
    return done;
}

// Uses memcpy because a plain byte pointer promises no alignment; a null buffer gives 0.
uint32_t generation_of(const uint8_t *buf)
{
    uint32_t g = 0;
    if (buf != nullptr)
        memcpy(&g, buf + offsetof(toc_header_t, th_generation), sizeof g);
    return g;
}

} // namespace

extern "C" {

// Adds at the front, so a list built this way runs in reverse order. The list points at the disks
// without owning them, and delete_list frees only the list elements.
void dsklst_push(dsklst_t **list, toc_info_disk_t *pd)
{
    auto *e = static_cast<dsklst_t *>(malloc(sizeof(dsklst_t)));
    if (e == nullptr)
        qor_panic("Unable to allocate %u bytes", static_cast<unsigned>(sizeof(dsklst_t)));
    e->dl_disk = pd;
    e->dl_next = *list;
    *list = e;
}

void delete_list(dsklst_t *list)
{
    while (list != nullptr) {
        dsklst_t *next = list->dl_next;
        free(list);
        list = next;
    }
}

toc_info_disk_t *vio_entry_disk(const pd_vioctl_t *entry)
{
    return reinterpret_cast<toc_info_disk_t *>(static_cast<uintptr_t>(entry->pdvio_mhandle));
}

// Takes over list, whose elements are gone on return, and includes initial_good_disks in the
// result. A negative threshold_pct means a single pass with no retry, 0 selects the
// above_pfail_threshold test, and a positive value is the percentage given to above_threshold.
int write_out_current_toc(dsklst_t *list, int max_at_a_time, uint8_t **bufs, const uint32_t *offs,
                          const uint32_t *lens, int phases, int initial_good_disks, int threshold_pct,
                          int total_num, int use_handles)
{
    for (int p = 0; p < phases; p++)
        qor_print("Phase %d write: Offset %d Length %d\n", p, static_cast<int>(offs[p] / DBLK_UNTAGGED_SZ),
                  static_cast<int>(lens[p] / DBLK_UNTAGGED_SZ));
    if (threshold_pct < 0)
        return write_out_current_toc_int(list, max_at_a_time, bufs, offs, lens, phases, 0, nullptr, total_num,
                                         use_handles) +
               initial_good_disks;
    dsklst_t *failed = nullptr;
    int good = write_out_current_toc_int(list, max_at_a_time, bufs, offs, lens, phases, 0, &failed, total_num,
                                         use_handles) +
               initial_good_disks;
    bool enough = threshold_pct == 0 ? above_pfail_threshold(good, total_num)
                                     : above_threshold(good, total_num, threshold_pct);
    if (enough) {
        delete_list(failed);
        return good;
    }
    const char *word = use_handles ? "failed" : "missing";
    qor_print("Trying %s list\n", word);
    // Disks counted in the first pass were not put on this list, so the two results can be added.
    // By handle the list holds disks that failed; by disk id it holds just those fill_batch put
    // off for looking gone. The pass consumes the list, so it is not deleted here.
    good += write_out_current_toc_int(failed, max_at_a_time, bufs, offs, lens, phases, 1, nullptr,
                                      MAX_VIO_DISKS, use_handles);
    qor_print("Done trying %s list\n", word);
    return good;
}

int write_out_current_toc_int(dsklst_t *list, int max_at_a_time, uint8_t **bufs, const uint32_t *offs,
                              const uint32_t *lens, int phases, int use_secondary_path,
                              dsklst_t **failed_list, int total_num, int use_handles)
{
    toc_info_t *ti = &sys_tocinfo;
    if (failed_list != nullptr)
        QOR_ASSERT(*failed_list == NULL);
    /* Whether failures are kept for a second path, not the list's address. */
    qor_print("write_out_current_toc params: (%d, %d, %d, %s)\n", max_at_a_time, total_num,
              use_secondary_path, failed_list != nullptr ? "failed list kept" : "no failed list");
    int done = 0;
    {
        qor::mutex_guard g(&ti->ti_pool_mtx);
        // Only a pass by handle lets the workers collect write failures. By disk id this stays
        // null, although fill_batch still uses failed_list directly.
        pass_failed = use_handles ? failed_list : nullptr;
        while (list != nullptr) {
            fill_batch(ti, &list, max_at_a_time, use_secondary_path, failed_list, use_handles);
            // All phases run for one batch before the next is filled, because the node buffers
            // carry the batch's remaining disks from phase to phase.
            for (int p = 0; p < phases; p++)
                run_phase(ti, bufs[p], offs[p], lens[p]);
            done += finish_batch();
        }
        pass_failed = nullptr;
        // Called with the mutex still held, since the error list it prints and frees is filled
        // under the same mutex.
        display_pd_errlist();
    }
    uint32_t gen = phases > 0 ? generation_of(bufs[phases - 1]) : 0;
    evt_comp_printf(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, COMP_SW_TOC, 0, COMP_UNDEFINED, 0,
                    "write_out_current_toc: %u disks were updated with TOC %u.\n",
                    static_cast<unsigned>(done), static_cast<unsigned>(gen));
    return done;
}

// Handles one node buffer for one phase. The write runs without ti_pool_mtx: nodes could not write
// in parallel otherwise, and discard_bad_disks takes the same mutex further down. Failures
// therefore gather in a private list that joins pass_failed afterwards under the lock.
void toc_wrt_proc(void *arg)
{
    auto *v = static_cast<vioctl_t *>(arg);
    toc_info_t *ti = &sys_tocinfo;
    bool collect;
    {
        qor::mutex_guard g(&ti->ti_pool_mtx);
        collect = pass_failed != nullptr;
    }
    dsklst_t *mine = nullptr;
    write_to_pdvio(v, toc_ctl.toc_buf, toc_ctl.toc_off, toc_ctl.toc_len, collect ? &mine : nullptr);
    qor::mutex_guard g(&ti->ti_pool_mtx);
    if (pass_failed != nullptr)
        append(pass_failed, mine);
    else
        delete_list(mine);
    // Lowered after the lists are joined, so that run_phase wakes up with the failures already in
    // place. The last worker sends the wakeup.
    toc_ctl.toc_actives--;
    QOR_ASSERT(toc_ctl.toc_actives >= 0);
    if (toc_ctl.toc_actives == 0)
        qor_cv_broadcast(&ti->ti_pool_cv);
}

// Splits the data into pieces that fit the buffer: with room for 100 blocks, 250 blocks at block
// offset 8 go out as 100, 100 and 50 at offsets 8, 108 and 208. The buffer needs room for at least
// one block, or the loop makes no progress. The return value is always 0; failures show in the
// entry count and the disks' states.
int write_to_pdvio(vioctl_t *v, const uint8_t *buf, uint32_t offset, uint32_t length, dsklst_t **failed_list)
{
    QOR_ASSERT((length % DBLK_UNTAGGED_SZ) == 0);
    QOR_ASSERT((offset % DBLK_UNTAGGED_SZ) == 0);
    uint32_t capacity = (v->vio_hdr.io_total - VIO_DATA_OFFSET) / DBLK_UNTAGGED_SZ;
    uint32_t blocks = length / DBLK_UNTAGGED_SZ;
    for (uint32_t done = 0; done < blocks && v->vio_pd_entry_num > 0;) {
        uint32_t chunk = blocks - done < capacity ? blocks - done : capacity;
        v->vio_block_count = chunk;
        v->vio_block_offset = offset / DBLK_UNTAGGED_SZ + done;
        memcpy(v->vio_data, buf + static_cast<size_t>(done) * DBLK_UNTAGGED_SZ,
               static_cast<size_t>(chunk) * DBLK_UNTAGGED_SZ);
        // Saved across the reinitialisation and put back, so that the header keeps naming the node
        // this buffer was filled for.
        node_t node = v->vio_hdr.io_node;
        ioctl_reinitn(v, PDCMD_VIOCTL_WR, v->vio_hdr.io_total);
        v->vio_hdr.io_node = node;
        v->vio_hdr.io_len = VIO_DATA_OFFSET + chunk * DBLK_UNTAGGED_SZ;
        ioctl_check(v);
        if (vioctl_status_check(v, failed_list) != 0) {
            evt_comp_printf(EVT_SEV_DEGRADED, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, COMP_SW_HALVEX,
                            v->vio_hdr.io_node, COMP_UNDEFINED, 0, "pdvio destination node is down\n");
            break;
        }
        done += chunk;
    }
    return 0;
}

// A nonzero io_status fails the whole buffer: its disks become invalid and it is emptied, which
// ends the caller's loop. Otherwise the order matters: long writes are reported before any disk
// leaves, and failed disks go before slow ones, so that may_drop_slow counts only disks that took
// the write.
int vioctl_status_check(vioctl_t *vioctl, dsklst_t **failed_list)
{
    QOR_ASSERT(vioctl != NULL);
    if (vioctl->vio_hdr.io_status != 0) {
        for (uint32_t i = 0; i < vioctl->vio_pd_entry_num; i++) {
            toc_info_disk_t *pd = vio_entry_disk(&vioctl->vio_pd_entries[i]);
            pd->tid_toc_state = PD_TS_INVALID;
            if (failed_list != nullptr)
                dsklst_push(failed_list, pd);
        }
        vioctl->vio_pd_entry_num = 0;
        return 1;
    }
    display_long_updates(vioctl);
    discard_bad_disks(vioctl, failed_list, criteria_vioctl_fail);
    discard_bad_disks(vioctl, failed_list, skip_slow_disk);
    return 0;
}

// index must be below vio_pd_entry_num. Later entries slide down one place, so the next disk is
// then at the same index: with 5 entries and index 1, three entries move.
void pdvio_resize_one(vioctl_t *v, uint32_t index)
{
    memmove(&v->vio_pd_entries[index], &v->vio_pd_entries[index + 1],
            (v->vio_pd_entry_num - index - 1) * sizeof(pd_vioctl_t));
    v->vio_pd_entry_num--;
}

void pdvio_reset(vioctl_t *v)
{
    for (uint32_t i = 0; i < v->vio_pd_entry_num; i++)
        v->vio_pd_entries[i].pdvio_status = 1;
}

int mark_pds_valid(vioctl_t *v)
{
    for (uint32_t i = 0; i < v->vio_pd_entry_num; i++) {
        toc_info_disk_t *pd = vio_entry_disk(&v->vio_pd_entries[i]);
        QOR_ASSERT(pd != NULL);
        pd->tid_toc_state = PD_TS_VALID;
    }
    return static_cast<int>(v->vio_pd_entry_num);
}

} // extern "C"
