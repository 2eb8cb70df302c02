/* Simulated disks: the inventory through several nodes, block I/O and
 * vector writes with their faults, power cuts, node deaths, the barrier. */
#include <future>
#include <thread>

#include "toc_helpers.h"

using namespace qst;
using qorsim::SimCluster;
using qorsim::SimDisk;

namespace {

// The two are consecutive, so wwn_a + 1 is wwn_b. Tests that number their disks from wwn_a reuse
// that value in a cluster of their own.
constexpr uint64_t wwn_a = 0x5000c500aa000001ull, wwn_b = 0x5000c500aa000002ull;

// Returns the objects one node reports, with room as the number that fit behind the header. A
// failed command and an empty inventory both give an empty vector.
std::vector<qorsim_obj_t> inventory(int node, uint32_t room = 16)
{
    auto b = iobuf(cmd::SCCMD_HWINV, sizeof(qorsim_hwinv_t) + room * sizeof(qorsim_obj_t),
                   static_cast<uint8_t>(node));
    // The input is just the header; the space for objects behind it is there for the reply.
    hdr(b)->io_len = sizeof(qorsim_hwinv_t);
    std::vector<qorsim_obj_t> out;
    if (issue(b) != 0)
        return out;
    uint32_t n = reinterpret_cast<qorsim_hwinv_t *>(b.data())->hi_count;
    out.resize(n);
    if (n)
        memcpy(out.data(), b.data() + sizeof(qorsim_hwinv_t), n * sizeof(qorsim_obj_t));
    return out;
}

// The id comes back as text, ready to be put into a later "fault clear" command.
std::string ctl_id(const SimCluster &c, const std::string &cmd)
{
    std::string a = c.ctl(cmd);
    long long id = 0;
    EXPECT_TRUE(qorsim::json_int(a, "id", &id)) << cmd << ": " << a;
    return std::to_string(id);
}

} // namespace

TEST(TocDisks, InventoryListsEachPathWithItsOwnHandle)
{
    // The first number of a path is its node: the first disk is seen by both nodes, the second by
    // node 0 alone through the same port.
    SimCluster c({.nodes = 0x3,
                  .in_process = true,
                  .disks = {{.wwn = wwn_a, .pdid = 1, .paths = {"0:1:0", "1:2:1"}, .defined = true},
                            {.wwn = wwn_b, .pdid = 2, .paths = {"0:1:0"}, .type = "ssd"}}});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    ASSERT_TRUE(c.ctl_ok("fault disk " + hex16(wwn_b) + " --vanish"));

    auto n0 = inventory(0), n1 = inventory(1);
    // One HA object for the shared port, then a disk object for each of its two disks. Node 1 has
    // one port with one disk and so reports two objects.
    ASSERT_EQ(n0.size(), 3u);
    EXPECT_EQ(n0[0].obj_type, QORSIM_OBJ_TYPE_HA);
    EXPECT_EQ(n0[0].obj_port_wwn, QORSIM_PORT_WORD(0, 1, 0));
    EXPECT_EQ(n0[1].obj_type, QORSIM_OBJ_TYPE_DISK);
    EXPECT_EQ(n0[1].obj_op, QORSIM_OBJ_OP_REPORT);
    EXPECT_EQ(n0[1].obj_node_wwn, wwn_a);
    EXPECT_EQ(n0[1].obj_flag & QORSIM_OBJ_FLAG_VANISHING, 0);
    EXPECT_EQ(n0[2].obj_node_wwn, wwn_b);
    EXPECT_EQ(n0[2].obj_pdid, 2u);
    EXPECT_EQ(n0[2].obj_flag & QORSIM_OBJ_FLAG_VANISHING, QORSIM_OBJ_FLAG_VANISHING);
    ASSERT_EQ(n1.size(), 2u);
    EXPECT_EQ(n1[0].obj_port_wwn, QORSIM_PORT_WORD(1, 2, 1));
    EXPECT_EQ(n1[1].obj_node_wwn, wwn_a);
    // The handle belongs to the path and not to the disk: the same WWN has another handle on the
    // other node.
    EXPECT_NE(n1[1].obj_handle, n0[1].obj_handle);

    /* A buffer with room for one object holds one. */
    EXPECT_EQ(inventory(0, 1).size(), 1u);
    /* A downed path hides the disk from that node only. */
    ASSERT_TRUE(c.ctl_ok("fault path " + hex16(wwn_a) + " 1 --down"));
    // Node 1 had an HA object and a disk object, so the port's object has to go together with its
    // single disk.
    EXPECT_TRUE(inventory(1).empty());
    EXPECT_EQ(inventory(0).size(), 3u);

    /* The handle of node 1's path is refused on node 0. */
    std::vector<uint8_t> b;
    EXPECT_NE(blkio(b, 0, n1[1].obj_handle, false, 0, 1), 0);
    EXPECT_EQ(hdr(b)->io_status, 8u);
    EXPECT_EQ(blkio(b, 0, n0[1].obj_handle, false, 0, 1), 0);
    close_dev();
}

TEST(TocDisks, VectorWriteEntryStatusesTimesAndImages)
{
    /* Disk ids 1..5: good, failing, slow, torn, gone; entry 6: a bad handle. */
    std::vector<SimDisk> disks;
    for (uint32_t i = 1; i <= 5; i++)
        disks.push_back({.wwn = wwn_a + i, .pdid = i, .blocks = 4096, .defined = true, .latency_ms = 3});
    SimCluster c({.nodes = 0x3, .in_process = true, .disks = disks});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    ASSERT_TRUE(c.ctl_ok("fault disk " + hex16(wwn_a + 2) + " --write-status 7 --count 1"));
    ASSERT_TRUE(c.ctl_ok("fault disk " + hex16(wwn_a + 3) + " --slow 150"));
    // The slow fault replaces the disk's latency instead of adding to it: the expected time below
    // is 150 ms, not 153.
    ASSERT_TRUE(c.ctl_ok("fault disk " + hex16(wwn_a + 4) + " --tear-at 102"));
    ASSERT_TRUE(c.ctl_ok("fault disk " + hex16(wwn_a + 5) + " --gone"));

    auto data = pattern(8 * 512, 3);
    // An entry names its disk either by handle or by disk id: the first five give handle 0 and an
    // id, the sixth a made-up handle and no id.
    auto b = vwrite_buf(0, 100, data,
                        {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0x5100000000ffff00ull, QORSIM_NODSK}});
    vio(b)->vio_pd_entries[0].pdvio_mhandle = 0x1234;
    // The command succeeds although four of its six entries fail; an entry's failure shows in its
    // own pdvio_status.
    ASSERT_EQ(issue(b), 0) << hdr(b)->io_ertxt;
    uint64_t mhz = tick_mhz();

    struct row {
        uint32_t status;
        uint64_t ms;     /* write time; 0 for an entry never started */
        // The write covers blocks 100 to 107. The disk torn at 102 keeps blocks 100 and 101, hence
        // 2, and still takes its 3 ms. The gone disk and the bad handle were not started, so their
        // time is 0.
        uint32_t landed; /* blocks of the data in the image */
    } want[] = {{0, 3, 8}, {7, 3, 0}, {0, 150, 8}, {24, 3, 2}, {24, 0, 0}, {8, 0, 0}};
    for (uint32_t i = 0; i < 6; i++) {
        const qorsim_pd_vioctl_t &e = vio(b)->vio_pd_entries[i];
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(e.pdvio_status, want[i].status);
        // Times are in clock ticks: milliseconds times 1000 gives microseconds, times the ticks in
        // a microsecond. At 1000 MHz, 3 ms would be 3,000,000.
        EXPECT_EQ(e.pdvio_time, want[i].ms * 1000 * mhz);
        if (i < 5) {
            auto img = image_blocks(c.disk_image(wwn_a + 1 + i), 100, 8);
            size_t land = want[i].landed * 512;
            EXPECT_TRUE(std::equal(img.begin(), img.begin() + land, data.begin()));
            // The images start out as zeros, so a nonzero byte behind the landed blocks would mean
            // that too much was written.
            EXPECT_TRUE(std::all_of(img.begin() + land, img.end(), [](uint8_t x) { return x == 0; }));
        }
    }
    // The caller's own value in the entry must come back unchanged.
    EXPECT_EQ(vio(b)->vio_pd_entries[0].pdvio_mhandle, 0x1234u);

    /* The failing fault was for one write: the next one lands. */
    auto again = vwrite_buf(0, 100, data, {{0, 2}});
    ASSERT_EQ(issue(again), 0);
    EXPECT_EQ(vio(again)->vio_pd_entries[0].pdvio_status, 0u);
    EXPECT_EQ(image_blocks(c.disk_image(wwn_a + 2), 100, 8), data);
    /* A disk id of no disk, and a buffer too small for its blocks. */
    auto none = vwrite_buf(0, 100, data, {{0, 77}});
    ASSERT_EQ(issue(none), 0);
    EXPECT_EQ(vio(none)->vio_pd_entries[0].pdvio_status, 8u);
    auto shortb = vwrite_buf(0, 100, data, {{0, 1}});
    // The buffer holds 8 blocks but now claims 9. This refuses the whole command, whereas the
    // unknown disk id above failed just its entry.
    vio(shortb)->vio_block_count = 9;
    EXPECT_NE(issue(shortb), 0);
    EXPECT_EQ(hdr(shortb)->io_status, 8u);
    close_dev();
}

TEST(TocDisks, PowerCutAfterNWritesLandsExactlyN)
{
    std::vector<SimDisk> disks;
    // Latencies of 10 to 50 ms make the writes finish in the order of the disk ids, so the three
    // that land before the cut are disks 1, 2 and 3.
    for (uint32_t i = 1; i <= 5; i++)
        disks.push_back({.wwn = wwn_a + i,
                         .pdid = i,
                         .blocks = 4096,
                         .defined = true,
                         .latency_ms = static_cast<int>(10 * i)});
    SimCluster c({.nodes = 0x7, .in_process = true, .disks = disks});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    // Gives the nodes a log of generation 9, which the saves at the end of the test must carry.
    ASSERT_EQ(log_set(QORSIM_NODE_ANY, 0, 9, pattern(512, 1), 7), 0);
    ASSERT_TRUE(c.ctl_ok("kernel delay pfail_down_delay 60000"));
    ASSERT_TRUE(c.ctl_ok("fault powercut --after-writes 3 --reason 24"));

    auto data = pattern(4 * 512, 9);
    auto b = vwrite_buf(0, 40, data, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}});
    EXPECT_NE(issue(b), 0);
    EXPECT_EQ(hdr(b)->io_status, 22u);
    for (uint32_t i = 1; i <= 5; i++)
        EXPECT_EQ(image_blocks(c.disk_image(wwn_a + i), 40, 4) == data, i <= 3) << "disk " << i;
    /* Nothing lands later: the window refuses writes. */
    auto later = vwrite_buf(1, 40, data, {{0, 5}});
    EXPECT_NE(issue(later), 0);
    EXPECT_EQ(hdr(later)->io_status, 22u);
    // Each of the three nodes must have saved its log, with the reason given to the fault and not
    // a default one.
    for (int n = 0; n < 3; n++) {
        std::string a = c.ctl("pfail show " + std::to_string(n));
        long long gen = 0, reason = 0;
        EXPECT_TRUE(qorsim::json_int(a, "generation", &gen) && qorsim::json_int(a, "reason", &reason)) << a;
        EXPECT_EQ(gen, 9) << "node " << n;
        EXPECT_EQ(reason, 24);
    }
    close_dev();
}

TEST(TocDisks, NodeDeathMidWriteLosesThePendingEntriesOnly)
{
    SimCluster c({.nodes = 0x3,
                  .in_process = true,
                  .disks = {{.wwn = wwn_a, .pdid = 1, .paths = {"1:0:0"}, .blocks = 4096, .defined = true},
                            {.wwn = wwn_b, .pdid = 2, .paths = {"1:0:0"}, .blocks = 4096, .defined = true}}});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    // Far longer than the 10 seconds the test waits for the command, so the command can end in
    // time just because the node dies.
    ASSERT_TRUE(c.ctl_ok("fault disk " + hex16(wwn_b) + " --slow 30000"));
    auto n1 = inventory(1);
    ASSERT_EQ(n1.size(), 3u);
    auto data = pattern(2 * 512, 5);
    auto b = vwrite_buf(1, 7, data, {{n1[1].obj_handle, QORSIM_NODSK}, {n1[2].obj_handle, QORSIM_NODSK}});
    // The command blocks until its entries are finished, so it needs a thread of its own. The
    // buffer belongs to that thread until done is ready and must not be read before.
    auto done = std::async(std::launch::async, [&] { return issue(b); });
    // Puts the node's death between the two writes: the first is on its disk, the second still
    // waits.
    ASSERT_TRUE(c.wait("journal \"disk write\"")) << "the fast entry did not land";
    ASSERT_TRUE(c.node_down(1));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(done.get(), 0);
    EXPECT_EQ(hdr(b)->io_status, 37u);
    EXPECT_EQ(hdr(b)->io_cmd, cmd::PDCMD_VIOCTL_WR) << "the reply keeps the header";
    EXPECT_EQ(image_blocks(c.disk_image(wwn_a), 7, 2), data);
    auto old = image_blocks(c.disk_image(wwn_b), 7, 2);
    EXPECT_TRUE(std::all_of(old.begin(), old.end(), [](uint8_t x) { return x == 0; }));
    close_dev();
}

TEST(TocDisks, BarrierWaitsForAHeldWriteAndFailsAtNodeDown)
{
    SimCluster c({.nodes = 0x3, .in_process = true, .disks = {{.wwn = wwn_a, .pdid = 1, .blocks = 4096}}});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    auto inv = inventory(1);
    ASSERT_EQ(inv.size(), 2u);
    uint64_t h = inv[1].obj_handle;
    auto data = pattern(512, 2);

    // The round that takes node 1 down has to be last, since both rounds send their write and
    // barrier through that node.
    for (bool node_dies : {false, true}) {
        SCOPED_TRACE(node_dies ? "node down" : "fault cleared");
        std::string id = ctl_id(c, "fault disk " + hex16(wwn_a) + " --hold");
        // Both rounds write the same data, so they use different blocks; otherwise the data from
        // the first round would look like a write that landed in the second.
        uint64_t block = node_dies ? 4 : 3;
        std::vector<uint8_t> wb;
        auto write =
            std::async(std::launch::async, [&] { return blkio(wb, 1, h, true, block, 1, data.data()); });
        // The write must be held before the barrier is sent, or the barrier would find nothing to
        // wait for. The count of 2 below then shows that the barrier waits too.
        ASSERT_TRUE(c.wait("parked 1"));
        auto barrier = std::async(std::launch::async, [&] { return bare(cmd::SCCMD_BARRIER, 1); });
        ASSERT_TRUE(c.wait("parked 2"));
        EXPECT_EQ(barrier.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        /* A barrier on the other node does not wait. */
        EXPECT_EQ(bare(cmd::SCCMD_BARRIER, 0), 0);
        if (node_dies)
            ASSERT_TRUE(c.node_down(1));
        else
            ASSERT_TRUE(c.ctl_ok("fault clear " + id));
        ASSERT_EQ(barrier.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // A barrier cut off by the node's death returns 37 and not 0, so the caller cannot take
        // the held write for finished.
        EXPECT_EQ(barrier.get(), node_dies ? 37 : 0);
        EXPECT_EQ(write.get() == 0, !node_dies);
        EXPECT_EQ(image_blocks(c.disk_image(wwn_a), block, 1) == data, !node_dies);
        if (!node_dies) {
            std::vector<uint8_t> rb;
            ASSERT_EQ(blkio(rb, 1, h, false, 3, 1), 0);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), rb.begin() + QORSIM_BLKIO_DATA));
        }
    }
    close_dev();
}

TEST(TocDisks, ControlSeedsDefinesAndReadsDisks)
{
    SimCluster c({.nodes = 0x1,
                  .in_process = true,
                  .disks = {{.wwn = wwn_b, .pdid = 40, .blocks = 4096, .defined = true}}});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    /* A dump prefix seeds the header blocks, the log area and base place A. */
    std::string prefix = c.state_dir() + "/dump";
    // Two, eight and three blocks of 512 bytes, which are read back at blocks 17, 19 and 16403.
    // Different pattern seeds make a swapped area show up.
    auto heads = pattern(1024, 1), logs = pattern(4096, 2), base = pattern(1536, 3);
    for (auto &[suffix, bytes] : {std::pair{"_pheaders", &heads}, {"_logs", &logs}, {"_base0", &base}}) {
        int fd = open((prefix + suffix).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_EQ(write(fd, bytes->data(), bytes->size()), static_cast<ssize_t>(bytes->size()));
        close(fd);
    }
    ASSERT_TRUE(c.ctl_ok("disk add " + hex16(wwn_a) + " --pdid 3 --blocks 40000 --from-dump " + prefix));
    EXPECT_EQ(image_blocks(c.disk_image(wwn_a), 17, 2), heads);
    EXPECT_EQ(image_blocks(c.disk_image(wwn_a), 19, 8), logs);
    EXPECT_EQ(image_blocks(c.disk_image(wwn_a), 16403, 3), base);
    EXPECT_FALSE(c.ctl_ok("disk add " + hex16(wwn_a))) << "a WWN added twice";
    EXPECT_FALSE(c.ctl_ok("disk add " + hex16(wwn_a + 9) + " --pdid 40")) << "a disk id taken twice";

    /* Defined disks: 40 from the start, 3 once defined. */
    auto defined = [] {
        // The reply is a bitmap of 128 words with 32 disk ids in each, enough for 4096 ids.
        auto b = iobuf(cmd::PDCMD_GETDEFINED, sizeof(qorsim_getdefined_t));
        EXPECT_EQ(issue(b), 0);
        return std::vector<uint32_t>(reinterpret_cast<qorsim_getdefined_t *>(b.data())->pgd_defined,
                                     reinterpret_cast<qorsim_getdefined_t *>(b.data())->pgd_defined + 128);
    };
    std::vector<uint32_t> want(128, 0);
    // Disk id 40 is word 40 / 32 = 1, bit 40 - 32 = 8. Disk 3 was added above but is not yet
    // defined, so word 0 is still empty.
    want[1] = 1u << 8;
    EXPECT_EQ(defined(), want);
    ASSERT_TRUE(c.ctl_ok("disk define " + hex16(wwn_a)));
    want[0] = 1u << 3;
    EXPECT_EQ(defined(), want);

    /* disk write and disk read go to the same blocks as the commands. */
    std::string in = c.state_dir() + "/in", out = c.state_dir() + "/out";
    // Not a whole number of blocks: 700 bytes fill the first block and 188 bytes of the second,
    // and the other 324 must read back as zeros.
    auto bytes = pattern(700, 9);
    int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), 700);
    close(fd);
    ASSERT_TRUE(c.ctl_ok("disk write " + hex16(wwn_a) + " 100 " + in));
    ASSERT_TRUE(c.ctl_ok("disk read " + hex16(wwn_a) + " 100 2 " + out));
    auto back = image_blocks(out, 0, 2);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + 700, back.end(), [](uint8_t x) { return x == 0; }));
    EXPECT_FALSE(c.ctl_ok("disk read " + hex16(wwn_a) + " 100 2 relative/path"));
    ASSERT_TRUE(c.ctl_ok("disk rm " + hex16(wwn_a)));
    // Removing a disk also deletes its image file.
    EXPECT_NE(access(c.disk_image(wwn_a).c_str(), F_OK), 0);
    close_dev();
}
