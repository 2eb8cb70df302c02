// The fresh-start attempt: the drives' encryption state, a node-online
// sample, the power-fail saves, then the disks, the choice, the cluster's
// conditions and the read of the chosen TOC.  Whatever the result, the
// status list then holds the valid, below-quorum and invalid descriptions,
// except when the TOC was dropped for a missing node (its one reason).
// Also call 542, which tells the server that disks are being unlocked.
#include <cstring>

#include "qor_mcall_server.h"
#include "qor_node_utils.h"
#include "qor_print.h"
#include "qor_status.h"
#include "toc_choose.h"
#include "toc_pfail.h"
#include "toc_read.h"
#include "wextor_fips.h"
#include "wextor_state.h"

namespace {

using elem = toc_desc_elem_t;

// Clears what the previous attempt counted. The disk guess restarts at 2, and count_tocs_seen can
// only raise it: descriptions claiming 1 and 6 disks give 6, a lone claim of 1 leaves 2.
void reset_attempt_counters(toc_info_t *ti)
{
    qor::mutex_guard g(&ti->ti_pool_mtx);
    ti->ti_disks_examined = 0;
    ti->ti_invalid_labels = 0;
    ti->ti_invalid_toc_headers = 0;
    ti->ti_any_toc = 0;
    ti->ti_toc_disk_guess = 2;
}

// The online nodes whose drives' encryption state is not processed yet.
uint32_t nodes_still_needed(uint32_t online)
{
    mcall_t *call = wextor_fips_call_alloc();
    qor_u32 done = 0;
    status_t st = wextor_fips_nodeunlocked(&call, FC_WEXTOR_FRESHSTART, &done);
    // done is a node mask: with online 0x0F and done 0x03, needed becomes 0x0C and the attempt
    // waits for nodes 2 and 3.
    uint32_t needed = online & ~done;
    // On failure done is not relied on; all online nodes count as unprocessed, so the attempt
    // waits instead of going on.
    if (st != TE_PASS) {
        qor_print("%s Could not get node information from quelt: %s.\n", "get_toc_freshstart",
                  call->mc_ertxt);
        needed = online;
    }
    mcall_free(call);
    if (needed != 0)
        qor_print("%s quelt returned 0x%x, needed 0x%x\n", "get_toc_freshstart", done, needed);
    return needed;
}

// Sums the disks of the descriptions with a nonzero generation; those with generation 0 affect
// neither the sum nor the guess.
void count_tocs_seen(toc_info_t *ti, const elem *all)
{
    for (; all != nullptr; all = all->tde_next) {
        if (all->tde_desc.gen == 0)
            continue;
        ti->ti_any_toc += static_cast<int>(all->tde_desc.count);
        if (static_cast<int>(all->tde_desc.total_pdcount) > ti->ti_toc_disk_guess)
            ti->ti_toc_disk_guess = static_cast<int>(all->tde_desc.total_pdcount);
    }
}

// Relinks a's tail to b without copying, so afterwards a's list includes b's elements and must be
// freed only through the result. Either list may be empty.
elem *concat(elem *a, elem *b)
{
    if (a == nullptr)
        return b;
    elem *t = a;
    while (t->tde_next != nullptr)
        t = t->tde_next;
    t->tde_next = b;
    return a;
}

void toc_was_read(toc_info_t *ti, const elem *valid, const elem *invalid, const elem *below)
{
    verbosely_describe_available_tocs(valid, invalid, below);
    ti->ti_state = ti->ti_need_checkpoint ? TS_WAITING_FOR_WRITE : TS_READY;
    qor_cv_broadcast(&toc_cv);
    qor_print("Successfully read TOC generation %d\n", ti->ti_toc->th_generation);
}

} // namespace

extern "C" {

status_t get_toc_freshstart(toc_info_t *ti)
{
    reset_attempt_counters(ti);
    // Set once, on the first attempt and whatever its outcome, so threads waiting on toc_cv learn
    // that an attempt has begun.
    if (!ti->ti_get_toc_tried) {
        ti->ti_get_toc_tried = 1;
        qor_cv_broadcast(&toc_cv);
    }
    uint32_t online = wextor_online_nodes();
    if (uint32_t needed = nodes_still_needed(online)) {
        char nodes[64];
        clear_startup_tocs();
        append_fake_toc_desc(
            "Waiting for encryption state of node drives %s to be processed before proceeding.\n"
            "If this state persists, check alerts for more information.\n",
            node_mask_to_str(needed, nodes));
        return 28;
    }
    // Must precede determine_toc_cluster_validity, which reads the sample before this one. An
    // attempt that ended above for the encryption state leaves no sample.
    update_node_online_times(ti, online);
    if (wextor_check_for_pfail_save(ti))
        return wextor_pfail_startup(ti);

    examine_all_toc_disks(ti);
    elem *all = toc_ctl.toc_tocs, *valid = nullptr, *invalid = nullptr, *below = nullptr;
    // The descriptions now belong to the local lists, so the shared head must not keep pointing at
    // them.
    toc_ctl.toc_tocs = nullptr;
    count_tocs_seen(ti, all);
    move_invalid_tocs(ti, all, wextor_system_sysid(), &valid, &invalid, &below);
    status_t st = determine_toc_validity(ti, &valid, &invalid, &below);
    if (st == 0)
        st = determine_toc_cluster_validity(ti, valid);
    bool dropped = false;
    if (st == 0) {
        st = get_toc_from_dl(ti, valid, invalid);
        // Only a 28 from the read itself marks the TOC as dropped. The lists are then freed and
        // sys_startup_tocs is left alone, which keeps the reason visible.
        dropped = st == 28;
    }
    // Has to run before the lists are joined below, since it describes the three separately.
    if (st == 0)
        toc_was_read(ti, valid, invalid, below);
    if (dropped) {
        free_toc_desc_list(concat(valid, concat(below, invalid)));
        return st;
    }
    // Releases the previous attempt's descriptions before the head is overwritten.
    clear_startup_tocs();
    sys_startup_tocs = concat(valid, concat(below, invalid));
    return st;
}

status_t mcall_dar_wait(mcall_t **hdr)
{
    // A request with no byte after the header counts as 0, unlocked. The flag holds back
    // determine_toc_cluster_validity until a later call clears it.
    qor_u8 unlocking = 0;
    if ((*hdr)->mc_size > sizeof(mcall_t))
        memcpy(&unlocking, reinterpret_cast<char *>(*hdr) + sizeof(mcall_t), sizeof(unlocking));
    dar_unlocking_in_progress = unlocking != 0;
    if (unlocking)
        qor_print("Waiting for drives to be unlocked before proceeding.\n");
    else
        qor_print("Drives are unlocked, proceeding.\n");
    return TE_PASS;
}

} // extern "C"
