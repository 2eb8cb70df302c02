// The line builders under TZ=UTC, the stamp matched by pattern: structured,
// error and debug lines, the unknown key, unreadable string arguments, bad
// conversions, lines cut at the buffer's end, and a four-letter zone.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "csu_msg.h"
#include "csu_test_line.h"

namespace {

// Runs the line builders into buffers of chosen sizes and matches each whole result against an
// expected line, in which csu_line_pattern puts a stamp pattern for "@T". The fixture fixes the
// zone to UTC and maps two pages, the second without access, so that string arguments can be given
// that fault when read. ptr_text writes such an address the way the builders are expected to show
// it. Most builder cases sit in one table of lambdas, which a single loop runs. Separate tests
// cover a longer zone name and the closing of a line.
std::string ptr_text(const void *p)
{
    char b[32];
    snprintf(b, sizeof b, "%p", p);
    return b;
}

// Both pages come from one mapping, so the guard page follows directly on the readable one, and a
// read past the end of the first is sure to fault.
class CsuBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        // The C library takes up a changed TZ through tzset, which is why both SetUp and TearDown
        // call it after touching the variable.
        tzset();
        long page = sysconf(_SC_PAGESIZE);
        void *m = mmap(nullptr, 2 * static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        map_ = static_cast<char *>(m);
        page_ = static_cast<size_t>(page);
        ASSERT_EQ(mprotect(map_ + page_, page_, PROT_NONE), 0);
        memset(map_ + page_ - 4, 'a', 4); // a string without terminator before the guard
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp failed. map_ is then null and page_ 0, and
        // munmap merely returns an error.
        munmap(map_, 2 * page_);
        unsetenv("TZ");
        tzset();
    }

    // Faults on its first byte.
    const char *unmapped() const { return map_ + page_; }
    // Four readable bytes come first, and the fault arrives at the fifth, while the end of the
    // string is still being looked for.
    const char *runs_into_unmapped() const { return map_ + page_ - 4; }

    char *map_ = nullptr;
    size_t page_ = 0;
};

struct build_case {
    const char *what;
    // Both the real size of the buffer and the size told to the builder.
    size_t buflen;
    std::function<char *(char *, size_t)> build;
    std::string expected;
};

// An unreadable string in a structured line is shown as <BADPTR:address>, and the text after the
// fields is left out. A debug line with an unreadable string or a conversion that is not accepted,
// such as a float or %ls, carries its format unformatted and gets no newline of its own.
TEST_F(CsuBuild, LinesByBuilderKeyArgumentsAndRoom)
{
    // Ends at the ";" after the error's text, so that it serves both alone and with the action's
    // line behind it.
    const std::string copy_err = "@T;QORSTRUCTMSG;CSUC;ERR_COPY_FILE_TO_NODE;a.tar;2;No space;;"
                                 "Failed to copy file a.tar to node 2: No space\n;";
    // The small sizes follow from the UTC stamp of 23 characters. 25 bytes hold the stamp, a
    // newline and the terminator, while 24 leave just the newline. In 64 bytes the version line
    // fits up to "12345": 62 characters, newline and terminator. copy_err has 129 characters, so
    // of 153 bytes 24 remain for the action, again too few for its stamp. The debug line in 30
    // bytes keeps 28 characters before its newline.
    const std::vector<build_case> cases = {
        {"an output", 4096, [](char *b, size_t n) { return csu_output_always("OUT_UPDSUCCESS", b, n); },
         "@T;QORSTRUCTMSG;CSUC;OUT_UPDSUCCESS;;Update successful.\n"},
        {"an error and its action", 4096,
         [](char *b, size_t n) { return csu_error("ERR_COPY_FILE_TO_NODE", b, n, "a.tar", 2, "No space"); },
         copy_err + "@T;QORSTRUCTMSG;CSUC;CA_SUPPORT;;Contact your support organization.\n"},
        {"an error whose text ends its line", 4096,
         [](char *b, size_t n) {
             return csu_error("ERR_TARERROR", b, n, "/common/tmp", 28, "No space left");
         },
         "@T;QORSTRUCTMSG;CSUC;ERR_TARERROR;/common/tmp;28;No space left;;Error extracting package file in "
         "/common/tmp: Error 28, (No space left)\n;@T;QORSTRUCTMSG;CSUC;CA_SUPPORT;;Contact your support "
         "organization.\n"},
        {"a field by its own conversion", 4096,
         [](char *b, size_t n) { return csu_error("ERR_HALVEXREBOOTFAIL", b, n, 0x1f, "busy"); },
         "@T;QORSTRUCTMSG;CSUC;ERR_HALVEXREBOOTFAIL;1f;busy;;There was an error in trying to get the system "
         "manager to reboot the system.\nStatus: 0x1f\nbusy.\n;@T;QORSTRUCTMSG;CSUC;CA_HALVEXREBOOTFAIL;;Check "
         "the state of the system manager and retry. If the error persists, contact your support "
         "organization.\n"},
        {"a width kept in the field", 4096,
         [](char *b, size_t n) { return csu_output_always("OUT_ENDMESSAGE", b, n, 42); },
         "@T;QORSTRUCTMSG;CSUC;OUT_ENDMESSAGE;   42;;= update ending PID:    42             =\n"},
        {"an unknown key", 4096, [](char *b, size_t n) { return csu_output_always("OUT_NOSUCHKEY", b, n); },
         "@T;QORSTRUCTMSG;CSUC;OUT_NOSUCHKEY;Message key 'OUT_NOSUCHKEY' was not located in the catalog.\n"},
        {"an unknown error key", 4096, [](char *b, size_t n) { return csu_error("ERR_NOSUCHKEY", b, n, 1); },
         "@T;QORSTRUCTMSG;CSUC;ERR_NOSUCHKEY;Message key 'ERR_NOSUCHKEY' was not located in the catalog.\n"},
        {"24 bytes", 24, [](char *b, size_t n) { return csu_output_always("OUT_UPDSUCCESS", b, n); }, "\n"},
        {"25 bytes", 25, [](char *b, size_t n) { return csu_output_always("OUT_UPDSUCCESS", b, n); }, "@T\n"},
        {"an error in 24 bytes", 24, [](char *b, size_t n) { return csu_error("ERR_NOSOURCE", b, n); }, "\n"},
        {"a line cut in its fields", 64,
         [](char *b, size_t n) { return csu_output_always("OUT_VERSIONNUM", b, n, 12345); },
         "@T;QORSTRUCTMSG;CSUC;OUT_VERSIONNUM;12345\n"},
        {"no room for the action's prefix", 153,
         [](char *b, size_t n) { return csu_error("ERR_COPY_FILE_TO_NODE", b, n, "a.tar", 2, "No space"); },
         copy_err},
        {"a string in an unmapped page", 4096,
         [this](char *b, size_t n) { return csu_error("ERR_CANTREAD", b, n, unmapped()); },
         "@T;QORSTRUCTMSG;CSUC;ERR_CANTREAD;<BADPTR:" + ptr_text(unmapped()) + ">;\n"},
        {"a string running into an unmapped page", 4096,
         [this](char *b, size_t n) {
             // The four readable letters are not shown: one unreadable byte replaces the whole
             // argument.
             return csu_output_always("OUT_QORVERSIONSTR", b, n, runs_into_unmapped());
         },
         "@T;QORSTRUCTMSG;CSUC;OUT_QORVERSIONSTR;<BADPTR:" + ptr_text(runs_into_unmapped()) + ">;\n"},
        {"a debug line", 4096,
         [](char *b, size_t n) { return csu_debug(b, n, "Start: %s.", "update --file k.tar"); },
         "@T;QORDEBUGLOG;;Start: update --file k.tar.\n"},
        {"a debug line of 64-bit and string arguments", 4096,
         [](char *b, size_t n) { return csu_debug(b, n, "%lld|%s|%x|%%", 1LL << 40, "x", 255u); },
         "@T;QORDEBUGLOG;;1099511627776|x|ff|%\n"},
        {"a debug line with a bad conversion", 4096,
         [](char *b, size_t n) { return csu_debug(b, n, "rate %5.1f now", 2.5); },
         "@T;QORDEBUGLOG;;rate %5.1f now"},
        {"a debug line with a float before a string", 4096,
         [](char *b, size_t n) { return csu_debug(b, n, "%.1f of %s", 2.5, "x"); },
         "@T;QORDEBUGLOG;;%.1f of %s"},
        {"a debug line with a wide string", 4096,
         [](char *b, size_t n) { return csu_debug(b, n, "%ls", L"x"); }, "@T;QORDEBUGLOG;;%ls"},
        {"a debug line of long arguments", 4096,
         [](char *b, size_t n) { return csu_debug(b, n, "%ld %lx %s", -(1L << 40), 1L << 36, "x"); },
         "@T;QORDEBUGLOG;;-1099511627776 1000000000 x\n"},
        {"a debug line with an unreadable string", 4096,
         [this](char *b, size_t n) { return csu_debug(b, n, "kit %s", unmapped()); },
         "@T;QORDEBUGLOG;;kit %s"},
        {"a debug line cut at the end", 30,
         [](char *b, size_t n) { return csu_debug(b, n, "%s", "a long text that does not fit"); },
         "@T;QORD\n"},
    };
    for (const build_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with a letter rather than zeros, so that a terminator found later was written by
        // the builder.
        std::vector<char> buf(c.buflen, 'Z');
        char *got = c.build(buf.data(), buf.size());
        ASSERT_EQ(got, buf.data());
        // Stops the test before std::string would read on past the end of an unterminated buffer.
        ASSERT_NE(memchr(got, '\0', c.buflen), nullptr) << "not terminated";
        EXPECT_TRUE(std::regex_match(std::string(got), csu_line_pattern(c.expected))) << "got: " << got;
    }
}

TEST_F(CsuBuild, FourLetterZoneKeepsItsWholeStamp)
{
    // Daylight time starts at hour 0 of day 0 and ends at hour 25 of day 365, so it holds all year
    // and the zone reads CEST whatever the date of the run.
    setenv("TZ", "CET-1CEST,0/0,J365/25", 1);
    tzset();
    const char *stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} CEST";
    char buf[4096];
    csu_output_always("OUT_UPDSUCCESS", buf, sizeof buf);
    EXPECT_TRUE(std::regex_match(
        std::string(buf),
        csu_line_pattern("@T;QORSTRUCTMSG;CSUC;OUT_UPDSUCCESS;;Update successful.\n", stamp)))
        << buf;
    // csu_timbuf holds the stamp of the line just built, so it is checked before the next build.
    EXPECT_TRUE(std::regex_match(std::string(csu_timbuf), std::regex(stamp))) << csu_timbuf;
    // The stamp now has 24 characters. It needs 25 bytes with its terminator, so 24 bytes again
    // give a bare newline, and csu_time refuses 23 with -1.
    EXPECT_STREQ(csu_output_always("OUT_UPDSUCCESS", buf, 24), "\n");
    EXPECT_EQ(csu_time(buf, 23), -1);
}

// "abc" in 5 bytes has just enough room for the newline. "abcd" fills its 5 bytes, so its last
// letter gives way to the newline. A newline already there is not doubled, and a single byte,
// which holds only the terminator, stays empty.
TEST(CsuAddeom, ClosesALineOnce)
{
    struct {
        const char *in;
        size_t buflen;
        const char *out;
    } cases[] = {
        {"", 8, "\n"}, {"abc\n", 8, "abc\n"}, {"abc", 5, "abc\n"}, {"abcd", 5, "abc\n"}, {"", 1, ""},
    };
    for (const auto &c : cases) {
        // Larger than any buflen in the table. The function knows only the smaller size it is
        // told.
        char buf[16];
        snprintf(buf, sizeof buf, "%s", c.in);
        csu_addeom(buf, c.buflen);
        EXPECT_STREQ(buf, c.out) << "in: " << c.in << " buflen " << c.buflen;
    }
}

} // namespace
