// The downgrade's success path with an older conversion library: this
// executable's own tocconv_conversions converts an image to version 150
// (the library in the tree converts images only at 191).  The downgrade
// then checkpoints without compaction, holding toc_mtx for the write, and
// writes the header into both header blocks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_toc.h"
#include "qorsim/sim_cluster.h"
#include "toc_checkpoint.h"
#include "toc_fab.h"
#include "toc_inject_arm.h"
#include "toc_vwrite.h"
#include "tocconv.h"
#include "wextor_cli.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

constexpr uint32_t old_version = 150;

// An older library: an image converts to 150 by its version word.
extern "C" int tocconv_conversions(void **buffer, size_t length, uint32_t to_version, int flag)
{
    using fn = int (*)(void **, size_t, uint32_t, int);
    // The executable's definition hides the library's, so a plain call would recurse. RTLD_NEXT
    // looks up the next definition in search order, and the static keeps the result for later
    // calls.
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "tocconv_conversions"));
    if (flag != TOCCONV_IMAGE || to_version != old_version)
        return real(buffer, length, to_version, flag);
    auto *h = static_cast<toc_header_t *>(*buffer);
    // Changes the header in place and leaves the buffer and the header CRC alone. The valid CRC
    // read back at the end must therefore come from the later write.
    h->th_version = old_version;
    return 1;
}

namespace {

// Disk d has the WWN wwn0 + d. The fault command below spells this value out as text, so both must
// change together.
constexpr uint64_t wwn0 = 0x5000C500DA000000ull;

// Reads a header straight from a disk's image file, in 512-byte blocks, bypassing the code under
// test. On failure *h may be unset, so callers must check the result first.
bool header_block(const qorsim::SimCluster &c, int disk, int block, toc_header_t *h)
{
    FILE *f = fopen(c.disk_image(wwn0 + static_cast<uint64_t>(disk)).c_str(), "rb");
    bool ok = f != nullptr && fseek(f, block * 512, SEEK_SET) == 0 && fread(h, sizeof *h, 1, f) == 1;
    if (f != nullptr)
        fclose(f);
    return ok;
}

} // namespace

TEST(Downgrade, OlderVersionCheckpointsIntoBothHeaderBlocks)
{
    qor_print_use_timestamp = 0;
    auto *c = new qorsim::SimCluster(
        {.nodes = 0x1,
         .in_process = true,
         .disks = {{.wwn = wwn0, .pdid = 1, .blocks = 600000, .defined = true, .latency_ms = 0},
                   {.wwn = wwn0 + 1, .pdid = 2, .blocks = 600000, .defined = true, .latency_ms = 0}}});
    ASSERT_TRUE(c->start());
    setenv("QOR_DEVICE", c->device(0).c_str(), 1);
    ASSERT_EQ(sc_open_try(), 1);
    em_producer_init();
    wextor_init(1);
    wextor_set_online_nodes(0x1);
    toc_info_t &ti = sys_tocinfo;
    ti.ti_log_size = TOC_LOG_LEN_LARGE;
    ti.ti_toc = static_cast<toc_header_t *>(calloc(1, 1 << 20));
    ti.ti_toc_alloc_size = 1 << 20;
    ti.ti_toc->th_struct_id = TH_STRUCT_ID;
    ti.ti_toc->th_version = TH_VER;
    // Starting at 7 makes the single checkpoint visible as generation 8, in memory and on both
    // disks.
    ti.ti_toc->th_generation = 7;
    ti.ti_toc->th_uncompressed_len = 4096;
    ti.ti_toc->th_total_tocs = 2;
    ti.ti_state = TS_READY;
    toc_fab::toc_disks(&ti, 2, wwn0, PD_TS_VALID);
    // A slow disk stretches the write, so the probe gets many tries while it runs.
    ASSERT_TRUE(c->ctl_ok("fault disk " + std::string("5000c500da000000") + " --slow 300"));

    // While the disks are written, nobody else gets the TOC lock.
    std::atomic<bool> done{false}, got_lock{false};
    std::thread probe([&] {
        // Gives the main thread time to arm the injection points and take toc_mtx; a probe that
        // got the lock before that would count as a failure.
        usleep(100000);
        while (!done) {
            if (qor_mutex_try_enter(&toc_mtx)) {
                // done is set while the lock is still held. Getting the lock with done still false
                // therefore means the downgrade had let go of it; getting it later is normal.
                if (!done)
                    got_lock = true;
                qor_mutex_exit(&toc_mtx);
                return;
            }
            usleep(5000);
        }
    });
    // The downgrade's two injection points each fire once on the way.
    wextor_init_inj();
    inj_print = 1;
    for (uint32_t p : {TIP_DOWNGRADE_START, TIP_DOWNGRADE_END})
        ASSERT_TRUE(wx_test::arm(p, TIA_WAIT_FILE, 0xFFFFFFFEu, 0, "/nonexistent/wextor_downgrade"));
    status_t st;
    ::testing::internal::CaptureStdout();
    {
        qor::mutex_guard g(&toc_mtx);
        st = downgrade_toc(old_version);
        // Must stay inside the guard's scope: set after the release, it would let the probe take a
        // free lock and report it wrongly.
        done = true;
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    probe.join();
    EXPECT_EQ(st, TE_PASS) << out;
    EXPECT_FALSE(got_lock) << "the base of an older version is written holding toc_mtx";
    EXPECT_EQ(ti.ti_toc->th_generation, 8u);
    EXPECT_EQ(ti.ti_tocgen, 8u);
    EXPECT_EQ(ti.ti_new_log_start, 0xFFFFFFFFu) << "no compaction: the log start stays";
    EXPECT_NE(out.find("Phase 3 write: Offset 18 Length 1\n"), std::string::npos) << out;
    for (uint32_t p : {TIP_DOWNGRADE_START, TIP_DOWNGRADE_END}) {
        const std::string name = qort_inj_points[p].ifc_point.name;
        EXPECT_NE(out.find("Injection wait_file at " + name + " for did 4294967294: FIRED\n"),
                  std::string::npos)
            << name << "\n"
            << out;
        // A point that has fired must no longer be armed, which shows that it fires once.
        EXPECT_FALSE(qor_inj_armed(p)) << name;
    }
    for (int d = 0; d < 2; d++)
        for (int b = TOC_PHEADER_BLOCK0; b <= TOC_PHEADER_BLOCK1; b++) {
            SCOPED_TRACE("disk " + std::to_string(d) + " block " + std::to_string(b));
            toc_header_t h;
            ASSERT_TRUE(header_block(*c, d, b, &h));
            EXPECT_EQ(h.th_generation, 8u);
            EXPECT_EQ(h.th_version, old_version);
            // The version word changed during conversion, so a valid CRC shows that it was
            // computed again afterwards.
            EXPECT_NE(toc_header_crc_valid(&h), 0);
        }
    // _exit skips stdio flushing, exit handlers and static destructors, so the output is flushed
    // by hand and the result becomes the exit status. No test placed after this one in the same
    // process would run.
    fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}
