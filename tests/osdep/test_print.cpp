/* Line prefix, synchronous printing, debug areas, rate-limited print,
 * in-memory log, time-zone refresh and stack text. */
#include <regex>
#include <string.h>
#include <unistd.h>
#include "osdep_test.h"

using osdep_test::capture_stdout;

namespace {

/* date, time.hundredths, zone, {tid}, {name padded to 19 + blank} */
const std::regex
    prefix_re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d [A-Za-z0-9+_/-]+ \{(\d+)\} \{(.{19,}) \} )");

// Runs the body on a fresh thread, so a name set inside it does not stay with the test's own
// thread. The join comes before out is returned because the thread writes it.
std::string on_unnamed_thread(const std::function<void()> &body)
{
    std::string out;
    std::thread t([&] { out = capture_stdout(body); });
    t.join();
    return out;
}

} // namespace

TEST(Prefix, LineCarriesDateHundredthsZoneTidAndPaddedName)
{
    std::string out = on_unnamed_thread([] {
        qor_thread_change_name(0, "worker");
        EXPECT_EQ(1, qor_print("hello %d\n", 42));
    });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, prefix_re)) << out;
    // "worker" has 6 letters and gets 13 blanks to reach 19. The twentieth column is the fixed
    // blank before the brace, which the group leaves out.
    EXPECT_EQ(m[2].str(), "worker             ");
    // The pattern is anchored at the start, so the match length is the prefix length and the rest
    // is the message alone.
    EXPECT_EQ(out.substr((size_t)m.length(0)), "hello 42\n");
}

TEST(Prefix, UnnamedThreadShowsBraceTwentyBlanksBrace)
{
    int tid = 0;
    std::string out = on_unnamed_thread([&] {
        tid = qor_gettid();
        qor_print_no_evt("x\n");
    });
    // The date and zone at the front change from run to run, so the comparison is made from the
    // end. The 20 blanks keep an unnamed line as wide as one with a padded name.
    std::string tail = " {" + std::to_string(tid) + "} {" + std::string(20, ' ') + "} x\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST(Prefix, SmallBufferGivesNoPrefix)
{
    char buf[64];
    EXPECT_EQ(0, fmt_centi_sec_date_time(buf, 10)); /* date does not fit */
    EXPECT_EQ(0, fmt_centi_sec_date_time(buf, 30)); /* thread name does not fit */
    int len = fmt_centi_sec_date_time(buf, sizeof(buf));
    EXPECT_GT(len, 0);
    // The returned length leaves out the terminator, so a caller can append its text at buf + len.
    EXPECT_EQ((size_t)len, strlen(buf));
}

TEST(Prefix, TimestampSwitchAndRawText)
{
    // The switch goes back to 1 before the second call. That way "raw text" lacks a prefix because
    // of qor_cprint itself, and later tests still get their prefixes.
    std::string out = capture_stdout([] {
        qor_print_use_timestamp = 0;
        qor_print("bare\n");
        qor_print_use_timestamp = 1;
        qor_cprint("raw %s\n", "text");
    });
    EXPECT_EQ(out, "bare\nraw text\n");
}

TEST(Prefix, LongFormatPrintsPrefixApart)
{
    // The 1100 characters must arrive uncut behind the prefix. No newline is sent, so none may be
    // added either.
    std::string longfmt(1100, 'y');
    std::string out = capture_stdout([&] { qor_print("%s", longfmt.c_str()); });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, prefix_re));
    EXPECT_EQ(out.substr((size_t)m.length(0)), longfmt);
}

TEST(DebugAreas, CompiledTableDecides)
{
    std::string out = capture_stdout([] {
        // Areas 4 and 26 are on and area 0 is off. The value 99 lies outside the table and has to
        // print nothing.
        qor_print_debug(vvremotecopy_debug_prints, "area4\n");
        qor_print_debug(invalid_debug_prints, "area0\n");
        qor_print_debug(nvdimm_debug_prints, "area26\n");
        qor_print_debug(static_cast<halvex_debug_prints_t>(99), "out of range\n");
    });
    EXPECT_NE(out.find("area4\n"), std::string::npos);
    EXPECT_NE(out.find("area26\n"), std::string::npos);
    EXPECT_EQ(out.find("area0"), std::string::npos);
    EXPECT_EQ(out.find("out of range"), std::string::npos);

    int on = 0;
    // The bound is inclusive because last_debug_prints is itself a row. Each row's number must
    // equal its index, or a lookup by area would read another area's switch.
    for (int i = 0; i <= last_debug_prints; i++) {
        EXPECT_EQ(halvex_debug_prints_table[i].halvex_debug_print, i);
        EXPECT_EQ(halvex_debug_prints_table[i].dbg_print_on, halvex_debug_prints_table[i].dbg_print_default);
        on += halvex_debug_prints_table[i].dbg_print_on;
    }
    EXPECT_EQ(on, 10);
    EXPECT_STREQ(halvex_debug_prints_table[20].dbg_print_name, "ld_regmove_debug");
}

TEST(DelayPrint, PrintsOncePerInterval)
{
    // Starting at 0 makes the first call due. It stores a non-zero time in last, and the second
    // call, well within the interval of 60, finds that time and prints nothing.
    qor_u32 last = 0;
    int first = -1, second = -1;
    std::string out = capture_stdout([&] {
        first = qor_delay_print(&last, 60, "limited %d\n", 1);
        second = qor_delay_print(&last, 60, "limited %d\n", 2);
    });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_NE(last, 0u);
    EXPECT_EQ(out, "limited 1\n"); /* plain text, no prefix */
}

TEST(TextLog, AppendsAndWrapsWhenLessThan512Free)
{
    char buf[1200];
    qor_logbuf_t l;
    memset(&l, 0, sizeof(l));
    // An empty log has start and end on the same byte, which holds the terminator. The lock has to
    // be initialised before the first append.
    l.start = l.end = buf;
    l.len = sizeof(buf);
    buf[0] = '\0';
    qor_mutex_init(&l.lock);

    qor_print_to_log(&l, "one %d;", 1);
    EXPECT_STREQ(buf, "one 1;");
    // The text is 6 characters long and end rests on its terminator, so the next append overwrites
    // that byte and the texts join up.
    EXPECT_EQ(l.end, buf + 6);

    std::string big(600, 'b');
    // Free space is 1200 - 6 used - 1 for the terminator = 1193. One append takes at most 512
    // bytes with its terminator, hence 511 characters of the 600.
    qor_print_to_log(&l, "%s", big.c_str()); /* 1193 free: cut to 511 */
    EXPECT_EQ(l.end, buf + 6 + 511);
    EXPECT_EQ(l.rollover_cnt, 0);

    qor_print_to_log(&l, "two"); /* 682 free */
    EXPECT_EQ(l.rollover_cnt, 0);
    // After "two" the log holds 6 + 511 + 3 = 520 characters, leaving 679, so another 511 still go
    // at the end. That makes 1031 used and 168 free, below 512, and the next append starts again
    // at buf.
    qor_print_to_log(&l, "%s", big.c_str()); /* 679 free: appended */
    qor_print_to_log(&l, "three");           /* 168 free: wraps */
    EXPECT_EQ(l.rollover_cnt, 1);
    EXPECT_EQ(l.end, buf + 5);
    EXPECT_EQ(std::string(buf, 5), "three");
    // The terminator behind "three" hides what remains of the older text from a reader that starts
    // at buf.
    EXPECT_EQ(buf[5], '\0');
}

TEST(TimeZone, RefreshKeepsOldZoneTextReadable)
{
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/qor_tz_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string link = std::string(dir) + "/localtime";
    const char *saved = qor_tz_link;
    qor_tz_link = link.c_str();

    ASSERT_EQ(0, symlink("/usr/share/zoneinfo/Europe/Paris", link.c_str()));
    // Forgetting the last look comes before each update in this test, so that the link is read
    // again after it has changed.
    qor_tz_forget_look();
    update_tz();
    // The pointer itself is kept, not a copy of the text. The second update must therefore neither
    // overwrite nor free the old string.
    const char *before = getenv("TZ");
    ASSERT_NE(before, nullptr);
    EXPECT_STREQ(before, "Europe/Paris");

    unlink(link.c_str());
    ASSERT_EQ(0, symlink("/usr/share/zoneinfo/Asia/Tokyo", link.c_str()));
    qor_tz_forget_look();
    update_tz();
    EXPECT_STREQ(getenv("TZ"), "Asia/Tokyo");
    EXPECT_STREQ(before, "Europe/Paris"); /* a reader of the old text is safe */

    unlink(link.c_str()); /* unreadable link: UTC */
    qor_tz_forget_look();
    update_tz();
    EXPECT_STREQ(getenv("TZ"), "UTC");

    // The link text belongs to a local string that dies with this test, so the saved pointer goes
    // back first and the zone is then read from it again.
    qor_tz_link = saved;
    qor_tz_forget_look();
    update_tz();
    rmdir(dir);
}

// C linkage gives the frame a plain name to look for, and noinline keeps it a frame of its own.
extern "C" __attribute__((noinline)) void osdep_test_stack_owner(char *buf, int size)
{
    qor_getstack(buf, size, ":", 1);
    // Work after the call keeps it from becoming a tail call, which would take this function off
    // the stack before the text is made.
    asm volatile("" ::: "memory");
}

TEST(StackText, NamesCallersAndCutsToSize)
{
    osdep_test::in_one_stack_block([] {
        char buf[1024];
        osdep_test_stack_owner(buf, sizeof(buf));
        // The name has 22 characters and the separator is the 23rd, so this also checks that the
        // name ends there.
        EXPECT_EQ(strncmp(buf, "osdep_test_stack_owner:", 23), 0) << buf;

        char small[8];
        osdep_test_stack_owner(small, sizeof(small));
        // Of the 8 bytes one goes to the terminator, which leaves 7 characters of the name.
        EXPECT_EQ(strlen(small), 7u);
        EXPECT_EQ(strncmp(small, "osdep_t", 7), 0);
    });

    std::string out = capture_stdout([] { qor_printstack_str("at: "); });
    EXPECT_NE(out.find("at: "), std::string::npos);
}

TEST(StackText, KernelSymbolPlaceholders)
{
    // Starting at -1 shows that the 0 checked below came from the call.
    int rc = -1;
    std::string out = capture_stdout([&] {
        qor_u64 v = 0;
        rc = qor_get_ksymbol("x", 1, &v);
        qor_print_symbol(0);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("link with cli-lib for ksymbol.\n"), std::string::npos);
}
