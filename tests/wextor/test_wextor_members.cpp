// The cluster monitor's membership step and the weak-battery pass, driven
// directly in this process on an in-process cluster: the joiner's memory
// log, its power-fail clear through "MCFIPS", and the battery lines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_node_utils.h"
#include "qor_print.h"
#include "qor_test_tmp.h"
#include "qor_test_wait.h"
#include "qorsim/sim_cluster.h"
#include "wextor_cli.h"
#include "wextor_daemon.h"
#include "wextor_proc.h"
#include "wextor_state.h"

using namespace std::chrono_literals;

namespace {

// Runs the monitor's membership change, the retrying power-fail clear and the battery check inside
// the test process, on a simulated cluster that starts with only node 0 up. A test changes the
// cluster with control commands, tells the code under test which nodes are online, and compares
// what it prints, caught in a file by StdoutFile, with the expected lines. The fixture opens the
// device before wextor_init; the online mask and sys_tocinfo are globals, so a test sets what it
// needs before the call.
bool contains(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

// This process's standard output into a file while the object lives.
class StdoutFile {
public:
    StdoutFile()
    {
        path_ = qor_test_tmp_template("wextor_out_");
        int fd = mkstemp(path_.data());
        // Text buffered before the switch is flushed first; otherwise it would land in the file
        // and count as output of the code under test.
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutFile()
    {
        // The last buffered text has to reach the file while descriptor 1 still leads there, and
        // before text() reads it back for stderr.
        fflush(stdout);
        if (::testing::Test::HasFailure())
            fprintf(stderr, "%s", text().c_str()); // the failure was reported into the file
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        unlink(path_.c_str());
    }
    std::string text() const { return wx_test::slurp(path_); }

private:
    std::string path_;
    int saved_ = -1;
};

class WextorMembers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        setenv("QOR_DEVICE", c.device(0).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        log_message_init();
        wextor_init(0);
        // WeakBatteryLines compares the whole output for equality, so a time in front of a line
        // would fail it.
        qor_print_use_timestamp = 0;
        wextor_clear_pfail_retry_secs = 0;
    }
    void TearDown() override { sc_close(); }
    qorsim::SimCluster c{{.nodes = 0x3, .in_process = true, .up = 0x1, .svcd = 0x1}};
};

// Stores the pointer, not a copy, so head must outlive its use; the caller passes a static.
void load_toc(toc_header_t *head)
{
    toc_info_t &ti = sys_tocinfo;
    head->th_generation = 9;
    ti.ti_toc = head;
    ti.ti_log_size = TI_MEM_LOG_BYTES;
    ti.ti_last_log_pos = 1000;
    // The step of 7 repeats after 256 bytes, so i / 4096 is added to make pages differ: byte 0 is
    // 0, and byte 4096 is 28672 + 1, stored as 1. A piece copied to a neighbouring page then fails
    // the memcmp.
    for (uint32_t i = 0; i < ti.ti_log_size; i++)
        ti.ti_mem_log[i] = static_cast<uint8_t>(i * 7 + i / 4096);
}

TEST_F(WextorMembers, JoinerGetsMemoryLogAndPowerFailClear)
{
    static toc_header_t head{};
    load_toc(&head);
    wextor_set_online_nodes(0x1);
    ASSERT_TRUE(c.node_up(1));
    StdoutFile out;
    wextor_cluster_change(0x3);
    EXPECT_TRUE(qor_test::wait_until([&] { return contains(out.text(), "Clearing pfail for 1\n"); }, 10s))
        << out.text();
    EXPECT_TRUE(contains(out.text(), "Node 1 online\n"));
    qorsim::SimToclog log = c.toclog(1);
    ASSERT_TRUE(log.ok);
    EXPECT_EQ(log.generation, 9u);
    EXPECT_EQ(log.last_offset, 1000u);
    EXPECT_EQ(log.online, 0x3u);
    ASSERT_EQ(log.bytes.size(), size_t{TI_MEM_LOG_BYTES});
    EXPECT_EQ(memcmp(log.bytes.data(), sys_tocinfo.ti_mem_log, TI_MEM_LOG_BYTES), 0);
    ASSERT_TRUE(qor_test::wait_until(
        [&] { return !wx_test::journal_targets(c, "SCCMD_TOCLOG_CLEARPFAIL").empty(); }, 10s));
    EXPECT_EQ(wx_test::journal_targets(c, "SCCMD_TOCLOG_CLEARPFAIL")[0], std::make_pair(1, 0));
    // Going down prints the offline line.
    ASSERT_TRUE(c.node_down(1));
    wextor_cluster_change(0x1);
    EXPECT_TRUE(contains(out.text(), "Node 1 offline\n"));
}

// The clear-pfail thread against the settings of "MCFIPS".
TEST_F(WextorMembers, ClearPfailFollowsKeyService)
{
    const std::string unable =
        "Unable to immediately clear powerfail save of node 1; will retry periodically.\n";
    const std::string clearing = "Clearing pfail for 1\n";
    struct Case {
        std::vector<std::string> before; // control commands before the thread starts
        std::vector<std::string> after;  // once it has said it will retry
        bool goes_down;
        std::vector<std::string> lines;
    } cases[] = {
        {{"svc set fips unlocked_mask auto"}, {}, false, {clearing}},
        {{"svc set fips unlocked_mask 1"}, {"svc set fips unlocked_mask 3"}, false, {unable, clearing}},
        {{"svc set fips fail_715 refused"}, {"svc set fips fail_715 \"\""}, false, {unable, clearing}},
        {{"svc set fips unlocked_mask 1"},
         {},
         true,
         {unable, "Node 1 went offline before we could clear its powerfail save\n"}},
        {{"svc set fips unlocked_mask auto", "fault ioctl SCCMD_TOCLOG_CLEARPFAIL --status 5 --text no"},
         {},
         false,
         {clearing, "Clear failed: "}},
    };
    // The cases share one cluster and depend on their order. The result of "node up" is ignored
    // because node 1 is down only at the first case and after the fourth, which takes it down. The
    // third case sets no mask and runs with the 3 left by the second.
    for (const Case &k : cases) {
        (void)c.ctl("node up 1");
        ASSERT_TRUE(c.wait("online 3"));
        wextor_set_online_nodes(0x3);
        ASSERT_TRUE(c.ctl_ok("fault clear all"));
        ASSERT_TRUE(c.ctl_ok("svc set fips fail_715 \"\""));
        for (const std::string &cmd : k.before)
            ASSERT_TRUE(c.ctl_ok(cmd)) << cmd;
        StdoutFile out;
        std::thread t([] { wextor_clear_pfail_after_unlocked(reinterpret_cast<void *>(1)); });
        if (!k.after.empty() || k.goes_down) {
            // The setting may change only after the first refusal is printed; sooner, the first
            // try could succeed and the unable line would never come.
            ASSERT_TRUE(qor_test::wait_until([&] { return contains(out.text(), unable); }, 10s))
                << out.text();
            for (const std::string &cmd : k.after)
                ASSERT_TRUE(c.ctl_ok(cmd)) << cmd;
            if (k.goes_down) {
                ASSERT_TRUE(c.node_down(1));
                wextor_set_online_nodes(0x1);
            }
        }
        t.join();
        std::string got = out.text();
        size_t at = 0;
        for (const std::string &l : k.lines) {
            size_t found = got.find(l, at);
            ASSERT_NE(found, std::string::npos) << "missing, in order: " << l << "\nin:\n" << got;
            at = found + l.size();
        }
        if (k.lines.back().back() == '\n') { // the ioctl's error text runs over several lines
            // Equal counts mean the unable line came once, however many retries followed.
            EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), static_cast<long>(k.lines.size())) << got;
        }
    }
}

TEST_F(WextorMembers, WeakBatteryLines)
{
    ASSERT_TRUE(c.node_up(1));
    wextor_set_online_nodes(0x3);
    // The batteries carry over from step to step. 19 turns writethrough on, 10 on node 0 prints
    // nothing because it is on already, and 20 turns it off, so 20 is the lowest value that is not
    // weak. In the last step node 1's query fails, so its 5 is left out and node 0's 100 is the
    // worst.
    struct Step {
        std::vector<std::string> cmds;
        int worst;
        const char *line; // nullptr: none
    } steps[] = {
        {{"node battery 1 50"}, 50, nullptr},
        {{"node battery 1 19"}, 19, "Toggling writethrough to on, worst cache limit is 19%\n"},
        {{"node battery 0 10"}, 10, nullptr},
        {{"node battery 0 100", "node battery 1 20"},
         20,
         "Toggling writethrough to off, worst cache limit is 20%\n"},
        {{"node battery 1 5", "fault ioctl SCCMD_CACHEINFO --node 1 --status 37"}, 100, nullptr},
    };
    for (const Step &s : steps) {
        for (const std::string &cmd : s.cmds)
            ASSERT_TRUE(c.ctl_ok(cmd)) << cmd;
        StdoutFile out;
        EXPECT_EQ(weak_battery_check(), s.worst);
        EXPECT_EQ(out.text(), s.line ? s.line : "") << s.cmds[0];
    }
    EXPECT_FALSE(sys_tocinfo.ti_weak_battery);
}

} // namespace
