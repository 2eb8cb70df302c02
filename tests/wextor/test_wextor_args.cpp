// The command line of wextor, run as a process: the usage text, the
// argument rules and texts of every mode, the generation word, and the
// raw-image mode's reads (a file that shrinks under it in process).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qor_test_tmp.h"
#include "toc_fab.h"
#include "toc_read_cases.h"
#include "toc_info.h"
#include "toc_choose.h"
#include "toc_index.h"
#include "wextor_cli.h"

namespace {

// Checks the command line by its exit status and its output. The fixture fabricates a dump set in
// a scratch directory, run() starts the program through a shell with each argument quoted by
// shq(), and the table compares what comes back. The later tests call do_parse_describe_mtoc()
// inside this process instead, because they swap hook pointers that a child process would not see.
// Those tests share the global sys_tocinfo and the hooks, so they initialise the first before
// their calls and reset the second afterwards.
struct run_result {
    std::string out;
    int status;
};

// Single quotes keep blanks and shell signs literal and turn an empty string into '', so the empty
// generation word of the table still arrives as an argument. Nothing inside is escaped: s must not
// contain a single quote itself.
std::string shq(const std::string &s)
{
    return "'" + s + "'";
}

run_result run(const std::vector<std::string> &args)
{
    std::string cmd = shq(WX_TEST_WEXTOR);
    for (const std::string &a : args)
        cmd += " " + shq(a);
    cmd += " 2>/dev/null";
    // The status stays -1 when the shell cannot be started, and becomes -1 again below when it did
    // not exit normally. No table row expects -1, so both cases fail the comparison.
    run_result r{"", -1};
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    // The pipe is read to its end before pclose(); a program with more output than the pipe holds
    // would otherwise block on its write or lose the rest.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class WextorArgs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path.empty());
        dir = scratch.path;
        prefix = dir + "/dump";
        toc_fab::spec s;
        s.area = toc_fab::sample_area(3);
        for (unsigned g = 2; g <= 20; g++)
            s.changes.push_back(toc_fab::touch_marker(s.area, g % 3, static_cast<uint8_t>(g)));
        // With the base at 10 and the log starting at 11, the changes for generations 2 to 9 can
        // no longer be told apart in the dump. The table depends on this: 10 and 20 are found, 9
        // and 99 are not.
        s.base_gen = 10;
        s.log_first = 11;
        s.log_len = 65536;
        fab = toc_fab::build(s);
        ASSERT_TRUE(toc_fab::write_dump(fab, prefix));
    }
    toc_cases::scratch_dir scratch{"wxargs"};
    std::string dir, prefix;
    toc_fab::fabricated fab;
};

// Number words follow the C forms: 0x10 and 020 are both 16, while 10 is ten. 12x, an empty word
// and 0x100000000, which needs 33 bits, are invalid. So is an explicit 0, although leaving the
// word out picks the newest generation, 20. -1 wraps to 4294967295 and is then refused only
// because the dump does not hold it.
TEST_F(WextorArgs, Table)
{
    std::string mtoc = dir + "/short.bin";
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a child process reads it.
    std::ofstream(mtoc) << "0123456789";
    std::string zeros = dir + "/zeros.bin", old = dir + "/old.bin";
    std::ofstream(zeros) << std::string(4096, '\0');
    {
        toc_header_t h{};
        // The header id is right and only the version is one too high, so this image gets past the
        // id check that refuses the all-zero file.
        h.th_struct_id = TH_STRUCT_ID;
        h.th_version = TH_VER_LATEST + 1;
        std::string img(4096, '\0');
        memcpy(img.data(), &h, sizeof h);
        std::ofstream(old) << img;
    }
    const std::string held = ": it holds generations 10 to 20\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string out; // the whole output ("*" : see `has`)
        std::string has = "";
    } cases[] = {
        {{"--describe", prefix, "0"}, 1, "Invalid generation.\n"},
        {{"--describe", prefix, "12x"}, 1, "Invalid generation.\n"},
        {{"--describe", prefix, ""}, 1, "Invalid generation.\n"},
        {{"--describe", prefix, "0x100000000"}, 1, "Invalid generation.\n"},
        {{"--describe", prefix, "16", "extra"}, 1, "--describe requires a prefix.\n"},
        {{"--describe"}, 1, "--describe requires a prefix.\n"},
        {{"--describe", prefix, "0x10"}, 0, "*", "  th_generation = 16\n"},
        {{"--describe", prefix, "020"}, 0, "*", "  th_generation = 16\n"},
        {{"--describe", prefix}, 0, "*", "  th_generation = 20\n"},
        {{"--describe", prefix, "10"}, 0, "*", "  th_generation = 10\n"},
        {{"--describe", prefix, "99"}, 1, "*", "Generation 99 is not in the dump " + prefix + held},
        {{"--describe", prefix, "9"}, 1, "*", "Generation 9 is not in the dump " + prefix + held},
        {{"--describe", prefix, "-1"}, 1, "*", "Generation 4294967295 is not in the dump " + prefix + held},
        {{"--describe", dir + "/none"}, 1, "*", "Unable to read TOC header\n"},
        {{"--describe-mtoc"}, 1, "--describe-mtoc requires a filename.\n"},
        {{"--describe-mtoc", mtoc},
         1,
         mtoc + " is not a TOC image: 10 bytes, fewer than the 100 of a TOC header\n"},
        {{"--describe-mtoc", zeros}, 1, zeros + " is not a TOC image: header id 0x0, not 0x42444854\n"},
        {{"--describe-mtoc", old},
         1,
         old + " is not a TOC image: version " + std::to_string(TH_VER_LATEST + 1) + " outside 2 to " +
             std::to_string(TH_VER_LATEST) + "\n"},
        {{"--describe-mtoc", dir + "/none"},
         1,
         "Could not open " + dir + "/none: No such file or directory\n"},
        {{"--parse-mtoc"}, 1, "--parse-mtoc requires a filename.\n"},
        {{"--parse-mtoc", dir + "/none"}, 1, "Could not open " + dir + "/none: No such file or directory\n"},
        {{"--hexdump", prefix, "0"}, 1, "--hexdump requires a prefix, offset, and length.\n"},
        {{"--hexdump", prefix, "0", "6"}, 1, "Bad length 6\n"},
        {{"--hexdump", prefix, "0", "16"}, 0, "*", "0x0000: "},
        {{"--modify", prefix, "0"}, 1, "--modify requires a prefix, offset, and filename.\n"},
        {{"--modify", prefix, "0x", "-"}, 1, "Bad offset 0x\n"},
        {{"--bogus"}, 1, std::string("Unrecognized option --bogus\n") + wextor_hlp},
        {{"-h"}, 0, wextor_hlp},
        {{"--help"}, 0, wextor_hlp},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        run_result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.out == "*") {
            EXPECT_NE(r.out.find(c.has), std::string::npos) << r.out.substr(0, 400);
            // A failing mode may print other lines first, but the reason has to end the output:
            // with 120 bytes printed and a reason of 40, rfind() must give 80.
            if (c.status != 0) {
                EXPECT_EQ(r.out.size() - r.out.rfind(c.has), c.has.size()) << "reason is the last line";
            }
        } else {
            EXPECT_EQ(r.out, c.out);
        }
    }
}

TEST(WextorHelp, TwentyThreeLines)
{
    std::string h = wextor_hlp;
    // The count includes the empty line at the end, which the next check pins down with its two
    // newlines.
    EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 23);
    EXPECT_TRUE(h.ends_with("A filename of \"-\" may be specified to read from stdin.\n\n"));
}

// A raw image that shrinks between its size check and its read.
std::string shrink_path;
// Has the signature of the hook but ignores its argument and takes the path from shrink_path,
// which the test must set before installing it.
void shrink(const char *)
{
    ASSERT_EQ(truncate(shrink_path.c_str(), 100), 0);
}

TEST(WextorMtoc, FileThatShrinks)
{
    std::string t = qor_test_tmp_template("wxmtoc");
    int fd = mkstemp(t.data());
    ASSERT_GE(fd, 0);
    // The bytes are no valid header either, so the expected text also shows that the short read is
    // reported ahead of any complaint about the contents.
    std::vector<char> data(4096, 'x');
    ASSERT_EQ(write(fd, data.data(), data.size()), 4096);
    close(fd);
    shrink_path = t;
    toc_info_init(&sys_tocinfo, 0);
    wextor_mtoc_after_fstat = shrink;
    ::testing::internal::CaptureStdout();
    int st = do_parse_describe_mtoc(t.c_str(), 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The hook is cleared right after the one call, before the checks, so that later reads in this
    // process do not truncate a file.
    wextor_mtoc_after_fstat = nullptr;
    unlink(t.c_str());
    EXPECT_EQ(st, 1);
    EXPECT_EQ(out, "Short read of " + t + ": 100/4096");
}

// --parse-mtoc indexes what the image holds and no byte more: a file
// shorter than a header indexes nothing, an area that passes the file's
// end fails the parse (its first markers indexed), a zero marker ends the
// walk and corrects the length.
void no_sleep() {}

// Each row bends one property of a good image: keep cuts the finished file, claimed_extra makes
// the header promise bytes that are not there, and zero_tail lengthens the area and its stated
// length together.
struct mtoc_case {
    const char *what;
    size_t keep;            // bytes of the image written (0: all)
    uint32_t claimed_extra; // added to th_uncompressed_len
    size_t zero_tail;       // an all-zero marker and this much zero behind it
    status_t parse;
    bool indexed; // disk 0's record found by its WWN
    const char *printed;
};

TEST(WextorMtoc, ParseIndexesOnlyTheBytesHeld)
{
    // The hook is global; it is saved here and put back after the last row, since no_sleep would
    // otherwise remain for other tests.
    void (*saved_after)(void) = wextor_parse_mtoc_after;
    constexpr uint64_t wwn = 0x5000C500000000AAull;
    toc_fab::bytes area = toc_fab::disk_area({wwn, wwn + 1}, 0);
    mtoc_case cases[] = {
        {"whole image", 0, 0, 0, 28, true, nullptr},
        {"shorter than a header", 10, 0, 0, 1, false, nullptr},
        {"area claimed past the file", 0, 4096, 0, 1, true, nullptr},
        {"zero marker inside the area", 0, 0, 64, 28, true, "th_uncompressed_len is"},
    };
    for (const mtoc_case &k : cases) {
        SCOPED_TRACE(k.what);
        toc_fab::bytes body = area;
        body.insert(body.end(), k.zero_tail, 0);
        toc_header_t h{};
        h.th_struct_id = TH_STRUCT_ID;
        h.th_version = TH_VER_LATEST;
        h.th_generation = 7;
        // The claim is taken from the body with its zero tail, so the zero marker lies inside the
        // stated area. With 4096 extra, the area ends 4096 bytes behind the end of the file.
        h.th_uncompressed_len = static_cast<uint32_t>(body.size()) + k.claimed_extra;
        toc_fab::bytes image(sizeof h);
        memcpy(image.data(), &h, sizeof h);
        image.insert(image.end(), body.begin(), body.end());
        // Cutting comes last, so the header is built whole and only its first 10 bytes reach the
        // file.
        if (k.keep != 0)
            image.resize(k.keep);
        std::string t = qor_test_tmp_template("wxparse");
        int fd = mkstemp(t.data());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        close(fd);
        toc_info_init(&sys_tocinfo, 0);
        wextor_parse_mtoc_after = no_sleep;
        ::testing::internal::CaptureStdout();
        // The mode answers 0 for every row, even those whose parse gives 1, so its result says
        // nothing about the parse. That is why the analysis runs once more below.
        EXPECT_EQ(do_parse_describe_mtoc(t.c_str(), 0), 0);
        toc_info_init(&sys_tocinfo, 0); // the index again, for the parse's own answer
        status_t parse = wextor_analyze_toc(&sys_tocinfo, nullptr, nullptr, nullptr);
        std::string out = ::testing::internal::GetCapturedStdout();
        unlink(t.c_str());
        EXPECT_EQ(parse, k.parse) << out;
        EXPECT_NE(out.find("Read TOC"), std::string::npos) << out;
        EXPECT_NE(out.find("Done analyzing TOC"), std::string::npos) << out;
        EXPECT_NE(out.find("Sleeping forever..."), std::string::npos) << out;
        // The area claimed past the file gives 1 and still finds this disk: a failed parse keeps
        // what it indexed before the end.
        EXPECT_EQ(get_wextor_disk_by_wwn(&sys_tocinfo, wwn) != nullptr, k.indexed) << out;
        if (k.printed != nullptr) {
            EXPECT_NE(out.find(k.printed), std::string::npos) << out;
        }
    }
    wextor_parse_mtoc_after = saved_after;
}

} // namespace
