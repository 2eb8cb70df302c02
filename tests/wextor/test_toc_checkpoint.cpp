// Checkpoints and log rounds against the stand-in's disks: bases in
// alternating places that read back through a node's handle and inflate
// with Python's zlib, log rounds on top of them, a short log round turned
// into a checkpoint, a base too big for its place, the retry time-out
// ending in the power-fail; and the rules of places, time-outs, the size
// trigger and the compression buffer.  Each test runs in its own process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_thdpool.h"
#include "qorsim/sim_cluster.h"
#include "toc_checkpoint.h"
#include "toc_fab.h"
#include "toc_read.h"
#include "toc_update.h"
#include "toc_vwrite.h"
#include "wextor_cli.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

using bytes = std::vector<uint8_t>;
// The code under test works on this process-wide object, so what a test sets through ti is what
// the writers see, and what they change can be read back here.
toc_info_t &ti = sys_tocinfo;
constexpr uint64_t wwn0 = 0x5000C500EE000000ull;
constexpr uint32_t k_def = TOC_CHUNK_BLOCKS_DEF;
// The index sits above the lowest byte: index 2 gives 0x5100000000000200. read_back pairs it with
// the WWN wwn0 + index, so both must name the same disk.
constexpr uint64_t handle0(uint32_t index)
{
    return 0x5100000000000000ull | static_cast<uint64_t>(index) << 8;
}

// Sixteen digits and the terminator fill the 17 bytes exactly; leading zeros are kept and no 0x is
// written.
std::string hex16(uint64_t v)
{
    char b[17];
    snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

// A test calls start() first, then apply() to put updates into the image in memory, then round()
// or checkpoint() to bring them to the disks, and finally compares the disks with that image.
class DiskWrites : public ::testing::Test {
protected:
    // This is not SetUp because the tests differ in disks, disk size and K. A failed ASSERT in
    // here leaves only this function, not the test that called it.
    void start(int disks, uint64_t blocks = 600000, uint32_t k = k_def)
    {
        qor_print_use_timestamp = 0;
        std::vector<qorsim::SimDisk> d;
        // Disk i gets the WWN wwn0 + i, the rule by which the helpers and the fault commands find
        // it again.
        for (int i = 0; i < disks; i++)
            d.push_back({.wwn = wwn0 + static_cast<uint64_t>(i),
                         .pdid = static_cast<uint32_t>(i + 1),
                         .blocks = blocks,
                         .defined = true,
                         .latency_ms = 0});
        c_ = new qorsim::SimCluster({.nodes = 0x3, .in_process = true, .disks = d}); // lives until _exit
        ASSERT_TRUE(c_->start());
        // The device path must be in the environment before sc_open_try, which opens the node's
        // device.
        setenv("QOR_DEVICE", c_->device(0).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        em_producer_init();
        wextor_init(1);
        wextor_set_online_nodes(0x3);
        ti.ti_log_size = TOC_LOG_LEN_LARGE;
        // The zeroed buffer starts with generation 0 and no content. It holds the header and at
        // most 8388608 - TH_SIZE bytes after it, a bound that a test filling the image by hand
        // must keep.
        ti.ti_toc = static_cast<toc_header_t *>(calloc(1, 8388608));
        ti.ti_toc_alloc_size = 8388608;
        ti.ti_toc->th_struct_id = TH_STRUCT_ID;
        ti.ti_toc->th_version = TH_VER_LATEST;
        ti.ti_toc->th_total_tocs = static_cast<uint32_t>(disks);
        ti.ti_chunksize = static_cast<int>(k);
        ti.ti_state = TS_READY;
        // The disk records use the same WWNs as the simulated disks and begin as PD_TS_INVALID, so
        // no disk counts as a holder of the TOC before something is written to it.
        toc_fab::toc_disks(&ti, disks, wwn0, PD_TS_INVALID);
        n_ = disks;
    }
    // _exit runs no destructors and does not flush stdio, hence the fflush. The exit code has to
    // carry the result, since main never returns, and a second test of this fixture in the same
    // process would not run.
    void TearDown() override
    {
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // The payload is len bytes that all equal the low byte of id, so updates with different ids
    // can be told apart in the image. The update changes memory only; the disks stay behind until
    // round() or checkpoint().
    status_t apply(uint32_t id, uint32_t len = 40)
    {
        bytes u = toc_fab::fake_update(id, bytes(len, static_cast<uint8_t>(id)));
        char erbuf[TOC_UPD_ERBUF_LEN] = {};
        qor::mutex_guard g(&toc_mtx);
        return apply_updates(u.data(), static_cast<uint32_t>(u.size()), erbuf);
    }
    // One flusher round by hand: the pending range to the disks.
    std::string round()
    {
        ::testing::internal::CaptureStdout();
        {
            qor::mutex_guard g(&toc_mtx);
            // The end is noted before the write, and the start later moves to this noted value.
            // The next round then begins where this one was told to stop.
            ti.ti_unwritten_log_end_prewrite = ti.ti_unwritten_log_end;
            write_log_to_log_area(ti.ti_unwritten_log_start, ti.ti_unwritten_log_end,
                                  ti.ti_unwritten_last_header);
            ti.ti_unwritten_log_start = ti.ti_unwritten_log_end_prewrite;
            ti.ti_current_pheader_num++;
        }
        // The inner block has released toc_mtx by now; the captured text is the only result, and
        // the callers search it for the trace of the write.
        return ::testing::internal::GetCapturedStdout();
    }
    // Unlike round(), this sets no ti_unwritten_log_end_prewrite itself and moves the start to the
    // value that stands after do_checkpoint_toc. The status is dropped, so callers judge by the
    // output and by ti.
    std::string checkpoint()
    {
        ::testing::internal::CaptureStdout();
        {
            qor::mutex_guard g(&toc_mtx);
            (void)do_checkpoint_toc(1);
            ti.ti_unwritten_log_start = ti.ti_unwritten_log_end_prewrite;
            ti.ti_current_pheader_num++;
        }
        return ::testing::internal::GetCapturedStdout();
    }
    // The disk's TOC as the reader takes it through node 0, or empty.
    bytes read_back(int disk, uint32_t *gen)
    {
        // A separate toc_info keeps the reader from leaning on what the writer has in memory. Its
        // log size must be the one start() gave the writer.
        toc_info_t *r = toc_info_alloc();
        r->ti_log_size = TOC_LOG_LEN_LARGE;
        char reason[TOC_REASON_LEN] = "";
        toc_header_t *image = nullptr;
        ::testing::internal::CaptureStdout();
        status_t st = read_toc(r, 0, handle0(static_cast<uint32_t>(disk)), wwn0 + static_cast<uint64_t>(disk),
                               nullptr, &image, 0, reason);
        std::string out = ::testing::internal::GetCapturedStdout();
        bytes b;
        if (st == 0) {
            *gen = image->th_generation;
            // Only the content after the header is returned; the generation goes out through gen.
            // On failure gen keeps its old value, the vector is empty and the test is marked as
            // failed.
            b.assign(reinterpret_cast<uint8_t *>(image) + TH_SIZE,
                     reinterpret_cast<uint8_t *>(image) + TH_SIZE + image->th_uncompressed_len);
        } else {
            ADD_FAILURE() << "disk " << disk << ": " << reason << "\n" << out;
        }
        // The image may also be held by r. Clearing that pointer first keeps toc_info_free from
        // meeting memory that the next line has freed.
        if (r->ti_toc == image)
            r->ti_toc = nullptr;
        free(image);
        toc_info_free(r);
        return b;
    }
    // Copies the uncompressed content of the image in memory, without its header, as the reference
    // the disks are compared with.
    bytes markers() const
    {
        auto *p = reinterpret_cast<const uint8_t *>(ti.ti_toc) + TH_SIZE;
        return bytes(p, p + ti.ti_toc->th_uncompressed_len);
    }
    // Content and generation are both compared, so a disk still holding an older TOC fails on the
    // generation even if the bytes happen to match.
    void expect_every_disk_holds_the_image()
    {
        bytes want = markers();
        for (int i = 0; i < n_; i++) {
            SCOPED_TRACE("disk " + std::to_string(i));
            uint32_t gen = 0;
            EXPECT_EQ(read_back(i, &gen), want);
            EXPECT_EQ(gen, ti.ti_toc->th_generation);
        }
    }
    // The base at the place the disk's newest header names inflates, with
    // Python's zlib, to the markers.
    bool base_inflates(int disk, uint32_t place)
    {
        std::string m = c_->state_dir() + "/markers";
        FILE *f = fopen(m.c_str(), "wb");
        bytes want = markers();
        fwrite(want.data(), 1, want.size(), f);
        fclose(f);
        // The script seeks to place, a byte offset, reads 100 bytes of header, takes the stream's
        // length from the little-endian word at offset 4 and inflates that many bytes. It exits
        // with the result of "differs": equal gives 0 and so true here, while a difference or a
        // Python error gives a nonzero status and false.
        std::string py = "python3 -c \"import sys,zlib,struct; f=open(sys.argv[1],'rb'); f.seek(" +
                         std::to_string(place) +
                         "); b=f.read(100); n=struct.unpack('<I',b[4:8])[0]; "
                         "sys.exit(zlib.decompress(f.read(n)) != open(sys.argv[2],'rb').read())\" '" +
                         c_->disk_image(wwn0 + static_cast<uint64_t>(disk)) + "' '" + m + "'";
        return system(py.c_str()) == 0;
    }

    qorsim::SimCluster *c_ = nullptr;
    int n_ = 0;
};

} // namespace

TEST_F(DiskWrites, BasesAlternateAndLogRoundsReadBack)
{
    start(3);
    for (uint32_t id = 1; id <= 3; id++)
        ASSERT_EQ(apply(id), TE_PASS);
    std::string out = checkpoint();
    EXPECT_NE(out.find("checkpoint_toc params: (3 0 3 3)"), std::string::npos) << out;
    EXPECT_EQ(ti.ti_valid_tocs, 3);
    EXPECT_EQ(ti.ti_toc->th_base_toc_offset, TOC_BASE_A_OFFSET) << "a first base goes to A";
    // The base now contains the three updates, so the log starts empty again.
    EXPECT_EQ(ti.ti_toc->th_log_used, 0u);
    expect_every_disk_holds_the_image();
    EXPECT_TRUE(base_inflates(0, TOC_BASE_A_OFFSET));

    // Log rounds on top of the base, one with a record of several blocks.
    ASSERT_EQ(apply(4), TE_PASS);
    ASSERT_EQ(apply(5, 3000), TE_PASS);
    out = round();
    EXPECT_EQ(ti.ti_valid_tocs, 3) << out;
    EXPECT_EQ(out.find("TE_FAIL"), std::string::npos) << out;
    expect_every_disk_holds_the_image();
    ASSERT_EQ(apply(6), TE_PASS);
    (void)round();
    expect_every_disk_holds_the_image();

    // The next base moves to B, and the one after back to A.
    uint32_t b_place = (TOC_BASE_A_BLOCK + (k_def - TOC_AREA_TAIL_BLOCKS - TOC_BASE_A_BLOCK) / 2) * 512;
    // Pins the formula to a number: A begins at block 16403, and half the room between A and the
    // tail is 251894 blocks, so B begins at block 268297. The place is kept in bytes, hence the
    // factor 512.
    ASSERT_EQ(b_place, 268297u * 512);
    ASSERT_EQ(apply(7), TE_PASS);
    (void)checkpoint();
    EXPECT_EQ(ti.ti_toc->th_base_toc_offset, b_place);
    expect_every_disk_holds_the_image();
    EXPECT_TRUE(base_inflates(2, b_place));
    // This log round lies on the base at B; the checkpoint after it must carry update 8 over into
    // the new base at A.
    ASSERT_EQ(apply(8), TE_PASS);
    (void)round();
    (void)checkpoint();
    EXPECT_EQ(ti.ti_toc->th_base_toc_offset, TOC_BASE_A_OFFSET);
    expect_every_disk_holds_the_image();
}

TEST_F(DiskWrites, AShortLogRoundBecomesACheckpoint)
{
    start(3);
    ASSERT_EQ(apply(1), TE_PASS);
    (void)checkpoint();
    ASSERT_EQ(apply(2), TE_PASS);
    // Disks 1 and 2 each fail one write, so only disk 0 takes the log round. The faults are then
    // used up, and the checkpoint made within the same round can reach all three disks.
    for (int i = 1; i < 3; i++)
        ASSERT_TRUE(c_->ctl_ok("fault disk " + hex16(wwn0 + static_cast<uint64_t>(i)) +
                               " --write-status 7 --count 1"));
    std::string out = round();
    EXPECT_NE(out.find("write_toc_update: Reporting TE_FAIL due to above_checkpoint_threshold(1, 3)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("checkpoint_toc params: (3 1 3 3)"), std::string::npos) << out;
    EXPECT_EQ(ti.ti_valid_tocs, 3);
    expect_every_disk_holds_the_image();
}

TEST_F(DiskWrites, ABaseLargerThanItsPlaceWritesNothing)
{
    // K of 40,000 blocks: places of 9,750 blocks; 6 MB that do not compress.
    start(1, 40000, 40000);
    // The fixed seed gives the same bytes on each run. Random bytes do not shrink, so the stream
    // stays near 6,000,000 bytes, above the place's 9,750 * 512 = 4,992,000.
    std::mt19937 rng(3);
    uint32_t len = 6000000;
    for (uint32_t i = 0; i < len; i++)
        reinterpret_cast<uint8_t *>(ti.ti_toc)[TH_SIZE + i] = static_cast<uint8_t>(rng());
    ti.ti_toc->th_uncompressed_len = len;
    ::testing::internal::CaptureStdout();
    int rc;
    {
        qor::mutex_guard g(&toc_mtx);
        // checkpoint_toc is called directly for its return code, which the checkpoint() helper
        // would not show.
        rc = checkpoint_toc(0);
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("does not fit its place of 4992000 bytes"), std::string::npos) << out;
    // Starting from -1 keeps a missing counter from passing as 0 writes.
    long long writes = -1;
    ASSERT_TRUE(qorsim::json_int(c_->ctl("disk list"), "writes", &writes));
    EXPECT_EQ(writes, 0);
}

TEST_F(DiskWrites, RetryTimeOutEndsInThePowerFail)
{
    start(2);
    ASSERT_TRUE(c_->ctl_ok("kernel var orvan_timeout 4"));
    ASSERT_TRUE(c_->ctl_ok("kernel delay pfail_down_delay 60000"));
    // Without --count the fault stays, so the reattempts fail as well until the time-out of 2
    // seconds, which comes from the 4 set above, has passed.
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(c_->ctl_ok("fault disk " + hex16(wwn0 + static_cast<uint64_t>(i)) + " --write-status 5"));
    // With an empty function in this hook the test counts on checkpoint() returning after the
    // power-fail has begun, so that its output can be examined.
    wextor_pfail_after = [] {};
    ASSERT_EQ(apply(1), TE_PASS);
    std::string out = checkpoint();
    EXPECT_NE(out.find("Retry timeout is nonstandard 2 seconds.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Reattempt at checkpoint; using old generation 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Timed out trying to checkpoint TOC, initiating powerfail.\n"), std::string::npos)
        << out;
    EXPECT_TRUE(c_->wait("journal PF_SAVE", std::chrono::seconds(10))) << "the cluster saves";
}

TEST_F(DiskWrites, RetryTimeOutsOfTheKernelVariable)
{
    start(1);
    // The result is not a plain halving: 30 and 40 give 15 and 20, but 100 gives 59, 300 gives 180
    // and 41 gives 0. The variable changes within one process, so a value remembered from the
    // first call would fail here.
    for (auto [v, secs] : {std::pair{30u, 15u}, {100u, 59u}, {300u, 180u}, {40u, 20u}, {41u, 0u}}) {
        ASSERT_TRUE(c_->ctl_ok("kernel var orvan_timeout " + std::to_string(v)));
        EXPECT_EQ(get_toc_retry_timeout(), secs) << v;
    }
}

TEST(CheckpointRules, BasePlaces)
{
    struct kase {
        const char *name;
        // from and to are byte offsets, while k counts blocks; 0 in from means no base yet, and 0
        // in k an unknown K.
        uint32_t from, k;
        int pending, reuse;
        uint32_t to;
        int pending_after;
    } cases[] = {
        {"no base yet: A", 0, k_def, 1, 0, TOC_BASE_A_OFFSET, 0},
        {"A to B", TOC_BASE_A_OFFSET, k_def, 1, 0, 268297u * 512, 0},
        {"B back to A", 268297u * 512, k_def, 1, 0, TOC_BASE_A_OFFSET, 0},
        {"no switch pending", TOC_BASE_A_OFFSET, k_def, 0, 0, TOC_BASE_A_OFFSET, 0},
        {"the reader keeps the place", TOC_BASE_A_OFFSET, k_def, 1, 1, TOC_BASE_A_OFFSET, 0},
        {"K unknown: the smallest K", TOC_BASE_A_OFFSET, 0, 1, 0, 268297u * 512, 0},
        {"K with DIF", TOC_BASE_A_OFFSET, TOC_CHUNK_BLOCKS_DIF, 1, 0, (16403u + 1038326u) * 512, 0},
    };
    for (const kase &k : cases) {
        SCOPED_TRACE(k.name);
        toc_header_t th{};
        th.th_base_toc_offset = k.from;
        // Both flags are globals that the call clears, so each row has to set them again.
        toc_switch_pending = k.pending;
        sys_tocinfo.ti_reuse_base_toc_location = k.reuse;
        toc_choose_base_place(&th, k.k);
        EXPECT_EQ(th.th_base_toc_offset, k.to);
        EXPECT_EQ(toc_switch_pending, k.pending_after);
        // The request to keep the place holds for one choice only. It also uses up a pending
        // switch: that row starts with pending 1 and ends with 0.
        EXPECT_EQ(sys_tocinfo.ti_reuse_base_toc_location, 0);
    }
}

TEST(CheckpointRules, SizeTriggerAndCompressionBuffer)
{
    qor_print_use_timestamp = 0;
    toc_info_init(&sys_tocinfo, 0);
    sys_tocinfo.ti_log_size = TOC_LOG_LEN_SMALL;
    toc_header_t th{};
    sys_tocinfo.ti_toc = &th;
    // With 2097051 bytes used, 2097153 are free, one more than 2 MiB, and no checkpoint is due.
    // One more byte used leaves exactly 2 MiB free, and it is.
    for (auto [used, due] : {std::pair{2097051u, 0}, {2097052u, 1}}) {
        th.th_log_used = used;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(toc_require_rewrite(), due) << used;
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(
            out.find(due ? "Forcing checkpoint of TOC due to size\n"
                         : "TOC log can still take 2097153 more bytes, will do checkpoint at 1 bytes\n"),
            std::string::npos)
            << out;
    }
    // th lives on this function's stack, so the global must not keep pointing at it.
    sys_tocinfo.ti_toc = nullptr;

    // 17 MiB that do not compress, from the ratio 0: the first buffer of
    // 16 MiB is too small twice (the estimate grows by 8 MiB a round), then
    // the buffer grows by 4 MiB and the stream fits.
    uint32_t len = 17u << 20;
    auto *image = static_cast<toc_header_t *>(calloc(1, TH_SIZE + len));
    image->th_struct_id = TH_STRUCT_ID;
    image->th_version = TH_VER;
    image->th_generation = 9;
    image->th_uncompressed_len = len;
    std::mt19937 rng(5);
    for (uint32_t i = 0; i < len; i++)
        reinterpret_cast<uint8_t *>(image)[TH_SIZE + i] = static_cast<uint8_t>(rng());
    // compress_toc makes the buffer and reports its size and the new ratio through these; the test
    // frees the buffer.
    void *buf = nullptr;
    uint32_t alloc = 0;
    float ratio = 0;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(compress_toc(image, &buf, &alloc, &ratio), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    size_t bumps = 0;
    // Searching on from p + 1 keeps one message from being counted twice.
    for (size_t p = out.find("Bumping up estimated compressed size.\n"); p != std::string::npos;
         p = out.find("Bumping up", p + 1))
        bumps++;
    EXPECT_EQ(bumps, 2u) << out;
    EXPECT_EQ(alloc, (16u + 4u) << 20);
    // Deflate adds a little to bytes it cannot shrink, so the ratio of compressed to original size
    // ends just above 1.
    EXPECT_GT(ratio, 1.0f);
    // The buffer begins with a header of its own, followed by the stream, so the length on disk is
    // the stream's length plus TH_SIZE.
    toc_header_t h;
    memcpy(&h, buf, sizeof h);
    EXPECT_EQ(h.th_generation, 9u);
    EXPECT_EQ(h.th_toc_len + TH_SIZE, h.th_disk_len);
    EXPECT_EQ(image->th_log_used, 0u);
    free(buf);
    free(image);
}
