// The event handler thread against the kernels' logical-disk model: a
// chunklet request's exchanges in their order, requests dropped (and still
// acknowledged) when the TOC or the kernels cannot serve them, RAID-set
// requests, media errors, pings, batches of 40 and batched printing.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "toc_internal_fixture.h"
#include "qor_test_wait.h"
#include "qorsim/em.h"
#include "qorsim/ld.h"
#include "toc_events.h"

namespace {

using namespace std::chrono_literals;

// Journal lines from the sequence number on.
std::vector<std::string> journal_since(long long seq)
{
    std::string j = cluster->ctl("journal --limit 100000000 --since " + std::to_string(seq));
    std::vector<std::string> lines;
    // The lazy body ends at the first closing brace that is followed by another entry, by the
    // closing bracket or by the end. A brace closing a nested object, as in {"seq":1,"a":{"b":2}},
    // is followed by a further brace and so does not cut the entry short.
    std::regex one("\\{\"seq\":[^\\n]*?\\}(?=,\\{\"seq\"|\\]|$)");
    for (auto it = std::sregex_iterator(j.begin(), j.end(), one); it != std::sregex_iterator(); ++it)
        lines.push_back(it->str());
    return lines;
}

// The newest journal entry's sequence number.
long long last_seq()
{
    std::string j = cluster->ctl("journal --limit 100000000");
    size_t at = j.rfind("{\"seq\":");
    // The offset 7 skips the text {"seq": and stoll stops at the comma. An empty journal gives 0.
    return at == std::string::npos ? 0 : std::stoll(j.substr(at + 7));
}

// Events of node 1 (where the tests post) the handler acknowledged.
int acks_since(long long seq)
{
    // One journal line acknowledges a whole batch, so the counts are added up and not the lines:
    // batches of 40 and 1 give 41.
    int n = 0;
    for (const std::string &l : journal_since(seq))
        if (l.find("\"events acked\"") != std::string::npos && l.find("\"target\":1,") != std::string::npos &&
            l.find("\"consumer\":2") != std::string::npos) {
            std::smatch m;
            if (std::regex_search(l, m, std::regex("\"count\":([0-9]+)")))
                n += std::stoi(m[1]);
        }
    return n;
}

// The handler runs as a thread of this process, so a test drives it in three steps: post an event,
// wait for its acknowledgement in the journal, then look at the printed text and the TOC. The
// thread shares the TOC with the test, which is why reads of chunklet entries take toc_mtx.
class TocEvents : public TocInternal {
protected:
    void SetUp() override
    {
        TocInternal::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // looked for here before going on.
        if (HasFatalFailure())
            return;
        define_ld(0xF);
        testing::internal::CaptureStdout();
        capturing_ = true;
        start_wextor_evt_handler();
        // Tests post only after the handler is past its start-up events, so those cannot mix with
        // what a test counts or expects.
        ASSERT_TRUE(qor_test::wait_until([] {
            qor::mutex_guard g(&toc_mtx);
            return ti.ti_initial_events_handled != 0;
        })) << "the handler never marked the initial events handled";
    }
    void TearDown() override
    {
        // The capture is closed before the base class tears down. The collected text is shown only
        // when the test failed.
        if (capturing_) {
            fflush(stdout);
            out_ += testing::internal::GetCapturedStdout();
            capturing_ = false;
        }
        if (HasFailure())
            fputs(out_.c_str(), stdout);
        TocInternal::TearDown();
    }
    // The handler's output so far (capturing goes on).
    std::string output()
    {
        fflush(stdout);
        // Reading a capture also ends it, so the text is added to out_ and a new capture is
        // opened. The result is everything since SetUp: a line found here may stem from an earlier
        // post of the same test.
        std::string s = capturing_ ? testing::internal::GetCapturedStdout() : std::string();
        out_ += s;
        testing::internal::CaptureStdout();
        return out_;
    }
    // Posts through the control interface and waits until the handler
    // acknowledged `events` more events.
    void post_and_wait(const std::string &cmd, int events)
    {
        // The sequence number is taken before the post; taken afterwards, it could already lie
        // beyond a quick acknowledgement, and the wait would time out.
        long long seq = last_seq();
        std::string r = cluster->ctl(cmd);
        ASSERT_NE(r.find("\"ok\":true"), std::string::npos) << cmd << ": " << r;
        ASSERT_TRUE(qor_test::wait_until([&] { return acks_since(seq) >= events; }))
            << "the handler did not acknowledge " << events << " events of: " << cmd;
    }
    // Posts while the caller holds the TOC lock, so that the handler's
    // batches are as large as the event library's getters can make them.
    void post_queued(const std::vector<std::string> &cmds)
    {
        // This does not wait for acknowledgements. The handler needs the lock that the caller
        // holds, so the caller must release it before waiting.
        for (const std::string &cmd : cmds)
            ASSERT_NE(cluster->ctl(cmd).find("\"ok\":true"), std::string::npos) << cmd;
    }
    bool capturing_ = false;
    std::string out_;
};

std::string hex_of(const void *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    // Bytes are written in memory order, high digit first, so multi-byte fields keep the host's
    // byte order in the posted event.
    for (size_t i = 0; i < n; i++) {
        uint8_t b = static_cast<const uint8_t *>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Builds the event's bytes directly, so a test can choose fields such as owner 3 or disk 4096.
// `len` sets both the header's total length and the number of bytes sent: 80 makes an event whose
// header agrees with its size but whose payload is cut short. It must not exceed the structure's
// size.
std::string raw_chstcr(uint32_t pdid, uint32_t pdpos, uint8_t owner, uint32_t ldpos = 3, size_t len = 112)
{
    qorsim_evt_chstcr_t e{};
    qorsim_evt_t h{};
    h.severity = QORSIM_KREQ_SEVERITY;
    h.evt_class = QORSIM_KREQ_CLASS;
    h.type = QORSIM_EVT_CHSTCR_WEXTOR;
    h.total_len = static_cast<uint32_t>(len);
    memcpy(e.hdr, &h, sizeof h);
    e.chstcr_ldid = ld_id;
    e.chstcr_ldpos = ldpos;
    e.chstcr_pdid = pdid;
    e.chstcr_pdpos = pdpos;
    e.chstcr_owner = owner;
    e.chstcr_oldst = QORSIM_CS_NORMAL;
    e.chstcr_newst = QORSIM_CS_FAILED;
    e.chstcr_logld = NODSK;
    return "event post 1 --raw " + hex_of(&e, len);
}

// The RAID-set counterpart is always sent whole and always asks for normal to pinned; only the
// set, owner and disk vary.
std::string raw_ldrstcr(uint32_t set, uint8_t owner, uint32_t ld = ld_id)
{
    qorsim_evt_ldrstcr_t e{};
    qorsim_evt_t h{};
    h.severity = QORSIM_KREQ_SEVERITY;
    h.evt_class = QORSIM_KREQ_CLASS;
    h.type = QORSIM_EVT_LDRSTCR_WEXTOR;
    h.total_len = sizeof e;
    memcpy(e.hdr, &h, sizeof h);
    e.ldrstcr_ldid = ld;
    e.ldrstcr_setnum = set;
    e.ldrstcr_owner = owner;
    e.ldrstcr_oldst = QORSIM_RS_NORMAL;
    e.ldrstcr_newst = QORSIM_RS_PINNED;
    return "event post 1 --raw " + hex_of(&e, sizeof e);
}

uint8_t kstate(uint32_t pos)
{
    qor::mutex_guard g(&toc_mtx);
    const toc_pd_chunk_status_t *cs = wextor_read_pdch_status_entry(pd, pos);
    // 0xFF tells "no status entry" apart from a recorded state, which is how tests show that a
    // request left no trace in the TOC.
    return cs == nullptr ? 0xFF : cs->tc_kstate;
}

// The index of the first line at or after `from` containing every part; -1 when none.
int find_line(const std::vector<std::string> &lines, size_t from, std::initializer_list<const char *> parts)
{
    // The parts may stand in any order within the line, but all must be in the same line.
    for (size_t i = from; i < lines.size(); i++) {
        bool all = true;
        for (const char *p : parts)
            all = all && lines[i].find(p) != std::string::npos;
        if (all)
            return static_cast<int>(i);
    }
    return -1;
}

TEST_F(TocEvents, ChunkletRequestCommitsBeforeOwnerAndBackupLearnIt)
{
    long long seq = last_seq();
    uint32_t gen = ti.ti_toc->th_generation;
    post_and_wait("ld request-chunk 1 100 3 --state cs_failed", 1);
    std::vector<std::string> j = journal_since(seq);
    int at = 0;
    // The log of the next generation comes before either CHCMD_STATE, so the change is recorded
    // before a kernel is told of it. Node 2, the backup, is held off first and learns the new
    // state before node 1, the owner.
    struct Step {
        const char *what;
        std::initializer_list<const char *> parts;
    } steps[] = {
        {"owner query to 1", {"\"kind\":\"ld\"", "\"LDCMD_GETOWNER\"", "\"target\":1,"}},
        {"backup hold-off on 2", {"\"kind\":\"ld\"", "\"CHCMD_SBHIO\"", "\"target\":2,"}},
        {"the log of the next generation", {"\"SCCMD_TOCLOG_SETINFO\""}},
        {"backup state on 2", {"\"kind\":\"ld\"", "\"CHCMD_STATE\"", "\"target\":2,"}},
        {"owner state on 1", {"\"kind\":\"ld\"", "\"CHCMD_STATE\"", "\"target\":1,"}},
        {"event 9 posted again", {"\"event posted\"", "\"type\":9,"}},
        {"the acknowledgement", {"\"events acked\"", "\"consumer\":2"}},
    };
    for (const Step &s : steps) {
        int i = find_line(j, at, s.parts);
        ASSERT_GE(i, 0) << s.what << " missing or out of order in:\n"
                        << cluster->ctl("journal --since " + std::to_string(seq));
        // Each search starts after the previous match. That enforces the order of the steps while
        // allowing unrelated entries between them.
        at = i + 1;
    }
    // One request costs exactly one generation.
    EXPECT_EQ(ti.ti_toc->th_generation, gen + 1);
    EXPECT_EQ(kstate(3), get_toc_state(cs_failed));
    std::string ld = cluster->ctl("ld show 2 100");
    // The request names cs_failed, and the printed line calls that state "stale".
    EXPECT_NE(output().find(
                  "evt_chstcr: ld 100 ldch 3 pd 5 ch 3    oldst normal newst stale status 0x00 (owner 1)\n"),
              std::string::npos)
        << out_;
}

TEST_F(TocEvents, DroppedRequestsAreAcknowledgedWithALine)
{
    // Each row is refused for its own reason but must still be acknowledged, print its line and
    // leave the generation alone. Sets count from 0, so with 12 sets the highest is 11 and set 12
    // is the first one refused.
    struct Case {
        const char *name;
        std::string post;
        const char *line;
    } cases[] = {
        {"another owner", raw_chstcr(pd, 3, 3),
         "ignoring event because owner node 3 is already down or LD is gone\n"},
        {"chunklet outside the TOC", raw_chstcr(pd, 40, 1),
         "evt_chstcr: pd 5 ch 40 not in TOC, ignoring event\n"},
        {"disk past the table", raw_chstcr(4096, 3, 1),
         "evt_chstcr: pd 4096 ch 3 not in TOC, ignoring event\n"},
        {"short payload", raw_chstcr(pd, 3, 1, 3, 80), "is shorter than its payload, ignoring event\n"},
        {"set past the record", raw_ldrstcr(12, 1), "wextor_evt_ldrstcr: setnum 12 is larger than set 12\n"},
        {"record shorter than its fields", raw_ldrstcr(5, 1, 101),
         "wextor_evt_ldrstcr: setnum 5 is larger than set 4\n"},
        {"set size 0", raw_ldrstcr(0, 1, 102), "wextor_evt_ldrstcr: setnum 0 is larger than set 0\n"},
    };
    // Logical disk 101 claims 12 sets and holds 4; 102 has sets of 0 chunklets.
    ld_fab::bytes u;
    // Disk 101 claims 24 / 2 = 12 sets, but its record has room for 4, so set 5 is refused against
    // the smaller number. Disk 102 has set size 0, for which no quotient exists; its limit is 0,
    // so even set 0 is refused.
    for (uint32_t id : {101u, 102u}) {
        ld_fab::bytes r(sizeof(toc_ld_entry_t) + 4 * sizeof(toc_rset_entry_t), 0);
        auto *ld = reinterpret_cast<toc_ld_entry_t *>(r.data());
        ld->tl_id = id;
        ld->tl_num_chunklets = 24;
        ld->tl_setsize = id == 101 ? 2 : 0;
        ld_fab::put_entry(u, LD_TYPE, id, 0, r);
    }
    {
        // The handler thread is already running and uses the same TOC, so the two disks are added
        // under the lock.
        qor::mutex_guard g(&toc_mtx);
        ASSERT_EQ(apply_updates(u.data(), static_cast<uint32_t>(u.size()), nullptr), TE_PASS);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t gen = ti.ti_toc->th_generation;
        post_and_wait(c.post, 1);
        EXPECT_NE(output().find(c.line), std::string::npos) << out_;
        EXPECT_EQ(ti.ti_toc->th_generation, gen) << "nothing changed";
    }
    // Several rows named chunklet 3 of this disk, and none of them may have given it a status
    // entry.
    EXPECT_EQ(kstate(3), 0xFF);
}

TEST_F(TocEvents, BackupAlreadyOwnerIsANoOp)
{
    // Mask 0x4 redefines the disk on node 2 alone. Node 1 keeps its earlier definition and can
    // still answer as owner, so the request gets as far as the check of the backup.
    define_ld(0x4, 2, 1); // node 2's kernel took the disk over
    uint32_t gen = ti.ti_toc->th_generation;
    post_and_wait("ld request-chunk 1 100 3 --state cs_failed", 1);
    EXPECT_NE(output().find("ignoring event because backup node 2 has already become owner\n"),
              std::string::npos)
        << out_;
    EXPECT_EQ(ti.ti_toc->th_generation, gen);
}

// Chunklet requests: what the TOC records and what each node is told.
TEST_F(TocEvents, ChunkletRequestTable)
{
    // The rows depend on their order: the disk dropped from node 2 in the second row stays
    // dropped, so the row that needs the backup to be told comes first. The last row reports
    // position 3 of the logical disk at chunklet 26 and not at its usual chunklet 3, which makes
    // 26 a relocation target.
    struct Case {
        const char *name;
        std::function<void()> prepare;
        std::string post;
        int backup_states; // CHCMD_STATE calls to node 2
        int owner_states;  // CHCMD_STATE calls to node 1
        const char *line;
    } cases[] = {
        {"normal to logging", [] {}, "ld request-chunk 1 100 4 --state cs_logging", 1, 1, nullptr},
        {"backup lacks the disk", [] { cluster->ctl("ld drop 2 100"); },
         "ld request-chunk 1 100 5 --state cs_failed", 0, 1, nullptr},
        {"relocation target", [] {}, raw_chstcr(pd, 26, 1, 3), 0, 1,
         "cherr on relocation target, not updating backup\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Calls are counted as differences, taken after prepare(), so earlier rows and the
        // preparation itself do not count.
        int b0 = ld_calls("CHCMD_STATE", 2), o0 = ld_calls("CHCMD_STATE", 1);
        post_and_wait(c.post, 1);
        if (c.line != nullptr) {
            EXPECT_NE(output().find(c.line), std::string::npos) << out_;
        }
        EXPECT_EQ(ld_calls("CHCMD_STATE", 2) - b0, c.backup_states);
        EXPECT_EQ(ld_calls("CHCMD_STATE", 1) - o0, c.owner_states);
    }
    EXPECT_EQ(kstate(4), get_toc_state(cs_logging));
    EXPECT_EQ(kstate(5), get_toc_state(cs_failed));
    // An error on the relocation target is passed to the owner but not recorded as a chunklet
    // state.
    EXPECT_EQ(kstate(26), 0xFF);
    // logging to playback keeps the TOC form: the second request changes nothing.
    uint32_t gen = ti.ti_toc->th_generation;
    // The request is still acknowledged, although the generation stays the same.
    post_and_wait("ld request-chunk 1 100 4 --state cs_playback", 1);
    EXPECT_EQ(ti.ti_toc->th_generation, gen);
}

TEST_F(TocEvents, PinnedToFailedMarksTheChunkletFirst)
{
    // The last request has to start from pinned on both sides: this request puts that state in the
    // TOC, and set-chunk puts it in node 1's simulated kernel.
    post_and_wait("ld request-chunk 1 100 6 --state cs_pinned", 1);
    cluster->ctl("ld set-chunk 1 100 6 --state cs_pinned");
    post_and_wait("ld request-chunk 1 100 6 --state cs_failed", 1);
    qor::mutex_guard g(&toc_mtx);
    // Only this bit is tested, so other flags on the entry do not matter.
    EXPECT_EQ(wextor_read_pdch_entry(pd, 6)->tc_flags & TC_FLAG_PINNED_FREE, TC_FLAG_PINNED_FREE);
    EXPECT_EQ(wextor_read_pdch_status_entry(pd, 6)->tc_kstate, get_toc_state(cs_failed));
}

TEST_F(TocEvents, RaidSetRequestTable)
{
    // No request in this test may commit anything, so this one value serves as the reference down
    // to the end.
    uint32_t gen = ti.ti_toc->th_generation;
    uint32_t cnt = get_ld_info(&ti, ld_id)->ld_unavailcnt;
    post_and_wait("ld request-rset 1 100 3 --state rs_normal", 1);
    EXPECT_EQ(ti.ti_toc->th_generation, gen) << "a state already held changes nothing";
    EXPECT_EQ(get_ld_info(&ti, ld_id)->ld_unavailcnt, cnt);
    // Disk 101 was not defined in this test, so the lookup in the TOC fails.
    post_and_wait(raw_ldrstcr(0, 1, ld_id + 1), 1);
    EXPECT_NE(output().find("wextor_evt_ldrstcr: ld 101 not found\n"), std::string::npos) << out_;
    // The TOC still knows the disk, but node 1's kernel no longer does, so the owner query is what
    // fails.
    cluster->ctl("ld drop 1 100");
    post_and_wait(raw_ldrstcr(1, 1), 1);
    EXPECT_NE(output().find("ignoring event because owner node 1 is already down or LD is gone\n"),
              std::string::npos)
        << out_;
    // out_ is read directly because output() has just collected the text; the line wanted here was
    // printed along with the one above.
    EXPECT_NE(out_.find("LDCMD_GETOWNER for LD 100 on node 1 failed because LD was not defined\n"),
              std::string::npos);
    // Node 2 now claims the disk, and node 1 gets it back so that the owner query succeeds. The
    // request then stops because the backup is already the owner.
    define_ld(0x4, 2, 1);
    define_ld(0x2, 1, 2);
    post_and_wait(raw_ldrstcr(1, 1), 1);
    EXPECT_EQ(ti.ti_toc->th_generation, gen) << "the backup already owner: nothing changes";
}

TEST_F(TocEvents, RaidSetPlaybackReachesTheBackupAsPinned)
{
    long long seq = last_seq();
    post_and_wait("ld request-rset 1 100 1 --state rs_playback", 1);
    std::string j = cluster->ctl("journal --since " + std::to_string(seq) + " --name LDCMD_RSETST");
    std::smatch m;
    for (int n = 0; n < 4; n++) {
        // The [^}]* keeps the match within one journal entry, so the state found belongs to the
        // node named.
        std::regex one("\"kind\":\"ld\",\"name\":\"LDCMD_RSETST\",\"target\":" + std::to_string(n) +
                       ",[^}]*\"state\":([0-9]+)");
        ASSERT_TRUE(std::regex_search(j, m, one)) << "node " << n << " in " << j;
        // All four nodes are sent the new state. Node 2, the backup, gets pinned where the others
        // get playback.
        EXPECT_EQ(std::stoi(m[1]), n == 2 ? rs_pinned : rs_playback) << "node " << n;
    }
    qor::mutex_guard g(&toc_mtx);
    EXPECT_EQ(wextor_verify_rset_state(ld_id, 1, map_toc_ldstate(rs_playback)), 1);
}

// Batches of node 1's events as acknowledged: the count of each.
std::vector<int> ack_batches_since(long long seq)
{
    // Where acks_since adds the counts up, this keeps them apart: 40 and 1 give {40, 1}, so both
    // the size and the number of batches can be checked.
    std::vector<int> out;
    for (const std::string &l : journal_since(seq)) {
        std::smatch m;
        if (l.find("\"events acked\"") != std::string::npos && l.find("\"target\":1,") != std::string::npos &&
            std::regex_search(l, m, std::regex("\"consumer\":2,\"count\":([0-9]+)")))
            out.push_back(std::stoi(m[1]));
    }
    return out;
}

TEST_F(TocEvents, BatchesOfAtMostFortyEachOneGeneration)
{
    uint32_t gen = ti.ti_toc->th_generation;
    long long seq = last_seq();
    {
        qor::mutex_guard g(&toc_mtx); // the handler waits here while the 41 are queued
        std::vector<std::string> cmds;
        // The position wraps at 24, so chunklets 0 to 16 are reported twice. Repeats count as
        // events of their own and are acknowledged too.
        for (uint32_t i = 0; i < 41; i++)
            cmds.push_back("ld mederr 1 5 " + std::to_string(i % 24));
        post_queued(cmds);
    }
    // The lock was released at the end of the block above; waiting while still holding it would
    // stall the handler.
    ASSERT_TRUE(qor_test::wait_until([&] { return acks_since(seq) >= 41; })) << "41 acknowledged";
    std::vector<int> batches = ack_batches_since(seq);
    for (int b : batches)
        EXPECT_LE(b, TS_MAX_EVENTS);
    EXPECT_GE(batches.size(), 2u) << "41 events never fit one batch";
    // The number of batches is not fixed: the handler may have picked up a first few events before
    // it met the lock, giving three batches and not two. The generation is therefore compared with
    // the batches actually seen.
    EXPECT_EQ(ti.ti_toc->th_generation, gen + batches.size()) << "one generation a batch";
    qor::mutex_guard g(&toc_mtx);
    EXPECT_EQ(wextor_read_pdch_entry(pd, 0)->tc_flags & TC_FLAG_MEDIA_FAILED, TC_FLAG_MEDIA_FAILED);
}

// Needs neither cluster nor handler: the print functions are called directly. They hold a run back
// until a request that does not continue it, or a flush, makes them print it.
TEST(TocEventPrints, RunsOfConsecutiveRequestsPrintAsOneLine)
{
    // Timestamps would make the exact comparison of the output impossible.
    qor_print_use_timestamp = 0;
    evt_chstcr_t c{};
    c.chstcr_ldid = ld_id;
    c.chstcr_pdid = pd;
    c.chstcr_owner = 1;
    c.chstcr_oldst = cs_normal;
    c.chstcr_newst = cs_logging;
    evt_ldrstcr_t r{};
    r.ldrstcr_ldid = ld_id;
    r.ldrstcr_owner = 1;
    r.ldrstcr_oldst = rs_normal;
    r.ldrstcr_newst = rs_pinned;
    testing::internal::CaptureStdout();
    // Both positions advance together, so the 20 requests join into "ch 0 - 19" and the
    // logical-disk columns stay blank.
    for (uint32_t i = 0; i < 20; i++) {
        c.chstcr_ldpos = c.chstcr_pdpos = i;
        print_chstcr(&c);
    }
    // chstcr_ldpos keeps its last value, 19, so the single line reads "ldch 19 pd 5 ch 30".
    c.chstcr_pdpos = 30; // a gap starts a run of one
    print_chstcr(&c);
    for (uint32_t s = 2; s < 5; s++) {
        r.ldrstcr_setnum = s;
        print_ldrstcr(&r);
    }
    // Set 4 is the last of its run, so nothing after it would push "set 2-4" out before the flush
    // does.
    flush_evt_prints();
    r.ldrstcr_setnum = 7;
    print_ldrstcr(&r);
    flush_evt_prints();
    // A flush with nothing held back must print nothing; the expected text has no further line.
    flush_evt_prints();
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "evt_chstcr:                    pd 5 ch 0 - 19 oldst normal newst logging status 0x00 (owner 1)\n"
        "evt_chstcr: ld 100 ldch 19 pd 5 ch 30    oldst normal newst logging status 0x00 (owner 1)\n"
        "wextor_evt_ldrstcr: ld 100 set 2-4 owner 1 oldst rs_normal newst rs_pinned status 0x0\n"
        "wextor_evt_ldrstcr: ld 100 set 7 owner 1 oldst rs_normal newst rs_pinned status 0x0\n");
}

TEST_F(TocEvents, MediaErrorAndPing)
{
    long long seq = last_seq();
    post_and_wait("ld mederr 1 5 7", 1);
    EXPECT_NE(output().find("evt_mederr: pd 5 ch 7\n"), std::string::npos) << out_;
    {
        qor::mutex_guard g(&toc_mtx);
        // The whole flag word is compared, so the media error must set this flag and no other.
        EXPECT_EQ(wextor_read_pdch_entry(pd, 7)->tc_flags, TC_FLAG_MEDIA_FAILED);
    }
    EXPECT_GE(find_line(journal_since(seq), 0, {"\"event posted\"", "\"type\":217,"}), 0);
    // The ping's value, 7, is what the handler must have stored by the time it acknowledges the
    // event.
    post_and_wait("event ping 1 7", 1);
    EXPECT_EQ(ti.ti_last_evt_ping, 7);
}

} // namespace
