// The TOC server's node-local files and shell texts on a simulated node,
// and its power-fail side: the check of the nodes' power state, the
// immediate power-fail's commands and order, the stuck regulator, the
// present-node mask and clearing the saves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "qor_ioctl.h"
#include "qor_thdpool.h"
#include "qorsim/sim_cluster.h"
#include "toc_read.h"
#include "wextor_paths.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

int pfails_started;
void count_pfail()
{
    pfails_started++;
}

// (name, target) of the power-fail commands in the journal, in order.
std::vector<std::pair<std::string, int>> pf_commands(const qorsim::SimCluster &c)
{
    std::string j = c.ctl("journal --name '^PF_'");
    std::vector<std::pair<std::string, int>> out;
    std::regex re("\"name\":\"(PF_[A-Z_]+)\",\"target\":(-?[0-9]+)");
    for (auto it = std::sregex_iterator(j.begin(), j.end(), re); it != std::sregex_iterator(); ++it)
        out.emplace_back((*it)[1], std::stoi((*it)[2]));
    return out;
}

class WextorPfail : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        setenv("QOR_DEVICE", c.device(1).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        qor_node_host.root = "";
        sys_tocinfo.ti_my_node = 1;
        sys_tocinfo.ti_state = TS_INITING;
        wextor_set_online_nodes(0x3);
        wextor_pfail_after = count_pfail;
        wextor_pfail_pause_secs = 0;
        pfails_started = 0;
    }
    void TearDown() override { sc_close(); }
    std::string root(int n) const { return c.state_dir() + "/nodes/" + std::to_string(n) + "/fsroot"; }
    qorsim::SimCluster c{{.nodes = 0x7, .in_process = true, .up = 0x3}};
};

TEST_F(WextorPfail, NodeFilesAndShellTextsStayInTheNodesTrees)
{
    EXPECT_EQ(std::string(qor_node_root()), root(1));
    EXPECT_EQ(qor_node_file(WEXTOR_RUN_MARKER), root(1) + WEXTOR_RUN_MARKER);
    EXPECT_FALSE(wextor_touch_file_exists("manualstartup"));
    EXPECT_EQ(qor_node_shell("pervix touch " WEXTOR_TOUCH_DIR "manualstartup;pervix sync"), 0);
    EXPECT_TRUE(wextor_touch_file_exists("manualstartup"));
    EXPECT_TRUE(exists(root(0) + WEXTOR_TOUCH_DIR "manualstartup"));
    EXPECT_FALSE(exists(root(2) + WEXTOR_TOUCH_DIR "manualstartup")) << "node 2 is down";
    EXPECT_NE(qor_node_shell("rm -rf " WEXTOR_TOUCH_DIR), 0);
    EXPECT_TRUE(wextor_touch_file_exists("manualstartup"));
}

TEST_F(WextorPfail, CheckStartsThePowerFailOnlyWhenTheNodesAgree)
{
    struct Case {
        const char *setup; // control command before the check
        int started;
    } cases[] = {
        {"powerfail clear", 0},
        {"powerfail ac-loss --nodes 0x2", 0}, // one of two nodes reports a supply failure
        {"powerfail ac-loss --nodes 0x3", 1}, // both do
    };
    for (const Case &k : cases) {
        pfails_started = 0;
        ASSERT_TRUE(c.ctl_ok(k.setup)) << k.setup;
        check_pfail_now();
        EXPECT_EQ(pfails_started, k.started) << k.setup;
    }
    ASSERT_TRUE(c.ctl_ok("powerfail clear"));
    pfails_started = 0;
    qor_node_shell("pervix touch " WEXTOR_TOUCH_DIR "noacfailshutdown");
    ASSERT_TRUE(c.ctl_ok("powerfail ac-loss --nodes 0x3"));
    check_pfail_now();
    EXPECT_EQ(pfails_started, 0) << "noacfailshutdown";
}

// Both questions go to every node at once: node 1 answers while node 0's
// first answer is held back; the answers are then read in node order.
TEST_F(WextorPfail, CheckAsksEveryNodeAtOnceAndReadsTheAnswersInNodeOrder)
{
    if (sys_tocinfo.ti_pool == nullptr)
        sys_tocinfo.ti_pool = qor_thdpool_create(1, 16, 2, 0, -1, "toc_pool", nullptr, nullptr);
    ASSERT_TRUE(c.ctl_ok("powerfail ac-loss --nodes 0x3"));
    ASSERT_TRUE(c.ctl_ok("fault ioctl PF_GETSTATE --node 0 --delay 1000 --count 1"));
    testing::internal::CaptureStdout();
    check_pfail_now();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pfails_started, 1);
    size_t first = out.find("check_pfail_now found pfail on node 0\n");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("check_pfail_now found pfail on node 1\n", first), std::string::npos) << out;
    std::string j = c.ctl("journal --name '^PF_GETSTATE$'");
    size_t held = j.find("\"name\":\"PF_GETSTATE\",\"target\":0,");
    size_t other = j.find("\"name\":\"PF_GETSTATE\",\"target\":1,");
    ASSERT_NE(held, std::string::npos) << j;
    ASSERT_NE(other, std::string::npos) << j;
    EXPECT_LT(other, held) << "node 1 was asked only after node 0 answered: " << j;
}

TEST_F(WextorPfail, ImmediatePowerFailSavesEveryOnlineNodeThenSublocksThisNodeLast)
{
    wextor_immediate_pfail();
    EXPECT_EQ(pfails_started, 1);
    std::vector<std::pair<std::string, int>> want = {
        {"PF_SAVE", 0}, {"PF_SAVE", 1}, {"PF_SUBLCK_SAVE", 0}, {"PF_SUBLCK_SAVE", 1}};
    EXPECT_EQ(pf_commands(c), want);
    std::string saves = c.ctl("journal --name 'pfail save'");
    EXPECT_NE(saves.find("\"online\":3,\"reason\":2"), std::string::npos) << saves;
    // A node handling a power failure is enough for the next check.
    pfails_started = 0;
    check_pfail_now();
    EXPECT_EQ(pfails_started, 1);
}

// A scratch instance names no node of its own: every online node is
// sublocked in the one sweep.
TEST_F(WextorPfail, ImmediatePowerFailOfAScratchInstance)
{
    sys_tocinfo.ti_my_node = TI_NO_NODE;
    wextor_immediate_pfail();
    std::vector<std::pair<std::string, int>> want = {
        {"PF_SAVE", 0}, {"PF_SAVE", 1}, {"PF_SUBLCK_SAVE", 0}, {"PF_SUBLCK_SAVE", 1}};
    EXPECT_EQ(pf_commands(c), want);
}

uint32_t por_value;
uint32_t por_reader(node_t)
{
    return por_value;
}

TEST_F(WextorPfail, RegulatorStuckOnTheThirdEqualReading)
{
    wextor_por_state_reader = por_reader;
    struct Reading {
        uint32_t value;
        int stuck;
    } readings[] = {{3, 0}, {3, 0}, {WEXTOR_NO_POR_READING, 0}, {3, 0}, {4, 0}, {4, 0}, {4, 1}};
    for (const Reading &r : readings) {
        por_value = r.value;
        EXPECT_EQ(consistent_bad_power_regulator_state(0x1, 0x3), r.stuck) << r.value;
    }
    EXPECT_EQ(consistent_bad_power_regulator_state(0x3, 0x3), 0) << "no node missing";
}

TEST_F(WextorPfail, PresentNodesAndClearingSaves)
{
    EXPECT_EQ(get_present_nodes(0), 0x7u);
    EXPECT_EQ(get_present_nodes(1), 0xFu) << "node 2's partner counts as present";
    wextor_clear_pfail(0x5); // node 2 is down: printed, nothing else
    std::string j = c.ctl("journal --name SCCMD_TOCLOG_CLEARPFAIL");
    EXPECT_NE(j.find("\"target\":0,\"status\":0"), std::string::npos) << j;
    EXPECT_NE(j.find("\"target\":2,\"status\":37"), std::string::npos) << j;
}

} // namespace
