// The TOC reader through simulated TOC disks: the fabricated TOC written
// with node_handle_write through node 0's handle, then read with read_toc
// through node 0's and node 1's handles; the reader table and the damage
// of every block of the TOC area.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "qor_ioctl.h"
#include "qorsim/sim_cluster.h"
#include "toc_read_cases.h"
#include "wextor_state.h"

namespace {

using namespace toc_cases;

// A fabricated TOC goes onto one simulated disk through load and put, and read then runs read_toc
// on it and hands back the status, the image, the reason text and the captured stdout. SetUp has
// to open node 0's device first, since the writes and reads use that connection. The tests change
// bytes or globals such as sparse_read and memory_log_present around a single read and put the
// globals back at once. An image that comes back belongs to the test, which wraps it in a
// unique_ptr that calls free.
constexpr uint64_t wwn = 0x5000C50000000042ull;
// The node number goes in twice, at bit 40 and in the low bits: node 0 gives 0x5100000000000000
// and node 1 gives 0x5100010000000001. The same disk therefore has a different handle on each
// node, and the two can't be swapped.
constexpr uint64_t handle_of(int node)
{
    return 0x5100000000000000ull | static_cast<uint64_t>(node) << 40 | node;
}

class DiskReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        // Close before opening, and set QOR_DEVICE in between, so that the open below goes to this
        // test's cluster and not to one from an earlier test.
        sc_close();
        setenv("QOR_DEVICE", c.device(0).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
    }
    void TearDown() override { sc_close(); }

    // Writes b in pieces of at most 254 blocks (130048 bytes). It gives up at the first failed
    // piece and leaves the earlier ones on the disk; an empty b writes nothing and counts as
    // success.
    bool put(uint64_t block, const bytes &b)
    {
        for (size_t done = 0; done < b.size(); done += 254 * 512) {
            size_t n = std::min<size_t>(254 * 512, b.size() - done);
            bytes piece(b.begin() + done, b.begin() + done + n);
            // Only whole blocks can be written, so the last piece is padded with zeros: 1000 bytes
            // become 1024, two blocks. Full pieces are multiples of 512 already, which keeps done
            // / 512 exact.
            piece.resize((n + 511) / 512 * 512, 0);
            void *failed = node_handle_write(0, handle_of(0), 0, piece.data(), 512,
                                             static_cast<uint32_t>(piece.size() / 512), block + done / 512);
            if (failed != nullptr) {
                // A non-null result is the failed request, which has to be freed here.
                ioctl_free(&failed);
                return false;
            }
        }
        return true;
    }
    // With no_log the log blocks are still written, as zeros, because the disk is reused from case
    // to case and an earlier log would otherwise be found there. The chain of && stops at the
    // first region that fails.
    bool load(const toc_fab::fabricated &f, bool no_log)
    {
        return put(TOC_PHEADER_BLOCK0, f.pheaders) &&
               put(TOC_LOG_BLOCK, no_log ? bytes(f.log.size(), 0) : f.log) && put(f.base_block, f.base) &&
               (f.old_base.empty() || put(f.old_base_block, f.old_base));
    }
    status_t read(int node, toc_info_t *ti, toc_header_t **image, uint32_t stop, char *reason,
                  std::string *out)
    {
        // Set here too for callers that pass a state straight from toc_info_alloc.
        ti->ti_log_size = log_len;
        ::testing::internal::CaptureStdout();
        status_t st =
            read_toc(ti, static_cast<node_t>(node), handle_of(node), wwn, nullptr, image, stop, reason);
        *out = ::testing::internal::GetCapturedStdout();
        return st;
    }

    // The sparse-read test repeats the 600000 blocks to read across the disk's end, so change both
    // together.
    qorsim::SimCluster c{{.nodes = 0x3,
                          .in_process = true,
                          .disks = {{.wwn = wwn, .pdid = 3, .paths = {"0:0:0", "1:0:0"}, .blocks = 600000}}}};
    host_recorder host;
};

TEST_F(DiskReader, ReaderTableThroughTwoNodes)
{
    for (const reader_case &rc : reader_cases()) {
        if (rc.files_only)
            continue; // the process stops: MemoryLogReader shows it
        SCOPED_TRACE(rc.name);
        toc_fab::spec s = base_spec();
        if (rc.shape)
            rc.shape(s);
        // shape changes the description before the build, damage the finished bytes after it, so
        // damage is not covered up by the build.
        toc_fab::fabricated f = toc_fab::build(s);
        if (rc.damage)
            rc.damage(f);
        ASSERT_TRUE(load(f, rc.no_log));
        host.touch_fake(rc.touch_fake);
        for (int node : {0, 1}) {
            SCOPED_TRACE(node);
            // The recorder's list is shared, so without this the second node's check would also
            // see the first node's commands.
            host_recorder::commands().clear();
            ti_ptr ti(toc_info_alloc());
            // Set before the snapshot because read sets it again; otherwise that would look like a
            // change made by a refused read.
            ti->ti_log_size = log_len;
            std::vector<uint32_t> before = state_of(ti.get());
            toc_header_t *image = nullptr;
            char reason[TOC_REASON_LEN] = "";
            std::string out;
            status_t st = read(node, ti.get(), &image, rc.stop_gen, reason, &out);
            std::unique_ptr<toc_header_t, decltype(&free)> own(image, free);
            EXPECT_EQ(st, rc.status) << reason << "\n" << out;
            if (rc.status == 0) {
                EXPECT_TRUE(is_generation(f, image, rc.gen));
            } else {
                EXPECT_STREQ(reason, rc.reason);
                // A refused read must leave the caller's state as it found it.
                EXPECT_EQ(state_of(ti.get()), before);
            }
            for (const auto &m : rc.messages)
                EXPECT_EQ(count_of(out, m.first), m.second) << m.first << "\n" << out;
            std::vector<std::string> want;
            // When the row expects no command the list stays empty, so an unexpected host command
            // fails the comparison too.
            if (rc.command_on_disk)
                want.push_back("pervix touch /var/opt/qor/touchfiles/manualstartup; pervoth reboot; reboot");
            EXPECT_EQ(host_recorder::commands(), want);
        }
    }
}

TEST_F(DiskReader, SparseReadFillsFailedPiecesWithZeros)
{
    toc_fab::fabricated f = toc_fab::build(base_spec());
    ASSERT_TRUE(load(f, false));
    bytes got(4 * 512), want(4 * 512, 0);
    // This copies the whole header region, which must fit in want's four blocks; only the first
    // two are compared below.
    memcpy(want.data(), f.pheaders.data(), f.pheaders.size());
    // Blocks 17 and 18, then two past the disk's end.
    EXPECT_EQ(read_from_disk_handle(1, handle_of(1), got.data(), 2, TOC_PHEADER_BLOCK0), 0);
    EXPECT_EQ(memcmp(got.data(), want.data(), 1024), 0);
    // Blocks 599998 and 599999 exist, 600000 and 600001 don't, so without sparse_read the whole
    // call fails.
    EXPECT_EQ(read_from_disk_handle(1, handle_of(1), got.data(), 4, 600000 - 2), 1);
    sparse_read = 1;
    // The filler proves that the zeros checked below were written by this read and are not left
    // over.
    std::fill(got.begin(), got.end(), 0xEE);
    EXPECT_EQ(read_from_disk_handle(1, handle_of(1), got.data(), 4, 600000 - 2), 0);
    sparse_read = 0;
    EXPECT_EQ(got, bytes(4 * 512, 0));
    void *failed = node_handle_read(1, handle_of(0), 0, got.data(), 512, 1, 0);
    ASSERT_NE(failed, nullptr) << "node 0's handle is not node 1's";
    EXPECT_NE(static_cast<iohdr_t *>(failed)->io_status, 0);
    ioctl_free(&failed);
}

// The memory log names the TOC; the disk supplies its base when the base
// place still holds a base of that TOC, and the header blocks set the next
// header's place.
TEST_F(DiskReader, MemoryLogWithTheDisksBase)
{
    toc_fab::fabricated f = toc_fab::build(base_spec());
    ASSERT_TRUE(load(f, false));
    // The true round has to come first: the false round overwrites the base on the disk and
    // doesn't restore it.
    for (bool same_toc : {true, false}) {
        SCOPED_TRACE(same_toc);
        if (!same_toc) {
            bytes other = f.base;
            other[offsetof(toc_header_t, th_uuid)] ^= 1;
            ASSERT_TRUE(put(f.base_block, other));
        }
        ti_ptr ti = memory_log_state(f);
        memory_log_present = 1;
        toc_header_t *image = nullptr;
        char reason[TOC_REASON_LEN] = "";
        std::string out;
        status_t st = read(1, ti.get(), &image, 0, reason, &out);
        // Cleared before the assertions, which could leave the test early with the global still
        // set for the next one.
        memory_log_present = 0;
        std::unique_ptr<toc_header_t, decltype(&free)> own(image, free);
        if (same_toc) {
            ASSERT_EQ(st, 0) << reason << out;
            EXPECT_TRUE(is_generation(f, image, 6));
            EXPECT_EQ(ti->ti_current_pheader_num, 3u);
        } else {
            EXPECT_EQ(st, 1);
            EXPECT_STREQ(reason, "Unable to read TOC");
            EXPECT_EQ(out, "") << "a base of another TOC is passed over silently";
        }
    }
}

// Every block of the TOC area (headers, log, both bases) flipped, zeroed,
// and cut (zeros from there to the end of its region).
TEST_F(DiskReader, DamageOfEveryBlock)
{
    toc_fab::spec s = base_spec();
    with_old_base(s);
    wrapping(s);
    toc_fab::fabricated f = toc_fab::build(s);
    ASSERT_TRUE(load(f, false));
    const std::pair<uint64_t, const bytes *> regions[] = {{TOC_PHEADER_BLOCK0, &f.pheaders},
                                                          {TOC_LOG_BLOCK, &f.log},
                                                          {f.base_block, &f.base},
                                                          {f.old_base_block, &f.old_base}};
    int reads = 0;
    for (const auto &reg : regions) {
        const bytes &good = *reg.second;
        for (size_t b = 0; b < good.size() / 512; b++) {
            for (int kind = 0; kind < 3; kind++) {
                // Starting from the good bytes and writing the whole region again keeps the three
                // kinds of damage from adding up.
                bytes bad = good;
                if (kind == 0)
                    bad[b * 512 + 37] ^= 0x5A;
                else if (kind == 1)
                    memset(bad.data() + b * 512, 0, 512);
                else
                    memset(bad.data() + b * 512, 0, bad.size() - b * 512);
                ASSERT_TRUE(put(reg.first, bad));
                ti_ptr ti(toc_info_alloc());
                toc_header_t *image = nullptr;
                char reason[TOC_REASON_LEN] = "";
                std::string out;
                // Even blocks are read through node 0 and odd ones through node 1.
                status_t st = read(b % 2, ti.get(), &image, 0, reason, &out);
                std::unique_ptr<toc_header_t, decltype(&free)> own(image, free);
                // Damage may cost a generation but may not invent one: a read that succeeds must
                // give an image that was built, and a refusal must carry status 150 or a known
                // reason.
                if (st == 0)
                    EXPECT_TRUE(is_generation_of(f, image)) << reg.first << "+" << b << " kind " << kind;
                else
                    EXPECT_TRUE(st == 150 || known_reason(reason)) << reg.first << "+" << b << ": " << reason;
                reads++;
            }
        }
        // Put the region back so that the next one is damaged alone.
        ASSERT_TRUE(put(reg.first, good));
    }
    // Three reads a block means at least 101 blocks were tried; empty regions would otherwise pass
    // without testing anything.
    EXPECT_GT(reads, 300);
}

} // namespace
