// The logical-disk resync of a failover start against the kernels' model:
// kernels drifted by the control interface (as while no server ran), then
// the TOC's changes, the commands to the nodes and the lines; a backup that
// has already become the owner (asked again), a logical disk asked of a node
// that is not its owner, an owner offline, nodes that fail the resync and
// all nodes dropped.
#include <gtest/gtest.h>

#include <functional>

#include "toc_internal_fixture.h"
#include "toc_resync.h"

namespace {

std::function<void()> on_sleep;
int sleeps;
void test_sleep(unsigned s)
{
    EXPECT_EQ(s, 1u);
    sleeps++;
    if (on_sleep)
        on_sleep();
}

class Resync : public TocInternal {
protected:
    void SetUp() override
    {
        TocInternal::SetUp();
        if (HasFatalFailure())
            return;
        define_ld(0xF);
        wextor_resync_sleep = test_sleep;
    }
    // The resync under the TOC lock; its output.
    std::string run()
    {
        testing::internal::CaptureStdout();
        {
            qor::mutex_guard g(&toc_mtx);
            wextor_handle_failover();
        }
        return testing::internal::GetCapturedStdout();
    }
    static int toc_state(uint32_t pos)
    {
        const toc_pd_chunk_status_t *s = wextor_read_pdch_status_entry(pd, pos);
        return s != nullptr ? static_cast<int>(s->tc_kstate) : static_cast<int>(cs_normal);
    }
    static int set_state(uint32_t set) { return wextor_read_ld_entry(ld_id)->tl_rsets[set].tr_state; }
};

TEST(ResyncSizes, EntriesOfChunkletsAndSets)
{
    EXPECT_EQ(ldresync_entry_size(1000), 28040u);
    EXPECT_EQ(ldrsetresync_entry_size(1000 / 4), 770u);
}

// Node 0 (the record names no owner) answers owner 1; node 1's drift is
// recorded and cleared.  Node 1 answers more chunklets and sets than sent.
TEST_F(Resync, DriftOfEachFormRecordedAndCleared)
{
    for (const char *c :
         {"ld set-chunk 1 100 3 --state cs_failed", "ld set-chunk 1 100 4 --reqstate cs_failed",
          "ld set-chunk 1 100 5 --holdoff 1", "ld set-rset 1 100 2 --state rs_pinned",
          "ld set-rset 1 100 3 --holdoff 1", "ld set-rset 1 100 4 --reqstate 1", "fault ld overcount 1 5"})
        ASSERT_TRUE(cluster->ctl_ok(c)) << c;
    uint32_t gen = ti.ti_toc->th_generation;
    std::string out = run();
    const char *lines[] = {
        "Starting wextor LD resync\n",
        "Resyncing with node 0\n",
        "Resyncing with node 1\n",
        "wextor_failover: updated toc state of pd 5 ch 3 ld 100 ldch 3 from normal to stale (backup 2)\n",
        "wextor_failover: cleared backup i/o for pd 5 ch 4 ld 100 ldch 4 (on backup 2)\n",
        "wextor_failover: cleared backup i/o for pd 5 ch 5 ld 100 ldch 5 (on owner 1)",
        "wextor_handle_failover_onerset: update rset toc state - backup node 2 ld 100 set 2 tocstate 1 owner state 2\n",
        "wextor_handle_failover_onerset: update rset bhio - owner 1, ld 100 set 3\n",
        "wextor_handle_failover_onerset: clear backup holdoff - backupnode 2 ld 100 set 4\n",
        "wextor LD resync done\n",
    };
    for (const char *l : lines)
        EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    EXPECT_EQ(out.find("(on owner 1)\n"), std::string::npos) << "that line has no line break";
    EXPECT_EQ(toc_state(3), cs_failed);
    EXPECT_EQ(toc_state(4), cs_normal);
    EXPECT_EQ(set_state(2), rs_pinned);
    EXPECT_EQ(ti.ti_toc->th_generation, gen + 1);
    EXPECT_EQ(ld_calls("CHCMD_SBHIO", 2), 1);
    EXPECT_EQ(ld_calls("CHCMD_STATE", 2), 1);
    EXPECT_EQ(ld_calls("CHCMD_CBHIO", 2), 1);
    EXPECT_EQ(ld_calls("CHCMD_CBHIO", 1), 1);
    EXPECT_EQ(ld_calls("LDCMD_SBHIO", 2), 1);
    for (int n = 0; n < 4; n++)
        EXPECT_EQ(ld_calls("LDCMD_RSETST", n), 1) << "the set's state to every online node " << n;
    EXPECT_EQ(ld_calls("LDCMD_CBHIO", 1), 1);
    EXPECT_EQ(ld_calls("LDCMD_CBHIO", 2), 1);
    EXPECT_EQ(ld_calls("LDCMD_RESYNC", 0), 1);
    EXPECT_EQ(ld_calls("LDCMD_RESYNC", 1), 1);
    EXPECT_EQ(sleeps, 0);
}

// The backup answers once that it has become the owner (its claim as the
// stand-in's fault), so the disk is asked of node 1 again and then done.
TEST_F(Resync, BackupAlreadyOwnerRetriedThenDone)
{
    struct {
        const char *drift, *line, *hold_off;
        std::function<int()> toc;
        int want;
    } cases[] = {
        {"ld set-chunk 1 100 3 --state cs_failed", "backup node 2 has already become owner: retry resync\n",
         "CHCMD_SBHIO", [] { return toc_state(3); }, cs_failed},
        {"ld set-rset 1 100 2 --state rs_pinned",
         "wextor_handle_failover_onerset: backup node 2 has already become owner\n", "LDCMD_SBHIO",
         [] { return set_state(2); }, rs_pinned},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.drift);
        ASSERT_TRUE(cluster->ctl_ok(c.drift));
        ASSERT_TRUE(cluster->ctl_ok("fault ld owner 2 100"));
        const int asked = ld_calls("LDCMD_RESYNC", 1), held = ld_calls(c.hold_off, 2);
        const uint32_t gen = ti.ti_toc->th_generation;
        std::string out = run();
        size_t at = out.find(c.line);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find(c.line, at + 1), std::string::npos) << "one retry: " << out;
        EXPECT_NE(out.find("Resyncing with node 1\n", at), std::string::npos) << "asked again: " << out;
        EXPECT_NE(out.find("wextor LD resync done\n", at), std::string::npos) << out;
        EXPECT_EQ(ld_calls("LDCMD_RESYNC", 1) - asked, 2);
        EXPECT_EQ(ld_calls(c.hold_off, 2) - held, 2) << "the claim, then the hold-off";
        EXPECT_EQ(c.toc(), c.want);
        EXPECT_EQ(ti.ti_toc->th_generation, gen + 1);
    }
    EXPECT_EQ(ld_calls("CHCMD_STATE", 2), 1) << "the chunklet's state to the backup once";
    EXPECT_EQ(sleeps, 0);
}

// A retry asks the disk's sets again; a set pinned in the TOC still counts
// once into the pinned-set count, the newly pinned set once more.
TEST_F(Resync, RetryCountsEachPinnedSetOnce)
{
    ASSERT_TRUE(cluster->ctl_ok("ld set-rset 1 100 1 --state rs_pinned"));
    run();
    ASSERT_EQ(set_state(1), rs_pinned);
    ld_info_t *info = get_ld_info(&sys_tocinfo, ld_id);
    ASSERT_NE(info, nullptr);
    info->ld_unavailcnt = 0; // as read at a start
    ASSERT_TRUE(cluster->ctl_ok("ld set-rset 1 100 2 --state rs_pinned"));
    ASSERT_TRUE(cluster->ctl_ok("fault ld owner 2 100"));
    std::string out = run();
    ASSERT_NE(out.find("wextor_handle_failover_onerset: backup node 2 has already become owner\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(set_state(2), rs_pinned);
    EXPECT_EQ(info->ld_unavailcnt, 2u) << "sets 1 and 2, each once";
}

TEST_F(Resync, OwnerOfflineAskedAgainAfterASecond)
{
    // Node 0 names owner 1, which is offline; after the pause node 0 owns it.
    ASSERT_TRUE(cluster->ctl_ok("ld set-chunk 0 100 6 --state cs_failed"));
    ASSERT_TRUE(cluster->ctl_ok("node down 1"));
    for (const char *c : {"ld set-owner 0 100 1 2", "ld set-owner 2 100 1 2"})
        ASSERT_TRUE(cluster->ctl_ok(c)) << "the kernels still name owner 1: " << c;
    {
        qor::mutex_guard g(&toc_mtx);
        wextor_set_online_nodes(0xD);
    }
    on_sleep = [] { ASSERT_TRUE(cluster->ctl_ok("ld set-owner 0 100 0 2")); };
    std::string out = run();
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(ld_calls("LDCMD_RESYNC", 0), 2) << out;
    EXPECT_EQ(ld_calls("LDCMD_RESYNC", 1), 0);
    EXPECT_EQ(toc_state(6), cs_failed) << out;
}

TEST_F(Resync, NotDefinedOnTheNodeAskedEndsTheDisk)
{
    ASSERT_TRUE(cluster->ctl_ok("ld drop 0 100"));
    ASSERT_TRUE(cluster->ctl_ok("ld set-chunk 1 100 3 --state cs_failed"));
    std::string out = run();
    EXPECT_EQ(ld_calls("LDCMD_RESYNC", 0), 1);
    EXPECT_EQ(ld_calls("LDCMD_RESYNC", 1), 0) << "not sent on: " << out;
    EXPECT_EQ(toc_state(3), cs_normal);
    EXPECT_NE(out.find("wextor LD resync done\n"), std::string::npos) << out;
}

TEST_F(Resync, FailingNodesDroppedThenNoneLeft)
{
    // Node 0 down while counted online: its disks pass to node 1.
    ASSERT_TRUE(cluster->ctl_ok("ld set-chunk 1 100 7 --state cs_failed"));
    ASSERT_TRUE(cluster->ctl_ok("node down 0"));
    std::string out = run();
    EXPECT_NE(out.find("Resyncing with node 1\n"), std::string::npos) << out;
    EXPECT_EQ(toc_state(7), cs_failed);

    // Nodes 1 and 2 the only ones counted online, both down.
    {
        qor::mutex_guard g(&toc_mtx);
        wextor_set_online_nodes(0x6);
    }
    ASSERT_TRUE(cluster->ctl_ok("node down 1"));
    ASSERT_TRUE(cluster->ctl_ok("node down 2"));
    out = run();
    EXPECT_NE(
        out.find(
            "Resyncing with node 0\nResyncing with node 1\nResyncing with node 2\nNo node left to resync 1 LDs with\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("wextor LD resync done\n"), std::string::npos);
}

} // namespace
