// The injection actions that write: the failed checkpoint against the
// stand-in's disks (one block of 0xAD in the other base place of every TOC
// disk, B when the base is in A, A when it is in B, at the block the
// injection names; a block outside the place does not fire), and the test
// records created and removed as server-made updates.  Each test runs in
// its own process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_print.h"
#include "qorsim/sim_cluster.h"
#include "toc_format.h"
#include "toc_index.h"
#include "toc_records_gen.h"
#include "toc_inject.h"
#include "toc_vwrite.h"
#include "wextor_cli.h"
#include "wextor_state.h"

namespace {

toc_info_t &ti = sys_tocinfo;
// Disk i has the name wwn0 + i and the id i + 1, both in the simulated cluster and in ti_disks;
// the two must match for a write to reach the image that damaged reads.
constexpr uint64_t wwn0 = 0x5000C500EF000000ull;
// The blocks of one base place: what the chunk has left after the start of A and the tail, halved.
// Place B follows A directly, so A's last block is place_b - 1.
constexpr uint64_t s_blocks = (TOC_CHUNK_BLOCKS_DEF - TOC_AREA_TAIL_BLOCKS - TOC_BASE_A_BLOCK) / 2;
constexpr uint64_t place_b = TOC_BASE_A_BLOCK + s_blocks;

std::vector<std::string> panics;
void record_panic(const char *text)
{
    panics.emplace_back(text);
}
void no_sleep(unsigned) {}

class InjectCheckpoint : public ::testing::Test {
protected:
    void SetUp() override
    {
        qor_print_use_timestamp = 0;
        // Two disks are enough to show that the damage goes to every TOC disk and not just to the
        // first.
        std::vector<qorsim::SimDisk> d;
        for (int i = 0; i < 2; i++)
            d.push_back({.wwn = wwn0 + static_cast<uint64_t>(i),
                         .pdid = static_cast<uint32_t>(i + 1),
                         .blocks = 600000,
                         .defined = true,
                         .latency_ms = 0});
        c_ = new qorsim::SimCluster({.nodes = 0x3, .in_process = true, .disks = d}); // lives until _exit
        ASSERT_TRUE(c_->start());
        // Set before the open, so that node 0's device of the in-process cluster is the one in the
        // environment by then.
        setenv("QOR_DEVICE", c_->device(0).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        em_producer_init();
        wextor_init(1);
        wextor_set_online_nodes(0x3);
        // Installed after wextor_init. The recorded panic returns, so the test goes on after a
        // firing and can look at the disks.
        wextor_inj_host = {no_sleep, record_panic};
        // A zeroed buffer serves as an empty TOC. One megabyte leaves ample room for the test
        // records, the largest of which has 65527 bytes of data.
        ti.ti_toc = static_cast<toc_header_t *>(calloc(1, 1 << 20));
        ti.ti_toc_alloc_size = 1 << 20;
        ti.ti_toc->th_struct_id = TH_STRUCT_ID;
        ti.ti_toc->th_version = TH_VER_LATEST;
        ti.ti_state = TS_READY;
        ti.ti_log_size = TOC_LOG_LEN_LARGE;
        for (int i = 0; i < 2; i++) {
            toc_info_disk_t &e = ti.ti_disks[i];
            e.tid_id = static_cast<uint32_t>(i + 1);
            e.tid_wwn = wwn0 + static_cast<uint64_t>(i);
            e.tid_is_toc_pd = 1;
            e.tid_toc_state = PD_TS_VALID;
            e.tid_devtype = devtype_fc;
        }
        // The disks in use form a linked list from disk 0 to disk 1, and ti_disks_end is one past
        // the last used index. List and array have to describe the same two disks.
        ti.ti_disks[0].tid_update_next = &ti.ti_disks[1];
        ti.ti_disks_inuse_list = &ti.ti_disks[0];
        ti.ti_disks_end = 2;
    }
    void TearDown() override
    {
        // _exit skips the flushing of stdio and the destructors, so the output is flushed by hand
        // and the test's result travels in the exit status.
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // Arms an action at point 31 with a value and passes the point; true
    // when it fired.
    bool fire(int value, uint32_t action = TIA_FAILED_CHECKPOINT, uint32_t device = 0xFFFFFFFEu,
              const char *text = "")
    {
        qor_inj_ifc_t i{};
        i.inj_point = TIP_FAILED_CHECKPOINT;
        i.inj_action = action;
        i.inj_device_id = device;
        i.inj_value = value;
        snprintf(i.inj_text_buf, sizeof i.inj_text_buf, "%s", text);
        EXPECT_EQ(register_inj(&i), 0);
        ::testing::internal::CaptureStdout();
        // The point is passed with device 0 whatever the injection's device is. The marker actions
        // take that device as the record's id and not as a filter, so one armed with 7 still fires
        // here.
        wextor_inj(TIP_FAILED_CHECKPOINT, 0);
        (void)::testing::internal::GetCapturedStdout();
        // Read before remove_allinjs, after which every injection would look as if it had fired.
        bool armed = qor_inj_armed(TIP_FAILED_CHECKPOINT) != 0;
        remove_allinjs();
        return !armed;
    }
    // The test record of an id in the TOC, or null.
    static const toc_marker_t *fake(uint32_t id)
    {
        // A test record's key is its id followed by two zero words.
        uint32_t key[3] = {id, 0, 0};
        qor::mutex_guard g(&toc_mtx);
        // Location 0 means that no such record exists.
        uint32_t loc = get_toc_location(&ti, FAKE_TYPE, key);
        return loc != 0 ? toc_marker_at(&ti, loc) : nullptr;
    }
    // The number of 0xAD bytes of one block of a disk.
    int damaged(int disk, uint64_t block)
    {
        // The image file is read directly, so the check does not depend on the TOC's own read
        // path.
        int fd = open(c_->disk_image(wwn0 + static_cast<uint64_t>(disk)).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        std::vector<uint8_t> b(DBLK_UNTAGGED_SZ);
        // A short read counts as a failure, since the rest of the buffer would stay zero and pass
        // for undamaged.
        EXPECT_EQ(pread(fd, b.data(), b.size(), static_cast<off_t>(block * DBLK_UNTAGGED_SZ)),
                  static_cast<ssize_t>(b.size()));
        close(fd);
        int n = 0;
        for (uint8_t v : b)
            n += v == 0xAD;
        return n;
    }
    qorsim::SimCluster *c_ = nullptr;
};

TEST_F(InjectCheckpoint, OneBlockInTheOtherPlaceThenPanic)
{
    // Valid blocks run from 0 to s_blocks - 1, counted from the start of the place without the
    // base. The cases take both ends and the first value beyond each: s_blocks and -1 must leave
    // the injection armed.
    struct {
        const char *what;
        uint32_t base; // the block the header's base lies at
        int value;
        uint64_t damaged; // the block written, 0: none
    } cases[] = {
        {"base in A: B's block 3", TOC_BASE_A_BLOCK, 3, place_b + 3},
        {"base in B: A's block 0", static_cast<uint32_t>(place_b), 0, TOC_BASE_A_BLOCK},
        {"the last block of the place", TOC_BASE_A_BLOCK, static_cast<int>(s_blocks - 1),
         place_b + s_blocks - 1},
        {"a block past the place", TOC_BASE_A_BLOCK, static_cast<int>(s_blocks), 0},
        {"a negative block", TOC_BASE_A_BLOCK, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        panics.clear();
        // The header keeps the base's position in bytes, so the block number is multiplied by the
        // block size.
        ti.ti_toc->th_base_toc_offset = c.base * DBLK_UNTAGGED_SZ;
        bool fired = fire(c.value);
        EXPECT_EQ(fired, c.damaged != 0);
        EXPECT_EQ(panics, fired ? std::vector<std::string>{"Injected panic\n"} : std::vector<std::string>{});
        if (c.damaged != 0)
            for (int d = 0; d < 2; d++) {
                EXPECT_EQ(damaged(d, c.damaged), DBLK_UNTAGGED_SZ) << "disk " << d;
                // The images are not restored between cases. This holds because no case damages
                // the block after one that another case checks: B's 3, A's 0 and B's last.
                EXPECT_EQ(damaged(d, c.damaged + 1), 0) << "disk " << d << ": one block only";
            }
    }
    EXPECT_EQ(damaged(0, place_b + s_blocks), 0) << "nothing past place B";
}

TEST_F(InjectCheckpoint, MarkersCreatedAndRemovedAsUpdates)
{
    EXPECT_FALSE(fire(10, TIA_CREATE_MARKER)) << "no device id: stays armed";
    EXPECT_TRUE(fire(0, TIA_REMOVE_MARKER)) << "no record: nothing to remove, fired";
    // Taken after the two calls above, so that only the three creations count.
    uint32_t gen = ti.ti_toc->th_generation;
    // The value is the data length, limited to 65527: 70000 is cut to it and the negative -5 also
    // gives it, while 0 makes a record without data.
    EXPECT_TRUE(fire(70000, TIA_CREATE_MARKER, 7, "random"));
    EXPECT_TRUE(fire(0, TIA_CREATE_MARKER, 8));
    EXPECT_TRUE(fire(-5, TIA_CREATE_MARKER, 9));
    EXPECT_EQ(ti.ti_toc->th_generation, gen + 3) << "one update each";
    struct {
        uint32_t id, data;
    } made[] = {{7, 65527}, {8, 0}, {9, 65527}};
    for (const auto &m : made) {
        const toc_marker_t *tm = fake(m.id);
        ASSERT_NE(tm, nullptr) << m.id;
        // Id and data length take 8 bytes in front of the data, so the longest record has 8 +
        // 65527 = 65535 bytes, the most that 16 bits can count.
        EXPECT_EQ(tm->tm_len, 8 + m.data) << m.id;
        const auto *f = reinterpret_cast<const toc_fake_entry_t *>(tm->tm_data);
        EXPECT_EQ(f->tf_id, m.id);
        EXPECT_EQ(f->tf_data_len, m.data);
    }
    int nonzero = 0;
    for (uint32_t i = 0; i < 65527; i++)
        nonzero += fake(7)->tm_data[8 + i] != 0;
    // About one random byte in 256 is zero by chance, so some 65270 nonzero bytes are to be
    // expected; the limit leaves a wide margin.
    EXPECT_GT(nonzero, 60000) << "random data";
    EXPECT_EQ(fake(9)->tm_data[8 + 100], 0) << "zero data";

    // With a device id only that record goes, so record 7 must survive until the removal without
    // an id below.
    EXPECT_TRUE(fire(0, TIA_REMOVE_MARKER, 8));
    EXPECT_EQ(fake(8), nullptr);
    EXPECT_NE(fake(7), nullptr);
    EXPECT_TRUE(fire(0, TIA_REMOVE_MARKER));
    EXPECT_EQ(fake(7), nullptr) << "every test record without a device id";
    EXPECT_EQ(fake(9), nullptr);
}

} // namespace
