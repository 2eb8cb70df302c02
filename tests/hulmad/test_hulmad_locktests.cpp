// The lock self-tests: each scenario's threads and their lines, the lock
// cycles ending the process in the deadlock detection, the load and
// transition tests, and two self-tests asked for at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hulmad_mutex_test.h"
#include "qor_test_death.h"
#include "qor_test_threads.h"
#include "qor_test_wait.h"

namespace {

// One printed line: the thread's id and name, and the text.
struct printed_line {
    int tid;
    std::string thread, text;
};

std::vector<printed_line> lines_of(const std::string &out)
{
    std::vector<printed_line> v;
    std::regex re("\\{([0-9]+)\\} \\{ *([^} ]*) *\\} (.*)");
    std::istringstream in(out);
    std::string l;
    std::smatch m;
    while (std::getline(in, l))
        if (std::regex_search(l, m, re))
            v.push_back({std::stoi(m[1]), m[2], m[3]});
    return v;
}

// The lines a script's thread prints: grabs in order, releases in reverse.
std::vector<std::string> script_lines(const int *script)
{
    std::vector<std::string> v, rel;
    for (int i = 0; script[i] != -1; i += 2) {
        v.push_back("Grabbing mutex " + std::to_string(script[i]));
        v.push_back("Grabbed mutex " + std::to_string(script[i]));
        rel.insert(rel.begin(), "Releasing mutex " + std::to_string(script[i]));
    }
    v.insert(v.end(), rel.begin(), rel.end());
    return v;
}

struct scenario_case {
    const char *what;
    int (*run)(int);
    int testcase;
    const char *thread; // the scripts' thread body
};

TEST(LockSelfTest, ConsistentScenariosRunEveryScriptInOrder)
{
    const scenario_case cases[] = {
        {"mutex 0", mutex_test, 0, "mutex_test_thread"},
        {"mutex 2", mutex_test, 2, "mutex_test_thread"},
        {"mutex 4", mutex_test, 4, "mutex_test_thread"},
        {"rw 4", mutex_test_rw, 4, "mutex_test_thread_rw"},
    };
    for (const scenario_case &k : cases) {
        SCOPED_TRACE(k.what);
        testing::internal::CaptureStdout();
        int rc = k.run(k.testcase);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0);
        // A joined thread leaves /proc/self/task a moment later.
        EXPECT_TRUE(qor_test::wait_until([&] { return qor_test::threads_named(k.thread) == 0; }))
            << "every thread joined";
        std::map<int, std::vector<std::string>> by_thread;
        std::vector<int> start_order;
        for (const printed_line &l : lines_of(out)) {
            EXPECT_EQ(l.thread, k.thread);
            if (by_thread[l.tid].empty())
                start_order.push_back(l.tid);
            by_thread[l.tid].push_back(l.text);
        }
        std::multiset<std::vector<std::string>> want, got;
        for (int t = 0; mutex_test_table[k.testcase][t][0] != -1; t++)
            want.insert(script_lines(mutex_test_table[k.testcase][t]));
        for (const auto &[tid, ls] : by_thread)
            got.insert(ls);
        EXPECT_EQ(got, want);
    }
}

TEST(LockSelfTest, CaseOutsideTheTableStartsNoThread)
{
    testing::internal::CaptureStdout();
    int rcs[] = {mutex_test(6), mutex_test(-1), mutex_test_rw(6)};
    std::string out = testing::internal::GetCapturedStdout();
    for (int rc : rcs)
        EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.find("Grabbing"), std::string::npos);
    EXPECT_EQ(qor_test::threads_named("mutex_test_thread"), 0); // the _rw body's name cuts to the same
}

// The panic names the thread closing the cycle and a holder it waits on:
// both are threads of the scenario that grabbed a lock.
bool names_two_scenario_threads(const std::string &err)
{
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("Deadlock detected between threads ([0-9]+) and ([0-9]+)\n")))
        return false;
    int a = std::stoi(m[1]), b = std::stoi(m[2]);
    std::set<int> grabbers;
    for (const printed_line &l : lines_of(err))
        if (l.text.rfind("Grabbed mutex", 0) == 0)
            grabbers.insert(l.tid);
    return a != b && grabbers.count(a) == 1 && grabbers.count(b) == 1;
}

TEST(LockSelfTest, LockCyclesEndTheProcessNamingTwoThreads)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const scenario_case cases[] = {
        {"mutex 1", mutex_test, 1, nullptr},
        {"mutex 3", mutex_test, 3, nullptr},
        {"mutex 5", mutex_test, 5, nullptr},
        {"rw 1", mutex_test_rw, 1, nullptr},
    };
    for (const scenario_case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_QOR_PANIC(k.run(k.testcase), testing::Truly(names_two_scenario_threads));
    }
}

TEST(LockSelfTest, LoadAndTransitionTestsReturnZero)
{
    EXPECT_EQ(mutex_test_others(0), 0);
    EXPECT_FALSE(qor_rw_owned(&mutex_test_rw_mtxs[0], RW_ANY));
    EXPECT_EQ(mutex_thrash(), 0);
    EXPECT_TRUE(qor_test::wait_until([&] {
        return qor_test::threads_named("read_thrash_thread") == 0 &&
               qor_test::threads_named("write_thrash_thread") == 0;
    }));
}

// A second request waits for the first: its threads' lines all follow.
TEST(LockSelfTest, TwoSelfTestsAtOnceRunOneAfterTheOther)
{
    testing::internal::CaptureStdout();
    int rc_a = -2, rc_b = -2;
    std::thread a([&] { rc_a = mutex_test(0); });
    std::thread b([&] { rc_b = mutex_test_rw(0); });
    a.join();
    b.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc_a, 0);
    EXPECT_EQ(rc_b, 0);
    std::vector<std::string> runs;
    for (const printed_line &l : lines_of(out))
        if (runs.empty() || runs.back() != l.thread)
            runs.push_back(l.thread);
    EXPECT_EQ(runs.size(), 2u) << "each test's lines in one run";
}

} // namespace
