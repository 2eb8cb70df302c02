// The daemon on simulated nodes (in node sandboxes as root): it binds
// "<N>.node" and serves; in the foreground its lines keep their time
// stamps, daemonized they lose them; a second instance on a node ends with
// the bind error; its threads start in order, the stress threads only at a
// first start.
#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "hulmad_daemon_fixture.h"

namespace hm_test {
namespace {

using HulmadDaemon = HulmadNodes;

// The line that names the host-name request, with what precedes it.
std::string hostname_line(const std::string &out)
{
    size_t at = out.find("Received message to set hostname to ");
    if (at == std::string::npos)
        return "";
    size_t begin = out.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return out.substr(begin, out.find('\n', at) - begin);
}

TEST_F(HulmadDaemon, ForegroundKeepsTimeStampsADaemonDropsThem)
{
    auto fg = start(1, "fg.out");
    auto bg = start(2, "bg.out", {}, false);
    EXPECT_EQ(bg->exit_status(), 0); // the first parent leaves at once
    ASSERT_TRUE(bound(1)) << fg->output();
    ASSERT_TRUE(bound(2)) << bg->output();
    os_set_hostname_work(1, "SER1");
    os_set_hostname_work(2, "SER2");
    ASSERT_TRUE(qor_test::wait_until([&] { return !hostname_line(fg->output()).empty(); })) << fg->output();
    ASSERT_TRUE(qor_test::wait_until([&] { return !hostname_line(bg->output()).empty(); })) << bg->output();
    EXPECT_NE(hostname_line(fg->output()).find(" UTC {"), std::string::npos) << hostname_line(fg->output());
    EXPECT_EQ(hostname_line(bg->output()), "Received message to set hostname to SER2-2");
    c_->node_down(2); // ends the daemon of node 2 with its node
}

TEST_F(HulmadDaemon, SecondInstanceOnANodeEndsWithTheBindError)
{
    auto first = start(1, "first.out");
    ASSERT_TRUE(bound(1)) << first->output();
    auto second = start(1, "second.out", {"--foreground"}, false);
    EXPECT_EQ(second->exit_status(), 1);
    EXPECT_NE(second->output().find("NS: Error ("), std::string::npos) << second->output();
    EXPECT_GT(os_get_time(1), 0); // the first still serves
}

TEST_F(HulmadDaemon, ThreadsStartInOrderAndTheStressThreadsAtTheFirstStart)
{
    auto d = start(1, "threads.out");
    ASSERT_TRUE(bound(1)) << d->output();
    ASSERT_TRUE(qor_test::wait_until([&] {
        auto n = thread_names(d->pid());
        return !n.empty() && n.back() == "message_process";
    })) << testing::PrintToString(thread_names(d->pid()));
    // The management-call thread names itself once it runs: the list is
    // taken once it holds still.
    std::vector<std::string> names = thread_names(d->pid());
    ASSERT_TRUE(qor_test::wait_until([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<std::string> now = thread_names(d->pid());
        bool still = now == names;
        names = now;
        return still;
    })) << testing::PrintToString(names);
    EXPECT_EQ(names.front(), "hulmad");
    // The health threads; the mirror keeps trying while the master serves nothing.
    for (const char *t : {"housekeeper", "match_idefiles", "watcher"})
        EXPECT_NE(std::find(names.begin(), names.end(), t), names.end()) << t;
    for (const std::string &n : names) {
        EXPECT_LE(n.size(), 15u) << n;
        EXPECT_EQ(n.find("rc_stress"), std::string::npos) << n;
    }
    EXPECT_EQ(os_rc_stress_stop(1), 1); // a stop starts nothing
    EXPECT_EQ(thread_names(d->pid()), names);
    EXPECT_EQ(os_rc_stress_start(1, "127.0.0.9"), 1);
    EXPECT_EQ(os_rc_stress_stop(1), 1);
    std::vector<std::string> after;
    ASSERT_TRUE(qor_test::wait_until([&] {
        after = thread_names(d->pid());
        return after.size() == names.size() + 2 &&
               std::count(after.begin(), after.end(), "message_process") == 1;
    })) << testing::PrintToString(after);
    EXPECT_EQ(after[after.size() - 2], "rc_stress_work");
    EXPECT_EQ(after.back(), "rc_stress_recei");
}

} // namespace
} // namespace hm_test
