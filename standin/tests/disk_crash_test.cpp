/* fault crash at one disk's N-th write: what lands of it (whole, nothing,
 * torn at a block), what follows (power cut, the TOC server killed, every
 * node down cold), the write counts of disk list, reported write times and
 * synced writes. */
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "toc_helpers.h"

using namespace qst;
using qorsim::SimCluster;
using qorsim::SimDisk;

namespace {

// Both tests write blocks 100 to 107, which is 8 * 512 = 4096 bytes.
constexpr uint64_t wwn_a = 0x5000c500cc000001ull, wwn_b = 0x5000c500cc000002ull;
constexpr uint64_t at = 100;
constexpr uint32_t blocks = 8;

// Tests the half-open byte range from..to; an empty range counts as zeros.
bool zeros(const std::vector<uint8_t> &b, size_t from, size_t to)
{
    return std::all_of(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to),
                       [](uint8_t x) { return x == 0; });
}

// Cuts the listing at the disk's own wwn before looking for "writes", so that the count of a disk
// listed earlier is not picked up. Gives -1 when the disk is not listed.
long long disk_writes(const SimCluster &c, uint64_t wwn)
{
    std::string a = c.ctl("disk list");
    size_t p = a.find("\"wwn\":\"" + hex16(wwn) + "\"");
    long long n = -1;
    if (p != std::string::npos)
        qorsim::json_int(a.substr(p), "writes", &n);
    return n;
}

/* A child registered as the TOC server's ioctl source, waiting to be killed. */
pid_t fake_toc_server(const std::string &device)
{
    // The child leaves through _exit so that it runs none of the exit handlers and flushes none of
    // the buffers copied from the test process. Status 2 means that it could not open the device
    // or register.
    pid_t pid = fork();
    if (pid == 0) {
        if (!open_dev(device) || bare(cmd::SCCMD_REG_IOCTLSRC, 0) != 0)
            _exit(2);
        pause();
        _exit(0);
    }
    return pid;
}

} // namespace

// Each case gets a fresh cluster, lays down a first pattern and crashes on the second. Disk A must
// then read, from the front, as landed blocks of the second pattern, one garbled block if the
// write was torn, and the first pattern for the rest.
TEST(DiskCrash, NthWriteLandsDropsOrTearsThenTheClusterCrashes)
{
    struct kase {
        const char *mode;
        const char *then;
        int64_t block;   /* tear point; -1: the middle */
        uint32_t landed; /* blocks of the second pattern on disk A */
        bool garbled;
    } cases[] = {
        {"land", "powercut", -1, blocks, false},
        {"drop", "cold", -1, 0, false},
        {"tear", "powercut", at, 0, true},
        {"tear", "cold", -1, blocks / 2, true},
        {"tear", "kill", at + blocks - 1, blocks - 1, true},
        {"land", "kill", -1, blocks, false},
    };
    for (const kase &k : cases) {
        SCOPED_TRACE(std::string(k.mode) + " then " + k.then + " at " + std::to_string(k.block));
        SimCluster c(
            {.nodes = 0x3,
             .in_process = true,
             .disks = {{.wwn = wwn_a, .pdid = 1, .blocks = 4096, .defined = true, .latency_ms = 1},
                       {.wwn = wwn_b, .pdid = 2, .blocks = 4096, .defined = true, .latency_ms = 200}}});
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(open_dev(c.device(0)));
        // The 5 set here is the generation that the power cut cases look for in the pfail show
        // answer at the end; the cold cases expect 0 there.
        ASSERT_EQ(log_set(QORSIM_NODE_ANY, 0, 5, pattern(512, 1), 3), 0);
        ASSERT_TRUE(c.ctl_ok("kernel delay pfail_down_delay 100"));
        // Only the kill cases need a victim. The wait on the journal makes sure it is registered
        // before the crash is armed.
        pid_t server = std::string(k.then) == "kill" ? fake_toc_server(c.device(1)) : -1;
        if (server > 0) {
            ASSERT_TRUE(c.wait("journal SCCMD_REG_IOCTLSRC")) << "the fake server did not register";
        }
        // The fault is armed for write 2, so the first write lands whole and gives the image a
        // known content. Without --block, a tear falls in the middle.
        std::string crash = std::string("fault crash --disk ") + hex16(wwn_a) + " --write 2 --mode " +
                            k.mode + " --then " + k.then + " --seed 7";
        if (k.block >= 0)
            crash += " --block " + std::to_string(k.block);
        ASSERT_TRUE(c.ctl_ok(crash)) << c.ctl(crash);

        // Two different patterns, so that the image shows which of the two writes a block came
        // from.
        auto first = pattern(blocks * 512, 1), second = pattern(blocks * 512, 2);
        auto b1 = vwrite_buf(0, at, first, {{0, 1}});
        ASSERT_EQ(issue(b1), 0);
        EXPECT_EQ(disk_writes(c, wwn_a), 1);
        /* Disk B is slow: after a power cut or a cold crash its entry never lands. */
        auto b2 = vwrite_buf(0, at, second, {{0, 1}, {0, 2}});
        // The result is kept and judged later, because it depends on what follows the crash: 0 for
        // a kill, an error for a power cut or a cold crash.
        int rc = issue(b2);
        auto img = image_blocks(c.disk_image(wwn_a), at, blocks);
        // Bytes of the second pattern expected in front. A tear in the middle has landed = 4, so
        // land = 2048: blocks 100 to 103 are new, 104 is garbled and 105 to 107 are old. A tear at
        // block 107 leaves 3584 new bytes and no old block.
        size_t land = k.landed * 512;
        EXPECT_TRUE(std::equal(img.begin(), img.begin() + static_cast<long>(land), second.begin()));
        if (k.garbled) {
            std::vector<uint8_t> blk(img.begin() + static_cast<long>(land),
                                     img.begin() + static_cast<long>(land) + 512);
            // The torn block must be neither the new data nor blank.
            EXPECT_NE(blk, std::vector<uint8_t>(second.begin() + static_cast<long>(land),
                                                second.begin() + static_cast<long>(land) + 512));
            EXPECT_FALSE(zeros(blk, 0, 512));
            // Steps over the torn block, so that the comparison with the first pattern starts
            // behind it.
            land += 512;
        }
        /* Behind the crash point the disk keeps the first write. */
        EXPECT_TRUE(std::equal(img.begin() + static_cast<long>(land), img.end(),
                               first.begin() + static_cast<long>(land)));
        bool b_landed = image_blocks(c.disk_image(wwn_b), at, blocks) == second;
        if (std::string(k.then) == "kill") {
            EXPECT_EQ(rc, 0) << "the kernel finishes the call";
            EXPECT_TRUE(b_landed) << "entries in the kernel still land";
            int st = 0;
            // Reaps the child and tells a death by SIGKILL from the child's own exits with 0 or 2.
            ASSERT_EQ(waitpid(server, &st, 0), server);
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_FALSE(b_landed);
            if (std::string(k.then) == "powercut") {
                long long gen = 0;
                EXPECT_TRUE(qorsim::json_int(c.ctl("pfail show 1"), "generation", &gen));
                EXPECT_EQ(gen, 5) << "every node saved";
            } else {
                EXPECT_TRUE(c.wait("online 0x0", std::chrono::seconds(5))) << "every node went down";
                long long gen = -1;
                EXPECT_TRUE(qorsim::json_int(c.ctl("pfail show 1"), "generation", &gen));
                EXPECT_EQ(gen, 0) << "nothing was saved";
            }
        }
        // The crashing write is counted in every mode, even when it was dropped and left nothing
        // on the disk.
        EXPECT_EQ(disk_writes(c, wwn_a), 2);
        close_dev();
    }
}

// Disk B reports 9000 ms but has a latency of only 1 ms, so the reported time and the time really
// spent can be told apart.
TEST(DiskCrash, ReportedTimesAndSyncedWrites)
{
    SimCluster c({.nodes = 0x1,
                  .in_process = true,
                  .disks = {{.wwn = wwn_a, .pdid = 1, .blocks = 4096, .defined = true, .latency_ms = 1},
                            {.wwn = wwn_b, .pdid = 2, .blocks = 4096, .defined = true, .latency_ms = 1}}});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    ASSERT_TRUE(c.ctl_ok("fault disk " + hex16(wwn_b) + " --report-ms 9000"));
    ASSERT_TRUE(c.ctl_ok("disk sync on"));
    auto data = pattern(blocks * 512, 4);
    auto b = vwrite_buf(0, at, data, {{0, 1}, {0, 2}});
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(issue(b), 0);
    // The limit of 5 s lies below the reported 9 s, so a call that really waited that long would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5))
        << "a reported time is not waited for";
    uint64_t mhz = tick_mhz();
    // Times are in ticks: milliseconds * 1000 gives microseconds, and mhz is ticks per
    // microsecond. Disk A has no reported time set and so shows its latency of 1 ms; disk B shows
    // 9000 * 1000 * mhz.
    EXPECT_EQ(vio(b)->vio_pd_entries[0].pdvio_time, 1 * 1000 * mhz);
    EXPECT_EQ(vio(b)->vio_pd_entries[1].pdvio_time, 9000 * 1000 * mhz);
    EXPECT_EQ(image_blocks(c.disk_image(wwn_a), at, blocks), data);
    EXPECT_EQ(image_blocks(c.disk_image(wwn_b), at, blocks), data);
    /* A block write under sync answers after its sync too. */
    std::vector<uint8_t> bb;
    // Writes one block at 300, away from blocks 100 to 107, so only the first 512 bytes of data
    // are expected there.
    ASSERT_EQ(blkio(bb, 0, 0x5100000000000000ull, true, 300, 1, data.data()), 0);
    EXPECT_EQ(image_blocks(c.disk_image(wwn_a), 300, 1),
              std::vector<uint8_t>(data.begin(), data.begin() + 512));
    // One write from the two-disk call and one from the block write.
    EXPECT_EQ(disk_writes(c, wwn_a), 2);
    close_dev();
}
