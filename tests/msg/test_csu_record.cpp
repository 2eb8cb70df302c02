// The recorder and the upgrade log: what a recorded line leaves in the log,
// on the screen and in the plain form; backspace removal; the chain of log
// files; and the refusal of planted links, FIFOs and folders at the log
// paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "csu_msg.h"
#include "csu_seam.h"
#include "csu_test_line.h"
#include "qor_test_tmp.h"

namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string: the stream fails to open, nothing is copied, and str()
// still returns "". Tests rely on this to compare a log that was not created with "".
std::string slurp(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test its own temporary folder and points the three log paths into it. The paths are
// process-wide settings of the recorder, so TearDown() has to clear them again.
class CsuRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        // tzset() makes the C library read TZ again; without it a zone loaded earlier in the
        // process would stay in force for the stamps.
        setenv("TZ", "UTC", 1);
        tzset();
        // mkdtemp() writes the final name into its argument, so the template needs a writable
        // string, and dir_ is taken from it only afterwards.
        std::string t = qor_test_tmp_template("csu_rec_");
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir_ = t;
        use(true, true, true);
    }
    void TearDown() override
    {
        // Clears the paths while the fixture's strings, whose c_str() pointers were handed over,
        // are still alive and before their folder is removed.
        csu_set_log_paths(nullptr, nullptr, nullptr);
        fs::remove_all(dir_);
        unsetenv("TZ");
        tzset();
    }

    // Points the three logs into the test folder; a log that "cannot be
    // opened" lies in a folder that does not exist.
    void use(bool upgrade, bool wrapper, bool fallback)
    {
        // No test creates the "none" folder, so opening a file in it fails with "No such file or
        // directory", the reason the chain tests expect in the text.
        upgrade_ = dir_ / (upgrade ? "pelvane" : "none/pelvane");
        wrapper_ = dir_ / (wrapper ? "update_wrapper" : "none/update_wrapper");
        fallback_ = dir_ / (fallback ? "update.log" : "none/update.log");
        // The paths are kept in members, not locals, so these pointers stay valid until the next
        // use() or TearDown(), whether or not the callee copies them.
        csu_set_log_paths(upgrade_.c_str(), wrapper_.c_str(), fallback_.c_str());
    }

    // Records line with the flags; returns what it showed on standard output.
    std::string record(std::string line, int upgradelog, int legacybuf, int display, int timestamp)
    {
        // The recorder takes a plain char pointer, so it gets a writable, terminated copy; the
        // caller's line stays as it was even if the text is changed in place.
        std::vector<char> s(line.begin(), line.end());
        s.push_back('\0');
        // The Z filling shows up in the comparison if the recorder leaves the plain form
        // unwritten: a case that expects "" needs an empty string to be stored. The terminator in
        // the last byte keeps such a read within the buffer.
        memset(msgbuff_, 'Z', sizeof msgbuff_);
        msgbuff_[sizeof msgbuff_ - 1] = '\0';
        testing::internal::CaptureStdout();
        csu_record_msg(s.data(), upgradelog, legacybuf, display, timestamp, msgbuff_);
        return testing::internal::GetCapturedStdout();
    }

    fs::path dir_, upgrade_, wrapper_, fallback_;
    char msgbuff_[CSU_MSGLEN];
};

// The result becomes a std::string before b goes out of scope, so no caller holds a pointer into
// the local buffer. The same holds for the two helpers below.
std::string out_line(const char *key)
{
    char b[CSU_MSGLEN];
    return csu_output_always(key, b, sizeof b);
}

// The three arguments fill the file, the node and the reason. The built line carries two messages,
// the error and the CA_SUPPORT action that goes with it.
std::string copy_error()
{
    char b[CSU_MSGLEN];
    return csu_error("ERR_COPY_FILE_TO_NODE", b, sizeof b, "a.tar", 2, "No space");
}

// The text goes through "%s", so a percent sign in it is printed and not taken as a conversion.
std::string debug_line(const char *text)
{
    char b[CSU_MSGLEN];
    return csu_debug(b, sizeof b, "%s", text);
}

// One recorded line with its four flags, in the order record() takes them. log and plain are
// patterns for csu_like(), where @T stands for the stamp; shown is compared exactly. The pointers
// are not owned, so the strings behind them must outlive the table.
struct record_case {
    const char *what;
    std::string line;
    int upgradelog, legacybuf, display, timestamp;
    const char *log;   // the upgrade log afterwards
    const char *shown; // standard output
    const char *plain; // msgbuff
};

TEST_F(CsuRecord, WhatALineLeavesInLogScreenAndPlainForm)
{
    // One error leaves two log lines, each with its own stamp, while the screen and the plain form
    // get only the first message's text. The string is named because the table keeps its c_str().
    const std::string copy_log =
        "@T;QORSTRUCTMSG;CSUC;ERR_COPY_FILE_TO_NODE;a.tar;2;No space;;Failed to copy file "
        "a.tar to node 2: No space\n@T;QORSTRUCTMSG;CSUC;CA_SUPPORT;;Contact your support "
        "organization.\n";
    // Plain text is logged as a debug line with ">>> " before it and is not shown even with
    // display set. Its semicolons turn into commas, since a semicolon separates log fields, and a
    // missing newline is added. With timestamp 0 the log line is still stamped and only the plain
    // form loses its stamp; timestamp alone, with the other flags 0, leaves nothing anywhere.
    const std::vector<record_case> cases = {
        {"plain text, all flags", "hello\n", 1, 1, 1, 1, "@T;QORDEBUGLOG;;>>> hello\n", "", "@T >>> hello\n"},
        {"21 separators", "a;b;c;d;e;f;g;h;i;j;k;l;m;n;o;p;q;r;s;t;u;v", 1, 1, 1, 1,
         "@T;QORDEBUGLOG;;>>> a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v\n", "",
         "@T >>> a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v\n"},
        {"backspaces", "ab\b\bcd", 1, 1, 1, 0, "@T;QORDEBUGLOG;;>>> cd\n", "", ">>> cd\n"},
        {"an output with stamp", out_line("OUT_UPDSUCCESS"), 1, 1, 1, 1,
         "@T;QORSTRUCTMSG;CSUC;OUT_UPDSUCCESS;;Update successful.\n", "Update successful.\n",
         "@T Update successful.\n"},
        {"an output without stamp", out_line("OUT_UPDSUCCESS"), 1, 1, 0, 0,
         "@T;QORSTRUCTMSG;CSUC;OUT_UPDSUCCESS;;Update successful.\n", "", "Update successful.\n"},
        {"a debug line is not shown", debug_line("Start: update."), 1, 1, 1, 1,
         "@T;QORDEBUGLOG;;Start: update.\n", "", "@T Start: update.\n"},
        {"an error and its action", copy_error(), 1, 1, 1, 1, copy_log.c_str(),
         "Failed to copy file a.tar to node 2: No space\n",
         "@T Failed to copy file a.tar to node 2: No space\n"},
        {"a text with a conversion is data", "100%s %n done\n", 1, 1, 1, 1,
         "@T;QORDEBUGLOG;;>>> 100%s %n done\n", "", "@T >>> 100%s %n done\n"},
        {"nothing asked", out_line("OUT_UPDSUCCESS"), 0, 0, 0, 1, "", "", ""},
    };
    for (const record_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case with no log, so the comparison sees only the lines of this case.
        fs::remove(upgrade_);
        std::string shown = record(c.line, c.upgradelog, c.legacybuf, c.display, c.timestamp);
        EXPECT_TRUE(csu_like(slurp(upgrade_), c.log)) << "log: " << slurp(upgrade_);
        EXPECT_EQ(shown, c.shown);
        EXPECT_TRUE(csu_like(msgbuff_, c.plain)) << "plain: " << msgbuff_;
    }
}

TEST_F(CsuRecord, LongTextIsCutToTheBuffers)
{
    // The text must be longer than the buffer for the cut to happen: the count below is right only
    // while CSU_MSGLEN is at most 6043, that is 6000 plus the 43 bytes that are not text.
    std::string shown = record(std::string(6000, 'x') + "\n", 1, 1, 1, 1);
    EXPECT_EQ(shown, "");
    // The plain form is shorter than the log line: the 14 characters of ";QORDEBUGLOG;;" give way
    // to one space, so it has CSU_MSGLEN - 14 characters where the log line has CSU_MSGLEN - 1.
    EXPECT_LT(strlen(msgbuff_), static_cast<size_t>(CSU_MSGLEN));
    // The debug line fills its buffer: stamp, ";QORDEBUGLOG;;", ">>> ", text, newline.
    const size_t kept = CSU_MSGLEN - 1 - 23 - 14 - 4 - 1;
    EXPECT_TRUE(csu_like(msgbuff_, "@T >>> " + std::string(kept, 'x') + "\n")) << strlen(msgbuff_);
    std::string log = slurp(upgrade_);
    EXPECT_LT(log.size(), static_cast<size_t>(CSU_MSGLEN));
    // The newline survives the cut, so the next record starts on a line of its own.
    EXPECT_EQ(log.back(), '\n');
}

TEST(CsuTwiddly, BackspaceRemovesTheCharacterBeforeIt)
{
    // Each backspace removes itself and the last character kept so far, if there is one. In
    // "a\b\b\bb" the first removes a, the next two find nothing to remove, and only b is left.
    const char *cases[][2] = {
        {"ab\b\bcd", "cd"}, {"\bab", "ab"}, {"a\b\b\bb", "b"}, {"abc", "abc"}, {"", ""}, {"x\b", ""},
    };
    for (const auto &c : cases) {
        char out[CSU_MSGLEN];
        csu_remove_twiddly(c[0], out);
        EXPECT_STREQ(out, c[1]) << "in: " << c[0];
    }
}

TEST_F(CsuRecord, SplitFindsTheTextOfTheFirstMessage)
{
    // The parser works on writable text, so line and crowded are named strings that live until the
    // last field has been checked.
    std::string line = copy_error();
    char *f[CSU_FIELDS];
    csu_parse_msg(line.data(), f);
    EXPECT_STREQ(f[0], "Failed to copy file a.tar to node 2: No space\n");
    EXPECT_STREQ(f[4], "ERR_COPY_FILE_TO_NODE");
    EXPECT_STREQ(f[12], "CA_SUPPORT");
    // A null marks the end: the error and its action fill the fields up to 13.
    EXPECT_EQ(f[14], nullptr);

    // Runs of separators count as one, so no field is empty and each letter's index is its place
    // in the alphabet: a is 1, b is 2, s is 19. The letters after s do not displace it, and f[0]
    // gives s as well.
    char crowded[] = ";;a;;;b;c;d;e;f;g;h;i;j;k;l;m;n;o;p;q;r;s;t;u;v;w";
    csu_parse_msg(crowded, f);
    EXPECT_STREQ(f[1], "a");
    EXPECT_STREQ(f[2], "b");
    EXPECT_STREQ(f[19], "s");
    EXPECT_STREQ(f[0], "s");
}

// Each flag says whether that log can be opened; where says which place must receive the line.
struct chain_case {
    bool upgrade, wrapper, fallback;
    int where; // 0 upgrade log, 1 wrapper log, 2 fallback file, 3 standard output
};

TEST_F(CsuRecord, LogChainTakesTheFirstFileThatOpens)
{
    const chain_case cases[] = {
        {true, true, true, 0},    {false, true, true, 1},  {false, false, true, 2},
        {false, false, false, 3}, {true, false, false, 0},
    };
    for (const chain_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.upgrade << c.wrapper << c.fallback);
        use(c.upgrade, c.wrapper, c.fallback);
        // Removing a path that does not exist, even one in the absent "none" folder, is no error,
        // so all three can be removed whatever the case.
        fs::remove(upgrade_);
        fs::remove(wrapper_);
        fs::remove(fallback_);
        // The display flag is 0, so text on standard output can only come from the end of the
        // chain.
        std::string shown = record(out_line("OUT_UPDSUCCESS"), 1, 0, 0, 1);
        // The line that moves down the chain names the upgrade log and not the file tried last:
        // with both the upgrade and the wrapper log out of reach, the fallback file still speaks
        // of the upgrade log.
        const std::string opened =
            "@T Could not open " + upgrade_.string() + ": No such file or directory.\n";
        EXPECT_TRUE(
            csu_like(slurp(upgrade_),
                     c.where == 0 ? "@T;QORSTRUCTMSG;CSUC;OUT_UPDSUCCESS;;Update successful.\n" : ""));
        EXPECT_TRUE(csu_like(slurp(wrapper_), c.where == 1 ? opened : "")) << slurp(wrapper_);
        EXPECT_TRUE(csu_like(slurp(fallback_), c.where == 2 ? opened : "")) << slurp(fallback_);
        EXPECT_TRUE(csu_like(shown, c.where == 3 ? opened : "")) << shown;
    }
    // The plain form follows the stamp flag; the files get their modes.
    use(false, true, true);
    fs::remove(wrapper_);
    record(out_line("OUT_UPDSUCCESS"), 1, 0, 0, 0);
    // Without a stamp the whole file is known, so it is compared exactly and not as a pattern.
    EXPECT_EQ(slurp(wrapper_), "Could not open " + upgrade_.string() + ": No such file or directory.\n");
    use(false, false, true);
    record(out_line("OUT_UPDSUCCESS"), 1, 0, 0, 0);
    use(true, true, true);
    record(out_line("OUT_UPDSUCCESS"), 1, 0, 0, 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(fallback_.c_str(), &st), 0);
    // The fallback file is private to its owner, while the upgrade log is readable by others as
    // far as the mask allows: a mask of 022 leaves 0644, one of 077 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(upgrade_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

// The things that may already lie at a log path when the recorder comes to open it. The two links
// lead to the victim file; the other three stand on their own.
enum class plant { symlink, hardlink, fifo, folder, other_owner };

// Plants p at path; the file it would let a write reach is dir/victim.
void make_plant(plant p, const fs::path &path, const fs::path &victim)
{
    // The victim is written first because a hard link needs an existing target, and its known text
    // later shows whether a write reached it.
    std::ofstream(victim) << "victim\n";
    switch (p) {
    case plant::symlink: fs::create_symlink(victim, path); break;
    case plant::hardlink: fs::create_hard_link(victim, path); break;
    case plant::fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    case plant::folder: fs::create_directory(path); break;
    case plant::other_owner:
        std::ofstream(path) << "victim\n";
        // Root may write the file whatever its permission bits say, so a refusal has to come from
        // a check of the owner and not from a failed open.
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        break;
    }
}

void expect_untouched(plant p, const fs::path &path, const fs::path &victim)
{
    EXPECT_EQ(slurp(victim), "victim\n");
    struct stat st;
    // lstat() looks at the link itself, so a planted symlink that was replaced by a regular file
    // is noticed.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    switch (p) {
    case plant::symlink: EXPECT_TRUE(S_ISLNK(st.st_mode)); break;
    // The two names are path and victim; if path had been replaced by a new file, the count would
    // have dropped to 1.
    case plant::hardlink: EXPECT_EQ(st.st_nlink, 2u); break;
    case plant::fifo: EXPECT_TRUE(S_ISFIFO(st.st_mode)); break;
    case plant::folder: EXPECT_TRUE(fs::is_empty(path)); break;
    case plant::other_owner: EXPECT_EQ(slurp(path), "victim\n"); break;
    }
}

class CsuPlant : public CsuRecord {
protected:
    // Plants p at the fallback path (the upgrade and wrapper logs cannot be
    // opened) and at the upgrade log's path: refused, untouched, the chain
    // goes on.
    void check(plant p)
    {
        use(false, false, true);
        fs::path victim = dir_ / "victim";
        make_plant(p, fallback_, victim);
        // With a reader present, an open for writing would succeed and a stray write would land in
        // the pipe, where it can be seen. O_NONBLOCK lets this open return although there is no
        // writer yet.
        int reader = p == plant::fifo ? open(fallback_.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        std::string shown = record(out_line("OUT_UPDSUCCESS"), 1, 0, 0, 1);
        EXPECT_TRUE(
            csu_like(shown, "@T Could not open " + upgrade_.string() + ": No such file or directory.\n"))
            << shown;
        expect_untouched(p, fallback_, victim);
        if (reader >= 0) {
            char c;
            // An untouched FIFO gives 0 when no writer has it open, or -1 when one has it open but
            // wrote nothing; both are below 1.
            EXPECT_LT(read(reader, &c, 1), 1) << "the FIFO was written";
            close(reader);
        }
        // remove_all() also takes a folder, and it removes a symlink without following it. The
        // victim goes too, so the second round plants everything afresh.
        fs::remove_all(fallback_);
        fs::remove(victim);

        use(true, true, true);
        // This time nothing reads the FIFO, so an open for writing that blocks would hang the test
        // here.
        make_plant(p, upgrade_, victim);
        shown = record(out_line("OUT_UPDSUCCESS"), 1, 0, 0, 1);
        EXPECT_EQ(shown, "");
        // The reason after the file name depends on what was planted, so the pattern leaves it
        // open.
        EXPECT_TRUE(csu_like(slurp(wrapper_), "@T Could not open " + upgrade_.string() + ": @*"))
            << slurp(wrapper_);
        expect_untouched(p, upgrade_, victim);
    }
};

TEST_F(CsuPlant, SymlinkIsRefused)
{
    check(plant::symlink);
}
TEST_F(CsuPlant, SecondHardLinkIsRefused)
{
    check(plant::hardlink);
}
TEST_F(CsuPlant, FifoIsRefused)
{
    check(plant::fifo);
}
TEST_F(CsuPlant, FolderIsRefused)
{
    check(plant::folder);
}

TEST_F(CsuPlant, FileOfAnotherOwnerIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another owner";
    check(plant::other_owner);
}

} // namespace
