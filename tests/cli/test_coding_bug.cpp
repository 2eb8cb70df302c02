// Coding-bug reports outside an initialised event library (printed only),
// the bounded formatting call and the time texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cli_seam.h"
#include "em_post.h"
#include "qor_coding_bug.h"
#include "qor_test_death.h"
#include "qor_test_tmp.h"

namespace coding_bug_test {

// b_size is the size passed to the call, not that of the real buffer, and must stay within the 16
// bytes the test provides. The report is matched as a part of the output.
struct fit_case {
    size_t b_size;
    const char *text;
    const char *kept;
    const char *report; // nullptr: nothing reported
};

// The terminator counts: 10 characters need 11 bytes, so a size of 8 keeps 7 characters and
// reports 3 bytes over. Seven characters fit exactly and report nothing.
const fit_case fit_cases[] = {
    {8, "abcdefghij", "abcdefg",
     "coding bug in f.c line 7: message overflowed 8 byte buffer by 3 bytes with format: %s"},
    {8, "abcdefg", "abcdefg", nullptr},
    {8, "abcdefgh", "abcdefg", "message overflowed 8 byte buffer by 1 bytes with format: %s"},
    {1, "", "", nullptr},
};

TEST(CodingBug, SnprintfMustFitReportsTruncation)
{
    // Reports are printed only while the event library is not initialised; otherwise the captured
    // output would prove nothing.
    ASSERT_FALSE(em_has_inited());
    for (const fit_case &c : fit_cases) {
        char buf[16];
        // The filler makes a missing terminator show up as trailing # characters in the
        // comparison.
        memset(buf, '#', sizeof buf);
        testing::internal::CaptureStdout();
        snprintf_must_fit("f.c", 7, buf, c.b_size, "%s", c.text);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_STREQ(buf, c.kept) << c.text;
        if (c.report) {
            EXPECT_NE(out.find(c.report), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "") << c.text;
        }
    }
}

// Before the event library is initialised a report is printed, not posted
// (a post would stop at "mod_p_init"); fatal ones and developer mode still
// stop, with the message as the panic's argument, never its format.
TEST(CodingBug, StopsWhenFatalOrInDeveloperMode)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::internal::CaptureStdout();
    qor_coding_bug(EVT_SEV_MINOR, "f.c", 9, "goes on %d", 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("coding bug in f.c line 9: goes on 1"),
              std::string::npos);
    // The formatted message itself contains %s%n. It must come out literally; used as a format
    // again, it would read and write through arguments that do not exist.
    EXPECT_QOR_PANIC(qor_coding_bug(EVT_SEV_FATAL, "f.c", 10, "value %s", "%s%n"),
                     regex_literal("value %s%n"));
    std::string marker = qor_test_tmp_template("devmark");
    int fd = mkstemp(marker.data());
    ASSERT_GE(fd, 0);
    close(fd);
    // The marker is set inside the statement, so developer mode starts only in the child process
    // and the parent goes on without it.
    EXPECT_QOR_PANIC(
        {
            cli_set_developer_marker(marker.c_str());
            qor_coding_bug(EVT_SEV_MINOR, "f.c", 11, "in developer mode");
        },
        "in developer mode");
    unlink(marker.c_str());
}

TEST(TimeText, HiresTimeInUtc)
{
    setenv("TZ", "UTC", 1);
    tzset();
    // Seconds fill the upper 32 bits and microseconds the lower ones, so each case can OR in its
    // own fraction.
    const usec_time_t at = (static_cast<usec_time_t>(1456835696) << 32); // 2016-03-01 12:34:56
    struct hires_case {
        size_t bufsz;
        qor_u32 usec;
        size_t result;
        const char *text;
    } cases[] = {
        {64, 78901, 26, "2016-03-01 12:34:56.07 UTC"},
        {64, 999999, 26, "2016-03-01 12:34:56.99 UTC"},
        {64, 0xFFFFF, 26, "2016-03-01 12:34:56.00 UTC"},
        {27, 0, 26, "2016-03-01 12:34:56.00 UTC"},
        {26, 78901, 23, "2016-03-01 12:34:56 UTC"},
        {24, 78901, 23, "2016-03-01 12:34:56 UTC"},
        {22, 78901, 0, nullptr},
    };
    // Hundredths are cut off, not rounded: 78901 gives .07 and 999999 gives .99. 0xFFFFF is
    // 1048575, more than a second, and gives .00. The full text needs 27 bytes with its
    // terminator; sizes 26 and 24 drop the fraction, and 22 yields 0.
    for (const hires_case &c : cases) {
        char buf[64];
        EXPECT_EQ(qor_strf_hires_time(buf, c.bufsz, at | c.usec), c.result) << c.bufsz << " " << c.usec;
        if (c.text) {
            EXPECT_STREQ(buf, c.text);
        }
    }
    time_t t = 1456835696;
    char buf[32];
    EXPECT_EQ(qor_strftime(buf, sizeof buf, &t), 23u);
    EXPECT_STREQ(buf, "2016-03-01 12:34:56 UTC");
    EXPECT_EQ(qor_strftime(buf, 23, &t), 0u);
    EXPECT_EQ(qor_usec_2_sec(at | 5), 1456835696u);
    // Only the low 20 bits count as microseconds, so a full lower word comes back as 0xFFFFF.
    EXPECT_EQ(usec_of_qor_usec(at | 0xFFFFFFFFu), 0xFFFFFu);
    free_memory(nullptr);
}

} // namespace coding_bug_test
