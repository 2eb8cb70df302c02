// The log-file manager against the simulated kernel: the generation count
// comes from SCCMD_GET_VARS, and a daemon-like child whose standard output
// and error are its log rolls the log over through the monitor's check.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "qor_test_e2e.h"
#include "qor_logmgr.h"
#include "qor_print.h"

namespace logmgr_e2e {

// Checks how the log manager picks its number of generations and what its rollovers leave on disk.
// Each test first sets loggens through the cluster's control channel, then lets the log manager
// read it back through the device. The rollover loop runs in a child, because the log being rolled
// is that process's own standard output. The parent reaps the child before it lists the directory
// and compares contents.
class LogmgrE2E : public e2e::SimTest {
protected:
    LogmgrE2E() : e2e::SimTest(0x1) {}
};

std::string zcat(const std::string &path)
{
    FILE *p = popen(("zcat '" + path + "'").c_str(), "r");
    if (p == nullptr)
        return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    // A failed zcat yields a marker text, so partial output can't pass for the file's content.
    return pclose(p) == 0 ? out : "(zcat failed)";
}

std::set<std::string> files(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.insert(e->d_name);
    closedir(d);
    return names;
}

TEST_F(LogmgrE2E, GenerationCountFromTheKernel)
{
    ASSERT_TRUE(sc_open_try());
    struct {
        int loggens, expected;
    } cases[] = {{10, 10}, {12, 12}, {80, 80}, {9, 10}, {81, 10}, {0, 10}};
    // 10 and 80 are kept; 9, 81 and 0 all give 10, so a count above the range falls back to 10 and
    // isn't clamped to 80.
    for (const auto &k : cases) {
        ASSERT_TRUE(c.ctl_ok("kernel set loggens " + std::to_string(k.loggens)));
        EXPECT_EQ(kern_query_num_logfiles(), k.expected) << k.loggens;
    }
}

// N = 12 from the kernel: after 2N + 1 rollovers exactly L, L.0..L.11 and
// L.12.gz..L.23.gz exist, and L.12.gz holds what L.11 held before the
// last rollover.
TEST_F(LogmgrE2E, RolloverRingsWithTheKernelsCount)
{
    // The two rings hold 24 old logs, so the 25th rollover must also drop the oldest, the one with
    // payload 0.
    const int n = 12, rolls = 2 * n + 1;
    ASSERT_TRUE(c.ctl_ok("kernel set loggens " + std::to_string(n)));
    std::string log = tmp / "wextor.log";
    std::string last_plain = tmp / "last_plain";

    e2e::Child child(c, 0, log, [&] {
        if (!sc_open_try())
            return 2;
        for (int k = 0; k < rolls; k++) {
            qor_print("payload %d\n", k);
            // Copied just before the last check, while L.11 is still plain; that rollover
            // compresses it into L.12.gz.
            if (k == rolls - 1 &&
                system(("cp '" + log + "." + std::to_string(n - 1) + "' '" + last_plain + "'").c_str()) != 0)
                return 3;
            if (logmgr_check_logrollover(log.c_str(), 1, 10) != 1)
                return 4;
        }
        qor_print("payload current\n");
        return 0;
    });
    ASSERT_EQ(child.reap(), 0);

    std::set<std::string> expected = {"wextor.log", "last_plain"};
    for (int i = 0; i < n; i++)
        expected.insert("wextor.log." + std::to_string(i));
    for (int i = n; i < 2 * n; i++)
        expected.insert("wextor.log." + std::to_string(i) + ".gz");
    EXPECT_EQ(files(tmp.path()), expected);

    std::string former = e2e::slurp(last_plain);
    // After 24 rollovers L.0 holds payload 23, so L.11 holds 25 - 2 - 11 = 12.
    EXPECT_NE(former.find("payload " + std::to_string(rolls - 2 - (n - 1)) + "\n"), std::string::npos);
    EXPECT_EQ(zcat(log + "." + std::to_string(n) + ".gz"), former);
    EXPECT_NE(e2e::slurp(log).find(" LOGFILEMGR: The program started at "), std::string::npos);
    EXPECT_NE(e2e::slurp(log).find("payload current\n"), std::string::npos);
    EXPECT_NE(e2e::slurp(log + ".0").find("payload " + std::to_string(rolls - 1) + "\n"), std::string::npos);
}

} // namespace logmgr_e2e
