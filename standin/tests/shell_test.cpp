// A simulated node's root and cluster shell: the root beside the node's
// socket, the forms the simulator applies beneath the online nodes' roots
// (the caller's own node rebooted last), and texts it refuses whole.
#include <sys/stat.h>

#include "helpers.h"

using namespace qst;
using qorsim::SimCluster;
using namespace std::chrono_literals;

namespace {

// False for any failure of stat, not just for a missing path.
bool exists(const std::string &p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

class Shell : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        // Attaches this process to node 1, which makes node 1 the caller for the shell texts in
        // the tests.
        ASSERT_TRUE(open_dev(c.device(1)));
    }
    void TearDown() override { close_dev(); }
    std::string root(int n) const { return c.state_dir() + "/nodes/" + std::to_string(n) + "/fsroot"; }
    // One bit per node: 0x7 defines nodes 0 to 2 and 0x3 starts 0 and 1. Node 2 exists but stays
    // offline, so the tests can show that commands pass over it.
    SimCluster c{{.nodes = 0x7, .in_process = true, .up = 0x3}};
};

TEST_F(Shell, NodeRootIsBesideTheSocket)
{
    EXPECT_EQ(std::string(qordev_node_root()), root(1));
    // Opened without closing node 1's device first; the root must follow the latest open.
    ASSERT_TRUE(open_dev(c.device(0)));
    EXPECT_EQ(std::string(qordev_node_root()), root(0));
}

TEST_F(Shell, TouchesBeneathOnlineRootsAndRefusesTheRestWhole)
{
    EXPECT_EQ(qordev_shell("pervix touch /var/t/all;pervix sync; pervoth touch /var/t/others"), 0);
    EXPECT_TRUE(exists(root(0) + "/var/t/all"));
    EXPECT_TRUE(exists(root(1) + "/var/t/all"));
    EXPECT_FALSE(exists(root(2) + "/var/t/all")) << "node 2 is not online";
    EXPECT_TRUE(exists(root(0) + "/var/t/others"));
    EXPECT_FALSE(exists(root(1) + "/var/t/others")) << "pervoth skips the caller's node";

    const char *refused[] = {
        "pervix touch /var/t/x; rm -rf /var/t",
        "pervix touch ../x",
        "pervix touch rel/x",
        "pervix touch /var/../x",
        "pervix touch /a /b",
        "touch /var/t/x",
        "pervix touch /var/t/x && reboot",
        "",
        "pervoth sync now",
    };
    for (const char *text : refused) {
        EXPECT_EQ(qordev_shell(text), 1) << text;
        // The first text begins with a command that would be accepted alone, so a missing file
        // shows that nothing ran before the refusal.
        EXPECT_FALSE(exists(root(0) + "/var/t/x")) << text;
    }
    std::string j = c.ctl("journal --name '^shell$'");
    EXPECT_NE(j.find("\"refused\":true"), std::string::npos) << j;
    EXPECT_NE(j.find("rm -rf /var/t"), std::string::npos) << "the refused text is journaled: " << j;
}

TEST_F(Shell, RebootsTheOthersThenTheCaller)
{
    EXPECT_EQ(qordev_shell("pervoth reboot; reboot"), 0);
    // The caller goes down last, so once its entry appears node 0's must be in the journal too.
    ASSERT_TRUE(c.wait("journal 'node down\",\"target\":1'", 10s)) << c.ctl("journal --name 'node'");
    std::string j = c.ctl("journal --name 'node down'");
    // Positions in the journal text stand for order in time. If node 0's entry were absent, find
    // would give npos, the largest value, and the comparison would fail.
    EXPECT_LT(j.find("\"target\":0"), j.find("\"target\":1")) << j;
    EXPECT_EQ(j.find("\"target\":2"), std::string::npos) << j;
}

} // namespace
