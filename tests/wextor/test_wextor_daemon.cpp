// The daemon on a simulated cluster: only the master's instance starts,
// drains the old ioctls with a barrier to every node, registers on every
// online node, asks for hints and serves "TSMCALL"; a new master's
// instance takes over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qor_ioctl.h"
#include "qor_toc.h"

#include "qor_test_tmp.h"
#include "qor_test_wait.h"
#include "wextor_proc.h"

using namespace std::chrono_literals;
using wx_test::WextorProc;

namespace {

bool contains(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

class WextorDaemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(c.start()); }
    std::string out(int node) { return c.state_dir() + "/wextor" + std::to_string(node) + ".out"; }
    qorsim::SimCluster c{{.nodes = 0x3}};
};

TEST_F(WextorDaemon, MasterStartsOtherWaitsAndTakesOver)
{
    WextorProc w0(c, 0, WX_TEST_WEXTOR, out(0));
    ASSERT_TRUE(c.wait("name TSMCALL", 20s)) << w0.output();
    WextorProc w1(c, 1, WX_TEST_WEXTOR, out(1));
    ASSERT_TRUE(qor_test::wait_until([&] { return contains(w0.output(), "Nodes 0x03 online"); }, 10s))
        << w0.output();
    EXPECT_TRUE(contains(w0.output(), "Waiting for ioctls to finish.\n"));
    EXPECT_TRUE(contains(w0.output(), "Done waiting for ioctls to finish.\n"));

    // The barrier to every node in turn, 37 where the node is not online.
    std::vector<std::pair<int, int>> want;
    for (int n = 0; n < 8; n++)
        want.emplace_back(n, n < 2 ? 0 : 37);
    EXPECT_EQ(wx_test::journal_targets(c, "SCCMD_BARRIER"), want);
    std::vector<std::pair<int, int>> regs = {{0, 0}, {1, 0}};
    EXPECT_EQ(wx_test::journal_targets(c, "SCCMD_REG_IOCTLSRC"), regs);
    EXPECT_TRUE(contains(c.ctl("journal --name 'event posted'"), "\"type\":249")) << "no hints event";
    std::string status = c.ctl("status");
    EXPECT_TRUE(contains(status, "\"source_pid\":" + std::to_string(w0.pid()))) << status;

    // Node 1 stays silent while node 0 is the master.
    EXPECT_FALSE(contains(w1.output(), "Waiting for ioctls")) << w1.output();

    ASSERT_TRUE(c.node_down(0));
    ASSERT_TRUE(qor_test::wait_until([&] { return contains(w1.output(), "Nodes 0x02 online"); }, 20s))
        << w1.output();
    EXPECT_TRUE(contains(w1.output(), "Done waiting for ioctls to finish.\n"));
    ASSERT_TRUE(c.node_up(0));
    ASSERT_TRUE(qor_test::wait_until([&] { return contains(w1.output(), "Node 0 online\n"); }, 10s))
        << w1.output();
    // The joiner without a TOC: registration only, no memory log.
    EXPECT_EQ(wx_test::journal_targets(c, "SCCMD_TOCLOG_SETINFO").size(), 0u);
    EXPECT_EQ(wx_test::journal_targets(c, "SCCMD_REG_IOCTLSRC").back(), std::make_pair(0, 0));
}

// A block write of an earlier process, held by the disk, keeps the drain
// waiting until it lands.
TEST(WextorDaemonDrain, HeldWriteHoldsBackTheBarrier)
{
    constexpr uint64_t wwn = 0x5000C50000000042ull;
    constexpr uint64_t handle0 = 0x5100000000000000ull;
    qorsim::SimCluster c{{.nodes = 0x1, .disks = {{.wwn = wwn, .pdid = 0}}}};
    ASSERT_TRUE(c.start());
    setenv("QOR_DEVICE", c.device(0).c_str(), 1);
    ASSERT_EQ(sc_open_try(), 1);
    ASSERT_TRUE(c.ctl_ok("fault disk 5000C50000000042 --hold")) << c.ctl("disk list");
    std::atomic<bool> landed{false};
    std::thread earlier([&] {
        std::vector<uint8_t> block(512, 0x5A);
        void *failed = node_handle_write(0, handle0, 0, block.data(), 512, 1, 100);
        if (failed != nullptr)
            ioctl_free(&failed);
        landed = true;
    });
    ASSERT_TRUE(c.wait("parked 1", 10s)) << "the earlier write was not held";
    WextorProc w(c, 0, WX_TEST_WEXTOR, c.state_dir() + "/wextor0.out");
    ASSERT_TRUE(
        qor_test::wait_until([&] { return contains(w.output(), "Waiting for ioctls to finish.\n"); }, 10s))
        << w.output();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(contains(w.output(), "Done waiting")) << w.output();
    EXPECT_FALSE(landed.load());
    ASSERT_TRUE(c.ctl_ok("fault clear all"));
    earlier.join();
    EXPECT_TRUE(qor_test::wait_until(
        [&] { return contains(w.output(), "Done waiting for ioctls to finish.\n"); }, 10s))
        << w.output();
    sc_close();
}

} // namespace
