// The dump editing modes in process, beneath a temporary node root: the
// dump's words, the refused offsets and lengths, the round trip through
// --modify to a new pair that reads back, an edited word, bad input files
// that write nothing, and the pair's base inflating with Python's zlib.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "qor_test_tmp.h"
#include "toc_fab.h"
#include "toc_read.h"
#include "toc_read_cases.h"
#include "tocconv.h"
#include "wextor_cli.h"

namespace {

using bytes = std::vector<uint8_t>;

// Each test gets its own dump, and qor_node_host.root points at the scratch directory, so the pair
// that do_wextor_modify writes lands under it in common/tocs. The untouched image is kept in
// `original`, which the tests compare against and take their expected words from.
class DumpEdit : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path.empty());
        prefix = scratch.path + "/dump";
        toc_fab::spec s;
        s.area = toc_fab::sample_area(3);
        // Generations 2 to 12 touch markers 2, 0, 1, 2 and so on. They straddle base_gen 6 and
        // log_first 7.
        for (unsigned g = 2; g <= 12; g++)
            s.changes.push_back(toc_fab::touch_marker(s.area, g % 3, static_cast<uint8_t>(g)));
        s.base_gen = 6;
        s.log_first = 7;
        s.log_len = 65536;
        ASSERT_TRUE(toc_fab::write_dump(toc_fab::build(s), prefix));
        // mkdir makes one level at a time, so the parent comes first.
        ASSERT_EQ(mkdir((scratch.path + "/common").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((scratch.path + "/common/tocs").c_str(), 0700), 0);
        // A member string, so the pointer handed over on the next line stays valid until TearDown
        // replaces it.
        root = scratch.path;
        qor_node_host.root = root.c_str();
        original = read(prefix);
        ASSERT_FALSE(original.empty());
    }
    void TearDown() override { qor_node_host.root = ""; }

    // The whole image of a dump prefix (empty when unreadable).
    bytes read(const std::string &p)
    {
        toc_info_t *ti = toc_info_alloc();
        char reason[TOC_REASON_LEN] = "";
        toc_header_t *image = nullptr;
        ::testing::internal::CaptureStdout();
        // read_toc's own output is captured and dropped. gtest allows one stdout capture at a
        // time, so read() must not be called while another one is open.
        status_t st = read_toc(ti, TOC_NO_NODE, 0, 0, p.c_str(), &image, 0, reason);
        (void)::testing::internal::GetCapturedStdout();
        bytes out;
        if (st == 0) {
            // The image is one block: TH_SIZE bytes of header, then th_uncompressed_len bytes of
            // markers.
            size_t n = TH_SIZE + image->th_uncompressed_len;
            out.assign(reinterpret_cast<uint8_t *>(image), reinterpret_cast<uint8_t *>(image) + n);
        }
        // When ti_toc refers to this same block, it is cleared first so that toc_info_free cannot
        // reach memory freed here.
        if (ti->ti_toc == image)
            ti->ti_toc = nullptr;
        free(image);
        toc_info_free(ti);
        return out;
    }
    std::string hexdump(const char *off, const char *len, int *rc)
    {
        ::testing::internal::CaptureStdout();
        *rc = do_wextor_hexdump(prefix.c_str(), off, len);
        return ::testing::internal::GetCapturedStdout();
    }
    int modify(const char *off, const std::string &text)
    {
        // The words file is rewritten on each call. Inside EXPECT_EXIT this runs in a child
        // process, so last_out is then not updated in the parent.
        std::string f = scratch.path + "/words";
        std::ofstream(f) << text;
        ::testing::internal::CaptureStdout();
        int rc = do_wextor_modify(prefix.c_str(), off, f.c_str());
        last_out = ::testing::internal::GetCapturedStdout();
        return rc;
    }
    std::string pair(const char *which) const { return root + "/common/tocs/new_" + which; }

    toc_cases::scratch_dir scratch{"wxedit"};
    std::string prefix, root, last_out;
    bytes original;
};

// Formats four bytes as a little-endian word: 2a 00 00 00 becomes "0000002a". The caller must
// leave at least four bytes from `at`.
std::string word_at(const bytes &b, size_t at)
{
    char w[9];
    snprintf(w, sizeof w, "%02x%02x%02x%02x", b[at + 3], b[at + 2], b[at + 1], b[at]);
    return w;
}

} // namespace

TEST_F(DumpEdit, HexdumpWordsAndRefusals)
{
    size_t len = original.size();
    // `end` is a legal offset with nothing left behind it, so length 0 prints only a newline and
    // length 4 is refused. `past` is refused as an offset.
    std::string past = std::to_string(len + 4), end = std::to_string(len);
    // Length 20 is five words: four fill the first row and the fifth starts row 0x0010. Row labels
    // count from the start of the dumped range, not from the start of the image.
    struct kase {
        const char *off, *len;
        int rc;
        std::string out;
    } cases[] = {
        {"100", "20", 0,
         "0x0000: " + word_at(original, 100) + " " + word_at(original, 104) + " " + word_at(original, 108) +
             " " + word_at(original, 112) + "\n0x0010: " + word_at(original, 116) + "\n"},
        {"0x64", "0", 0, "\n"},
        {"100", "6", 1, "Bad length 6\n"},
        {"12x", "4", 1, "Bad offset 12x\n"},
        {"-4", "4", 1, "Bad offset -4\n"},
        {past.c_str(), "4", 1, "Bad offset " + past + "\n"},
        {end.c_str(), "4", 1, "Bad length 4\n"},
        {end.c_str(), "0", 0, "\n"},
    };
    for (const kase &k : cases) {
        SCOPED_TRACE(std::string(k.off) + " " + k.len);
        int rc = -1;
        EXPECT_EQ(hexdump(k.off, k.len, &rc), k.out);
        EXPECT_EQ(rc, k.rc);
    }
}

TEST_F(DumpEdit, RoundTripAndAnEditedWord)
{
    int rc = -1;
    // The dump goes back in as it was printed, row labels included, so the parser has to step over
    // them.
    std::string dump = hexdump("200", "64", &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(modify("200", dump), 0) << last_out;
    bytes same = read(root + "/common/tocs/new");
    ASSERT_EQ(same.size(), original.size()) << "the new pair reads back";
    // Only the bytes after the header are compared, since the header does change: the base
    // generation catches up with the current one and the log is empty.
    EXPECT_TRUE(std::equal(same.begin() + TH_SIZE, same.end(), original.begin() + TH_SIZE))
        << "the markers are unchanged";
    toc_header_t h;
    memcpy(&h, same.data(), sizeof h);
    EXPECT_EQ(h.th_base_tocgen, h.th_generation);
    EXPECT_EQ(h.th_log_used, 0u);
    struct stat st;
    ASSERT_EQ(stat(pair("pheaders").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 1024);
    EXPECT_NE(stat(pair("logs").c_str(), &st), 0) << "no log file";
    // The temporary name must be gone once the file has its final name.
    EXPECT_NE(stat((pair("base0") + ".tmp").c_str(), &st), 0);

    // The edit starts again from the original dump, not from the pair written above, so bytes 300
    // to 307 are the one expected difference in the markers.
    ASSERT_EQ(modify("300", "label: 0000002a 00000001\n"), 0) << last_out;
    bytes edited = read(root + "/common/tocs/new");
    ASSERT_EQ(edited.size(), original.size());
    const uint8_t want[8] = {0x2a, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(memcmp(edited.data() + 300, want, 8), 0);
    // With the original eight bytes put back, any other difference in the markers would be damage
    // done by the edit.
    bytes rest = edited;
    memcpy(rest.data() + 300, original.data() + 300, 8);
    EXPECT_TRUE(std::equal(rest.begin() + TH_SIZE, rest.end(), original.begin() + TH_SIZE));

    // The base inflates with Python's zlib to the image's markers.
    std::string markers = scratch.path + "/markers";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(markers, std::ios::binary)
        .write(reinterpret_cast<const char *>(edited.data() + TH_SIZE),
               static_cast<long>(edited.size() - TH_SIZE));
    // The script takes the stream's length from the little-endian word at byte 4 and the stream
    // itself from byte 100. sys.exit turns a mismatch (True) into status 1 and a match into 0.
    std::string py =
        std::string(WX_TEST_PYTHON) +
        " -c \"import sys,zlib,struct; b=open(sys.argv[1],'rb').read(); n=struct.unpack('<I',b[4:8])[0];"
        " sys.exit(zlib.decompress(b[100:100+n]) != open(sys.argv[2],'rb').read())\" '" +
        pair("base0") + "' '" + markers + "'";
    EXPECT_EQ(system(py.c_str()), 0);
}

TEST_F(DumpEdit, BadInputWritesNothing)
{
    const char *inputs[] = {
        "0000002\n",           // seven digits
        "0000002g 00000001\n", // not a hexadecimal digit
        "x: 00000001 000000",  // a short word at the end
    };
    for (const char *in : inputs) {
        SCOPED_TRACE(in);
        // The edit runs in a child process, but the file system is shared, so the checks below
        // would see a file it left behind.
        EXPECT_EXIT(modify("100", in), ::testing::ExitedWithCode(1), "");
        struct stat st;
        EXPECT_NE(stat(pair("pheaders").c_str(), &st), 0);
        EXPECT_NE(stat(pair("base0").c_str(), &st), 0);
    }
    // A word past the image, and an offset past it.
    std::string at = std::to_string(original.size() - 4);
    // Offset size - 4 has room for exactly one word; the second would begin at the image's end.
    EXPECT_EXIT(modify(at.c_str(), "00000001 00000002\n"), ::testing::ExitedWithCode(1), "");
    std::string past = std::to_string(original.size() + 1);
    // A bad offset is returned as 1 and does not end the process, so last_out can be checked here.
    EXPECT_EQ(modify(past.c_str(), "00000001\n"), 1);
    EXPECT_EQ(last_out, "Bad offset " + past + "\n");
    // A missing input file ends the process.
    EXPECT_EXIT(do_wextor_modify(prefix.c_str(), "100", (scratch.path + "/none").c_str()),
                ::testing::ExitedWithCode(1), "");
    // An output place that cannot be made is named.
    ASSERT_EQ(rmdir((root + "/common/tocs").c_str()), 0);
    // The rmdir above works only on an empty directory, so it also shows that none of the earlier
    // attempts left a file.
    EXPECT_EQ(modify("100", "00000001\n"), 1);
    EXPECT_NE(last_out.find("Could not create " + pair("pheaders") + ".tmp"), std::string::npos) << last_out;
}
