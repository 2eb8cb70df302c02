// The record generator's checks: the real tables pass, and a table with a
// gap, an overlap, a size that disagrees, a wrong tail rule or an unknown
// key field stops the generator with the file and line of the fault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a wrong table name shows up as the
// "not found" assertion in edit.
std::string read_all(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TocGenerator : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name keep the scratch directories of parallel tests apart. Clearing
        // the directory first also lets a test call SetUp again to get fresh tables.
        dir_ = fs::temp_directory_path() / ("toc_gen_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
        // The tests change these copies, so the source tables stay as they are.
        for (const auto &e : fs::directory_iterator(WX_TEST_RECORDS))
            if (e.path().extension() == ".tbl")
                fs::copy_file(e.path(), dir_ / "data" / e.path().filename());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Replace `from` (which must occur once) by `to` in one table.
    void edit(const char *file, const std::string &from, const std::string &to)
    {
        fs::path p = dir_ / "data" / file;
        std::string text = read_all(p);
        size_t at = text.find(from);
        // A failed ASSERT leaves only this helper, not the calling test. The generator then runs
        // on the unedited table, and the caller's own checks report the row as well.
        ASSERT_NE(at, std::string::npos) << from;
        ASSERT_EQ(text.find(from, at + 1), std::string::npos) << from;
        text.replace(at, from.size(), to);
        // The temporary stream is closed at the end of this statement, so the whole table is on
        // disk before run starts the generator.
        std::ofstream(p) << text;
    }

    int run(std::string &err)
    {
        // The single quotes carry paths with spaces through the shell. Error output goes to a file
        // because system returns only a status; zero means the generator succeeded.
        std::string cmd = std::string("'") + WX_TEST_PYTHON + "' '" + WX_TEST_GENERATOR + "' --data '" +
                          (dir_ / "data").string() + "' --out '" + (dir_ / "out").string() + "' 2>'" +
                          (dir_ / "err").string() + "'";
        int rc = std::system(cmd.c_str());
        err = read_all(dir_ / "err");
        return rc;
    }

    fs::path dir_;
};

TEST_F(TocGenerator, RecordTablesPass)
{
    std::string err;
    EXPECT_EQ(run(err), 0) << err;
    EXPECT_TRUE(fs::exists(dir_ / "out/include/toc_records_gen.h"));
}

TEST_F(TocGenerator, FaultsStopItWithFileAndLine)
{
    // Each row makes one fault. The first moves a field from 244 to 248 and so leaves bytes 244 to
    // 247 uncovered. The line numbers are those of the real tables: adding a line above a fault
    // there means changing the row here.
    struct row {
        const char *file, *from, *to, *where, *message;
    } rows[] = {
        {"host.tbl", "  244   thi_sas_addr", "  248   thi_sas_addr",
         "host.tbl:32:", "thi_sas_addr at 248: gap from 244"},
        {"disk.tbl", "  28    tp_op ", "  26    tp_op ", "disk.tbl:17:", "tp_op at 26: overlaps up to 28"},
        {"host.tbl", "record toc_kh_entry_v160 277 packed", "record toc_kh_entry_v160 278 packed",
         "host.tbl:93:", "fields end at 277, the layout is 278 bytes"},
        {"types.tbl", "toc_vv_entry_v190             2119", "toc_vv_entry_v190             2118",
         "types.tbl:23:", "toc_vv_entry_v190 is 2119 bytes in its table, 2118 here"},
        {"types.tbl", "164   len ", "164   none",
         "types.tbl:22:", "tail rule none but toc_ld_entry_v189 has a tail"},
        {"types.tbl", "292   none                        tp_id", "292   none                        tp_idx",
         "types.tbl:21:", "key tp_idx is no integer or byte field"},
    };
    for (const row &r : rows) {
        // Fresh copies for each row; otherwise the previous row's fault would still be in the
        // tables and could be the one reported.
        SetUp();
        edit(r.file, r.from, r.to);
        std::string err;
        EXPECT_NE(run(err), 0) << r.message;
        EXPECT_NE(err.find(std::string(r.where) + " "), std::string::npos) << err;
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
    }
}

} // namespace
