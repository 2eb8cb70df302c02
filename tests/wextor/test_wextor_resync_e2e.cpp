// The logical-disk resync through a real failover start, on three nodes:
// the master's server serves a TOC with three logical disks that call 543
// defined in every kernel; the master goes down, and while "readwait"
// holds the new master's reader the kernels drift; the reader's resync then
// records the drift in the TOC, sends the commands and prints its lines.
// An owner that is down and comes back is asked again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qor_test_wait.h"
#include "toc_read.h"
#include "wextor_manager.h"
#include "wextor_proc.h"

using namespace std::chrono_literals;
using wx_test::WextorProc;

namespace {

bool contains(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

// LD 1: owner 0, passes to node 1 when 0 goes down; LD 2 owned by node 1;
// LD 3 by node 2.  Each on its own disk.
const std::vector<wx_mgr::ld_spec> lds = {
    {.id = 1, .owner = 0, .backup = 1, .backup2 = 2, .pd = 11},
    {.id = 2, .owner = 1, .backup = 2, .backup2 = 0, .pd = 12},
    {.id = 3, .owner = 2, .backup = 1, .backup2 = 0, .pd = 13},
};

// Three nodes, wextor on node 0 (the master) and on the node whose reader
// "readwait" is to hold; this process the manager on node 2.  start()
// wipes and adds the logical disks, which call 543 defines everywhere.
class WextorResync : public ::testing::Test {
protected:
    void start(int held, const std::vector<wx_mgr::ld_spec> &with)
    {
        ASSERT_TRUE(c.start());
        std::string dir = c.state_dir();
        hold = dir + "/nodes/" + std::to_string(held) + "/fsroot" WEXTOR_TOUCH_DIR "readwait";
        ASSERT_EQ(system(("mkdir -p \"$(dirname '" + hold + "')\" && touch '" + hold + "'").c_str()), 0);
        w0 = std::make_unique<WextorProc>(c, 0, WX_TEST_WEXTOR, dir + "/wextor0.out");
        wn = std::make_unique<WextorProc>(c, held, WX_TEST_WEXTOR,
                                          dir + "/wextor" + std::to_string(held) + ".out");
        ASSERT_TRUE(c.wait("name TSMCALL", 20s)) << w0->output();
        setenv("QOR_DEVICE", c.device(2).c_str(), 1);
        ASSERT_EQ(qoropen_sys(0), TE_PASS);
        ASSERT_EQ(wx_mgr::wipe(34567, "resync"), TE_PASS);
        std::string text;
        ASSERT_EQ(wx_mgr::update(wx_mgr::ld_records(with), 0, &text), TE_PASS) << text;
        ASSERT_EQ(wx_mgr::set_owners(with, 0x7, &text), TE_PASS) << text;
    }
    qorsim::SimCluster c{{.nodes = 0x7, .svcd = 0x7, .fsvc = 0x7}};
    std::string hold;                   // the readwait file
    std::unique_ptr<WextorProc> w0, wn; // the master's server, the held one
};

TEST_F(WextorResync, DriftWhileTheReaderWaitsIsRecordedAndCleared)
{
    ASSERT_NO_FATAL_FAILURE(start(1, lds));
    WextorProc &w1 = *wn;
    for (int n : {0, 1, 2})
        ASSERT_TRUE(
            contains(c.ctl("ld show " + std::to_string(n) + " 1"), "\"owner\":0,\"backups\":[1,2,253]"))
            << c.ctl("ld show " + std::to_string(n) + " 1");
    wx_mgr::image before;
    ASSERT_TRUE(wx_mgr::served(&before));

    ASSERT_TRUE(c.node_down(0));
    ASSERT_TRUE(qor_test::wait_until([&] { return contains(w1.output(), "Pausing due to readwait\n"); }, 20s))
        << w1.output();
    ASSERT_TRUE(contains(c.ctl("ld show 1 1"), "\"owner\":1,\"backups\":[2,253,253]"))
        << c.ctl("ld show 1 1");
    for (const char *d : {"ld set-chunk 1 1 1 --state cs_failed", "ld set-chunk 1 1 2 --reqstate cs_failed",
                          "ld set-chunk 1 1 3 --holdoff 1", "ld set-rset 1 2 0 --state rs_pinned",
                          "ld set-rset 1 2 1 --holdoff 1", "ld set-rset 2 3 2 --reqstate 1",
                          "ld set-chunk 2 3 5 --state cs_failed"})
        ASSERT_TRUE(c.ctl_ok(d)) << d << ": " << c.ctl(d);
    ASSERT_EQ(unlink(hold.c_str()), 0);
    ASSERT_TRUE(qor_test::wait_until([&] { return contains(w1.output(), "Read thread complete.\n"); }, 30s))
        << w1.output();

    std::string o = w1.output();
    const char *lines[] = {
        "Attempting to read failover TOC.\n",
        "Starting wextor LD resync\n",
        "Resyncing with node 1\n",
        "Resyncing with node 2\n",
        "wextor_failover: updated toc state of pd 11 ch 1 ld 1 ldch 1 from normal to stale (backup 2)\n",
        "wextor_failover: cleared backup i/o for pd 11 ch 2 ld 1 ldch 2 (on backup 2)\n",
        "wextor_failover: cleared backup i/o for pd 11 ch 3 ld 1 ldch 3 (on owner 1)",
        "wextor_handle_failover_onerset: update rset toc state - backup node 2 ld 2 set 0 tocstate 1 owner state 2\n",
        "wextor_handle_failover_onerset: update rset bhio - owner 1, ld 2 set 1\n",
        "wextor_handle_failover_onerset: clear backup holdoff - backupnode 1 ld 3 set 2\n",
        "wextor_failover: updated toc state of pd 13 ch 5 ld 3 ldch 5 from normal to stale (backup 1)\n",
        "wextor LD resync done\n",
    };
    for (const char *l : lines)
        EXPECT_TRUE(contains(o, l)) << l << "\n" << o;
    EXPECT_LT(o.find("wextor LD resync done\n"), o.find("Read thread complete.\n"));

    // The TOC: one generation more, holding the drifted states.
    wx_mgr::image after;
    ASSERT_TRUE(wx_mgr::served_within(&after, 20s)) << w1.output();
    EXPECT_EQ(after.gen, before.gen + 1);
    EXPECT_EQ(wx_mgr::status_of(after, 11, 1), cs_failed);
    EXPECT_EQ(wx_mgr::status_of(after, 13, 5), cs_failed);
    EXPECT_EQ(wx_mgr::status_of(after, 11, 2), -1) << "a pending request is not recorded";
    EXPECT_EQ(wx_mgr::set_state_of(after, 2, 0), rs_pinned);
    EXPECT_EQ(wx_mgr::set_state_of(after, 2, 1), rs_normal);

    // The commands: the backups told, the hold-offs cleared.
    using targets = std::vector<std::pair<int, int>>;
    auto journal_targets = [this](const char *name) { return wx_mgr::ioctl_targets(c, name); };
    EXPECT_EQ(journal_targets("CHCMD_SBHIO"), (targets{{2, 0}, {1, 0}}));
    EXPECT_EQ(journal_targets("CHCMD_STATE"), (targets{{2, 0}, {1, 0}}));
    targets cbhio = journal_targets("CHCMD_CBHIO");
    std::sort(cbhio.begin(), cbhio.end());
    EXPECT_EQ(cbhio, (targets{{1, 0}, {2, 0}}));
    EXPECT_EQ(journal_targets("LDCMD_SBHIO"), (targets{{2, 0}}));
    targets rsetst = journal_targets("LDCMD_RSETST");
    std::sort(rsetst.begin(), rsetst.end());
    EXPECT_EQ(rsetst, (targets{{1, 0}, {2, 0}})) << "the set's state to every online node";
    targets ldcbhio = journal_targets("LDCMD_CBHIO");
    std::sort(ldcbhio.begin(), ldcbhio.end());
    EXPECT_EQ(ldcbhio, (targets{{1, 0}, {1, 0}})) << "the owner's set hold-off, the backup's request";
    std::string b = c.ctl("ld show 2 1");
    EXPECT_TRUE(contains(b, "\"pos\":1,\"pdid\":11,\"pdch\":1,")) << b;
    EXPECT_FALSE(contains(c.ctl("ld show 1 1"), "\"holdoff\":true")) << c.ctl("ld show 1 1");
    bool whole = false;
    EXPECT_EQ(wx_mgr::unsimulated(c, &whole), std::vector<std::string>{});
    EXPECT_TRUE(whole) << "the journal lost the run's first entries";
}

// LD 1's owner (node 0) and only backup (node 1) go down, so the kernel of
// node 2 keeps naming node 0; the resync asks again each second and, once
// node 0 is back (its kernel no longer defines the disk), ends.
TEST_F(WextorResync, OwnerThatComesBackIsAskedAgain)
{
    ASSERT_NO_FATAL_FAILURE(start(2, {{.id = 1, .owner = 0, .backup = 1, .backup2 = 253, .pd = 11}}));
    WextorProc &w2 = *wn;

    ASSERT_TRUE(c.node_down(1));
    ASSERT_TRUE(c.node_down(0));
    ASSERT_TRUE(qor_test::wait_until([&] { return contains(w2.output(), "Pausing due to readwait\n"); }, 20s))
        << w2.output();
    ASSERT_TRUE(contains(c.ctl("ld show 2 1"), "\"owner\":0,")) << c.ctl("ld show 2 1");
    ASSERT_EQ(unlink(hold.c_str()), 0);
    auto asked = [&w2](int node) {
        std::string o = w2.output(), l = "Resyncing with node " + std::to_string(node) + "\n";
        int n = 0;
        for (size_t at = o.find(l); at != std::string::npos; at = o.find(l, at + 1))
            n++;
        return n;
    };
    ASSERT_TRUE(qor_test::wait_until([&] { return asked(2) >= 2; }, 20s)) << "asked again after a second\n"
                                                                          << w2.output();
    EXPECT_FALSE(contains(w2.output(), "Read thread complete.\n")) << w2.output();
    ASSERT_TRUE(c.node_up(0));
    ASSERT_TRUE(qor_test::wait_until([&] { return contains(w2.output(), "Read thread complete.\n"); }, 20s))
        << "the returned owner was never asked\n"
        << w2.output();
    EXPECT_EQ(asked(0), 2) << "first as the recorded owner's pick, then once back\n" << w2.output();
}

} // namespace
