/* The TOC server's state in the kernels: log copies, settings, sources,
 * power-fail saves across a power cycle, the node panic. */
#include <zlib.h>

#include "toc_helpers.h"

using namespace qst;
using qorsim::SimCluster;

namespace {

// Runs the TOC server's kernel commands against a cluster simulated inside the test process and
// checks each effect from two sides. A test starts a SimCluster, opens one node's device, then
// issues buffers whose header names the target node, so one device reaches every online node. Log
// data goes in through log_set() and comes back through retrieve(), while the toclog, status and
// journal views of the cluster show what the simulator itself holds. The cluster must be started
// before the device is opened, and the device is closed before a power cycle and opened again
// after it.
struct retrieved {
    int status = -1;
    uint32_t generation = 0, last = 0, online = 0;
    std::vector<uint8_t> bytes;
};

// Reads one node's log through either retrieve command; L must be the full log length of the
// cluster's series, since it sizes the buffer. The fields are copied out even when the ioctl
// failed, so they count as an answer only when status is 0.
retrieved retrieve(uint32_t cmd, int node, uint32_t L)
{
    auto b = iobuf(cmd, QORSIM_TLI_SIZE + L, static_cast<uint8_t>(node));
    retrieved r;
    r.status = issue(b) == 0 ? 0 : static_cast<int>(hdr(b)->io_status);
    auto *t = reinterpret_cast<qorsim_toclog_info_t *>(b.data());
    r.generation = t->tli_generation;
    r.last = t->tli_last_log_offset;
    // The two commands return the online mask in different fields: the live copy in
    // tli_online_nodes, the power-fail copy in tli_online.
    r.online = cmd == cmd::SCCMD_TOCLOG_RETRIEVEINFO ? t->tli_online_nodes : t->tli_online;
    r.bytes.assign(b.begin() + QORSIM_TLI_BUF, b.begin() + QORSIM_TLI_BUF + L);
    return r;
}

// Tests the half-open range from..to. The end is clamped to the size, so the default reaches the
// last byte; from is not clamped and must not exceed the size. An empty range counts as zero.
bool all_zero(const std::vector<uint8_t> &v, size_t from = 0, size_t to = SIZE_MAX)
{
    return std::all_of(v.begin() + static_cast<long>(from),
                       v.begin() + static_cast<long>(std::min(to, v.size())),
                       [](uint8_t x) { return x == 0; });
}

} // namespace

TEST(TocKernel, LogSetReachesOnlineNodesOnlyAndWrapsAtL)
{
    constexpr uint32_t L = QORSIM_TOCLOG_SMALL; /* series 21 */
    // Nodes 0, 1 and 2 exist (0x7) but only 0 and 1 start (0x3), which leaves node 2 free to join
    // later.
    SimCluster c({.nodes = 0x7, .series = 21, .in_process = true, .up = 0x3});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    auto rec = pattern(512, 4);
    // The 512 bytes start 256 before the end: the first half fills L-256 to L-1 and the second
    // half wraps to offsets 0 to 255.
    ASSERT_EQ(log_set(QORSIM_NODE_ANY, L - 256, 12, rec, 3), 0);
    for (int n : {0, 1}) {
        SCOPED_TRACE("node " + std::to_string(n));
        qorsim::SimToclog t = c.toclog(n);
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(t.bytes.size(), L);
        EXPECT_EQ(t.generation, 12u);
        EXPECT_EQ(t.online, 3u);
        EXPECT_TRUE(std::equal(rec.begin(), rec.begin() + 256, t.bytes.begin() + (L - 256)));
        EXPECT_TRUE(std::equal(rec.begin() + 256, rec.end(), t.bytes.begin()));
        // Between the two halves nothing was written, so a copy that wrapped at the wrong place
        // shows up here.
        EXPECT_TRUE(all_zero(t.bytes, 256, L - 256));
        // The checksum covers all L bytes in storage order, including the zeros, and not just the
        // record that was set.
        EXPECT_EQ(t.crc, static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), t.bytes.data(), L)));
        retrieved r = retrieve(cmd::SCCMD_TOCLOG_RETRIEVEINFO, n, L);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.bytes, t.bytes);
    }
    /* A node that joins later starts empty; a set to it alone reaches it alone. */
    ASSERT_TRUE(c.node_up(2));
    EXPECT_EQ(c.toclog(2).generation, 0u);
    EXPECT_TRUE(all_zero(c.toclog(2).bytes));
    // The first argument names the one receiving node; QORSIM_NODE_ANY above meant all that are
    // online. Node 0 therefore stays at generation 12.
    ASSERT_EQ(log_set(2, 0, 13, rec), 0);
    EXPECT_EQ(c.toclog(2).generation, 13u);
    EXPECT_EQ(c.toclog(0).generation, 12u);
    /* Lengths past L, and a node that is down. */
    EXPECT_EQ(log_set(QORSIM_NODE_ANY, 0, 14, std::vector<uint8_t>(L + 512, 1)), 8);
    // The last valid offset is L-1, so a start at L is refused and does not wrap to 0.
    EXPECT_EQ(log_set(QORSIM_NODE_ANY, L, 14, rec), 8);
    ASSERT_TRUE(c.node_down(2));
    EXPECT_EQ(log_set(2, 0, 14, rec), 37);
    ASSERT_TRUE(c.ctl_ok("toclog list"));
    /* Reset clears one node's copy. */
    EXPECT_EQ(bare(cmd::SCCMD_TOCLOG_RESETMEM, 1), 0);
    EXPECT_EQ(c.toclog(1).generation, 0u);
    EXPECT_EQ(c.toclog(0).generation, 12u);
    close_dev();
}

TEST(TocKernel, SaveSurvivesPowerCycleUntilCleared)
{
    constexpr uint32_t L = QORSIM_TOCLOG_LARGE;
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    /* Long enough that the checks of the window below run before the nodes
     * power off, even on a loaded machine. */
    ASSERT_TRUE(c.ctl_ok("kernel delay pfail_down_delay 1500"));
    ASSERT_TRUE(open_dev(c.device(0)));
    auto rec = pattern(1024, 8);
    ASSERT_EQ(log_set(QORSIM_NODE_ANY, 4096, 5, rec, 3), 0);
    // A save covers only the node it is sent to, so each node gets its own, with both nodes in the
    // mask.
    for (int n : {0, 1}) {
        auto b = iobuf(cmd::PF_SAVE, sizeof(qorsim_pf_save_t), static_cast<uint8_t>(n));
        auto *p = reinterpret_cast<qorsim_pf_save_t *>(b.data());
        p->node_mask = 3;
        p->pf_reason = 2;
        ASSERT_EQ(issue(b), 0) << hdr(b)->io_ertxt;
    }
    auto st = iobuf(cmd::PF_GETSTATE, sizeof(qorsim_word_rec_t), 1);
    ASSERT_EQ(issue(st), 0);
    EXPECT_EQ(reinterpret_cast<qorsim_word_rec_t *>(st.data())->w_value, 1u);
    /* The window: data-path commands fail with 22, queries answer. */
    EXPECT_EQ(log_set(QORSIM_NODE_ANY, 0, 6, rec), 22);
    EXPECT_EQ(bare(cmd::SCCMD_SET_TS_INFO, 1, sizeof(qorsim_ts_info_t)), 22);
    EXPECT_EQ(bare(cmd::SCCMD_GETNODEPRESENT, 1, 600), 0);
    // The power cycle below must find both nodes off, with their saves finished, so the test waits
    // for the online mask to reach 0.
    ASSERT_TRUE(c.wait("online 0")) << "the nodes did not power off";
    close_dev();

    ASSERT_TRUE(c.power_cycle());
    // This time the device is node 1's; retrieve() puts the wanted node in the header, so node 0
    // is still reachable.
    ASSERT_TRUE(open_dev(c.device(1)));
    for (int n : {0, 1}) {
        SCOPED_TRACE("node " + std::to_string(n));
        retrieved saved = retrieve(cmd::SCCMD_TOCLOG_RETRIEVEPFAILINFO, n, L);
        ASSERT_EQ(saved.status, 0);
        EXPECT_EQ(saved.generation, 5u);
        EXPECT_EQ(saved.last, 4096u);
        EXPECT_EQ(saved.online, 3u);
        EXPECT_TRUE(std::equal(rec.begin(), rec.end(), saved.bytes.begin() + 4096));
        // The live copy lies in kernel memory and starts again at generation 0, which proves that
        // the 5 above came from storage.
        EXPECT_EQ(retrieve(cmd::SCCMD_TOCLOG_RETRIEVEINFO, n, L).generation, 0u) << "kernel memory survived";
        uint32_t reason = 0;
        // Reads the reason straight from the node's storage image, past the kernel, to pin its
        // place in the layout: it must be the 2 sent as pf_reason.
        int fd = open(c.pfail_storage(n).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pread(fd, &reason, 4, QORSIM_PFAIL_SUPER + QORSIM_PFAIL_REASON_OFF), 4);
        close(fd);
        EXPECT_EQ(reason, 2u);
    }
    // Clearing acts on one node's storage: node 0 drops to generation 0 while node 1 keeps 5.
    EXPECT_EQ(bare(cmd::SCCMD_TOCLOG_CLEARPFAIL, 0), 0);
    EXPECT_EQ(retrieve(cmd::SCCMD_TOCLOG_RETRIEVEPFAILINFO, 0, L).generation, 0u);
    EXPECT_EQ(retrieve(cmd::SCCMD_TOCLOG_RETRIEVEPFAILINFO, 1, L).generation, 5u);
    close_dev();
}

TEST(TocKernel, SettingsSourcesAndAcLossLiveInTheNodesKernel)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    auto set = iobuf(cmd::SCCMD_SET_TS_INFO, sizeof(qorsim_ts_info_t), 1);
    auto *ti = &reinterpret_cast<qorsim_ts_info_t *>(set.data())->ts_info;
    ti->info_set = 1;
    ti->cur_gen = 77;
    strcpy(ti->sysname, "array7");
    ti->valid_toc[3] = 0x10;
    ASSERT_EQ(issue(set), 0);
    auto get = iobuf(cmd::SCCMD_GET_TS_INFO, sizeof(qorsim_ts_info_t), 1);
    ASSERT_EQ(issue(get), 0);
    // The comparison starts at byte 592, behind the I/O header, because the headers of a set and a
    // get differ at least in their command.
    EXPECT_EQ(memcmp(get.data() + 592, set.data() + 592, sizeof(qorsim_wextor_info_t)), 0);
    // Node 0 was never given settings, so info_set 0 here shows that the set to node 1 did not
    // spread.
    auto none = iobuf(cmd::SCCMD_GET_TS_INFO, sizeof(qorsim_ts_info_t), 0);
    ASSERT_EQ(issue(none), 0);
    EXPECT_EQ(reinterpret_cast<qorsim_ts_info_t *>(none.data())->ts_info.info_set, 0);

    // Registers the calling process as node 1's source, which is why status must show this test's
    // own pid.
    EXPECT_EQ(bare(cmd::SCCMD_REG_IOCTLSRC, 1), 0);
    auto gen = iobuf(cmd::SCCMD_SETEXPTOCGEN, sizeof(qorsim_setexptocgen_t), 1);
    reinterpret_cast<qorsim_setexptocgen_t *>(gen.data())->tv_tocgen = 41;
    ASSERT_EQ(issue(gen), 0);
    std::string s = c.ctl("status");
    EXPECT_NE(s.find("\"node\":1,\"source_pid\":" + std::to_string(getpid())), std::string::npos) << s;
    EXPECT_NE(s.find("\"tv_tocgen\":41"), std::string::npos) << s;

    ASSERT_TRUE(c.ctl_ok("powerfail ac-loss --nodes 2"));
    auto ps = iobuf(cmd::SCCMD_PS_STATE, sizeof(qorsim_word_rec_t), 1);
    ASSERT_EQ(issue(ps), 0);
    EXPECT_EQ(reinterpret_cast<qorsim_word_rec_t *>(ps.data())->w_value, 1u);

    /* A node down loses the settings and the source; the power supply state stays. */
    ASSERT_TRUE(c.node_down(1));
    ASSERT_TRUE(c.node_up(1));
    get = iobuf(cmd::SCCMD_GET_TS_INFO, sizeof(qorsim_ts_info_t), 1);
    ASSERT_EQ(issue(get), 0);
    EXPECT_EQ(reinterpret_cast<qorsim_ts_info_t *>(get.data())->ts_info.info_set, 0);
    s = c.ctl("status");
    // A pid of -1 means that no source is registered.
    EXPECT_NE(s.find("\"node\":1,\"source_pid\":-1"), std::string::npos) << s;
    ps = iobuf(cmd::SCCMD_PS_STATE, sizeof(qorsim_word_rec_t), 1);
    ASSERT_EQ(issue(ps), 0);
    EXPECT_EQ(reinterpret_cast<qorsim_word_rec_t *>(ps.data())->w_value, 1u);
    ASSERT_TRUE(c.ctl_ok("powerfail clear"));
    close_dev();
}

TEST(TocKernel, PanicInjectionCrashesTheNodeAndRebootsIt)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.ctl_ok("kernel delay panic_reboot_delay 100"));
    ASSERT_TRUE(open_dev(c.device(0)));
    auto other = iobuf(cmd::IJCMD_ADD, sizeof(qorsim_inj_mod_t), 1);
    // Point 5 is accepted and journalled without a crash; the incarnation check at the end would
    // see an extra reboot.
    reinterpret_cast<qorsim_inj_mod_t *>(other.data())->im_inj.inj_point = 5;
    ASSERT_EQ(issue(other), 0);
    EXPECT_TRUE(c.wait("journal \"kernel injection\""));
    auto b = iobuf(cmd::IJCMD_ADD, sizeof(qorsim_inj_mod_t), 1);
    auto *inj = &reinterpret_cast<qorsim_inj_mod_t *>(b.data())->im_inj;
    inj->inj_point = 0;
    inj->inj_action = QORSIM_KIA_PANIC;
    // The ioctl still succeeds: the node answers the injection first and goes down afterwards.
    ASSERT_EQ(issue(b), 0);
    /* The crash follows the answer within the same turn of the loop, so
     * node 1 is down before this wait arrives. */
    ASSERT_TRUE(c.wait("node 1 online"));
    std::string st = c.ctl("status");
    // One crash and one boot raise the incarnation from 1 to 2, which tells a rebooted node from
    // one that never went down.
    EXPECT_NE(st.find("\"node\":1,\"state\":\"online\",\"incarnation\":2"), std::string::npos) << st;
    EXPECT_TRUE(c.wait("journal \"kernel panic\""));
    close_dev();
}
