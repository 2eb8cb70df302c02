// The command line of wextor, run as a process: the usage text, the
// argument rules and texts of every mode, the generation word, and the
// raw-image mode's reads (a file that shrinks under it in process).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qor_test_tmp.h"
#include "toc_fab.h"
#include "toc_read_cases.h"
#include "toc_info.h"
#include "wextor_cli.h"

namespace {

struct run_result {
    std::string out;
    int status;
};

std::string shq(const std::string &s) { return "'" + s + "'"; }

run_result run(const std::vector<std::string> &args)
{
    std::string cmd = shq(WX_TEST_WEXTOR);
    for (const std::string &a : args)
        cmd += " " + shq(a);
    cmd += " 2>/dev/null";
    run_result r{"", -1};
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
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

TEST_F(WextorArgs, Table)
{
    std::string mtoc = dir + "/short.bin";
    std::ofstream(mtoc) << "0123456789";
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;               // the whole output ("*" : see `has`)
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
        {{"--describe", dir + "/none"}, 1, "*", "Unable to read TOC header\n"},
        {{"--describe-mtoc"}, 1, "--describe-mtoc requires a filename.\n"},
        {{"--describe-mtoc", mtoc}, 0, ""},
        {{"--describe-mtoc", dir + "/none"}, 1, "Could not open " + dir + "/none: No such file or directory\n"},
        {{"--parse-mtoc"}, 1, "--parse-mtoc requires a filename.\n"},
        {{"--parse-mtoc", mtoc}, 1, "--parse-mtoc is not built yet.\n"},
        {{"--hexdump", prefix, "0"}, 1, "--hexdump requires a prefix, offset, and length.\n"},
        {{"--hexdump", prefix, "0", "6"}, 1, "Bad length 6\n"},
        {{"--hexdump", prefix, "0", "16"}, 0, "*", "0x0000: "},
        {{"--modify", prefix, "0"}, 1, "--modify requires a prefix, offset, and filename.\n"},
        {{"--modify", prefix, "0x", "-"}, 1, "Bad offset 0x\n"},
        {{"--bogus"}, 1, "Unrecognized option --bogus\n"},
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
    EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 23);
    EXPECT_TRUE(h.ends_with("A filename of \"-\" may be specified to read from stdin.\n\n"));
}

// A raw image that shrinks between its size check and its read.
std::string shrink_path;
void shrink(const char *) { ASSERT_EQ(truncate(shrink_path.c_str(), 100), 0); }

TEST(WextorMtoc, FileThatShrinks)
{
    std::string t = qor_test_tmp_template("wxmtoc");
    int fd = mkstemp(t.data());
    ASSERT_GE(fd, 0);
    std::vector<char> data(4096, 'x');
    ASSERT_EQ(write(fd, data.data(), data.size()), 4096);
    close(fd);
    shrink_path = t;
    toc_info_init(&sys_tocinfo, 0);
    wextor_mtoc_after_fstat = shrink;
    ::testing::internal::CaptureStdout();
    int st = do_parse_describe_mtoc(t.c_str(), 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    wextor_mtoc_after_fstat = nullptr;
    unlink(t.c_str());
    EXPECT_EQ(st, 1);
    EXPECT_EQ(out, "Short read of " + t + ": 100/4096");
}

}  // namespace
