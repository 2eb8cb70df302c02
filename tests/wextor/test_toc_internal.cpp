// The server's own changes and the two lists, in this process on an
// in-process four-node cluster: every early change reaches the internal
// update's log record (replayed onto the image from before, it gives the
// image now), a chunklet's first status record, the RAID-set changes and
// their count, the relocation commit; the action list's commands per node,
// the drops of a node that left, the re-posts and the immediate power-fail.
// Each test runs in its own process (the flusher never ends).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "toc_internal_fixture.h"
#include "em_consumer.h"
#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_test_death.h"
#include "qor_test_events.h"
#include "qor_test_journal.h"
#include "qor_textconv.h"
#include "qor_thdpool.h"
#include "qor_toc.h"
#include "qorsim/ld.h"
#include "qorsim/sim_cluster.h"
#include "toc_index.h"
#include "toc_kinfo.h"
#include "toc_internal.h"
#include "toc_update.h"
#include "toc_walk.h"
#include "wextor_cli.h"
#include "wextor_ldcmd.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

// Byte 12 of a status record packs the state in the high four bits and the usage in the low four,
// so callers shift by 4 for the state alone. A chunklet without a record gives 0xFF.
uint8_t status_byte(uint32_t pos)
{
    const toc_pd_chunk_status_t *cs = wextor_read_pdch_status_entry(pd, pos);
    return cs == nullptr ? 0xFF : reinterpret_cast<const uint8_t *>(cs)[12];
}

// The last two arguments of evt_ch_update_pdch choose the bits: 1, 0 marks the media failed and 0,
// 1 marks the chunklet pinned free. The image from before has to be taken ahead of the first
// change, as the replay starts from it.
TEST_F(TocInternal, ChunkletChangesReachTheLogAsInTheImage)
{
    qor::mutex_guard g(&toc_mtx);
    bytes before = image();
    evt_ch_update_pdch(1, pd, 3, 1, 0);
    evt_ch_update_pdch(1, pd, 28, 0, 1);
    EXPECT_EQ(wextor_read_pdch_entry(pd, 3)->tc_flags, TC_FLAG_MEDIA_FAILED) << "early: in the image at once";
    EXPECT_EQ(wextor_read_pdch_entry(pd, 28)->tc_flags, TC_FLAG_PINNED_FREE);
    EXPECT_EQ(ts_req_list_count(), 2u);
    commit_and_replay(before);
    // Bits are only ever set.
    evt_ch_update_pdch(1, pd, 3, 0, 1);
    // Passing 0 for the media failure does not clear it, so chunklet 3 now carries both flags.
    EXPECT_EQ(wextor_read_pdch_entry(pd, 3)->tc_flags, TC_FLAG_MEDIA_FAILED | TC_FLAG_PINNED_FREE);
    // This last change is never committed. The discard empties the request list too, not only the
    // actions its name mentions.
    discard_ts_action_list();
    EXPECT_EQ(ts_req_list_count(), 0u);
}

// A chunklet with no status record costs two requests on its first state change, the fresh record
// and then the change itself; later changes cost one. The counts run 2 for chunklet 3, 4 once
// chunklet 28 has its own pair, then 5.
TEST_F(TocInternal, FirstStateChangeQueuesTheFreshStatusRecordFirst)
{
    qor::mutex_guard g(&toc_mtx);
    bytes before = image();
    uint32_t len_before = ti.ti_toc->th_uncompressed_len;
    ASSERT_EQ(wextor_read_pdch_status_entry(pd, 3), nullptr);
    evt_ch_update_pdch_kstate(2, pd, 3, cs_failed);
    EXPECT_EQ(ti.ti_toc->th_uncompressed_len, len_before + 24) << "one 24-byte marker";
    EXPECT_EQ(ts_req_list_count(), 2u);
    const toc_pd_chunk_status_t *cs = wextor_read_pdch_status_entry(pd, 3);
    ASSERT_NE(cs, nullptr);
    // The record holds the state as get_toc_state codes it, so it must be compared through that
    // function and not with the cs_ value directly.
    EXPECT_EQ(cs->tc_kstate, get_toc_state(cs_failed));
    EXPECT_EQ(cs->tc_usage, cu_ld);
    // The two starting values differ: -2 is 0xFFFFFFFE as an unsigned number, while the position
    // holds 0xFFFFFFF2.
    EXPECT_EQ(cs->tc_init_pdid, -2);
    EXPECT_EQ(cs->tc_init_pdpos, 0xFFFFFFF2u);
    // A free chunklet's fresh record starts as available and none.
    evt_ch_update_pdch_kstate(2, pd, 28, cs_normal);
    EXPECT_EQ(wextor_read_pdch_status_entry(pd, 28)->tc_usage, cu_avail);
    EXPECT_EQ(ts_req_list_count(), 4u);
    // The second change of a chunklet queues one record.
    evt_ch_update_pdch_kstate(2, pd, 3, cs_logging);
    EXPECT_EQ(ts_req_list_count(), 5u);
    commit_and_replay(before);
    EXPECT_EQ(status_byte(3) >> 4, get_toc_state(cs_logging));
}

// The online mask 0x7 covers nodes 0 to 2, so node 3 is down. A request node 3 raised is a change
// already made in the image and still has to reach the log, whereas an action it raised is dropped
// when the list is processed.
TEST_F(TocInternal, RequestsOfADownNodeAreStillWrittenTheirActionsDropped)
{
    qor::mutex_guard g(&toc_mtx);
    bytes before = image();
    evt_ch_update_pdch(3, pd, 4, 1, 0);
    evt_ch_update_pdch_kstate(TS_NODE_SERVER, pd, 5, cs_failed);
    commit_and_replay(before, 0x7);
    EXPECT_EQ(wextor_read_pdch_entry(pd, 4)->tc_flags, TC_FLAG_MEDIA_FAILED);

    auto *c = static_cast<chsetst_t *>(ioctl_alloc(CHCMD_STATE, sizeof(chsetst_t)));
    c->cst_ldid = ld_id;
    // Node 3 raised this command and mask 0x2 sends it to node 1, which is up. It is dropped
    // because of who raised it, not because of its target.
    append_ioctl(c, 3, 0x2, 0, 0);
    ioctl_free(&c);
    testing::internal::CaptureStdout();
    process_ts_action_list(0x7);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Discarding ioctl because node 3 is down\n"), std::string::npos) << out;
    EXPECT_EQ(qor_test_journal_count(*cluster, "CHCMD_STATE"), 0);
    EXPECT_EQ(ts_action_list_count(), 0u);
}

// The count follows transitions, not calls: normal to pinned adds one, pinned to pinned adds
// nothing, and pinned to normal takes one away. Each call still queues a record, so the list
// stands at 2 after the first two.
TEST_F(TocInternal, RaidSetChangesAndTheUnavailableCount)
{
    qor::mutex_guard g(&toc_mtx);
    bytes before = image();
    ld_info_t *li = get_ld_info(&ti, ld_id);
    const uint32_t cnt = li->ld_unavailcnt;
    EXPECT_EQ(wextor_verify_rset_state(ld_id, 1, rs_normal), 1);
    evt_rset_update_toc(1, ld_id, 1, rs_pinned);
    EXPECT_EQ(wextor_verify_rset_state(ld_id, 1, rs_pinned), 1);
    EXPECT_EQ(li->ld_unavailcnt, cnt + 1);
    evt_rset_update_toc(1, ld_id, 1, rs_pinned);
    EXPECT_EQ(li->ld_unavailcnt, cnt + 1) << "a repeated state leaves the count";
    EXPECT_EQ(ts_req_list_count(), 2u) << "and still queues the unchanged record";
    evt_rset_update_toc(1, ld_id, 1, rs_normal);
    EXPECT_EQ(li->ld_unavailcnt, cnt);
    commit_and_replay(before);
    EXPECT_EQ(wextor_verify_rset_state(ld_id, 1, rs_normal), 1);
    // A set past the end, an absent logical disk and a state that differs all make the check
    // answer 0. evt_rset_update_toc panics on the first two.
    struct {
        uint32_t ld, set;
        int state;
    } zero[] = {{ld_id, 12, rs_normal}, {ld_id + 1, 0, rs_normal}, {ld_id, 0, rs_pinned}};
    for (auto &z : zero)
        EXPECT_EQ(wextor_verify_rset_state(z.ld, z.set, z.state), 0) << z.ld << " " << z.set;
}

// Covers both directions of the commit: chunklet 6 leaves its logical disk and becomes available,
// then chunklet 29 is given to the logical disk at position 7, with PD 5 position 6 recorded as
// its initial place.
TEST_F(TocInternal, RelocationCommitOfAPinnedChunklet)
{
    qor::mutex_guard g(&toc_mtx);
    bytes before = image();
    evt_ch_update_pdch_kstate(1, pd, 6, cs_pinned);
    rel_ch_update_toc(pd, 6, NODSK, 0, cs_none, cu_avail, -2, 0xFFFFFFF2u);
    const toc_pd_chunk_t *e = wextor_read_pdch_entry(pd, 6);
    EXPECT_EQ(e->tc_ldid, NODSK);
    // No call here passes the pinned-free argument of evt_ch_update_pdch, so the flag has to come
    // out of pinning the chunklet and committing its relocation.
    EXPECT_EQ(e->tc_flags & TC_FLAG_PINNED_FREE, TC_FLAG_PINNED_FREE);
    // Compares state and usage in one go, with cs_none in the high four bits and cu_avail in the
    // low four.
    EXPECT_EQ(status_byte(6), (cs_none << 4) | cu_avail);
    rel_ch_update_toc(pd, 29, ld_id, 7, cs_normal, cu_ld, 5, 6);
    EXPECT_EQ(wextor_read_pdch_entry(pd, 29)->tc_ldid, ld_id);
    EXPECT_EQ(wextor_read_pdch_status_entry(pd, 29)->tc_init_pdpos, 6u);
    commit_and_replay(before);
}

TEST_F(TocInternal, BrokenInvariantsStop)
{
    qor::mutex_guard g(&toc_mtx);
    EXPECT_QOR_PANIC(evt_ch_update_pdch(1, pd, 40, 1, 0), "Could not find specified chunklet");
    EXPECT_QOR_PANIC(evt_rset_update_toc(1, ld_id + 1, 0, rs_normal), "Could not find specified LD");
    EXPECT_QOR_PANIC(evt_rset_update_toc(1, ld_id, 12, rs_normal), "set < total_sets");
    EXPECT_QOR_PANIC(evt_rset_update_toc(1, ld_id, 0, rs_playback), "state != rs_playback");
    EXPECT_QOR_PANIC(evt_ch_update_pdch_kstate(1, pd, 3, -1), "state != -1");
    // The extra parentheses make the two calls a single macro argument. A pinned chunklet may only
    // be committed to NODSK, so handing it back to its logical disk stops.
    EXPECT_QOR_PANIC((evt_ch_update_pdch_kstate(1, pd, 3, cs_pinned),
                      rel_ch_update_toc(pd, 3, ld_id, 3, cs_normal, cu_ld, -2, 0)),
                     "ldid == NODSK");
    // The expected text contains ||, which a regular expression would read as alternation, so it
    // is matched literally.
    EXPECT_QOR_PANIC(rel_ch_update_toc(pd, 3, NODSK, 0, cs_logging, cu_avail, -2, 0),
                     regex_literal("state == cs_normal || state == cs_failed || state == cs_none"));
    // An unknown kind such as 9 is accepted when it is queued and stops only when the list is
    // processed.
    EXPECT_QOR_PANIC((append_halvex_evt(evt_alloc(EVT_SEV_INFO, 0, EVT_CHSTCR, sizeof(evt_chstcr_t)), 9),
                      process_ts_action_list(0xF)),
                     "Unrecognized action list type");
}

// A CHCMD_STATE for ld 100, which no kernel has defined.
void queue_state(uint32_t mask, int ignore_errors)
{
    auto *c = static_cast<chsetst_t *>(ioctl_alloc(CHCMD_STATE, sizeof(chsetst_t)));
    c->cst_ldid = ld_id;
    c->cst_chnum = 3;
    c->cst_pdid = pd;
    c->cst_pdch = 3;
    // The command is raised by node 1, so it runs only while node 1 is in the online mask,
    // whichever nodes the target mask names. The buffer is freed before the list is processed, so
    // the queued entry must not depend on it.
    append_ioctl(c, 1, mask, ignore_errors, 0);
    ioctl_free(&c);
}

std::string run_actions(uint32_t online = 0xF)
{
    testing::internal::CaptureStdout();
    process_ts_action_list(online);
    return testing::internal::GetCapturedStdout();
}

// Bit n of the mask selects node n, so 0x5 reaches nodes 0 and 2 and leaves 1 and 3 untouched.
// Commands are queued with ignore_errors at 0, yet an undefined logical disk is only reported and
// does not stop the run.
TEST_F(TocInternal, CommandsRunOncePerNodeEachWithItsOwnTarget)
{
    qor::mutex_guard g(&toc_mtx);
    struct Case {
        uint32_t mask;
        std::vector<int> nodes;
        bool pool; // without one (not made, or gone) every command runs in this thread
    } cases[] = {{0x5, {0, 2}, true}, {0x2, {1}, true}, {0xF, {0, 1, 2, 3}, true}, {0x5, {0, 2}, false}};
    // Kept aside because the case without a pool clears ti_pool; it is put back before the checks,
    // so the next case finds it again.
    qor_thdpool_t *pool = ti.ti_pool;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mask << (c.pool ? "" : " without a pool"));
        // The journal keeps the calls of earlier cases, so each case is judged by the difference.
        int before[4];
        for (int n = 0; n < 4; n++)
            before[n] = ld_calls("CHCMD_STATE", n);
        queue_state(c.mask, 0);
        ti.ti_pool = c.pool ? pool : nullptr;
        std::string out = run_actions();
        ti.ti_pool = pool;
        EXPECT_EQ(ti.ti_ioctl_proc_active, 0u) << "returned before every job finished";
        for (int n = 0; n < 4; n++) {
            bool want = (c.mask >> n) & 1;
            EXPECT_EQ(ld_calls("CHCMD_STATE", n) - before[n], want ? 1 : 0) << n;
            std::string line = "CHCMD_STATE for LD 100 CH 3 (PD 5 CH 3) on node " + std::to_string(n) +
                               " ignored due to LD not being defined\n";
            EXPECT_EQ(out.find(line) != std::string::npos, want) << out;
        }
    }
    queue_state(0, 0);
    EXPECT_EQ(ts_action_list_count(), 0u) << "an empty mask queues nothing";
}

// Two ways a command may fail without stopping: node 2 returns an injected error, which is printed
// because the command was queued with ignore_errors, and node 1 does not know the logical disk,
// which gets its own message.
TEST_F(TocInternal, IgnoredErrorsArePrintedAndMissingSetsReported)
{
    qor::mutex_guard g(&toc_mtx);
    cluster->ctl("fault ioctl CHCMD_STATE --node 2 --status 8 --text nope --count 1");
    queue_state(0x4, 1);
    auto *r = static_cast<ldrsetst_t *>(ioctl_alloc(LDCMD_RSETST, sizeof(ldrsetst_t)));
    r->lrs_ldid = ld_id;
    r->lrs_set_num = 1;
    r->lrs_set_st = rs_pinned;
    append_ioctl(r, TS_NODE_SERVER, 0x2, 1, 0);
    ioctl_free(&r);
    std::string out = run_actions();
    EXPECT_NE(out.find("Ioctl error (will be ignored):\n    "), std::string::npos) << out;
    EXPECT_NE(out.find("LDCMD_RSETST for LD 100 on node 1 ignored due to LD not being defined\n"),
              std::string::npos)
        << out;
}

TEST_F(TocInternal, EventsArePostedAgainForTheSystemManager)
{
    qor::mutex_guard g(&toc_mtx);
    // Empties the consumer's queue first, so that the reads below see only what this test posts.
    while (!qor_test_next_event(CONSUMER_HALVEX).empty()) {
    }
    struct Case {
        ts_evt_list_type_t kind;
        int type, severity;
        uint32_t len;
    } cases[] = {{TS_EVT_CHSTCR_EVT, EVT_CHSTCR, EVT_SEV_INFO, sizeof(evt_chstcr_t)},
                 {TS_EVT_LDRSTCR_EVT, EVT_RSETST_HALVEX, EVT_SEV_DEBUG, sizeof(evt_ldrstcr_t)},
                 {TS_EVT_MEDERR_EVT, EVT_MEDERR_HALVEX, EVT_SEV_DEBUG, sizeof(evt_medfail_t)}};
    std::vector<evt_t *> held;
    for (const Case &c : cases) {
        // Every event goes in with the same type, severity and class, so the differing types and
        // severities that come out can only follow from the list kind.
        evt_t *e = evt_alloc(QORSIM_KREQ_SEVERITY, QORSIM_KREQ_CLASS, EVT_CHSTCR_WEXTOR, c.len);
        e->evt_id.nid = 1;
        // Word 12 is byte 48 of the event, the offset the payload is read back from below.
        reinterpret_cast<uint32_t *>(e)[12] = 4321;
        append_halvex_evt(e, c.kind);
        held.push_back(e);
    }
    evt_t *gone = evt_alloc(QORSIM_KREQ_SEVERITY, QORSIM_KREQ_CLASS, EVT_MEDERR, sizeof(evt_medfail_t));
    gone->evt_id.nid = 3;
    append_halvex_evt(gone, TS_EVT_MEDERR_EVT);
    std::string out = run_actions(0x7);
    EXPECT_NE(out.find("Discarding event because node 3 is down\n"), std::string::npos) << out;
    for (const Case &c : cases) {
        std::vector<char> got = qor_test_next_event(CONSUMER_HALVEX);
        ASSERT_EQ(got.size(), c.len);
        evt_t h;
        memcpy(&h, got.data(), sizeof h);
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(h.severity, c.severity);
        EXPECT_EQ(h.evt_class, EVT_HALVEX_CLASS | EVT_STATUS_MOD_CLASS);
        uint32_t w;
        memcpy(&w, got.data() + 48, sizeof w);
        EXPECT_EQ(w, 4321u) << "the payload travels unchanged";
    }
    // Three events were expected and read in queue order; an empty queue now shows that the one
    // from node 3 was not posted.
    EXPECT_TRUE(qor_test_next_event(CONSUMER_HALVEX).empty());
    // Unlike the command buffers above, the events stay allocated until the list has been
    // processed.
    for (evt_t *e : held)
        evt_free(e, e->total_len);
    evt_free(gone, sizeof(evt_medfail_t));
}

// With the log forced to report no space, the update still returns 0 and leaves no request queued.
// The power fail reaches all four nodes, hence four PF_SAVE entries in the journal.
TEST_F(TocInternal, AnInternalUpdateOutOfSpaceStartsThePowerFail)
{
    qor::mutex_guard g(&toc_mtx);
    evt_ch_update_pdch(1, pd, 3, 1, 0);
    force_add_to_memory_log_nospace = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(process_ts_req_list(0xF, 1), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // Cleared straight after the call, so the forced shortage touches this one update only.
    force_add_to_memory_log_nospace = 0;
    EXPECT_NE(out.find("Ran out of TOC space in apply_updates().\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Starting powerfail directly from wextor.\n"), std::string::npos) << out;
    EXPECT_EQ(nothing_after_pfail_calls, 1);
    EXPECT_EQ(qor_test_journal_count(*cluster, "PF_SAVE"), 4);
    EXPECT_EQ(ts_req_list_count(), 0u);
}

} // namespace
