// The node utilities that need no interconnect: duration and node-mask
// text, trimming, the configuration-file parser, the time-zone name, shared
// anonymous memory, the core-dump filter, the levelled logger and the
// process-manager client's local refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "node_utils_seam.h"
#include "qor_test_death.h"
#include "qor_node_utils.h"

namespace node_utils_test {

// A temporary directory removed with its files.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp fills in the six X's in place, so the template has to be a writable array; path_
        // copies the result before the array goes away.
        char t[] = "/tmp/qor_node_utils_XXXXXX";
        path_ = mkdtemp(t);
    }
    ~TempDir() { (void)!system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string &name, const std::string &text) const
    {
        std::string p = path_ + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the semicolon, before the path
        // is returned. Text is written by length, which lets embedded NULs reach the file.
        std::ofstream(p) << text;
        return p;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// ---- text ----

TEST(SecsToStr, WordsForDurations)
{
    // Each larger unit starts only past its boundary: 60 stays in seconds while 61 becomes
    // minutes, and 3600 is still 60 minutes. Zero middle parts are dropped, as in 86401. maxlen
    // counts the terminator, so 5 leaves four characters. A cut text need not be a prefix of the
    // full one: at 20 a comma follows "minutes" where the full text has " and".
    struct {
        unsigned secs;
        int maxlen;
        const char *text;
    } cases[] = {
        {0, 64, "0 seconds"},
        {59, 64, "59 seconds"},
        {60, 64, "60 seconds"},
        {61, 64, "1 minutes and 1 seconds"},
        {3600, 64, "60 minutes and 0 seconds"},
        {3661, 64, "1 hours, 1 minutes and 1 seconds"},
        {86400, 64, "24 hours and 0 seconds"},
        {86401, 64, "1 days and 1 seconds"},
        {90061, 64, "1 days, 1 hours, 1 minutes and 1 seconds"},
        // A part that does not fit ends the text at the buffer's last byte.
        {3661, 5, "1 ho"},
        {3661, 12, "1 hours, 1 "},
        {3661, 20, "1 hours, 1 minutes,"},
        {3661, 25, "1 hours, 1 minutes and 1"},
        {7, 3, "7 "},
    };
    for (const auto &c : cases) {
        char buf[64];
        // The X filling makes a missing terminator show up as wrong text.
        memset(buf, 'X', sizeof(buf));
        secs_to_str(c.secs, buf, c.maxlen);
        EXPECT_STREQ(buf, c.text) << c.secs << " in " << c.maxlen;
    }
}

TEST(NodeMaskToStr, SetBitsLowestFirst)
{
    struct {
        qor_u32 mask;
        const char *text;
    } cases[] = {
        {0x29, "0, 3, 5"}, {0, "(none)"}, {1, "0"}, {0x80000000u, "31"}, {0xFF, "0, 1, 2, 3, 4, 5, 6, 7"},
    };
    for (const auto &c : cases) {
        // The longest list, all 32 nodes, needs 54 digits, 62 separator characters and a
        // terminator: 117 bytes.
        char buf[160];
        EXPECT_EQ(node_mask_to_str(c.mask, buf), buf);
        EXPECT_STREQ(buf, c.text) << std::hex << c.mask;
    }
}

TEST(Trim, CutsTrailingAndSkipsLeadingBlanks)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"  a b \t\n", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"}, {"\tkey", "key"}};
    for (const auto &c : cases) {
        std::string s = c.in;
        // trim cuts the text in place, so it gets a writable copy; the string's range leaves out
        // the terminator, which is added by hand.
        std::vector<char> buf(s.begin(), s.end());
        buf.push_back('\0');
        EXPECT_STREQ(trim(buf.data()), c.out) << '"' << c.in << '"';
    }
}

// ---- configuration files ----

std::vector<std::pair<std::string, std::string>> g_pairs;

// The callback receives nothing but key and value, so results travel through the global g_pairs,
// which a test must clear before parsing. Both strings are copied here.
void collect(const char *key, const char *value)
{
    g_pairs.emplace_back(key, value);
}

TEST(ParseFile, KeysAndValuesTrimmedCommentsAndBareLinesSkipped)
{
    TempDir d;
    std::string long_value(60, 'x');
    std::string f = d.file("conf", "  key1 =  value one  \n"
                                   "# comment = no\n"
                                   "noseparator\n"
                                   "\n"
                                   "key2=v2=more\n"
                                   "long=" +
                                       long_value +
                                       "tail=evil\n"
                                       "key3 = v3\n"
                                       "last=no newline");
    g_pairs.clear();
    // The limit of 32 includes the terminator, so a line piece holds 31 characters: "long=" takes
    // 5 and leaves the 26 x's expected below. Only the first separator splits, hence "v2=more".
    ASSERT_EQ(parse_file(f.c_str(), 32, '=', collect), 0);
    // The over-long line's first piece is a line; its rest is skipped, so
    // "tail=evil" never becomes a setting.
    std::vector<std::pair<std::string, std::string>> want = {{"key1", "value one"},
                                                             {"key2", "v2=more"},
                                                             {"long", std::string(26, 'x')},
                                                             {"key3", "v3"},
                                                             {"last", "no newline"}};
    EXPECT_EQ(g_pairs, want);
}

// An embedded NUL ends that line only: the next line is still read.
TEST(ParseFile, ANulEndsOnlyItsOwnLine)
{
    TempDir d;
    // The explicit length keeps the constructor from stopping at the inner NUL. The text has 21
    // characters; the 22nd is the literal's own terminator, so the file also ends in a NUL piece
    // that must yield no pair.
    std::string f = d.file("conf", std::string("a=1\nb=2\0hidden=3\nc=4\n", 22));
    g_pairs.clear();
    ASSERT_EQ(parse_file(f.c_str(), 32, '=', collect), 0);
    std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "2"}, {"c", "4"}};
    EXPECT_EQ(g_pairs, want);
}

TEST(ParseFile, OpenAndReadFailures)
{
    TempDir d;
    g_pairs.clear();
    EXPECT_EQ(parse_file((d.path() + "/missing").c_str(), 64, '=', collect), 1);
    EXPECT_EQ(parse_file(d.path().c_str(), 64, '=', collect), 2) << "a directory opens but cannot be read";
    EXPECT_TRUE(g_pairs.empty());
}

// ---- time zone ----

class TzName : public ::testing::Test {
protected:
    // Fixture members are destroyed after TearDown, so the path is replaced while the directory
    // still exists.
    void TearDown() override { qor_set_localtime_path(nullptr); }
    std::string tz(int maxsize)
    {
        char buf[64];
        memset(buf, 'X', sizeof(buf));
        get_tz_name(buf, maxsize);
        EXPECT_NE(memchr(buf, '\0', (size_t)maxsize), nullptr) << "terminated within maxsize";
        return buf;
    }
    TempDir d;
};

TEST_F(TzName, NameAfterZoneinfoElseUtc)
{
    std::string link = d.path() + "/localtime";
    // The name is whatever follows "zoneinfo/" in the link's target, cut to maxsize - 1
    // characters: 8 gives "America", 1 gives nothing. An empty remainder stays empty; UTC is used
    // only when there is no link or its target lacks that part.
    struct {
        const char *target; // nullptr: a plain file; "": nothing there
        int maxsize;
        const char *name;
    } cases[] = {
        {"/usr/share/zoneinfo/America/New_York", 64, "America/New_York"},
        {"../zoneinfo/UTC", 64, "UTC"},
        {"/usr/share/zoneinfo/America/New_York", 8, "America"},
        {"/usr/share/zoneinfo/America/New_York", 1, ""},
        {"/usr/share/zoneinfo/", 64, ""},
        {"/usr/share/tz/Europe/Paris", 64, "UTC"},
        {nullptr, 64, "UTC"},
        {"", 64, "UTC"},
        {"/usr/share/zoneinfo/Europe/Paris", 2, "E"},
    };
    qor_set_localtime_path(link.c_str());
    for (const auto &c : cases) {
        // A leftover link would make symlink fail, and in the plain-file case d.file would write
        // through it to the target. On the first pass there is nothing to remove.
        unlink(link.c_str());
        if (c.target == nullptr) {
            d.file("localtime", "TZif");
        } else if (*c.target != '\0') {
            ASSERT_EQ(symlink(c.target, link.c_str()), 0);
        }
        EXPECT_EQ(tz(c.maxsize), c.name) << (c.target ? c.target : "(plain file)") << " " << c.maxsize;
    }
}

// ---- memory ----

TEST(AnonMemory, SharedWithChildren)
{
    void *p = nullptr;
    ASSERT_EQ(alloc_anon_memory(&p, 4096), 0);
    // volatile makes the last check read memory again instead of reusing the 1 stored before the
    // fork.
    volatile int *v = static_cast<volatile int *>(p);
    *v = 1;
    pid_t pid = fork();
    if (pid == 0) {
        *v = 42;
        // _exit skips the exit handlers and stdio buffers inherited from the parent, so test
        // output is not written twice.
        _exit(0);
    }
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(*v, 42) << "the mapping is shared, not copied";
    void *q = &st;
    EXPECT_EQ(alloc_anon_memory(&q, 0), 1) << "an empty mapping fails";
    EXPECT_EQ(q, &st) << "the address is stored only on success";
}

TEST(AnonMemory, CoreDumpFilterLeavesSharedAnonymousOut)
{
    // The filter belongs to a process, so a child changes it and the test runner keeps its own.
    // The child reports by exit status, since a failed expectation there would not reach the
    // parent.
    pid_t pid = fork();
    if (pid == 0) {
        if (hide_anon_memory_from_coredump() != 0)
            _exit(1);
        std::string v = slurp("/proc/self/coredump_filter");
        // In 0x31 bit 1 is clear, which is Linux's bit for shared anonymous mappings.
        _exit(v == "00000031\n" ? 0 : 2);
    }
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(MallocOrDie, StopsWhenMemoryIsExhausted)
{
    void *m = malloc_or_die(16);
    EXPECT_NE(m, nullptr);
    free_if_not_null(m);
    free_if_not_null(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator returns NULL, as malloc does, only when told
    // to (scripts/test tells it); otherwise it stops the process itself.
    const char *asan = getenv("ASAN_OPTIONS");
    if (asan == nullptr || strstr(asan, "allocator_may_return_null=1") == nullptr)
        GTEST_SKIP() << "ASAN_OPTIONS lacks allocator_may_return_null=1";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_QOR_PANIC(malloc_or_die((size_t)-1 / 2), "Assertion failed: m != NULL");
}

// ---- logger ----

TEST(LogMessage, NeedsInitThenPrintsUpToItsLevel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This has to precede log_message_init. The threadsafe style runs the test afresh in a new
    // process, so the logger is uninitialised there too.
    EXPECT_QOR_PANIC(log_message(1, "early\n"), "Assertion failed: log_mod_init == 1");

    log_message_init();
    log_message_init();
    TempDir d;
    std::string out = d.path() + "/out";
    // Text already buffered would otherwise land in the capture file.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    ASSERT_EQ(log_message_level, 3);
    log_message(3, "level three %d\n", 3);
    log_message(4, "level four\n");
    log_message_level = 4;
    log_message(4, "now four\n");
    log_message_level = 3;
    // Flushing after the switch back would send the messages to the real stdout and leave the file
    // short.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string text = slurp(out);
    EXPECT_NE(text.find("level three 3\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("level four"), std::string::npos) << text;
    EXPECT_NE(text.find("now four\n"), std::string::npos) << text;
}

// ---- process manager: what is refused before anything is sent ----

TEST(ProcessManager, RefusedLocally)
{
    // A non-null junk address shows that the refusal itself clears the pointer.
    char *out = reinterpret_cast<char *>(1);
    EXPECT_EQ(system_on_node("true", 253, &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(system_on_node("true", 8, &out), -1);
    int rs = 0, es = 0;
    EXPECT_EQ(query_on_node("true", 253, &rs, &es), -1);

    // A command of exactly PM_CMD_LEN characters is already refused. The message it stores is heap
    // memory that the caller frees; with a null pointer the return value is the only report.
    std::string too_long(PM_CMD_LEN, 'a');
    EXPECT_EQ(system_on_node(too_long.c_str(), 0, &out), -1);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "Command length too long");
    free(out);
    EXPECT_EQ(system_on_node(too_long.c_str(), 0, nullptr), -1);

    char name[8];
    get_binding_name_for_pm_client(3, name);
    EXPECT_STREQ(name, "3.PMC");

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_QOR_PANIC(system_on_node_options("true", 0, 7, -1, 0, nullptr), "Invalid flag value: 7\n");
}

} // namespace node_utils_test
