/* The simulator's own disk and power-fail state across kill -9 and bad
 * state directories. */
#include <atomic>
#include <random>
#include <thread>

#include "qorsim/sim.h"
#include "toc_helpers.h"

using namespace qst;
using qorsim::SimCluster;

namespace {

// Disk k of the crash test has this WWN plus k, so its name tells which step added it.
constexpr uint64_t base_wwn = 0x5000c500bb000000ull;
constexpr size_t save_len = 8 * 1024 * 1024; /* a whole log: the save's bytes take a while */
constexpr long patterns = 4;                 /* generation g saves bytes g % 4 */

// A short write counts as failure, so a caller that gets true has the complete file.
bool write_file(const std::string &path, const std::vector<uint8_t> &b)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    if (fd >= 0)
        close(fd);
    return ok;
}

// A file that cannot be opened gives an empty vector, which the caller's size check then reports.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> b;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return b;
    b.resize(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
    EXPECT_EQ(pread(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    close(fd);
    return b;
}

} // namespace

/* kill -9 at twenty random points while saves and disk changes run: every
 * restart succeeds, a save holds the bytes of its own generation (or there
 * is none), and nothing acknowledged is lost. */
TEST(TocCrash, KillNineLeavesSavesAndDisksWhole)
{
    SimCluster c({.nodes = 0x1, .keep_procs = true});
    ASSERT_TRUE(c.start());
    // The seed appears in the trace of a failure, so the same kill delays can be drawn again.
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    long step = 1; /* the next step to run */
    // Written once, before the first kill. File p holds nothing but byte p, so two neighbouring
    // generations differ in every byte: 5 saves ones, 6 saves twos.
    for (long p = 0; p < patterns; p++)
        ASSERT_TRUE(write_file(c.state_dir() + "/save." + std::to_string(p),
                               std::vector<uint8_t>(save_len, static_cast<uint8_t>(p))));
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Set after the matching command was acknowledged and compared after the restart. They are
        // lower bounds: the step after them may have taken effect without its reply arriving.
        std::atomic<long> acked_save{0}, acked_add{0}, acked_rm{0};
        long from = step;
        /* Step k: save generation k (bytes k % 4), add disk k, remove disk k-1. */
        std::thread writer([&] {
            // There is no other way out than a failed command, so the thread runs until the kill
            // below cuts off its replies.
            for (long k = from;; k++) {
                std::string f = c.state_dir() + "/save." + std::to_string(k % patterns);
                if (!c.ctl_ok("pfail load 0 " + f + " --generation " + std::to_string(k)))
                    return;
                acked_save = k;
                if (!c.ctl_ok("disk add " + hex16(base_wwn + static_cast<uint64_t>(k)) + " --blocks 64"))
                    return;
                acked_add = k;
                if (k > 1 && !c.ctl_ok("disk rm " + hex16(base_wwn + static_cast<uint64_t>(k - 1))))
                    return;
                acked_rm = k - 1;
            }
        });
        for (int i = 0; i < 2000 && acked_save.load() < from; i++)
            usleep(1000);
        ASSERT_GE(acked_save.load(), from) << "no save was acknowledged";
        // A random delay of up to 30 ms after the first acknowledged save moves the kill to
        // different points of the steps.
        usleep(std::uniform_int_distribution<int>(0, 30000)(rng));
        c.kill();
        writer.join();
        ASSERT_TRUE(c.restart()) << "the simulator did not start after kill -9";

        std::string f = c.state_dir() + "/shown";
        std::string a = c.ctl("pfail show 0 " + f);
        long long gen = -1, len = -1;
        ASSERT_TRUE(qorsim::json_int(a, "generation", &gen) && qorsim::json_int(a, "log_len", &len)) << a;
        if (gen != 0) {
            auto bytes = read_file(f);
            EXPECT_EQ(bytes.size(), save_len);
            EXPECT_TRUE(
                std::all_of(bytes.begin(), bytes.end(), [&](uint8_t x) { return x == gen % patterns; }))
                << "generation " << gen << " over other bytes";
        }
        // With save 7 acknowledged, 7 is allowed, and so is 8, which may have been under way. An
        // older generation would mean an acknowledged save was replaced by a stale one.
        EXPECT_TRUE(gen == 0 || (gen >= acked_save && gen <= acked_save + 1)) << "generation " << gen;
        std::string list = c.ctl("disk list");
        ASSERT_EQ(list.rfind("{\"ok\":true", 0), 0u) << list;
        long add = acked_add, rm = acked_rm;
        // Disk k is removed in step k + 1, after disk k + 1 was acknowledged, so no removal of the
        // last acknowledged disk can have been under way and it must be listed.
        if (add >= from && add > rm) {
            EXPECT_NE(list.find(hex16(base_wwn + static_cast<uint64_t>(add))), std::string::npos)
                << "lost disk " << add;
        }
        if (rm >= from) {
            EXPECT_EQ(list.find(hex16(base_wwn + static_cast<uint64_t>(rm)) + "\""), std::string::npos)
                << "disk " << rm << " came back";
        }
        /* Remove what this round left, so the next one starts clean. */
        for (long k = from - 1; k <= acked_save + 1; k++) {
            if (list.find(hex16(base_wwn + static_cast<uint64_t>(k))) != std::string::npos) {
                ASSERT_TRUE(c.ctl_ok("disk rm " + hex16(base_wwn + static_cast<uint64_t>(k))));
            }
        }
        // Skips the step that may have been cut off: with 7 acknowledged and 8 found, the next
        // round starts at 10, so its generations and disk names are new.
        step = std::max<long>(acked_save, gen) + 2;
    }
}

TEST(TocCrash, MissingOrShortImageStopsTheStartNamingIt)
{
    constexpr uint64_t wwn = 0x5000c500cc000001ull;
    SimCluster c({.nodes = 0x1, .keep_procs = true, .disks = {{.wwn = wwn, .blocks = 128}}});
    ASSERT_TRUE(c.start());
    c.stop();
    std::string img = c.disk_image(wwn);
    // One 512-byte block less than the 128 the disk was declared with, the smallest shortfall in
    // whole blocks.
    ASSERT_EQ(truncate(img.c_str(), 127 * 512), 0);
    EXPECT_FALSE(c.restart()) << "a short image was accepted";
    ASSERT_EQ(unlink(img.c_str()), 0);
    EXPECT_FALSE(c.restart()) << "a missing image was accepted";
    // An image of zeros with the full length is accepted, so the start depends on the file being
    // there at its size, not on its former contents.
    ASSERT_TRUE(write_file(img, std::vector<uint8_t>(128 * 512, 0)));
    EXPECT_TRUE(c.restart());

    /* In-process the start's error names the image. */
    c.stop();
    ASSERT_EQ(truncate(img.c_str(), 512), 0);
    qorsim::sim_options so;
    so.state_dir = c.state_dir();
    so.nodes = 0x1;
    so.quiet = true;
    so.handle_signals = false;
    qorsim::simulator s(so);
    EXPECT_NE(s.open(), 0);
    // The message must hold the image's full path, so that a user can tell which disk stopped the
    // start.
    EXPECT_NE(s.error().find(img), std::string::npos) << s.error();
}
