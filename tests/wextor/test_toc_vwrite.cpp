// The write engine against the stand-in's disks: phases in order, failed
// and slow disks dropped before the next phase, whole-call failures, the
// second pass through path 1, batches of more disks than one buffer holds,
// the error and band reports; the write order, second paths, thresholds,
// the outcome events and the clearing of stale copies.  Each test runs in
// its own process (the engine's state is the process's).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qorsim/sim_cluster.h"
#include "qorsim/toc.h"
#include "toc_vwrite.h"
#include "wextor_cli.h"
#include "wextor_state.h"

namespace {

using bytes = std::vector<uint8_t>;
// Base for the disk names: disk i of a test is wwn0 + i, so the last digits tell which disk a
// fault or an image belongs to.
constexpr uint64_t wwn0 = 0x5000C500DD000000ull;
// Both are byte offsets. The engine prints them in blocks of 512, so the "Offset 19" and "Offset
// 17" expected below mean that the log starts at byte 9728 and the header at byte 8704.
constexpr uint32_t log_at = TOC_LOG_START, hdr_at = TOC_PHEADER_BLOCK0 * 512;

// 512 * 13 is a multiple of 256, so without the i / 512 term all sectors would hold the same bytes
// and a write to the wrong sector could pass. With seed 1, byte 0 is 1 and byte 512 is 2.
bytes fill(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 13 + i / 512);
    return b;
}

// Reads the disk's backing file directly, not through the engine. Whatever can't be read stays
// zero, so a missing file, a short file and an unwritten area all look the same to the caller.
bytes image(const qorsim::SimCluster &c, uint64_t wwn, uint64_t byte, size_t n)
{
    bytes b(n, 0);
    FILE *f = fopen(c.disk_image(wwn).c_str(), "rb");
    if (f != nullptr) {
        if (fseek(f, static_cast<long>(byte), SEEK_SET) == 0)
            (void)!fread(b.data(), 1, n, f);
        fclose(f);
    }
    return b;
}

// The pdid is the index plus one. Messages print the pdid while the tests index from 0, so "Disk
// 1" in the output is disk(0) here.
std::vector<qorsim::SimDisk> disks(int n, std::vector<std::string> paths = {}, uint64_t blocks = 40000)
{
    std::vector<qorsim::SimDisk> v;
    for (int i = 0; i < n; i++)
        v.push_back({.wwn = wwn0 + static_cast<uint64_t>(i),
                     .pdid = static_cast<uint32_t>(i + 1),
                     .paths = paths,
                     .blocks = blocks,
                     .defined = true,
                     .latency_ms = 0});
    return v;
}

class Engine : public ::testing::Test {
protected:
    // Brings up the cluster, then the process's engine state, and then fills the disk table by
    // hand so that each test knows exactly what it holds. The device name comes from the running
    // cluster, so the cluster has to start before the device is opened.
    void start(std::vector<qorsim::SimDisk> d, uint16_t nodes = 0x3, uint32_t total_tocs = 0)
    {
        c_ = new qorsim::SimCluster({.nodes = nodes, .in_process = true, .disks = d}); // lives until _exit
        ASSERT_TRUE(c_->start());
        setenv("QOR_DEVICE", c_->device(0).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        em_producer_init();
        wextor_init(1);
        wextor_set_online_nodes(nodes);
        toc_info_t *ti = &sys_tocinfo;
        for (size_t i = 0; i < d.size(); i++) {
            toc_info_disk_t &e = ti->ti_disks[i];
            e.tid_id = d[i].pdid;
            e.tid_wwn = d[i].wwn;
            e.tid_is_toc_pd = 1;
            e.tid_toc_state = PD_TS_VALID;
            e.tid_devtype = devtype_fc;
            // The node number sits from bit 7 up, so even disks are placed on node 0 and odd ones
            // on node 1.
            e.tid_last_known_loop = static_cast<lpid_t>((i % 2) << 7);
        }
        ti->ti_disks_end = static_cast<uint32_t>(d.size());
        ti->ti_toc = static_cast<toc_header_t *>(calloc(1, 512));
        // Zero stands for "as many TOCs as disks". Another value makes the image claim more or
        // fewer copies than there are disks, which moves the percentages the engine works out.
        ti->ti_toc->th_total_tocs = total_tocs ? total_tocs : static_cast<uint32_t>(d.size());
        // Must agree with the generation bytes that write_two() puts in the header and with the
        // "TOC 42" message expected below.
        ti->ti_toc->th_generation = 42;
        n_ = d.size();
    }
    // Leaves without running destructors or returning to gtest, so the exit status alone carries
    // the result. _exit() does not flush stdio, hence the fflush() first. A further test in the
    // same process would never run.
    void TearDown() override
    {
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }

    toc_info_disk_t &disk(size_t i) { return sys_tocinfo.ti_disks[i]; }
    // Pushes from the last index to the first, so that a list growing at its head ends up in the
    // order of idx.
    dsklst_t *list_of(std::vector<size_t> idx)
    {
        dsklst_t *l = nullptr;
        for (auto it = idx.rbegin(); it != idx.rend(); ++it)
            dsklst_push(&l, &disk(*it));
        return l;
    }
    dsklst_t *all()
    {
        std::vector<size_t> idx;
        for (size_t i = 0; i < n_; i++)
            idx.push_back(i);
        return list_of(idx);
    }
    // The log phase and then the header phase; the count and what was printed.
    int write_two(dsklst_t *l, int threshold, int use_handles, std::string *out, uint32_t log_len = 4096)
    {
        // Both buffers are members because took() compares the disks with them after the call.
        // They are refilled with the same seeds each time, so the expected contents don't change
        // between calls, and log_ keeps its 4096 bytes even when log_len is shorter.
        log_ = fill(4096, 1);
        hdr_ = fill(512, 9);
        // 0x2a is 42, least significant byte first, placed where the header keeps its generation.
        memcpy(hdr_.data() + offsetof(toc_header_t, th_generation), "\x2a\0\0\0", 4);
        uint8_t *bufs[2] = {log_.data(), hdr_.data()};
        uint32_t offs[2] = {log_at, hdr_at}, lens[2] = {log_len, 512};
        ::testing::internal::CaptureStdout();
        // Phase 0 is the log and phase 1 the header, following the order of the three arrays. The
        // result is the number of disks that took the whole update.
        int n = write_out_current_toc(l, MAX_VIO_DISKS, bufs, offs, lens, 2, 0, threshold,
                                      static_cast<int>(n_), use_handles);
        *out = ::testing::internal::GetCapturedStdout();
        return n;
    }
    // Compares the full 4096 bytes of log, so a caller that wrote a shorter log must pass log_too
    // as false.
    bool took(size_t i, bool log_too = true)
    {
        uint64_t w = sys_tocinfo.ti_disks[i].tid_wwn;
        return image(*c_, w, hdr_at, 512) == hdr_ && (!log_too || image(*c_, w, log_at, 4096) == log_);
    }
    // Tells a skipped header from a written one because a fresh image reads as zeros, while hdr_
    // starts with the byte 9.
    bool untouched(size_t i)
    {
        uint64_t w = sys_tocinfo.ti_disks[i].tid_wwn;
        return image(*c_, w, hdr_at, 512) == bytes(512, 0);
    }

    qorsim::SimCluster *c_ = nullptr;
    size_t n_ = 0;
    bytes log_, hdr_;
};

std::string fault(uint64_t wwn, const std::string &what)
{
    // Sixteen hex digits and the terminator. For wwn0 + 1 the command begins "fault disk
    // 5000c500dd000001".
    char b[17];
    snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(wwn));
    return std::string("fault disk ") + b + " " + what;
}

} // namespace

TEST_F(Engine, FailedDisksLeaveBeforeTheHeaderPhase)
{
    start(disks(4));
    // The fault covers a single write, which the log phase uses up. A header sent to this disk
    // would therefore succeed and show in its image, so untouched() proves that the engine left
    // the disk out.
    ASSERT_TRUE(c_->ctl_ok(fault(wwn0 + 1, "--write-status 7 --count 1")));
    ASSERT_TRUE(c_->ctl_ok(fault(wwn0 + 3, "--write-status 7 --count 1")));
    std::string out;
    EXPECT_EQ(write_two(all(), -1, 0, &out), 2);
    EXPECT_TRUE(took(0) && took(2));
    EXPECT_TRUE(untouched(1) && untouched(3)) << "a disk that failed the log phase got the header";
    EXPECT_EQ(disk(0).tid_toc_state, PD_TS_VALID);
    EXPECT_EQ(disk(1).tid_toc_state, PD_TS_INVALID);
    EXPECT_EQ(disk(3).tid_toc_state, PD_TS_INVALID);
    // Indexes 1 and 3 are pdids 2 and 4.
    EXPECT_NE(out.find(" writing to 2 pds: 2 4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Phase 0 write: Offset 19 Length 8\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Phase 1 write: Offset 17 Length 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("write_out_current_toc: 2 disks were updated with TOC 42.\n"), std::string::npos)
        << out;

    // A phase of length 0 is skipped: each disk takes one write, the header.
    long long before = 0;
    // The counter already includes the writes of the first run, so the check is on the difference.
    // Disk 0 alone is in the second list.
    ASSERT_TRUE(qorsim::json_int(c_->ctl("disk list"), "writes", &before));
    EXPECT_EQ(write_two(list_of({0}), -1, 0, &out, 0), 1);
    long long after = 0;
    ASSERT_TRUE(qorsim::json_int(c_->ctl("disk list"), "writes", &after));
    EXPECT_EQ(after, before + 1);
}

TEST_F(Engine, NodeDownFailsItsDisksAndPathOneTakesThem)
{
    // Disk 1 is seen through node 1 (path 0) and node 0 (path 1).
    start(disks(1, {"1:0:0", "0:0:0"}));
    // The buffer is looked up with ti_disks_mtx held, and the guard releases it before the next
    // refresh.
    auto buffer = [] {
        qor::mutex_guard g(&sys_tocinfo.ti_disks_mtx);
        return toc_hwinv_buffer();
    };
    update_pd_handles();
    void *inv = buffer();
    update_pd_handles();
    EXPECT_EQ(buffer(), inv) << "each refresh reads into the process's one inventory buffer";
    // Although the path through node 1 was listed first, the refresh puts node 0 in entry 0, which
    // is why the entries are swapped below.
    ASSERT_EQ(disk(0).tid_nodes[0], 0);
    ASSERT_NE(disk(0).tid_handles[1], 0u);
    // Put path 0 through node 1, which then goes down.
    std::swap(disk(0).tid_nodes[0], disk(0).tid_nodes[1]);
    // Node and handle are swapped as a pair, because a handle belongs to the path through its own
    // node.
    std::swap(disk(0).tid_handles[0], disk(0).tid_handles[1]);
    // The node goes down after the refresh, so entry 0 still holds a path through it and the first
    // pass has something to fail on.
    ASSERT_TRUE(c_->node_down(1));
    std::string out;
    // The disk fails on path 0 yet counts as written, since the second pass takes it through path
    // 1. Threshold 0 is used here where the other tests pass -1.
    EXPECT_EQ(write_two(all(), 0, 1, &out), 1);
    EXPECT_NE(out.find("pdvio destination node is down\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Trying failed list\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Done trying failed list\n"), std::string::npos) << out;
    // The parameter line says whether failures are kept, not an address.
    EXPECT_NE(out.find(", 0, failed list kept)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(", 1, no failed list)\n"), std::string::npos) << out;
    EXPECT_TRUE(took(0));
    EXPECT_EQ(disk(0).tid_toc_state, PD_TS_VALID);
}

TEST_F(Engine, MoreDisksThanOneBufferGoInBatches)
{
    // One disk more than fits in a buffer, so the second batch holds a single disk. 64 blocks are
    // enough, as the log starts at block 19 and is one block long here.
    start(disks(MAX_VIO_DISKS + 1, {}, 64), 0x1);
    std::string out;
    EXPECT_EQ(write_two(all(), -1, 0, &out, 512), MAX_VIO_DISKS + 1);
    // Looks at the first and last disks of the full batch and the lone disk of the next, the
    // places where a batching mistake would show.
    EXPECT_TRUE(took(0, false) && took(MAX_VIO_DISKS - 1, false) && took(MAX_VIO_DISKS, false));
    int valid = 0;
    for (size_t i = 0; i < n_; i++)
        valid += disk(i).tid_toc_state == PD_TS_VALID;
    EXPECT_EQ(valid, MAX_VIO_DISKS + 1);
}

TEST_F(Engine, SlowDisksWithinTheBudgetAndTheCheckpointThreshold)
{
    // Dropping the slow disk leaves 9. Of 13 TOCs that is 69% and the drop goes ahead; of 20 it is
    // 45% and the disk is kept. Of 10 it would be 90%, so there it is the budget for slow disks
    // that forbids the drop, one disk being a tenth of the image.
    struct kase {
        const char *name;
        uint32_t total_tocs; // of the image
        bool dropped;
        // A dropped disk sees the log phase alone and counts 1, and a needed one counts in both
        // phases. When the budget stops the drop, the count stays at 0 although the writes were
        // just as slow.
        uint32_t very_slow; // consecutive very slow writes afterwards
        const char *says;
    } cases[] = {
        {"dropped", 13, true, 1, "Disk 1 has been marked slow\n"},
        {"needed", 20, false, 2, "Disk 1 is slow but needed to avoid a checkpoint.\n"}, // kept: both phases
        {"budget", 10, false, 0, "Not skipping slow disk 1 as we would be over threshold\n"},
        {"no TOC disks", 0, false, 0, "Not skipping slow disk 1 as we would be over threshold\n"},
    };
    start(disks(10), 0x1);
    // No count is given, so the fault holds through all the cases.
    ASSERT_TRUE(c_->ctl_ok(fault(wwn0, "--report-ms 9000")));
    for (const kase &k : cases) {
        SCOPED_TRACE(k.name);
        // The cases share one process, and the first leaves the disk invalid and counted as slow.
        // Without these resets the later cases would start from that.
        sys_tocinfo.ti_toc->th_total_tocs = k.total_tocs;
        sys_tocinfo.ti_slow_disks = 0;
        disk(0).tid_toc_state = PD_TS_VALID;
        disk(0).tid_consecutive_very_slow = 0;
        std::string out;
        EXPECT_EQ(write_two(all(), -1, 0, &out), k.dropped ? 9 : 10);
        EXPECT_NE(out.find(k.says), std::string::npos) << out;
        EXPECT_NE(out.find("The following PDs took between 8-16 seconds: 1\n"), std::string::npos) << out;
        EXPECT_EQ(disk(0).tid_toc_state, k.dropped ? PD_TS_INVALID : PD_TS_VALID);
        EXPECT_EQ(disk(0).tid_consecutive_very_slow, k.very_slow) << "9000 ms is over twice 4000";
        EXPECT_EQ(sys_tocinfo.ti_slow_disks, k.dropped ? 1 : 0);
    }
}

TEST_F(Engine, StaleCopiesClearedOrReportedByHowManyRemain)
{
    // The border between the last two cases matches the checkpoint threshold tested below: 6 of 10
    // is not above it, 7 of 10 is.
    struct kase {
        int failing;
        int result;
        // Whether ti_toc_clear_needed stays set, so that the next update tries again.
        bool retry;
        const char *says;
    } cases[] = {
        {0, 0, false, "Clearing 10 unused TOC areas.\n"},
        {6, 0, true, "6 TOCs were unable to be cleared; will retry at next TOC update.\n"},
        {7, 1, true, "7 uncleared tocs might potentially make quorum; engaging paranoia.\n"},
    };
    start(disks(10), 0x1);
    for (const kase &k : cases) {
        SCOPED_TRACE(k.failing);
        // These faults have no count and would otherwise last into the next case.
        ASSERT_TRUE(c_->ctl_ok("fault clear all"));
        for (int i = 0; i < k.failing; i++)
            ASSERT_TRUE(c_->ctl_ok(fault(wwn0 + static_cast<uint64_t>(i), "--write-status 7")));
        // A disk that is no longer a TOC disk but still has a valid copy is what counts as stale.
        // The previous case changed the states, so they are set again.
        for (size_t i = 0; i < n_; i++) {
            disk(i).tid_is_toc_pd = 0;
            disk(i).tid_toc_state = PD_TS_VALID;
        }
        sys_tocinfo.ti_toc_clear_needed = 1;
        // Given a value so that the check below can tell a list that was dropped from one that was
        // left alone. It is expected to become null just when all copies were cleared.
        sys_tocinfo.ti_disks_inuse_list = &disk(0);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(clear_unused_tocs(0), k.result);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(k.says), std::string::npos) << out;
        EXPECT_EQ(sys_tocinfo.ti_toc_clear_needed, k.retry ? 1 : 0);
        EXPECT_EQ(sys_tocinfo.ti_disks_inuse_list == nullptr, k.failing == 0);
        // The faults were put on the lowest indexes, so the disks below k.failing still need
        // clearing and the rest are done.
        for (size_t i = 0; i < n_; i++)
            EXPECT_EQ(disk(i).tid_toc_state,
                      static_cast<int>(i) < k.failing ? PD_TS_NEEDSCLEARING : PD_TS_INVALID);
        // A cleared area is two sectors, each with the four-byte mark and zeros after it. From
        // block 17 they reach up to block 19, where the log starts.
        bytes empty(1024, 0);
        memcpy(empty.data(), "THDB", 4);
        memcpy(empty.data() + 512, "THDB", 4);
        // At most the first seven disks fail, so the last one is cleared in each case.
        EXPECT_EQ(image(*c_, wwn0 + 9, hdr_at, 1024), empty);
    }
    EXPECT_EQ(no_pds_defined(), 0);
}

TEST_F(Engine, OutcomeEventsAlertOnlyOnADrop)
{
    start(disks(1), 0x1);
    // Each step is compared with the good count of the one before, so their order matters. The
    // result is a separate matter from the alert: 4 of 10 is under half and returns 1 both times,
    // but alerts just the first time, when it is a drop from 5.
    struct step {
        uint32_t good, total;
        int result;
        int type, severity;
    } steps[] = {
        {6, 10, 0, 716, 6},                     // the first report never counts as worse
        {10, 10, 0, 55, 6}, {7, 10, 0, 715, 3}, // 7 is above 6 but not above 7
        {5, 10, 0, 714, 2},                     // 5 is not above 6; 2 x 5 >= 10
        {4, 10, 1, 714, 2}, {4, 10, 1, 716, 6}, // no drop
    };
    // With no earlier count, the 6 of the first step can't be a drop.
    last_good_disks = 0;
    for (const step &s : steps)
        EXPECT_EQ(calc_success(s.good, s.total), s.result) << s.good;
    // The regex iterators point into this string and at the regex, so both must be named variables
    // that outlive the loop.
    std::string list = c_->ctl("event list 0");
    std::regex one("\"type\":([0-9]+),\"class\":([0-9]+),\"severity\":([0-9]+),\"len\":([0-9]+)");
    std::vector<std::string> got;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), one); it != std::sregex_iterator(); ++it) {
        int type = std::stoi((*it)[1]);
        // The log may hold events from other sources, so the rest are passed over. Those kept stay
        // in log order, which the comparison checks too.
        if (type == 55 || (type >= 714 && type <= 716))
            got.push_back((*it)[1].str() + "/" + (*it)[2].str() + "/" + (*it)[3].str() + "/" +
                          (*it)[4].str());
    }
    std::vector<std::string> want;
    // Class 32 goes with severity 6 and class 34 with the alerts.
    for (const step &s : steps)
        want.push_back(std::to_string(s.type) + "/" + (s.severity == 6 ? "32" : "34") + "/" +
                       std::to_string(s.severity) + "/96");
    EXPECT_EQ(got, want) << list;
}

TEST(WriteRules, Thresholds)
{
    // Serves as a source of the default percentages, which are copied because the threshold
    // functions read them from sys_tocinfo.
    toc_info_t *ti = toc_info_alloc();
    sys_tocinfo.ti_startup_pct = ti->ti_startup_pct;
    sys_tocinfo.ti_pfail_pct = ti->ti_pfail_pct;
    sys_tocinfo.ti_checkpoint_pct = ti->ti_checkpoint_pct;
    // 6 of 10 fails the checkpoint test and 2 of 3, about 67%, passes it. For pfail, 4 of 10 fails
    // and 5 of 10 passes. With a total of 0 the two differ: the checkpoint test says no and pfail
    // says yes.
    struct kase {
        int good, total;
        int checkpoint, pfail;
    } cases[] = {
        {5, 10, 0, 1}, {7, 10, 1, 1}, {4, 10, 0, 0}, {6, 10, 0, 1}, {2, 3, 1, 1}, {1, 3, 0, 0}, {0, 0, 0, 1},
    };
    for (const kase &k : cases) {
        SCOPED_TRACE(std::to_string(k.good) + " of " + std::to_string(k.total));
        EXPECT_EQ(above_checkpoint_threshold(k.good, k.total), k.checkpoint);
        EXPECT_EQ(above_pfail_threshold(k.good, k.total), k.pfail);
    }
    // Signed 32-bit: a product past INT32_MAX wraps negative, as the kernel's.
    EXPECT_EQ(above_threshold(0, 40000000, 65), 1);
    // At exactly 50 percent, 5 of 10 no longer passes: the share must be above the threshold, not
    // equal to it.
    sys_tocinfo.ti_pfail_pct = 50;
    EXPECT_EQ(above_pfail_threshold(5, 10), 0);
    toc_info_free(ti);
}

// Disks of 8 nodes, 6 slots each, 4 disks a slot, added slot by slot:
// the order goes round the nodes, and on each node round its slots from
// the slot added last, each slot's disks from the one added last.
TEST(WriteRules, WriteOrderGoesRoundNodesAndSlots)
{
    toc_info_t *ti = toc_info_alloc();
    uint32_t i = 0;
    for (int node = 0; node < 8; node++)
        for (int slot = 0; slot < 6; slot++)
            for (int k = 0; k < 4; k++, i++) {
                // The id works out as node * 24 + slot * 4 + k. The loop value holds node and slot
                // but not k, so the four disks of a slot share it: node 2, slot 3, k 1 has id 61
                // and loop value 280.
                toc_info_disk_t &d = ti->ti_disks[i];
                d.tid_id = i;
                d.tid_is_toc_pd = 1;
                d.tid_last_known_loop = static_cast<lpid_t>(node << 7 | slot << 3);
            }
    ti->ti_disks[i].tid_id = 900; // unknown position, a TOC disk: last
    ti->ti_disks[i].tid_is_toc_pd = 1;
    ti->ti_disks[i + 1].tid_id = 901; // neither a TOC disk nor valid: left out
    ti->ti_disks[i + 2].tid_id = 902;
    ti->ti_disks[i + 2].tid_toc_state = PD_TS_VALID;
    // One past the last entry used: 192 placed disks and the three extra ones.
    ti->ti_disks_end = i + 3;
    checkpoint_update_list(ti);
    std::vector<uint32_t> got;
    for (toc_info_disk_t *d = ti->ti_disks_inuse_list; d != nullptr; d = d->tid_update_next)
        got.push_back(d->tid_id);
    std::vector<uint32_t> want;
    // Position p picks the node first, then the slot, then the disk. p = 0 gives id 23 (node 0,
    // slot 5, k 3), p = 8 is back on node 0 with id 19, one slot lower, and p = 48 returns to slot
    // 5 with id 22.
    for (int p = 0; p < 192; p++) {
        int node = p % 8, r = p / 8, slot = 5 - r % 6, k = 3 - r / 6;
        want.push_back(static_cast<uint32_t>(node * 24 + slot * 4 + k));
    }
    // Among the disks without a position, too, the one added last comes first. 901 must not appear
    // at all.
    want.push_back(902);
    want.push_back(900);
    EXPECT_EQ(got, want);
    toc_info_free(ti);
}
