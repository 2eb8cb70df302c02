// Raw TOC dumps: the rotation of the kept dumps beneath a temporary root,
// and a dump of a two-node cluster's disks, memory log and power-fail
// storage (through each node's file service) with its file names, sizes
// and modes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "qor_ioctl.h"
#include "qor_node_utils.h"
#include "qor_toc.h"
#include "qorsim/sim_cluster.h"
#include "toc_choose.h"
#include "wextor_calls.h"
#include "toc_read_cases.h"
#include "wextor_rawdump.h"
#include "wextor_state.h"

namespace {

using namespace toc_cases;

std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// A file that cannot be opened gives the same empty result as an empty file, so a test that
// expects emptiness must also show that the file exists, as OneSetPerDistinctDisk does through
// names_in.
bytes file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Each rotation keeps the five newest: the directory made anew, then
// generations 0 (newest) to 4; a link in the oldest place is removed, not
// what it leads to.
TEST(RawDump, RotationKeepsFiveAndRemovesLinksNotTargets)
{
    scratch_dir root("wxrot");
    std::string dir = root.path + "/raw";
    auto gen = [&](int g) { return dir + "." + std::to_string(g); };
    for (int k = 1; k <= 7; k++) {
        raw_toc_rotate(dir.c_str());
        ASSERT_EQ(mode_of(dir), 0700u) << k;
        std::ofstream(dir + "/id") << k;
        EXPECT_TRUE(names_in(dir) == std::set<std::string>{"id"}) << "not made anew at " << k;
        for (int g = 0; g < 5; g++) {
            struct stat st;
            // Dump k has k - 1 predecessors: dump 3 leaves generations 0 and 1, holding '2' and
            // '1'. Dump 7 has six but keeps five, so generation 4 holds '2' and the first dump is
            // gone.
            bool want = g < k - 1;
            EXPECT_EQ(stat(gen(g).c_str(), &st) == 0, want) << "dump " << k << " generation " << g;
            if (want) {
                EXPECT_EQ(file_bytes(gen(g) + "/id"), bytes{static_cast<uint8_t>('0' + k - 1 - g)});
            }
        }
    }
    EXPECT_EQ(file_bytes(gen(4) + "/id"), bytes{'2'}) << "the seventh dump did not drop the first";

    std::string outside = root.path + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    std::ofstream(outside + "/keep") << "x";
    ASSERT_EQ(system(("rm -rf '" + gen(4) + "'").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), gen(4).c_str()), 0);
    ASSERT_EQ(system(("rm -rf '" + gen(3) + "'").c_str()), 0); // nothing moves onto the link
    raw_toc_rotate(dir.c_str());
    struct stat st;
    EXPECT_NE(lstat(gen(4).c_str(), &st), 0) << "the link stayed";
    EXPECT_EQ(file_bytes(outside + "/keep"), bytes{'x'}) << "the link's target was removed";
}

// LabelRewrite spells the second of these out in hex in its "fault disk" command, so the two must
// change together.
constexpr uint64_t wwn_a = 0x5000C500000000A1ull, wwn_b = 0x5000C500000000B2ull,
                   wwn_c = 0x5000C500000000C3ull;

class RawDumpCluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_message_init();
        ASSERT_TRUE(c.start());
        setenv("QOR_DEVICE", c.device(0).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        sys_tocinfo.ti_online_nodes = 0x3;
        sys_tocinfo.ti_log_size = log_len;
        qor_node_host.root = root.path.c_str();
        trdl_t *list = build_list_of_pds();
        for (trdl_t *d = list; d != nullptr; d = d->trdl_next)
            if (d->trdl_node == 0)
                handles[d->trdl_wwn] = d->trdl_handle;
        free_list_of_pds(list);
    }
    void TearDown() override { sc_close(); }
    // Writes b at the given block through node 0 and returns false on the first failure, with the
    // earlier pieces already on disk. The length is rounded up with zeros to whole 512-byte
    // blocks, on this function's own copy: 513 bytes become 1024. A piece holds at most 254
    // blocks, so 600 blocks go out as 254, 254 and 92.
    bool put(uint64_t wwn, uint64_t block, bytes b)
    {
        b.resize((b.size() + 511) / 512 * 512, 0);
        for (size_t done = 0; done < b.size(); done += 254 * 512) {
            size_t n = std::min<size_t>(254 * 512, b.size() - done);
            void *failed = node_handle_write(0, handles[wwn], 0, b.data() + done, 512,
                                             static_cast<uint32_t>(n / 512), block + done / 512);
            if (failed != nullptr) {
                ioctl_free(&failed);
                return false;
            }
        }
        return true;
    }
    bool load(uint64_t wwn, const toc_fab::fabricated &f)
    {
        return put(wwn, TOC_PHEADER_BLOCK0, f.pheaders) && put(wwn, TOC_LOG_BLOCK, f.log) &&
               put(wwn, f.base_block, f.base);
    }
    // Python's zlib computes the checksum, so the file name is not checked with the code that made
    // it. The result is eight hex digits with leading zeros, or empty when Python prints no line,
    // which then fails the comparison. The path stands in single quotes and must contain none.
    std::string py_crc32(const std::string &path)
    {
        std::string cmd =
            std::string(WX_TEST_PYTHON) +
            " -c \"import sys, zlib; print('%08x' % zlib.crc32(open(sys.argv[1], 'rb').read()))\" '" + path +
            "'";
        FILE *p = popen(cmd.c_str(), "r");
        char buf[32] = "";
        if (p != nullptr) {
            if (fgets(buf, sizeof buf, p) == nullptr)
                buf[0] = '\0';
            pclose(p);
        }
        return std::string(buf, strcspn(buf, "\n"));
    }

    // Declared before c and so destroyed after it. qor_node_host.root points into this object's
    // path, which must therefore stay unchanged while a test runs.
    scratch_dir root{"wxdump"};
    std::map<uint64_t, uint64_t> handles;
    qorsim::SimCluster c{{.nodes = 0x3,
                          .svcd = 0x3,
                          .disks = {{.wwn = wwn_a, .pdid = 1, .paths = {"0:0:0"}, .blocks = 600000},
                                    {.wwn = wwn_b, .pdid = 2, .paths = {"0:1:0"}, .blocks = 600000},
                                    {.wwn = wwn_c, .pdid = 3, .paths = {"0:2:0", "1:2:0"}, .blocks = 600000}},
                          .fsvc = 0x3}};
};

// Two disks with identical header blocks give one set of files, a disk
// whose header blocks are empty none; a base whose length is 0 or beyond
// its place gives an empty file; the memory log and each online node's
// saved log area follow.  Everything 0600 in a 0700 directory.
TEST_F(RawDumpCluster, OneSetPerDistinctDisk)
{
    // handles[wwn] would add a 0 handle for a disk that was not found, so the map is checked
    // before put relies on it.
    ASSERT_EQ(handles.size(), 3u);
    toc_fab::fabricated f = toc_fab::build(base_spec());
    ASSERT_TRUE(load(wwn_a, f));
    ASSERT_TRUE(load(wwn_b, f));
    // The place the fabricated base does not occupy gets a header with the largest 32-bit length,
    // about 4 GiB, far more than the disk's 600000 blocks hold.
    uint64_t other =
        f.base_block == TOC_BASE_A_BLOCK ? toc_base_b_block(TOC_CHUNK_BLOCKS_DEF) : TOC_BASE_A_BLOCK;
    bytes huge(512, 0);
    uint32_t len = 0xFFFFFFFFu;
    memcpy(huge.data() + offsetof(toc_header_t, th_disk_len), &len, 4);
    ASSERT_TRUE(put(wwn_a, other, huge));
    sys_tocinfo.ti_mem_log[7] = 0x77;
    bytes save(log_len, 0x5C);
    std::string save_file = root.path + "/save";
    std::ofstream(save_file, std::ios::binary)
        .write(reinterpret_cast<const char *>(save.data()), save.size());
    ASSERT_TRUE(c.ctl_ok("pfail load 1 " + save_file + " --generation 41"));

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(dump_raw_toc_info(), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Dumping all TOC information in /var/log/qor/raw_toc_info\n"), std::string::npos)
        << out;

    std::string dir = root.path + RAW_TOC_DIR;
    EXPECT_EQ(mode_of(dir), 0700u);
    std::set<std::string> names = names_in(dir);
    // Four files of the one set, the memory log, and one file for each of the two nodes. A set for
    // the third disk, which is never loaded here, would make eleven.
    ASSERT_EQ(names.size(), 7u) << testing::PrintToString(names);
    std::string pheaders;
    for (const std::string &n : names)
        if (n.size() > 9 && n.compare(n.size() - 9, 9, "_pheaders") == 0)
            pheaders = n;
    ASSERT_FALSE(pheaders.empty());
    std::string prefix = pheaders.substr(0, pheaders.size() - 9);
    uint32_t g17, g18;
    memcpy(&g17, f.pheaders.data() + 16, 4);
    // 528 is 512 + 16: the same offset in the second header block as g17 has in the first. Both
    // appear in decimal in the prefix.
    memcpy(&g18, f.pheaders.data() + 528, 4);
    EXPECT_EQ(prefix, py_crc32(dir + "/" + pheaders) + "_" + std::to_string(g17) + "_" + std::to_string(g18));
    std::set<std::string> want = {pheaders,     prefix + "_logs", prefix + "_base0", prefix + "_base1",
                                  "memory_log", "pfail_node0",    "pfail_node1"};
    EXPECT_EQ(names, want);
    for (const std::string &n : names)
        EXPECT_EQ(mode_of(dir + "/" + n), 0600u) << n;

    EXPECT_EQ(file_bytes(dir + "/" + pheaders), f.pheaders);
    EXPECT_EQ(file_bytes(dir + "/" + prefix + "_logs"), f.log);
    uint32_t base_len;
    memcpy(&base_len, f.base.data() + offsetof(toc_header_t, th_disk_len), 4);
    int at = f.base_block == TOC_BASE_A_BLOCK ? 0 : 1;
    // put pads the base to whole blocks, but the dump keeps only th_disk_len bytes, so the
    // expected bytes are cut there too.
    EXPECT_EQ(file_bytes(dir + "/" + prefix + "_base" + std::to_string(at)),
              bytes(f.base.begin(), f.base.begin() + base_len));
    EXPECT_TRUE(file_bytes(dir + "/" + prefix + "_base" + std::to_string(1 - at)).empty())
        << "a length beyond its place was read";
    bytes mem = file_bytes(dir + "/memory_log");
    ASSERT_EQ(mem.size(), log_len);
    EXPECT_EQ(mem[7], 0x77);
    bytes node1 = file_bytes(dir + "/pfail_node1");
    ASSERT_EQ(node1.size(), RAW_PFAIL_BYTES);
    EXPECT_EQ(memcmp(node1.data(), "QSPF", 4), 0);
    EXPECT_EQ(bytes(node1.begin() + 8192, node1.begin() + 8192 + log_len), save);
}

// The label rewrite before start: every readable label gets the new
// identity with its CRC; a disk whose write fails is counted and the
// others are written; after start nothing is written.
TEST_F(RawDumpCluster, LabelRewrite)
{
    for (auto [wwn, h] : handles) {
        bytes block(512, 0);
        label_header_t lh{};
        lh.lh_magic = QOR_LABEL_MAGIC;
        lh.lh_sysid = 5;
        lh.lh_wwn = wwn;
        snprintf(lh.lh_sysname, sizeof lh.lh_sysname, "%s", "before");
        lh.lh_crc32 = build_crc32_label(&lh, LH_CRC_BYTES);
        memcpy(block.data(), &lh, sizeof lh);
        ASSERT_TRUE(put(wwn, TOC_LABEL_BLOCK, block));
    }
    auto label_of = [&](uint64_t wwn) {
        label_header_t lh{};
        bytes b(512);
        // A failed read leaves b zero, so the label returned has lh_sysid 0, which is neither 5
        // nor 777 and fails the checks.
        void *failed = node_handle_read(0, handles[wwn], 0, b.data(), 512, 1, TOC_LABEL_BLOCK);
        if (failed != nullptr)
            ioctl_free(&failed);
        memcpy(&lh, b.data(), sizeof lh);
        return lh;
    };
    // Sets the state, then makes the call with its printed lines caught and dropped. The call gets
    // the address of the caller's pointer and could put another buffer in its place, so the test
    // goes on with hdr, not m, down to the free.
    auto call = [](toc_info_t &ti, wextor_state_t st, mcall_t **m) {
        ti.ti_state = st;
        ::testing::internal::CaptureStdout();
        status_t rc = mcall_ts_setlabel(m);
        ::testing::internal::GetCapturedStdout();
        return rc;
    };
    auto *m = static_cast<mcts_setlabel_t *>(calloc(1, sizeof(mcts_setlabel_t)));
    m->tssl_hdr.mc_size = m->tssl_hdr.mc_bufsize = sizeof(mcts_setlabel_t);
    m->tssl_sysid = 777;
    memset(m->tssl_sysname, 'N', sizeof m->tssl_sysname); // 32 bytes, no terminator
    auto *hdr = reinterpret_cast<mcall_t *>(m);
    ASSERT_EQ(call(sys_tocinfo, TS_READY, &hdr), TE_FAIL);
    EXPECT_STREQ(hdr->mc_ertxt, "Can only be done when system has not yet started.");
    EXPECT_EQ(label_of(wwn_a).lh_sysid, 5u) << "written after start";

    ASSERT_TRUE(c.ctl_ok("fault disk 5000C500000000B2 --write-status 5"));
    // Cleared so that the text of the first refusal cannot pass for the answer to the second call.
    hdr->mc_ertxt[0] = '\0';
    ASSERT_EQ(call(sys_tocinfo, TS_INITING, &hdr), TE_FAIL);
    // One failed disk is enough for TE_FAIL, though the other two have been written by then.
    EXPECT_STREQ(hdr->mc_ertxt, "Label write failed on 1 of 3 disks.");
    ASSERT_TRUE(c.ctl_ok("fault clear all"));
    for (uint64_t wwn : {wwn_a, wwn_c}) {
        label_header_t lh = label_of(wwn);
        EXPECT_EQ(lh.lh_sysid, 777u);
        EXPECT_EQ(std::string(lh.lh_sysname, sizeof lh.lh_sysname), std::string(32, 'N'));
        EXPECT_EQ(check_label_sanity(wwn, &lh), 0) << std::hex << wwn;
    }
    EXPECT_EQ(label_of(wwn_b).lh_sysid, 5u);
    free(hdr);
}

} // namespace
