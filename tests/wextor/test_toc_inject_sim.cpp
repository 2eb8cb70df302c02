// The injection actions that reach the kernels, on an in-process cluster of
// three nodes: the consistency check of a logical disk against its owner's
// and first backup's tables, drifted through the stand-in's control, in
// each failure style; the node panics and the cluster panic, this node's
// own request last.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor_test_journal.h"
#include "toc_inject.h"
#include "wextor_ld_fixture.h"

using namespace std::chrono_literals;

namespace {

using wx_test::panics;

class TocInjectSim : public wx_test::LdCluster {
protected:
    // The check run at once with a style; what it printed.
    std::string check(int style)
    {
        qor_inj_ifc_t i{};
        i.inj_point = TIP_NO_WAIT;
        // TIP_NO_WAIT runs the action inside register_inj, so the capture around that call holds
        // the check's whole output.
        i.inj_action = TIA_CHECK_CONSISTENCY;
        i.inj_device_id = 0xFFFFFFFEu;
        i.inj_value = style;
        // Flushed first so that text buffered earlier does not land in the capture; the callers
        // compare the output exactly.
        fflush(stdout);
        testing::internal::CaptureStdout();
        EXPECT_EQ(register_inj(&i), 0);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(TocInjectSim, ConsistencyCheckOfOwnerAndFirstBackup)
{
    ASSERT_NO_FATAL_FAILURE(define_ld());
    const std::string start = "Checking consistency...\n",
                      done = "Consistency check completed successfully.\n";
    EXPECT_EQ(check(1), start + done) << "kernels as the TOC";

    // The six changes give five lines: passthru and none give no line, the failed state, the
    // requested state and the backup holdoff one each, and the two flags of the last command one
    // each.
    for (const char *drift : {"ld set-chunk 1 5 1 --state passthru", "ld set-chunk 1 5 0 --state none",
                              "ld set-chunk 1 5 2 --state failed", "ld set-chunk 1 5 3 --reqstate failed",
                              "ld set-chunk 2 5 0 --backup-holdoff 1", "ld set-chunk 2 5 3 --flag arcnt,prs"})
        ASSERT_TRUE(cluster_->ctl_ok(drift)) << drift;
    // The order matters as well as the text: node 1 before node 2, and within a node by chunklet.
    const std::string lines =
        "Consistency check failed: Disagreement between wextor and node 1 of state of LD 5 chunklet 2\n"
        "Consistency check failed: On node 1, ch_reqstate is not cs_none for LD 5 chunklet 3.\n"
        "Consistency check failed: On node 2, ch_backup_holdoffio is set for LD 5 chunklet 0.\n"
        "Consistency check Failed: On node 2, ch_arcnt_holdoffio is set for LD 5 chunklet 3.\n"
        "Consistency check Failed: On node 2, ch_prs_holdoffio is set for LD 5 chunklet 3.\n";
    EXPECT_EQ(check(1), start + lines + done) << "passthru is normal; cs_none is not compared";
    EXPECT_TRUE(panics.empty()) << "style 1 only reports";

    EXPECT_EQ(check(0), start + lines + done);
    // The recorded panic returns, so the check runs on through all five failures and still prints
    // its closing line.
    EXPECT_EQ(panics, std::vector<std::string>(5, "Consistency check failed."))
        << "style 0: a panic per failure";

    panics.clear();
    ASSERT_TRUE(cluster_->node_down(2));
    // The expected text is cut at the first line about node 2, which leaves the two lines about
    // node 1.
    EXPECT_EQ(check(7), start + lines.substr(0, lines.find("Consistency check failed: On node 2")) + done)
        << "a node down is skipped";
    EXPECT_TRUE(panics.empty()) << "other styles only report";

    // Style 3 panics the cluster: every other node first, this node last.
    std::string out = check(3);
    EXPECT_NE(out.find("Consistency check failed - panicing system.\n"), std::string::npos) << out;
    // The number is a mask of the nodes online, so 0 means that all are down.
    ASSERT_TRUE(cluster_->wait("online 0", 10s)) << "the cluster did not go down";
    std::string j = cluster_->ctl("journal --name 'kernel panic'");
    size_t own = j.rfind("\"target\":0");
    ASSERT_NE(own, std::string::npos) << j;
    // If node 1 had no request, rfind would give npos, the largest size_t, and the comparison
    // would fail too.
    EXPECT_GT(own, j.rfind("\"target\":1")) << "this node's panic last: " << j;
    EXPECT_EQ(qor_test_journal_count(*cluster_, "kernel panic"), 2) << "node 2 was down already";
    // Recorded after the node's own panic request came back, which happens here because the test's
    // process outlives its simulated kernel.
    EXPECT_EQ(panics.back(), "Node should have paniced by now");
}

TEST_F(TocInjectSim, NodePanicRequestsWithTheDeviceFilter)
{
    qor_inj_ifc_t i{};
    i.inj_point = TIP_AFTER_CHSTCR_BU;
    i.inj_action = TIA_PANIC_NODE2;
    i.inj_device_id = 9;
    ASSERT_EQ(register_inj(&i), 0);
    // The injection is armed for 9, so passing with 8 must send no request and leave it armed for
    // the next pass.
    wextor_inj(TIP_AFTER_CHSTCR_BU, 8);
    EXPECT_EQ(qor_test_journal_count(*cluster_, "kernel panic"), 0) << "another LD";
    wextor_inj(TIP_AFTER_CHSTCR_BU, 9);
    // Mask 3 is nodes 0 and 1, so only node 2 has gone.
    ASSERT_TRUE(cluster_->wait("online 3", 10s)) << "node 2 did not go down";
    EXPECT_TRUE(panics.empty()) << "panic_node2 returns";

    // The same structure is used again; point, action and device are all set anew, since the old
    // device 9 would otherwise remain as a filter.
    i.inj_point = TIP_NO_WAIT;
    i.inj_action = TIA_PANIC_NODE;
    i.inj_device_id = 0xFFFFFFFEu;
    ASSERT_EQ(register_inj(&i), 0);
    // Node 0 leaves the mask 3, and 2 remains, which is node 1 alone.
    ASSERT_TRUE(cluster_->wait("online 2", 10s)) << "this node did not go down";
    EXPECT_EQ(panics, std::vector<std::string>{"Node should have paniced by now"});
}

} // namespace
