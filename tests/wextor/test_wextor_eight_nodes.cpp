// The TOC server on eight simulated nodes, qorsim-svcd and wextor on each,
// ten TOC disks on node pairs, this test as the system manager: a wipe,
// the disks, sixteen logical disks, volumes, call 543 and 300 updates;
// chunklet requests of the kernels of every node and a checkpoint; a
// failover while an update starts (panic_node at point 2), another while
// the flusher writes the log (point 31) with the kernels drifted while
// "readwait" holds the new master's reader, resynced; a power fail with the
// disk writes held, "cluster up" and the replay of the saves; the
// consistency check (style 1) finds nothing.  After each recovery the
// server serves the last acknowledged generation with the records taken
// then, and nothing the run sent is unknown to the stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qor_test_wait.h"
#include "toc_fab.h"
#include "toc_read.h"
#include "wextor_manager.h"
#include "wextor_proc.h"
#include "wextor_update_support.h"

using namespace std::chrono_literals;
using wx_test::WextorProc;

namespace {

bool contains(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

constexpr uint64_t wwn0 = 0x5000C500E8000000ull;
constexpr uint32_t sysid = 34567; // the simulated system's
constexpr int disks = 10;
constexpr uint32_t panic_node = 1, check_consistency = 11;                // injection actions
constexpr uint32_t no_wait = 0, update_start = 2, failed_checkpoint = 31; // points

// The run's time limit: a call that never returns ends the test, naming
// the phase it was in.
const char *volatile phase = "set-up";
extern "C" void out_of_time(int)
{
    const char m[] = "EightNodes: the time limit passed in phase: ";
    (void)!write(2, m, sizeof m - 1);
    (void)!write(2, phase, strlen(phase));
    (void)!write(2, "\n", 1);
    _exit(1);
}

std::string hex16(uint64_t v)
{
    char b[17];
    snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(v));
    return b;
}

// Logical disk i (1 to 16): owner (i - 1) mod 8, the next two nodes its
// backups, eight chunklets of disk 100 + i in sets of two.
std::vector<wx_mgr::ld_spec> sixteen()
{
    std::vector<wx_mgr::ld_spec> v;
    for (uint32_t i = 1; i <= 16; i++) {
        auto n = static_cast<uint8_t>((i - 1) % 8);
        v.push_back({.id = i,
                     .owner = n,
                     .backup = static_cast<uint8_t>((n + 1) % 8),
                     .backup2 = static_cast<uint8_t>((n + 2) % 8),
                     .pd = 100 + i});
    }
    return v;
}

class EightNodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGALRM, out_of_time);
        alarm(240);
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(c.ctl_ok("kernel delay panic_reboot_delay 0")); // a panicked node stays down
        for (int i = 0; i < disks; i++) {
            uint64_t wwn = wwn0 + static_cast<uint64_t>(i);
            std::string prefix = c.state_dir() + "/seed" + std::to_string(i);
            ASSERT_TRUE(toc_fab::write_label(toc_fab::label_block(wwn, sysid, "qorsim"), prefix));
            int a = i % 4, b = a + 4; // node pairs (0,4) (1,5) (2,6) (3,7)
            std::string cmd = "disk add " + hex16(wwn) + " --pdid " + std::to_string(i + 1) +
                              " --blocks 600000 --latency 0 --defined --from-dump " + prefix + " --path " +
                              std::to_string(a) + ":0:0 --path " + std::to_string(b) + ":0:0";
            ASSERT_TRUE(c.ctl_ok(cmd)) << c.ctl(cmd);
        }
        for (int n = 0; n < 8; n++)
            start_server(n);
        ASSERT_TRUE(c.wait("name TSMCALL", 20s)) << w[0]->output();
        setenv("QOR_DEVICE", c.device(7).c_str(), 1);
        ASSERT_EQ(qoropen_sys(0), TE_PASS);
    }
    void TearDown() override { alarm(0); }
    void start_server(int n)
    {
        w[n].reset();
        w[n] = std::make_unique<WextorProc>(c, n, WX_TEST_WEXTOR,
                                            c.state_dir() + "/wextor" + std::to_string(n) + "." +
                                                std::to_string(starts++) + ".out");
    }
    void touch(int node, const char *name)
    {
        std::string p = c.state_dir() + "/nodes/" + std::to_string(node) + "/fsroot" WEXTOR_TOUCH_DIR + name;
        ASSERT_EQ(system(("mkdir -p \"$(dirname '" + p + "')\" && touch '" + p + "'").c_str()), 0);
    }
    std::string touch_path(int node, const char *name) const
    {
        return c.state_dir() + "/nodes/" + std::to_string(node) + "/fsroot" WEXTOR_TOUCH_DIR + name;
    }
    // The image once the server serves one again (the operator lets a
    // fresh start go on meanwhile).
    bool served_again(wx_mgr::image *im, bool override_start = false)
    {
        return qor_test::wait_until(
            [&] {
                if (wx_mgr::served(im))
                    return true;
                if (override_start) {
                    auto *h = static_cast<mcall_t *>(mcall_alloc(528, sizeof(mcts_choosetoc_t)));
                    reinterpret_cast<mcts_choosetoc_t *>(h)->tsct_ovrd = 1;
                    (void)qorcall(&h);
                    mcall_free(h);
                }
                return false;
            },
            40s);
    }
    // The generation call 522 shows (0 when it answers nothing).
    static uint32_t header_generation()
    {
        uint32_t g = 0;
        EXPECT_TRUE(wx_mgr::generation(&g)) << "call 522";
        return g;
    }
    // One FAKE record of the manager: the change and the record it makes.
    static wx_mgr::bytes fake(uint32_t id, uint32_t len, uint8_t fill, wx_mgr::bytes *rec = nullptr)
    {
        wx_mgr::bytes u = wx_test::fake_update(id, len, fill);
        if (rec != nullptr)
            rec->assign(u.begin() + sizeof(mcts_updatetoc_marker_t), u.end());
        return u;
    }
    // Waits for the consistency check that style 1 runs at once on the
    // master; its output from the check on.
    std::string consistency(int master, int compared)
    {
        int before = chunklets_compared();
        size_t from = w[master]->output().size();
        EXPECT_EQ(wx_mgr::arm(no_wait, check_consistency, 1), TE_PASS);
        EXPECT_TRUE(qor_test::wait_until(
            [&] {
                return contains(w[master]->output().substr(from),
                                "Consistency check completed successfully.\n");
            },
            20s))
            << w[master]->output().substr(from);
        EXPECT_EQ(chunklets_compared() - before, compared) << "logical disks the kernels answered in full";
        return w[master]->output().substr(from);
    }
    // LDCMD_CONCHECK answers of the eight chunklets of a logical disk.
    int chunklets_compared() const
    {
        std::string j = c.ctl("journal --limit 200000 --name '^LDCMD_CONCHECK$'");
        std::regex re("\"kind\":\"ld\",\"name\":\"LDCMD_CONCHECK\",\"target\":[0-9],\"status\":0,"
                      "\"info\":\\{\"ld\":[0-9]+,\"pos\":8\\}");
        return static_cast<int>(
            std::distance(std::sregex_iterator(j.begin(), j.end(), re), std::sregex_iterator()));
    }

    qorsim::SimCluster c{{.nodes = 0xFF, .svcd = 0xFF, .fsvc = 0xFF}};
    std::unique_ptr<WextorProc> w[8];
    int starts = 0;
};

TEST_F(EightNodes, UpdatesFailoversResyncAndPowerFailKeepTheToc)
{
    const std::vector<wx_mgr::ld_spec> lds = sixteen();
    std::string text;
    phase = "the manager's set-up";
    ASSERT_EQ(wx_mgr::wipe(sysid, "qorsim"), TE_PASS);
    std::vector<uint64_t> wwns;
    for (int i = 0; i < disks; i++)
        wwns.push_back(wwn0 + static_cast<uint64_t>(i));
    ASSERT_EQ(wx_mgr::update(wx_mgr::entries_of(toc_fab::disk_area(wwns, 0xFF)), 1, &text), TE_PASS) << text;
    ASSERT_EQ(wx_mgr::update(wx_mgr::ld_records(lds), 0, &text), TE_PASS) << text;
    ASSERT_EQ(wx_mgr::update(wx_mgr::vv_records({1, 2, 3, 4, 5, 6, 7, 8}), 0, &text), TE_PASS) << text;
    ASSERT_EQ(wx_mgr::set_owners(lds, 0xFF, &text), TE_PASS) << text;
    for (int n = 0; n < 8; n++)
        ASSERT_TRUE(
            contains(c.ctl("ld show " + std::to_string(n) + " 16"), "\"owner\":7,\"backups\":[0,1,253]"))
            << n << ": " << c.ctl("ld show " + std::to_string(n) + " 16");
    uint32_t gen = 0;
    ASSERT_TRUE(wx_mgr::generation(&gen));
    for (uint32_t i = 1; i <= 300; i++)
        ASSERT_EQ(wx_mgr::update(fake(1000 + i % 50, i % 200, static_cast<uint8_t>(i)), i == 300), TE_PASS)
            << i;
    uint32_t now = 0;
    ASSERT_TRUE(wx_mgr::generation(&now));
    EXPECT_EQ(now, gen + 300);

    phase = "a chunklet request from the kernel of every node, then a checkpoint";
    for (uint32_t n = 0; n < 8; n++) {
        std::string req =
            "ld request-chunk " + std::to_string(n) + " " + std::to_string(n + 1) + " 0 --state cs_failed";
        ASSERT_TRUE(c.ctl_ok(req)) << c.ctl(req);
    }
    wx_mgr::image im;
    ASSERT_TRUE(qor_test::wait_until(
        [&] {
            if (!wx_mgr::served(&im))
                return false;
            for (uint32_t id = 1; id <= 8; id++)
                if (wx_mgr::status_of(im, 100 + id, 0) != cs_failed)
                    return false;
            return true;
        },
        30s))
        << w[0]->output().substr(w[0]->output().size() > 3000 ? w[0]->output().size() - 3000 : 0);
    ASSERT_EQ(wx_mgr::set_var("random_checkpoint_chance", 100), TE_PASS);
    ASSERT_EQ(wx_mgr::update(fake(2000, 64, 1), 1), TE_PASS);
    ASSERT_EQ(wx_mgr::set_var("random_checkpoint_chance", 0), TE_PASS);
    EXPECT_TRUE(contains(w[0]->output(), "Forcing random checkpoint\n")) << "no checkpoint";
    EXPECT_TRUE(contains(w[0]->output(), "checkpoint_toc done: size")) << "no checkpoint";

    // Failover as an update starts: node 0 panics, node 1 takes over from
    // the kernels without the update.
    phase = "failover at update start";
    wx_mgr::image acked;
    ASSERT_TRUE(wx_mgr::served(&acked));
    ASSERT_EQ(wx_mgr::arm(update_start, panic_node, 0), TE_PASS);
    EXPECT_NE(wx_mgr::update(fake(3000, 32, 3)), TE_PASS)
        << "the update the panic cut short was acknowledged";
    ASSERT_TRUE(c.wait("master 1", 20s)) << c.ctl("status");
    EXPECT_TRUE(contains(w[0]->output(), "Panicing node 0\n")) << w[0]->output();
    w[0].reset();
    ASSERT_TRUE(served_again(&im)) << w[1]->output();
    EXPECT_EQ(header_generation(), acked.gen);
    EXPECT_EQ(im.gen, acked.gen);
    EXPECT_TRUE(im.recs == acked.recs) << "the records of generation " << acked.gen;
    ASSERT_TRUE(
        qor_test::wait_until([&] { return contains(w[1]->output(), "Read thread complete.\n"); }, 10s));
    EXPECT_TRUE(contains(w[1]->output(), "Attempting to read failover TOC.\n")) << w[1]->output();
    EXPECT_TRUE(contains(w[1]->output(), "wextor LD resync done\n")) << w[1]->output();

    // Failover as the flusher writes: node 1 panics after acknowledging;
    // node 2's reader waits while the kernels drift, then resyncs them.
    phase = "failover at the log write, drift and resync";
    ASSERT_EQ(wx_mgr::update(fake(2001, 64, 4), 1), TE_PASS) << "the checkpoint after the failover";
    ASSERT_TRUE(wx_mgr::served(&acked));
    touch(2, "readwait");
    ASSERT_EQ(wx_mgr::arm(failed_checkpoint, panic_node, 0), TE_PASS);
    wx_mgr::bytes rec;
    status_t last = wx_mgr::update(fake(3001, 48, 5, &rec));
    ASSERT_TRUE(c.wait("master 2", 20s)) << c.ctl("status") << w[1]->output();
    EXPECT_TRUE(contains(w[1]->output(), "Panicing node 1\n")) << w[1]->output();
    w[1].reset();
    ASSERT_TRUE(
        qor_test::wait_until([&] { return contains(w[2]->output(), "Pausing due to readwait\n"); }, 20s))
        << w[2]->output();
    for (const char *d : {"ld set-chunk 3 4 2 --state cs_failed", "ld set-chunk 2 2 4 --state cs_failed",
                          "ld set-chunk 4 5 3 --holdoff 1", "ld set-rset 5 6 1 --state rs_pinned",
                          "ld set-rset 6 7 2 --holdoff 1"})
        ASSERT_TRUE(c.ctl_ok(d)) << d << ": " << c.ctl(d);
    ASSERT_EQ(unlink(touch_path(2, "readwait").c_str()), 0);
    ASSERT_TRUE(
        qor_test::wait_until([&] { return contains(w[2]->output(), "Read thread complete.\n"); }, 30s))
        << w[2]->output();
    std::string o = w[2]->output();
    for (const char *l :
         {"wextor_failover: updated toc state of pd 104 ch 2 ld 4 ldch 2 from normal to stale (backup 4)\n",
          "wextor_failover: updated toc state of pd 102 ch 4 ld 2 ldch 4 from normal to stale (backup 3)\n",
          "wextor_failover: cleared backup i/o for pd 105 ch 3 ld 5 ldch 3 (on owner 4)",
          "wextor_handle_failover_onerset: update rset toc state - backup node 6 ld 6 set 1 tocstate 1 owner "
          "state 2\n",
          "wextor_handle_failover_onerset: update rset bhio - owner 6, ld 7 set 2\n",
          // Node 0's request reached its owner and first backup, not
          // node 2, LD 1's owner now: the kernel's view is taken.
          "wextor_failover: updated toc state of pd 101 ch 0 ld 1 ldch 0 from stale to normal (backup 253)\n",
          "wextor LD resync done\n"})
        EXPECT_TRUE(contains(o, l)) << l << "\n" << o;
    // The acknowledged update is there (or, unacknowledged, is there or
    // not); the resync's commit adds one generation with the drift.
    ASSERT_TRUE(served_again(&im));
    wx_mgr::image want = acked;
    if (last == TE_PASS || im.gen == acked.gen + 2) {
        want.gen++;
        want.recs.push_back(rec);
        std::sort(want.recs.begin(), want.recs.end());
    }
    EXPECT_EQ(header_generation(), want.gen + 1) << "status of the last update " << last;
    EXPECT_EQ(im.gen, want.gen + 1);
    EXPECT_EQ(wx_mgr::status_of(im, 104, 2), cs_failed);
    EXPECT_EQ(wx_mgr::status_of(im, 102, 4), cs_failed);
    EXPECT_EQ(wx_mgr::set_state_of(im, 6, 1), rs_pinned);
    EXPECT_EQ(wx_mgr::status_of(im, 101, 0), -1) << "back to the state of a fresh record";
    auto drifted = [](const wx_mgr::bytes &r) {
        toc_marker_t m;
        memcpy(&m, r.data(), sizeof m);
        uint32_t k;
        memcpy(&k, r.data() + TM_SIZE, sizeof k);
        return (m.tm_type == LD_TYPE && k == 6) || m.tm_type == PDCH_STATUS_TYPE;
    };
    auto without = [&](std::vector<wx_mgr::bytes> v) {
        v.erase(std::remove_if(v.begin(), v.end(), drifted), v.end());
        return v;
    };
    EXPECT_TRUE(without(im.recs) == without(want.recs)) << "the records besides the drift";
    EXPECT_EQ(std::count_if(im.recs.begin(), im.recs.end(), drifted),
              std::count_if(want.recs.begin(), want.recs.end(), drifted) + 1)
        << "two status records more, one back to a fresh one";
    std::string check = consistency(2, 24);
    EXPECT_FALSE(contains(check, "Consistency check failed")) << check;
    EXPECT_FALSE(contains(check, "Consistency check Failed")) << check;

    phase = "nodes 0 and 1 back; a power fail with the disk writes held";
    for (int n : {0, 1}) {
        ASSERT_TRUE(c.node_up(n));
        start_server(n);
    }
    ASSERT_EQ(wx_mgr::update(fake(2002, 64, 6), 1), TE_PASS) << "the checkpoint after the failover";
    for (int i = 0; i < disks; i++)
        ASSERT_TRUE(c.ctl_ok("fault disk " + hex16(wwns[static_cast<size_t>(i)]) + " --hold"));
    for (uint32_t i = 0; i < 20; i++)
        ASSERT_EQ(wx_mgr::update(fake(4000 + i, 100, static_cast<uint8_t>(i))), TE_PASS) << i;
    ASSERT_TRUE(wx_mgr::served(&acked));
    ASSERT_TRUE(c.ctl_ok("powerfail now"));
    ASSERT_TRUE(qor_test::wait_until([&] { return contains(c.ctl("status"), "\"online\":0"); }, 20s))
        << c.ctl("status");
    for (auto &p : w)
        p.reset();
    ASSERT_TRUE(c.ctl_ok("fault clear all"));
    ASSERT_TRUE(c.ctl_ok("cluster up"));
    ASSERT_TRUE(c.wait("online 255", 30s)) << c.ctl("status");
    for (int n = 0; n < 8; n++)
        start_server(n);
    ASSERT_TRUE(c.wait("name TSMCALL", 20s)) << w[0]->output();
    ASSERT_EQ(qoropen_sys(0), TE_PASS);
    ASSERT_TRUE(served_again(&im, true)) << w[0]->output();
    EXPECT_TRUE(contains(w[0]->output(), "wextor_replay_powerfail_save: Replayed from ")) << w[0]->output();
    EXPECT_EQ(header_generation(), acked.gen);
    EXPECT_EQ(im.gen, acked.gen);
    EXPECT_TRUE(im.recs == acked.recs) << "the records of generation " << acked.gen;

    phase = "the kernels learn the logical disks again and agree with the TOC";
    ASSERT_TRUE(
        qor_test::wait_until([&] { return contains(w[0]->output(), "Read thread complete.\n"); }, 20s));
    ASSERT_EQ(wx_mgr::set_owners(lds, 0xFF, &text), TE_PASS) << text;
    check = consistency(0, 32);
    EXPECT_FALSE(contains(check, "Consistency check failed")) << check;
    EXPECT_FALSE(contains(check, "Consistency check Failed")) << check;
    bool whole = false;
    EXPECT_EQ(wx_mgr::unsimulated(c, &whole), std::vector<std::string>{});
    EXPECT_TRUE(whole) << "the journal lost the run's first entries";
}

} // namespace
