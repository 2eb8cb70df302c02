// The memory log, the kernels' copies, the flusher and its waits, and the
// side log, in this process on an in-process two-node cluster.  Each test
// runs in its own process (the flusher and the side-log writer never end).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_test_tmp.h"
#include "qor_test_wait.h"
#include "qor_textconv.h"
#include "qor_thdpool.h"
#include "qor_toc.h"
#include "qorsim/sim_cluster.h"
#include "toc_inject_arm.h"
#include "toc_kinfo.h"
#include "toc_read.h"
#include "toc_update.h"
#include "wextor_cli.h"
#include "wextor_daemon.h"
#include "wextor_state.h"
#include "wextor_update_support.h"

using namespace std::chrono_literals;

namespace {

// An alias for the global state that the code under test works on. Tests set its offsets and flags
// directly to stage a log position that would take many updates to reach.
toc_info_t &ti = sys_tocinfo;

qorsim::SimCluster *cluster;

// A log record of `len` bytes (a multiple of 512) for generation gen.
std::vector<uint8_t> record(uint32_t len, uint32_t gen, uint8_t fill)
{
    // Everything after the header is the fill byte, so a test can tell by value where the record
    // landed. `len` must be at least the size of the header.
    std::vector<uint8_t> r(len, fill);
    toc_header_t h{};
    h.th_struct_id = TH_STRUCT_ID;
    h.th_version = TH_VER_LATEST;
    h.th_generation = gen;
    memcpy(r.data(), &h, sizeof h);
    return r;
}

status_t apply(uint32_t id, uint32_t data_len = 40)
{
    std::vector<uint8_t> u = wx_test::fake_update(id, data_len);
    char erbuf[TOC_UPD_ERBUF_LEN] = {};
    // Takes toc_mtx itself for the call, so the tests call it outside their own guarded blocks.
    qor::mutex_guard g(&toc_mtx);
    return apply_updates(u.data(), static_cast<uint32_t>(u.size()), erbuf);
}

qor_wextor_info_t settings_of(node_t node)
{
    auto *w = static_cast<wextor_info_t *>(ioctl_alloc(SCCMD_GET_TS_INFO, sizeof(wextor_info_t)));
    w->wi_hdr.io_node = node;
    EXPECT_GE(ioctl_call(w), 0);
    // The settings are copied out before the ioctl buffer is released.
    qor_wextor_info_t info = w->wi_info;
    ioctl_free(&w);
    return info;
}

// The kernel copy's generation and CRC of node n, from "toclog list".
bool copy_of(int node, long long *gen, long long *crc)
{
    std::string list = cluster->ctl("toclog list");
    std::smatch m;
    // The [^}]* keeps generation and CRC within one node's object. A node without a copy gives
    // false and leaves both results untouched.
    std::regex one("\\{\"node\":" + std::to_string(node) +
                   ",\"generation\":([0-9]+),[^}]*\"crc\":([0-9]+)\\}");
    if (!std::regex_search(list, m, one))
        return false;
    *gen = std::stoll(m[1]);
    *crc = std::stoll(m[2]);
    return true;
}

class TocFlush : public ::testing::Test {
protected:
    void SetUp() override
    {
        qor_print_use_timestamp = 0;
        cluster = new qorsim::SimCluster({.nodes = 0x3, .in_process = true}); // lives until _exit
        ASSERT_TRUE(cluster->start());
        // The device has to be named before sc_open_try; this process then acts as node 0 of the
        // two-node cluster.
        setenv("QOR_DEVICE", cluster->device(0).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        em_producer_init();
        wextor_init(0);
        wx_test::inprocess_server(0x3);
        // An arbitrary value that DisklessRoundsAndWaits expects to find again in both nodes'
        // settings.
        ti.ti_sysid = 4321;
    }
    void TearDown() override
    {
        // _exit skips destructors and exit handlers, which must not run while the flusher or
        // side-log thread is still working. It does not flush stdio either, hence the fflush. The
        // exit status is then what reports a failure.
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    status_t add(uint32_t len, uint8_t fill = 0x77)
    {
        // The generation rises on each call, refused ones included, so the record of one row can
        // be told from that of the row before.
        std::vector<uint8_t> r = record(len, ++ti.ti_toc->th_generation, fill);
        qor::mutex_guard g(&toc_mtx);
        return add_to_memory_log(r.data(), len);
    }
};

TEST_F(TocFlush, MemoryLogRoom)
{
    // The log is a ring of L bytes with its start at S and the next record at N. A record may run
    // past L and continue at 0, but the new N must not land on S, because a full ring would then
    // look like an empty one.
    const uint32_t mib = 1048576, l = 4 * mib;
    // With S at 1 MiB and N at 3 MiB, a record of 2 MiB - 512 ends at 5 MiB - 512, which wraps to
    // 1 MiB - 512, one block below S. A record of 2 MiB would end exactly on S and is refused.
    // When a record ends exactly at L, N becomes 0 while the unwritten end stays at L.
    struct Case {
        const char *name;
        uint32_t s, n, len;
        int checkpoint;
        status_t want;
        uint32_t n_after, end_after;
    } cases[] = {
        {"512 short of the end, S 0: full", 0, l - 512, 512, 0, TE_NOSPACE, l - 512, 0},
        {"the same during a checkpoint", 0, l - 512, 512, 1, TE_RETRY, l - 512, 0},
        {"largest record wraps", mib, 3 * mib, 2 * mib - 512, 0, TE_PASS, mib - 512, mib - 512},
        {"one block more does not fit", mib, 3 * mib, 2 * mib, 0, TE_NOSPACE, 3 * mib, 0},
        {"ends exactly at L", mib, l - 1024, 1024, 0, TE_PASS, 0, l},
        {"N below S: strictly below S", 2 * mib, mib, mib, 0, TE_NOSPACE, mib, 0},
        {"longer than L", 0, 0, l + 512, 0, TE_NOSPACE, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ti.ti_log_size = l;
        ti.ti_current_log_start = c.s;
        ti.ti_next_log_offset = c.n;
        ti.ti_unwritten_log_start = ti.ti_unwritten_log_end = 0;
        // During a checkpoint a full log is answered with TE_RETRY and not TE_NOSPACE, since room
        // may still be made.
        ti.ti_checkpoint_in_progress = c.checkpoint;
        // The log is zeroed so that a fill byte found later can only come from this row's record.
        memset(ti.ti_mem_log, 0, l);
        EXPECT_EQ(add(c.len), c.want);
        EXPECT_EQ(ti.ti_unwritten_last_header->th_generation, ti.ti_toc->th_generation);
        if (c.want != TE_PASS) {
            // A refused record must not move the next offset.
            EXPECT_EQ(ti.ti_next_log_offset, c.n);
            continue;
        }
        EXPECT_EQ(ti.ti_next_log_offset, c.n_after);
        EXPECT_EQ(ti.ti_unwritten_log_end, c.end_after);
        EXPECT_EQ(ti.ti_last_log_pos, c.n);
        // The accepted rows all reach or pass the end of the log, so its last byte must hold the
        // fill.
        EXPECT_EQ(ti.ti_mem_log[l - 1], 0x77);
        // The bytes that continue at the log's start, for example 3 MiB + (2 MiB - 512) - 4 MiB =
        // 1 MiB - 512. 0 means that the record did not wrap.
        uint32_t wrapped = c.n + c.len > l ? c.n + c.len - l : 0;
        EXPECT_EQ(ti.ti_mem_log[0], wrapped ? 0x77 : 0);
        if (wrapped) {
            EXPECT_EQ(ti.ti_mem_log[wrapped], 0) << "nothing past the record's end";
        }
    }
    ti.ti_checkpoint_in_progress = 0;
    ti.ti_current_log_start = ti.ti_next_log_offset = 0;
    force_add_to_memory_log_nospace = 1;
    // The log is empty and 512 bytes would fit, so the refusal can only come from the forced flag.
    EXPECT_EQ(add(512), TE_NOSPACE);
}

TEST_F(TocFlush, KernelCopiesEqualTheMemoryLog)
{
    // Zero TOC disks is the diskless case, in which the updates have just the memory log and the
    // kernels' copies to go to.
    ti.ti_toc->th_total_tocs = 0;
    // Data lengths from 0 to 1900 give records of different sizes, and 20 updates bring the
    // generation to 20.
    for (uint32_t i = 0; i < 20; i++)
        ASSERT_EQ(apply(i, 100 * i), TE_PASS);
    for (int node : {0, 1}) {
        long long gen = -1, crc = -1;
        ASSERT_TRUE(copy_of(node, &gen, &crc)) << cluster->ctl("toclog list");
        EXPECT_EQ(gen, 20);
        // The CRC covers the whole log area, not only the part in use, so a stray or missing byte
        // anywhere in a node's copy shows up.
        EXPECT_EQ(static_cast<uint32_t>(crc), build_crc32(ti.ti_mem_log, ti.ti_log_size)) << node;
    }
}

TEST_F(TocFlush, RefusedKernelCopyPowerFails)
{
    // Only the next TOCLOG_SETINFO call fails, with status 22. The update has reached the memory
    // log by then, so it stays there as unwritten while the state turns to power failing.
    ASSERT_TRUE(cluster->ctl_ok("fault ioctl SCCMD_TOCLOG_SETINFO --status 22 --count 1"));
    uint32_t n = ti.ti_next_log_offset;
    EXPECT_EQ(apply(1), TE_POWERFAIL);
    EXPECT_EQ(ti.ti_state, TS_PFAILING);
    EXPECT_NE(ti.ti_next_log_offset, n) << "the record stays in the memory log";
    EXPECT_NE(ti.ti_unwritten_log_end, ti.ti_unwritten_log_start);
}

TEST_F(TocFlush, FullLogAndTooLargeToc)
{
    // Diskless, a full log has no checkpoint to wait for: 19, with the text.
    ti.ti_log_size = 4194304;
    ti.ti_current_log_start = 0;
    // The free space is 512 bytes, and even the smallest record would bring the next offset round
    // to S, which is 0.
    ti.ti_next_log_offset = 4194304 - 512;
    uint32_t gen = ti.ti_toc->th_generation;
    testing::internal::CaptureStdout();
    EXPECT_EQ(apply(1), TE_NOSPACE);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find("Log space exceeded while running diskless.  Sorry, you can only have 8M of TOC updates in "
                 "this state.\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(ti.ti_next_log_offset, 4194304u - 512) << "in no log";
    // With TOC disks the update is taken by a checkpoint instead, passing
    // both out-of-space injection points once.
    start_toc_flusher_thread();
    // One TOC disk makes a checkpoint possible. The flusher has to be running by now, because
    // apply(2) waits for that checkpoint.
    ti.ti_toc->th_total_tocs = 1;
    wextor_init_inj();
    inj_print = 1;
    for (uint32_t p : {TIP_PRE_OOS_SYNC, TIP_POST_OOS_SYNC})
        ASSERT_TRUE(wx_test::arm(p, TIA_WAIT_FILE, 0xFFFFFFFEu, 0, "/nonexistent/wextor_oos"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(apply(2), TE_PASS);
    out = testing::internal::GetCapturedStdout();
    for (uint32_t p : {TIP_PRE_OOS_SYNC, TIP_POST_OOS_SYNC}) {
        const std::string name = qort_inj_points[p].ifc_point.name;
        // 4294967294 is the 0xFFFFFFFE that was armed above, printed in decimal.
        EXPECT_NE(out.find("Injection wait_file at " + name + " for did 4294967294: FIRED\n"),
                  std::string::npos)
            << name << "\n"
            << out;
        // Firing uses the injection up, so it must no longer be armed.
        EXPECT_FALSE(qor_inj_armed(p)) << name;
    }
    EXPECT_EQ(ti.ti_block_until_checkpoint, 0u);
    // The refused and the accepted update together move the generation by two.
    EXPECT_EQ(ti.ti_toc->th_generation, gen + 2);
    // A TOC that no longer fits a base place: 19.
    ti.ti_next_log_offset = 0;
    // The chunk size is lowered until the TOC is too large for its base place, so this update is
    // refused on account of the TOC's size.
    ti.ti_chunksize = 20000;
    EXPECT_EQ(apply(3), TE_NOSPACE);
}

TEST_F(TocFlush, DisklessRoundsAndWaits)
{
    start_toc_flusher_thread();
    ASSERT_EQ(apply(1), TE_PASS);
    {
        qor::mutex_guard g(&toc_mtx);
        // Called with toc_mtx held; the wait on toc_cv lets go of it so that the flusher can run
        // its round.
        sync_flusher(0);
        EXPECT_EQ(ti.ti_last_written_generation, 1u);
        // Equal start and end mean that no record is waiting.
        EXPECT_EQ(ti.ti_unwritten_log_start, ti.ti_unwritten_log_end);
    }
    // The round hands the settings to both nodes' kernels, even without TOC disks.
    for (node_t n : {0, 1}) {
        qor_wextor_info_t s = settings_of(n);
        EXPECT_EQ(s.info_set, 1);
        EXPECT_EQ(s.cur_gen, 1u);
        EXPECT_EQ(s.sysid, 4321u);
    }
    // A checkpoint request with nothing pending still runs a round.
    uint32_t rounds;
    {
        qor::mutex_guard g(&toc_mtx);
        // ti_current_pheader_num goes up by one per round, diskless ones included, so it serves as
        // the round counter.
        rounds = ti.ti_current_pheader_num;
        ti.ti_need_checkpoint = 1;
        // The flusher sleeps on toc_cv and would not notice the flag without being woken.
        qor_cv_broadcast(&toc_cv);
    }
    ASSERT_TRUE(qor_test::wait_until([&] {
        qor::mutex_guard g(&toc_mtx);
        return ti.ti_current_pheader_num == rounds + 1 && !ti.ti_need_checkpoint;
    })) << "a round for the checkpoint request";
    // One node online: the update waits for its round.
    wextor_set_online_nodes(0x1);
    ASSERT_EQ(apply(2), TE_PASS);
    // There is no sync_flusher call here: apply itself must not have returned before the
    // generation was written.
    EXPECT_EQ(ti.ti_last_written_generation, 2u);
    // A weak battery on the other node does the same.
    wextor_set_online_nodes(0x3);
    ASSERT_TRUE(cluster->ctl_ok("node battery 1 19"));
    (void)weak_battery_check();
    // The check is run by hand above, so the flag is known to be set before the update that
    // depends on it.
    ASSERT_TRUE(ti.ti_weak_battery);
    ASSERT_EQ(apply(3), TE_PASS);
    EXPECT_EQ(ti.ti_last_written_generation, 3u);
}

TEST_F(TocFlush, RoundWithTocDisksWritesNothingYet)
{
    ti.ti_toc->th_total_tocs = 2;
    ti.ti_state = TS_WAITING_FOR_WRITE;
    {
        qor::mutex_guard g(&toc_mtx);
        // Both the waiting state and the request are in place before the flusher starts, so its
        // very first round has to deal with them.
        ti.ti_need_checkpoint = 1;
    }
    start_toc_flusher_thread();
    ASSERT_TRUE(qor_test::wait_until([] {
        qor::mutex_guard g(&toc_mtx);
        return ti.ti_state == TS_READY;
    })) << "the first round opens the server";
    // One round has done both jobs: it opened the server and answered the checkpoint request.
    EXPECT_EQ(ti.ti_current_pheader_num, 1u);
    EXPECT_EQ(ti.ti_need_checkpoint, 0);
}

// sync_flusher(1) is satisfied by its own generation; sync_flusher(0) waits
// for everything pending (no flusher runs in this test).
TEST_F(TocFlush, WaitTargets)
{
    {
        qor::mutex_guard g(&toc_mtx);
        ti.ti_toc->th_generation = 7;
        ti.ti_last_written_generation = 7;
        ti.ti_unwritten_log_start = 0;
        ti.ti_unwritten_log_end = 512; // generation 8's record pending
        // Generation 7 is already written, so this returns at once although a record is pending.
        // If it waited for that record it would hang, since nothing here would wake it.
        sync_flusher(1);
    }
    // Atomics, because the main thread polls them without holding toc_mtx.
    std::atomic<bool> entered{false}, done{false};
    std::thread waiter([&] {
        qor::mutex_guard g(&toc_mtx);
        entered = true;
        sync_flusher(0);
        done = true;
    });
    ASSERT_TRUE(qor_test::wait_until([&] { return entered.load(); }));
    {
        // The waiter held the lock until it parked on toc_cv.
        qor::mutex_guard g(&toc_mtx);
        EXPECT_FALSE(done.load());
        // The test plays the flusher's part: moving the start up to the end leaves nothing
        // pending, and the broadcast makes the waiter look again.
        ti.ti_unwritten_log_start = 512;
        qor_cv_broadcast(&toc_cv);
    }
    // Polled after the lock is released, because the waiter needs it to return from its wait.
    EXPECT_TRUE(qor_test::wait_until([&] { return done.load(); })) << "sync_flusher(0) after the round";
    waiter.join();
}

TEST_F(TocFlush, SettingsNameTheValidDisks)
{
    // These ids test the edges of the bitmap's 32-bit words: 3 is word 0 bit 3, 40 is word 1 bit
    // 8, and 4095 is word 127 bit 31, the last bit.
    for (uint32_t id : {3u, 40u, 4095u}) {
        ti.ti_disks[id].tid_id = id;
        ti.ti_disks[id].tid_toc_state = PD_TS_VALID;
    }
    // Disk 41 has a state other than PD_TS_VALID. Its bit would sit next to that of disk 40, so
    // the exact comparison of word 1 shows that it was left out.
    ti.ti_disks[41].tid_id = 41;
    ti.ti_disks[41].tid_toc_state = 2;
    // The end is one past the highest id, so disk 4095 is still looked at.
    ti.ti_disks_end = 4096;
    {
        qor::mutex_guard g(&toc_mtx);
        update_toc_failover_info(0, 55);
    }
    qor_wextor_info_t s = settings_of(1);
    EXPECT_EQ(s.cur_gen, 55u);
    EXPECT_EQ(s.valid_toc[0], 1u << 3);
    EXPECT_EQ(s.valid_toc[1], 1u << 8);
    EXPECT_EQ(s.valid_toc[127], 1u << 31);
    {
        qor::mutex_guard g(&toc_mtx);
        // With 1 as the first argument the same disks are still valid in memory, but the settings
        // name none of them.
        update_toc_failover_info(1, 56);
    }
    s = settings_of(0);
    EXPECT_EQ(s.cur_gen, 56u);
    for (uint32_t w : s.valid_toc)
        EXPECT_EQ(w, 0u) << "claimed invalid";
    uint32_t map[2] = {};
    // Bit 33 is word 1 bit 1, hence the 2 below. Bit 64 is one past a 64-bit map and must be
    // refused without a write.
    EXPECT_EQ(qor_bmap_set(map, 64, 33), 1);
    EXPECT_EQ(qor_bmap_set(map, 64, 64), 0);
    EXPECT_EQ(map[1], 2u);
}

// Adds a temporary node root to the flusher fixture, with the directory from which the side log's
// name is read. It is set up before generation_log_init, which each test calls itself after naming
// the file.
class TocSideLog : public TocFlush {
protected:
    void SetUp() override
    {
        TocFlush::SetUp();
        root_ = qor_test_tmp_template("sidelog");
        ASSERT_NE(mkdtemp(root_.data()), nullptr);
        ASSERT_EQ(system(("mkdir -p " + root_ + WEXTOR_TOUCH_DIR).c_str()), 0);
        qor_node_host.root = root_.c_str();
    }
    void name_file(const std::string &name)
    {
        // The name is taken relative to the node root, and only the first line counts; the second
        // is there to show that it is ignored.
        std::ofstream(root_ + WEXTOR_TOUCH_DIR "generation_log_filename") << name << "\nignored\n";
    }
    std::vector<std::string> lines()
    {
        // The file is read afresh on each call, and a file that does not exist yet gives no lines,
        // so this can be polled while the writer works.
        std::ifstream f(root_ + "/gen.log");
        std::vector<std::string> v;
        for (std::string l; std::getline(f, l);)
            v.push_back(l);
        return v;
    }
    std::string root_;
};

TEST_F(TocSideLog, LinesInQueueOrder)
{
    name_file("/gen.log");
    generation_log_init();
    start_toc_flusher_thread();
    ASSERT_EQ(apply(1), TE_PASS);
    // Odd generations are reads and even ones writes; multiples of 3 concern the disk. Generation
    // 102, for example, must come out as "Write generation 102 to disk".
    for (uint32_t g = 100; g < 400; g++)
        generation_log_write(g % 2, g % 3 == 0, g);
    // The loop accounts for 300 lines. The others have generations below 100 and are skipped by
    // the order check.
    ASSERT_TRUE(qor_test::wait_until([&] { return lines().size() >= 302; })) << lines().size();
    std::vector<std::string> v = lines();
    std::regex form("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Za-z0-9+-]+ "
                    "(Read|Write) generation ([0-9]+) (from|to) (disk|memory)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(v[0], m, form)) << v[0];
    EXPECT_EQ(m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str(), "Write 1 to memory");
    uint32_t next = 100;
    for (const std::string &l : v) {
        ASSERT_TRUE(std::regex_match(l, m, form)) << l;
        if (std::stoul(m[2]) < 100)
            continue;
        EXPECT_EQ(std::stoul(m[2]), next) << "in queue order";
        EXPECT_EQ(m[1].str(), next % 2 ? "Read" : "Write");
        EXPECT_EQ(m[4].str(), next % 3 == 0 ? "disk" : "memory");
        next++;
    }
    // Ending at 400 shows that no line from 100 to 399 was lost, repeated or out of place.
    EXPECT_EQ(next, 400u);
}

TEST_F(TocSideLog, OnlyARegularFileNeverThroughALink)
{
    // The link's target does not exist, so an open that followed the link would create it, and the
    // lstat below would find it.
    ASSERT_EQ(symlink((root_ + "/target").c_str(), (root_ + "/gen.log").c_str()), 0);
    name_file("/gen.log");
    testing::internal::CaptureStdout();
    generation_log_init();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Unable to open file /gen.log for writing; will not side log.\n"), std::string::npos)
        << out;
    struct stat st;
    EXPECT_NE(lstat((root_ + "/target").c_str(), &st), 0) << "nothing created through the link";
    generation_log_write(0, 0, 5); // off: nothing queued, nothing written
}

} // namespace
