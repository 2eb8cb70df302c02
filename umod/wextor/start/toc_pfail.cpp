// Power-fail saves at a fresh start: looking for saves in the nodes'
// power-fail storage, the power-fail branch of an attempt, stale saves and
// the replay of the newest intact save as the memory log.
//
// Transitions of one node's save (pfail_info[n]):
//
//   from            to                 by
//   none            fetched (gen G)    wextor_check_for_pfail_save, node online
//   fetched         stale (0xFFFFFFFF) wextor_check_for_pfail_save, a disk holds a newer generation
//   stale           gen 0, cleared     ignore_stale_pfail, definitely unsafe
//   any             none               node offline, discard flag file, adoption, only stale saves
//   fetched (G)     adopted            wextor_replay_powerfail_save (all saves then freed)
#include <cstdlib>
#include <cstring>

#include "qor_ioctl.h"
#include "qor_print.h"
#include "qor_status.h"
#include "toc_choose.h"
#include "toc_pfail.h"
#include "toc_read.h"
#include "toc_reader.h"
#include "wextor_pfail.h"
#include "wextor_rawdump.h"
#include "wextor_state.h"

namespace {

bool in(uint32_t mask, int n)
{
    return (mask & (1u << n)) != 0;
}

uint32_t log_len(const toc_info_t *ti)
{
    // The length of the circular log, the L of the comment on save_header.
    return ti->ti_log_size;
}

void free_save(int n)
{
    free(pfail_info[n]);
    pfail_info[n] = nullptr;
}

// The newest header of a save, read modulo L; false for an offset of L
// or more (a corrupted save).
bool save_header(const toc_info_t *ti, const toclog_info_t *s, toc_header_t *h)
{
    uint32_t len = log_len(ti), pos = s->tli_last_log_offset;
    // Rejecting a length of 0 also keeps the modulo below from dividing by zero.
    if (len == 0 || pos >= len)
        return false;
    auto *out = reinterpret_cast<uint8_t *>(h);
    // The header may run past the end of the log: with a length of 1000 and pos 990, ten bytes
    // come from the end and the rest from offset 0. The 64-bit sum cannot overflow.
    for (uint32_t i = 0; i < sizeof(*h); i++)
        out[i] = s->tli_buf[(static_cast<uint64_t>(pos) + i) % len];
    return true;
}

// One node's save, fetched once.
void fetch_save(toc_info_t *ti, int n)
{
    uint32_t total = TOCLOG_INFO_HDR + log_len(ti);
    auto *s = static_cast<toclog_info_t *>(ioctl_alloc(SCCMD_TOCLOG_RETRIEVEPFAILINFO, total));
    s->tli_hdr.io_node = static_cast<node_t>(n);
    s->tli_node = TLI_NODE_ALL;
    int rc = ioctl_call(s);
    if (rc < 0 || s->tli_hdr.io_status != 0) {
        char text[IOCTL_ERRTEXT_LEN];
        qor_print("wextor_check_for_pfail_save: Node %d check failed: %s\n", n, ioctl_errtext(s, text, ""));
        // The slot stays null after a failure, so the next wextor_check_for_pfail_save asks this
        // node again.
        ioctl_free(&s);
        return;
    }
    pfail_info[n] = s;
    qor_print("wextor_check_for_pfail_save: Node %d generation %d\n", n, static_cast<int>(s->tli_generation));
    // A save of generation 0 keeps its slot, which stops it from being fetched again.
    if (s->tli_generation == 0) {
        saw_zero_pfail_gen = 1;
        return;
    }
    // Set before the stale test, so a stale save also leads into the power-fail branch, where
    // ignore_stale_pfail deals with it.
    saw_nonzero_pfail_gen = 1;
    toc_header_t h;
    // A save with an unusable offset is not marked stale here; wextor_replay_powerfail_save
    // rejects it by the same offset test.
    if (save_header(ti, s, &h) && found_higher_generation_on_disks(ti, s->tli_generation, h.th_uuid)) {
        qor_print("Found higher generation on disk, discarding.\n");
        s->tli_generation = PFAIL_STALE_GEN;
    }
}

// Generation 0 and the stale mark are states, not generations, and must not take part in choosing
// the newest save.
bool real_gen(uint32_t g)
{
    return g != 0 && g != PFAIL_STALE_GEN;
}

void wait_with(const char *text)
{
    clear_startup_tocs();
    // Passed through "%s" so that a percent sign in the text is not read as a format.
    append_fake_toc_desc("%s", text);
}

} // namespace

extern "C" {

// Indexed by node and owned here; null means nothing is held for that node. Loops run to
// WEXTOR_NODES, which must not exceed the 8 slots.
toclog_info_t *pfail_info[8];
int saw_nonzero_pfail_gen;
int saw_zero_pfail_gen;
// Stays 1 after a save is adopted. The saves are freed at that point, so later attempts rely on
// this flag to know that the log is already in memory.
int powerfail_replayed;

void free_pfail_info(void)
{
    for (int n = 0; n < WEXTOR_NODES; n++)
        free_save(n);
}

// Returns 1 when the start must take the power-fail branch. The answer comes from
// saw_nonzero_pfail_gen, not from the slots, so a node that goes offline loses its save but does
// not change the answer.
int wextor_check_for_pfail_save(toc_info_t *ti)
{
    // Tested before powerfail_replayed, so the flag file takes effect even after a replay.
    if (wextor_touch_file_exists("ignoretocpfail")) {
        dump_raw_toc_info();
        qor_print("Discarding pfail TOC due to flag file\n");
        free_pfail_info();
        wextor_clear_pfail(wextor_online_nodes());
        saw_nonzero_pfail_gen = 0;
        return 0;
    }
    if (powerfail_replayed)
        return 1;
    uint32_t online = wextor_online_nodes();
    for (int n = 0; n < WEXTOR_NODES; n++) {
        if (!in(online, n))
            free_save(n);
        else if (pfail_info[n] == nullptr)
            fetch_save(ti, n);
    }
    if (saw_nonzero_pfail_gen) {
        qor_print("wextor_check_for_pfail_save: pfail seen\n");
        return 1;
    }
    qor_print("wextor_check_for_pfail_save: pfail not seen\n");
    return 0;
}

// Runs one attempt through a row of gates; each failure returns TE_NOTREADY, and the caller can
// try again. The order matters: stale saves are sorted out before the replay, and the replay fills
// the memory log before the base TOC is read from disk.
status_t wextor_pfail_startup(toc_info_t *ti)
{
    update_pf_startup_toc_disk_counts(ti);
    if (saw_zero_pfail_gen && saw_nonzero_pfail_gen && wextor_touch_file_exists("check97221") &&
        !wextor_touch_file_exists("ignore97221")) {
        wait_with(
            "May have hit bug 97221.  If a node has been whacked or rebooted from Linux, this may be a false "
            "alarm.  Touch /var/opt/qor/touchfiles/ignore97221 on the master node to start anyways.");
        return TE_NOTREADY;
    }
    // An estimate of 50 disks needs 30, so 29 wait and 30 go on. The 60 passed to the message is a
    // separate constant and must change along with this one.
    if (ti->ti_toc_disk_guess * 60 / 100 > ti->ti_any_toc && !ti->ti_early_pfail_start) {
        clear_startup_tocs();
        append_fake_toc_desc(
            "Waiting for %d%% of TOC disks to be present before starting (currently %d of an "
            "estimated %d).  Run \"sethalvex tocgen\" to start despite this.",
            60, ti->ti_any_toc, ti->ti_toc_disk_guess);
        return TE_NOTREADY;
    }
    char reason[TOC_REASON_LEN] = "";
    if (!sufficient_online_nodes_sufficient_time(ti, reason)) {
        wait_with(reason);
        return TE_NOTREADY;
    }
    // No text is set here because both calls leave their own descriptions. If ignore_stale_pfail
    // cleared the last save it returns 0, the replay then finds no candidate, and the attempt
    // still ends.
    if (ignore_stale_pfail(ti) || !wextor_replay_powerfail_save(ti))
        return TE_NOTREADY;
    // On failure powerfail_replayed remains set, so the next attempt skips the replay and tries
    // only this read again.
    if (scan_for_failover_toc(ti) != TE_PASS) {
        wait_with("Unable to read base TOC from disks to replay powerfail save against");
        return TE_NOTREADY;
    }
    // The state is stored before the broadcast so that woken threads find it.
    ti->ti_state = ti->ti_need_checkpoint ? TS_WAITING_FOR_WRITE : TS_READY;
    qor_cv_broadcast(&toc_cv);
    qor_print("Successfully read TOC generation %d\n", static_cast<int>(ti->ti_toc->th_generation));
    return TE_PASS;
}

// Returns 1 to end the attempt and 0 to go on to the replay. Stale saves beside a real one, with
// no generation 0 and no early start, give 0: the replay passes over them by itself.
int ignore_stale_pfail(toc_info_t *ti)
{
    bool zero = false, stale = false, real = false;
    for (const toclog_info_t *s : pfail_info) {
        if (s == nullptr)
            continue;
        zero |= s->tli_generation == 0;
        stale |= s->tli_generation == PFAIL_STALE_GEN;
        real |= real_gen(s->tli_generation);
    }
    if (stale && (zero || ti->ti_early_pfail_start)) {
        qor_print("Clearing definitely unsafe powerfail saves\n");
        bool remains = false;
        for (int n = 0; n < WEXTOR_NODES; n++) {
            toclog_info_t *s = pfail_info[n];
            if (s != nullptr && s->tli_generation == PFAIL_STALE_GEN) {
                s->tli_generation = 0;
                wextor_clear_pfail(1u << n);
            }
            // Evaluated after the stale mark became 0, so only real saves count. If any remain the
            // attempt ends, and the next one finds no stale save and reaches the replay.
            remains |= s != nullptr && real_gen(s->tli_generation);
        }
        saw_nonzero_pfail_gen = remains;
        return remains ? 1 : 0;
    }
    if (stale && !zero && !real) {
        clear_startup_tocs();
        uint32_t online = wextor_online_nodes();
        // With nodes 0x0f present and 0x07 online, 0x08 is left over and the operator is asked;
        // with nothing left over, no further node can bring a newer save.
        if ((get_present_nodes(1) & ~online) == 0) {
            qor_print("Saw only old pfail save when all nodes are online, using disk TOC.\n");
            free_pfail_info();
            wextor_clear_pfail(online);
            saw_nonzero_pfail_gen = 0;
        } else {
            append_fake_toc_desc(
                "The TOC generation seen on disk is more recent than the powerfail save.  If no "
                "more nodes are expected to join (current nodemask 0x%02x), run \"sethalvex "
                "tocgen\" to drop TOC powerfail save and start.  This may result in data loss.",
                online);
        }
        return 1;
    }
    return 0;
}

// Only saves of the highest real generation are candidates. With generations 41, 42 and 42, both
// saves of 42 are tried in node order and 41 is not used, even if both are corrupted. Returns 1
// once a log is in memory, otherwise 0.
int wextor_replay_powerfail_save(toc_info_t *ti)
{
    if (powerfail_replayed)
        return 1;
    clear_startup_tocs();
    uint32_t newest = 0;
    for (const toclog_info_t *s : pfail_info)
        if (s != nullptr && real_gen(s->tli_generation) && s->tli_generation > newest)
            newest = s->tli_generation;
    uint32_t online = wextor_online_nodes(), candidates = 0;
    for (int n = 0; n < WEXTOR_NODES; n++) {
        const toclog_info_t *s = pfail_info[n];
        if (s == nullptr || newest == 0 || s->tli_generation != newest)
            continue;
        // Each refused save adds its own description, so several nodes can be shown as waiting at
        // once.
        if (!ti->ti_early_pfail_start && !wextor_pfail_replay_enough_online(online, s->tli_online)) {
            append_fake_toc_desc(
                "TOC information preserved in powerfail save on node %d but missing nodes from "
                "mask 0x%02x.  Run \"sethalvex tocgen\" to start despite this.",
                n, s->tli_online);
            continue;
        }
        candidates |= 1u << n;
    }
    if (candidates == 0) {
        qor_print("wextor_replay_powerfail_save: No valid choice\n");
        return 0;
    }
    uint32_t len = log_len(ti);
    for (int n = 0; n < WEXTOR_NODES; n++) {
        if (!in(candidates, n))
            continue;
        const toclog_info_t *s = pfail_info[n];
        uint32_t pos = s->tli_last_log_offset;
        // Everything is checked before ti is touched. The upper bound on len keeps the memcpy
        // inside ti_mem_log.
        if (len == 0 || len > TI_MEM_LOG_BYTES || pos >= len ||
            !is_log_checksum_valid(ti, s->tli_buf, pos, newest)) {
            qor_print("wextor_replay_powerfail_save: Node %d appears to have corrupted data\n", n);
            continue;
        }
        // The log is copied from offset 0 without being rotated, so the saved position holds
        // unchanged.
        ti->ti_last_log_pos = pos;
        memcpy(ti->ti_mem_log, s->tli_buf, len);
        powerfail_replayed = 1;
        // wextor_analyze_toc reads this flag and then does not demand a clean shutdown.
        memory_log_present = 1;
        qor_print("wextor_replay_powerfail_save: Replayed from %d\n", n);
        // This frees s as well, so nothing after it may read the save.
        free_pfail_info();
        clear_startup_tocs();
        return 1;
    }
    // Reached when each candidate failed the check; the saves stay in their slots and are tested
    // again on the next attempt.
    wait_with("TOC information preserved in powerfail save is corrupted");
    return 0;
}

} // extern "C"
