// Debug dumps of the server state and of disk slots, reached by name
// through the call-function debug call; no path of the server calls them.
#include <cstdint>

#include "qor_print.h"
#include "wextor_daemon.h"
#include "wextor_state.h"

namespace {

// Prints the server state and disk slots field by field, with pointers shown as addresses and not
// followed. The two disk dumps take ti_disks_mtx, pick slots by number, by use or by following a
// chain, and print each one here while the lock is held. The status dump takes that lock only
// around the fields that describe the disk table, and reads the others without locking anything
// itself.
void dump_slot(int i) REQUIRES(sys_tocinfo.ti_disks_mtx)
{
    const toc_info_disk_t &d = sys_tocinfo.ti_disks[i];
    qor_print("ti_disks[%d].tid_id = %u\n", i, d.tid_id);
    // The cast makes the argument fit %llx whatever integer type the field has.
    qor_print("ti_disks[%d].tid_wwn = %llx\n", i, static_cast<unsigned long long>(d.tid_wwn));
    qor_print("ti_disks[%d].tid_is_toc_pd = %d\n", i, d.tid_is_toc_pd);
    qor_print("ti_disks[%d].tid_toc_state = %d\n", i, d.tid_toc_state);
    qor_print("ti_disks[%d].tid_pd_mstate = %d\n", i, d.tid_pd_mstate);
    // Printed in octal with a leading zero, so a loop value of 10 appears as 012.
    qor_print("ti_disks[%d].tid_last_known_loop = 0%o\n", i, static_cast<unsigned>(d.tid_last_known_loop));
    qor_print("ti_disks[%d].tid_looks_gone = %u\n", i, static_cast<unsigned>(d.tid_looks_gone));
    qor_print("ti_disks[%d].tid_chunklet_size = %u\n", i, d.tid_chunklet_size);
    qor_print("ti_disks[%d].tid_mfailed = %u\n", i, d.tid_mfailed);
    qor_print("ti_disks[%d].tid_fake_base = %u\n", i, d.tid_fake_base);
    qor_print("ti_disks[%d].tid_update_next = %p\n", i, static_cast<const void *>(d.tid_update_next));
    qor_print("ti_disks[%d].tid_nodes[0] = %d\n", i, d.tid_nodes[0]);
    qor_print("ti_disks[%d].tid_nodes[1] = %d\n", i, d.tid_nodes[1]);
    qor_print("ti_disks[%d].tid_handles[0] = %u\n", i, static_cast<unsigned>(d.tid_handles[0]));
    qor_print("ti_disks[%d].tid_handles[1] = %u\n", i, static_cast<unsigned>(d.tid_handles[1]));
    // The pdch table is indexed by the same slot number, so its entry is shown along with the
    // disk.
    qor_print("ti_pdch_table[%d] = %p\n", i, static_cast<const void *>(sys_tocinfo.ti_pdch_table[i]));
}

// A pointer to one of the disk slots (a chain may end anywhere).
bool is_slot(const toc_info_disk_t *d)
{
    // The addresses are compared as integers, because ordering pointers that may not belong to the
    // same array has no defined result.
    auto p = reinterpret_cast<uintptr_t>(d);
    auto first = reinterpret_cast<uintptr_t>(sys_tocinfo.ti_disks);
    // The address must lie inside the array and at the start of a slot. If a slot took 64 bytes,
    // offset 128 would be slot 2 and offset 130 would be refused. Null lies below the array and
    // fails the first test.
    return p >= first && p < first + sizeof(sys_tocinfo.ti_disks) && (p - first) % sizeof(*d) == 0;
}

} // namespace

extern "C" {

void dump_wextor_status(void)
{
    const toc_info_t &ti = sys_tocinfo;
    qor_print("ti_my_node = %d\n", ti.ti_my_node);
    // The state prints as its number, to be looked up in the wextor_state_t enumeration.
    qor_print("ti_state = %d\n", static_cast<int>(ti.ti_state));
    qor_print("ti_toc = %p\n", static_cast<const void *>(ti.ti_toc));
    qor_print("ti_toc_alloc_size = %u\n", ti.ti_toc_alloc_size);
    qor_print("ti_ctoc = %p\n", ti.ti_ctoc);
    qor_print("ti_ctoc_alloc_size = %u\n", ti.ti_ctoc_alloc_size);
    // Values passed to a variable argument list travel as double, which is what %f expects.
    qor_print("ti_compression_ratio = %f\n", static_cast<double>(ti.ti_compression_ratio));
    qor_print("ti_tocgen = %u\n", ti.ti_tocgen);
    // The name fills its field without a terminator when it is 32 characters long.
    qor_print("ti_sysname = \"%.*s\"\n", static_cast<int>(sizeof ti.ti_sysname), ti.ti_sysname);
    qor_print("ti_sysid = %u\n", ti.ti_sysid);
    qor_print("ti_quadport = %u\n", static_cast<unsigned>(ti.ti_quadport));
    // Prints the head pointer of each type slot, null ones included, so the index in the output
    // matches the array.
    for (int i = 0; i < TI_TYPE_SLOTS; i++)
        qor_print("ti_locations[%d] = %p\n", i, static_cast<const void *>(ti.ti_locations[i]));
    qor_print("ti_ld_info = %p\n", static_cast<const void *>(ti.ti_ld_info));
    qor_print("ti_ld_removed_temporary = %p\n", static_cast<const void *>(ti.ti_ld_removed_temporary));
    {
        // Held for these three lines so that the end mark and the two list heads belong to the
        // same moment. The inner block releases it before the remaining output.
        qor::mutex_guard g(&sys_tocinfo.ti_disks_mtx);
        qor_print("ti_disks_end = %u\n", sys_tocinfo.ti_disks_end);
        qor_print("ti_disks_by_wwn = %p\n", static_cast<const void *>(sys_tocinfo.ti_disks_by_wwn));
        qor_print("ti_disks_inuse_list = %p\n", static_cast<const void *>(sys_tocinfo.ti_disks_inuse_list));
    }
    qor_print("ti_startup_pct = %d\n", ti.ti_startup_pct);
    qor_print("ti_pfail_pct = %d\n", ti.ti_pfail_pct);
    qor_print("ti_warn_pct = %d\n", ti.ti_warn_pct);
    qor_print("ti_err_pct = %d\n", ti.ti_err_pct);
    qor_print("ti_checkpoint_pct = %d\n", ti.ti_checkpoint_pct);
    qor_print("ti_toc_clear_needed = %d\n", ti.ti_toc_clear_needed);
    qor_print("ti_need_hints = %d\n", ti.ti_need_hints);
    qor_print("ti_disable_updates = %d\n", ti.ti_disable_updates);
    qor_print("ti_need_checkpoint = %d\n", ti.ti_need_checkpoint);
    qor_print("ti_get_toc_tried = %d\n", ti.ti_get_toc_tried);
    qor_print("ti_log_all_markers = %d\n", ti.ti_log_all_markers);
    qor_print("ti_valid_tocs = %d\n", ti.ti_valid_tocs);
    qor_print("ti_min_checkpoint_size = %u\n", ti.ti_min_checkpoint_size);
    qor_print("ti_shutting_down = %d\n", ti.ti_shutting_down);
    qor_print("ti_initial_events_handled = %d\n", ti.ti_initial_events_handled);
    qor_print("ti_pdch_per_marker = %d\n", ti.ti_pdch_per_marker);
    qor_print("ti_last_evt_ping = %d\n", ti.ti_last_evt_ping);
}

void dump_wextor_disk_info(int pdid)
{
    qor::mutex_guard g(&sys_tocinfo.ti_disks_mtx);
    // A number of 0 or more selects one slot, printed even when it is unused. A number past the
    // table prints nothing, and a negative one asks for all slots in use.
    if (pdid >= 0) {
        if (pdid < TI_MAX_DISKS)
            dump_slot(pdid);
        return;
    }
    // ti_disks_end is itself visited: a value of 5 covers slots 0 to 5. The second limit keeps the
    // index inside the array when the end mark reaches the table size.
    for (uint32_t i = 0; i <= sys_tocinfo.ti_disks_end && i < TI_MAX_DISKS; i++)
        if (sys_tocinfo.ti_disks[i].tid_id != NODSK)
            dump_slot(static_cast<int>(i));
}

void dump_wextor_disk_info_list(toc_info_disk_t *head)
{
    qor::mutex_guard g(&sys_tocinfo.ti_disks_mtx);
    // The address is checked before the slot is read, so a null or foreign pointer ends the walk
    // without being followed. An unused slot ends it as well.
    for (toc_info_disk_t *d = head; is_slot(d) && d->tid_id != NODSK; d = d->tid_update_next)
        dump_slot(static_cast<int>(d - sys_tocinfo.ti_disks));
}

} // extern "C"
