// The fresh start through simulated disks, run in this process as the
// master's server: discovery (one record per WWN, the alternation of the
// duplicates, the second port, vanishing disks), the examination's counts
// and descriptions, and whole attempts that wait for the drives' key
// service, for a node pair, for the missing nodes of an unclean shutdown,
// or for ever under "wextor_choosenone".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qorsim/sim_cluster.h"
#include "toc_choose.h"
#include "toc_fab.h"
#include "toc_index.h"
#include "toc_read.h"
#include "toc_reader.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

constexpr uint64_t w0 = 0x5000C50000002000ull;

class ChooseDisks : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        fab = c.state_dir() + "/fab";
        ASSERT_EQ(mkdir(fab.c_str(), 0700), 0);
        setenv("QOR_DEVICE", c.device(0).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        em_producer_init();
        qor_mutex_init(&toc_mtx);
        qor_cv_init(&toc_cv);
        toc_info_init(&sys_tocinfo, 1);
        sys_tocinfo.ti_log_size = TOC_LOG_LEN_SMALL;
        wextor_set_online_nodes(0x3);
        ASSERT_EQ(qoropen_sys(0), 0);
        qor_node_host.root = "";
        init_wextor_brief_print();
    }
    void TearDown() override
    {
        clear_startup_tocs();
        sc_close();
    }

    // A TOC of head generations over disks wwns (total expected).
    std::string dump(const std::vector<uint64_t> &wwns, uint32_t head, uint32_t total, uint32_t onlines = 0x3)
    {
        toc_fab::spec s;
        s.area = toc_fab::disk_area(wwns, onlines);
        for (uint32_t g = 2; g <= head; g++)
            s.changes.push_back(toc_fab::touch_marker(s.area, static_cast<unsigned>(wwns.size()) + 1, 'a'));
        s.base_gen = head > 2 ? head - 1 : 1;
        s.log_first = s.base_gen + 1;
        s.total_tocs = total;
        std::string p = fab + "/t" + std::to_string(n_dumps++);
        EXPECT_TRUE(toc_fab::write_dump(toc_fab::build(s), p));
        return p;
    }
    // A disk: its label (of label_wwn, 0: none) and the TOC of a dump.
    void add(uint64_t wwn, const std::string &paths, uint64_t label_wwn, const std::string &toc = "",
             uint32_t sysid = 34567, const char *name = "qorsim")
    {
        std::string d = fab + "/d" + std::to_string(n_disks++);
        if (label_wwn != 0) {
            ASSERT_TRUE(toc_fab::write_label(toc_fab::label_block(label_wwn, sysid, name), d));
        }
        for (const char *part : {"_pheaders", "_base0", "_logs"}) {
            if (!toc.empty()) {
                ASSERT_EQ(link((toc + part).c_str(), (d + part).c_str()), 0);
            }
        }
        char w[32];
        snprintf(w, sizeof w, "%016llX", static_cast<unsigned long long>(wwn));
        std::string cmd = std::string("disk add ") + w;
        for (size_t at = 0; at < paths.size();) {
            size_t comma = paths.find(',', at);
            cmd += " --path " + paths.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            at = comma == std::string::npos ? paths.size() : comma + 1;
        }
        if (label_wwn != 0 || !toc.empty())
            cmd += " --from-dump " + d;
        ASSERT_TRUE(c.ctl_ok(cmd)) << c.ctl(cmd);
    }
    void touch(int node, const char *name)
    {
        std::string p = c.state_dir() + "/nodes/" + std::to_string(node) + "/fsroot" + WEXTOR_TOUCH_DIR;
        ASSERT_EQ(system(("mkdir -p '" + p + "' && touch '" + p + name + "'").c_str()), 0);
    }
    // The status list as call 527 would show it: (gen, count, reason).
    std::vector<std::string> reasons() const
    {
        std::vector<std::string> out;
        for (const toc_desc_elem_t *e = sys_startup_tocs; e != nullptr; e = e->tde_next)
            out.push_back(std::to_string(e->tde_desc.gen) + "/" + std::to_string(e->tde_desc.count) + ": " +
                          e->tde_desc.reason);
        return out;
    }
    status_t attempt()
    {
        qor::mutex_guard g(&toc_mtx);
        ::testing::internal::CaptureStdout();
        status_t st = get_toc_freshstart(&sys_tocinfo);
        out = ::testing::internal::GetCapturedStdout();
        return st;
    }

    qorsim::SimCluster c{{.nodes = 0x3, .series = 21, .in_process = true, .svcd = 0x1, .fsvc = 0x1}};
    std::string fab, out;
    int n_dumps = 0, n_disks = 0;
};

// Both header blocks empty (the magic, generation 0).
std::string empty_headers(const std::string &dir)
{
    toc_fab::bytes b(1024, 0);
    for (int i = 0; i < 2; i++) {
        toc_header_t h{};
        h.th_struct_id = TH_STRUCT_ID;
        h.th_version = TH_VER_LATEST;
        memcpy(b.data() + i * 512, &h, sizeof h);
        toc_fab::seal_block(b.data() + i * 512);
    }
    std::string p = dir + "/empty";
    FILE *f = fopen((p + "_pheaders").c_str(), "w");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    fclose(fopen((p + "_base0").c_str(), "w"));
    fclose(fopen((p + "_logs").c_str(), "w"));
    return p;
}

TEST_F(ChooseDisks, DiscoveryAndExamination)
{
    std::string toc = dump({w0}, 12, 1);
    add(w0, "0:0:0,1:2:3", w0, toc); // seen by both nodes, the second through slot 2 port 3
    add(w0 + 1, "0:0:0,1:0:0", w0 + 1, empty_headers(fab));     // a label and empty headers
    add(w0 + 2, "0:0:0,1:0:0", 0);                              // all zero
    add(w0 + 3, "0:0:0,1:0:0", w0 + 9);                         // another disk's label
    add(w0 + 4, "0:0:0", w0 + 4, toc);                          // vanishing
    const char *long_name = "a-system-name-of-32-characters!!"; // fills the field: no terminator
    add(w0 + 5, "0:0:0", w0 + 5, toc, 34567, long_name);
    add(w0 + 6, "0:0:0", w0 + 6, toc, 34567, long_name);
    ASSERT_TRUE(c.ctl_ok("fault disk 5000C50000002004 --vanish"));
    verbose_build_list_of_pds = 1;
    ::testing::internal::CaptureStdout();
    trdl_t *list = build_list_of_pds();
    std::string trace = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(verbose_build_list_of_pds, 0u) << "cleared after one walk";
    EXPECT_NE(trace.find("build_list_of_pds START: nodemask 3\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Vanishing\n"), std::string::npos) << trace;
    // Node 1's duplicates alternate: keep, take, keep, take.
    std::map<uint64_t, std::pair<int, std::pair<int, int>>> got;
    for (trdl_t *d = list; d != nullptr; d = d->trdl_next)
        got[d->trdl_wwn] = {d->trdl_node, {d->trdl_ports[0], d->trdl_ports[1]}};
    std::map<uint64_t, std::pair<int, std::pair<int, int>>> want = {
        {w0 + 1, {0, {0, 128}}}, {w0 + 2, {1, {0, 128}}}, {w0 + 3, {0, {0, 128}}},
        {w0, {1, {0, 147}}},     {w0 + 5, {0, {0, 0}}},   {w0 + 6, {0, {0, 0}}}};
    EXPECT_EQ(got, want) << trace;

    toc_desc_elem_t *descs = examine_toc_disks_into(&sys_tocinfo, list);
    EXPECT_EQ(sys_tocinfo.ti_disks_examined, 6);
    EXPECT_EQ(sys_tocinfo.ti_invalid_labels, 2);
    EXPECT_EQ(sys_tocinfo.ti_invalid_toc_headers, 0);
    std::map<std::string, uint32_t> counts;
    for (const toc_desc_elem_t *e = descs; e != nullptr; e = e->tde_next)
        counts[std::to_string(e->tde_desc.gen) + " " +
               std::string(e->tde_desc.sysname, strnlen(e->tde_desc.sysname, 32))] = e->tde_desc.count;
    EXPECT_EQ(counts, (std::map<std::string, uint32_t>{
                          {"0 qorsim", 1}, {"12 qorsim", 1}, {std::string("12 ") + long_name, 2}}));
    free_toc_desc_list(descs);
    std::string ev = c.ctl("journal --name 'event posted'");
    size_t posted = 0;
    for (size_t at = ev.find("\"type\":4,"); at != std::string::npos; at = ev.find("\"type\":4,", at + 1))
        posted++;
    EXPECT_EQ(posted, 2u) << "one event per invalid label: " << ev;
}

std::vector<uint64_t> wwns_of(trdl_t *list)
{
    std::vector<uint64_t> out;
    for (trdl_t *d = list; d != nullptr; d = d->trdl_next)
        out.push_back(d->trdl_wwn);
    free_list_of_pds(list);
    std::sort(out.begin(), out.end());
    return out;
}

void *inventory_buffer()
{
    qor::mutex_guard g(&sys_tocinfo.ti_disks_mtx);
    return toc_hwinv_buffer();
}

// Every inventory walk reads into the one buffer of the process; what an
// earlier, longer reply left behind the current one's objects is not read.
TEST_F(ChooseDisks, InventoryWalksReuseOneBuffer)
{
    add(w0, "0:0:0", 0);
    add(w0 + 1, "0:1:0", 0);
    add(w0 + 2, "0:2:0", 0);
    add(w0 + 3, "1:0:0", 0);
    EXPECT_EQ(wwns_of(build_list_of_pds()), (std::vector<uint64_t>{w0, w0 + 1, w0 + 2, w0 + 3}));
    void *buf = inventory_buffer();
    ASSERT_NE(buf, nullptr);
    ASSERT_TRUE(c.ctl_ok("disk rm 5000C50000002001"));
    ASSERT_TRUE(c.ctl_ok("disk rm 5000C50000002002"));
    EXPECT_EQ(wwns_of(build_list_of_pds()), (std::vector<uint64_t>{w0, w0 + 3}));
    EXPECT_EQ(inventory_buffer(), buf) << "a walk made a buffer of its own";
}

TEST_F(ChooseDisks, AttemptsWaitThenRead)
{
    std::vector<uint64_t> wwns;
    for (int i = 0; i < 7; i++)
        wwns.push_back(w0 + i);
    std::string g12 = dump(wwns, 12, 6), g11 = dump(wwns, 11, 6);
    for (int i = 0; i < 6; i++)
        add(wwns[i], "0:0:0,1:0:0", wwns[i], i < 5 ? g12 : g11);
    add(wwns[6], "0:0:0,1:0:0", wwns[6], g12, 4242); // another system's disk: invalid

    // The drives of node 1 are not processed yet.
    ASSERT_TRUE(c.ctl_ok("svc set fips unlocked_mask 1"));
    EXPECT_EQ(attempt(), 28);
    ASSERT_EQ(reasons().size(), 1u);
    EXPECT_EQ(reasons()[0].rfind("4294967295/", 0), 0u);
    EXPECT_NE(reasons()[0].find("Waiting for encryption state of node drives 1 to be processed"),
              std::string::npos)
        << reasons()[0];
    ASSERT_TRUE(c.ctl_ok("svc set fips unlocked_mask auto"));

    // The first sample counts no node as online yet.
    EXPECT_EQ(attempt(), 1);
    EXPECT_EQ(reasons(),
              (std::vector<std::string>{"12/5: Waiting for node 0 to have been online for 10 seconds.",
                                        "11/1: Not enough TOCs of this generation to make quorum (60% "
                                        "needed).",
                                        "12/1: TOC sysid does not match system sysid (34567)."}));
    // wextor_choosenone: never chosen.
    touch(0, "wextor_choosenone");
    EXPECT_EQ(attempt(), 1);
    ASSERT_EQ(unlink((c.state_dir() + "/nodes/0/fsroot" WEXTOR_TOUCH_DIR "wextor_choosenone").c_str()), 0);

    // No complete_shutdown: the parse asks for every present node; node 1
    // down and the node up for 100 s keeps it waiting until 1800 s.
    ASSERT_TRUE(c.node_down(1));
    wextor_set_online_nodes(0x1);
    ASSERT_TRUE(c.ctl_ok("node uptime 0 100"));
    EXPECT_EQ(attempt(), 1) << out;
    EXPECT_EQ(sys_tocinfo.ti_need_all_nodes_incase_of_pf, 1);
    EXPECT_EQ(attempt(), 1);
    ASSERT_FALSE(reasons().empty());
    EXPECT_NE(
        reasons()[0].find("No TOC powerfail save information has been found but the system was not shut "
                          "down cleanly.  Waiting for all present nodes"),
        std::string::npos)
        << reasons()[0];
    ASSERT_TRUE(c.ctl_ok("node uptime 0 1800"));
    EXPECT_EQ(attempt(), 0) << out;
    EXPECT_EQ(sys_tocinfo.ti_need_all_nodes_incase_of_pf_passed, 1);
    EXPECT_NE(out.find("Successfully read TOC generation 12\n"), std::string::npos) << out;
    EXPECT_EQ(sys_tocinfo.ti_state, TS_READY);
    // Disk states: the chosen TOC's disks hold it, the below-quorum one
    // must receive it, the invalid one must be cleared.
    for (int i = 0; i < 7; i++) {
        toc_info_disk_t *pd = get_wextor_disk_by_wwn(&sys_tocinfo, wwns[i]);
        ASSERT_NE(pd, nullptr) << i;
        EXPECT_EQ(pd->tid_toc_state, i < 5 ? 1 : i == 5 ? 2 : 3) << i;
    }
    EXPECT_EQ(sys_tocinfo.ti_toc_clear_needed, 1);
    EXPECT_EQ(sys_tocinfo.ti_valid_tocs, 5);
}

// The kernels' memory log: none, a newest position whose header would pass
// the log's end or is empty (no memory log: the disks are used), and a log
// whose newest header names no base (the TOC from the log alone, no disk
// block read).  Without a log only a disk at the recorded generation or
// the next one is taken.
TEST_F(ChooseDisks, KernelLogsAndTheFailoverRead)
{
    qor::mutex_guard g(&toc_mtx);
    toc_info_t *ti = &sys_tocinfo;
    const uint32_t L = TOC_LOG_LEN_SMALL;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(retrieve_kernel_logs(ti), 0) << "generation 0: no log";

    std::vector<uint64_t> wwns = {w0, w0 + 1};
    toc_fab::spec s;
    s.area = toc_fab::disk_area(wwns, 0x3);
    s.changes.push_back({TH_SIZE, s.area}); // generation 2 writes the whole area
    s.changes.push_back(toc_fab::touch_marker(s.area, 3, 'z'));
    s.base_gen = 0;
    s.log_first = 2;
    toc_fab::fabricated f = toc_fab::build(s);
    std::string memlog = fab + "/memlog";
    ASSERT_TRUE(toc_fab::write_memory_log(f, memlog));
    for (uint32_t bad : {L - 50, f.newest_pos + 512}) {
        ASSERT_TRUE(
            c.ctl_ok("toclog load 0 " + memlog + " --generation 3 --last-offset " + std::to_string(bad)));
        EXPECT_EQ(retrieve_kernel_logs(ti), 0) << bad;
    }
    ASSERT_TRUE(c.ctl_ok("toclog load 0 " + memlog + " --generation 3 --last-offset " +
                         std::to_string(f.newest_pos)));
    EXPECT_EQ(retrieve_kernel_logs(ti), 1);
    std::string o = ::testing::internal::GetCapturedStdout();
    size_t alarms = 0;
    for (size_t at = o.find("False alarm 1 in retrieving memory log, using disk\n"); at != std::string::npos;
         at = o.find("False alarm 1", at + 1))
        alarms++;
    EXPECT_EQ(alarms, 2u) << o;
    EXPECT_NE(o.find("retrieve_kernel_logs: Generation 3 base tocgen 0 at "), std::string::npos) << o;

    memory_log_present = 1;
    ASSERT_EQ(memory_log_has_baseless_toc(ti), 1);
    ti->ti_tocgen = 3;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(get_toc_failover(ti), 0);
    o = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(o.find("Successfully read TOC generation 3\n"), std::string::npos) << o;
    EXPECT_NE(get_wextor_disk_by_wwn(ti, w0 + 1), nullptr) << "the log alone rebuilt the disk records";
    EXPECT_EQ(c.ctl("journal --name SCCMD_DOCDB").find("SCCMD_DOCDB"), std::string::npos)
        << "no disk block read";
    memory_log_present = 0;

    // No memory log: the disks hold generation 12.
    std::string g12 = dump(wwns, 12, 2);
    for (uint64_t w : wwns)
        add(w, "0:0:0,1:0:0", w, g12);
    touch(0, "nopfailonnofailovertoc");
    for (uint32_t recorded : {10u, 11u, 12u}) {
        SCOPED_TRACE(recorded);
        toc_discard_image(ti);
        ti->ti_state = TS_INITING;
        ti->ti_tocgen = recorded;
        ::testing::internal::CaptureStdout();
        status_t st = get_toc_failover(ti);
        o = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(st, recorded == 10 ? 1 : 0) << o;
        if (recorded == 10)
            EXPECT_NE(o.find("Could not find valid failover TOC!\n"), std::string::npos) << o;
        else
            EXPECT_EQ(ti->ti_toc->th_generation, 12u);
    }

    // No disk at all: the power-fail of the cluster.
    ASSERT_TRUE(c.ctl_ok("disk rm 5000C50000002000"));
    ASSERT_TRUE(c.ctl_ok("disk rm 5000C50000002001"));
    wextor_pfail_after = [] {};
    wextor_pfail_pause_secs = 0;
    toc_discard_image(ti);
    ti->ti_tocgen = 12;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(get_toc_failover(ti), 1);
    o = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(o.find("No disks found\n"), std::string::npos) << o;
    EXPECT_NE(o.find("Starting powerfail directly from wextor.\n"), std::string::npos) << o;
    std::string j = c.ctl("journal --name PF_SAVE");
    EXPECT_NE(j.find("\"target\":1"), std::string::npos) << j;
}

} // namespace
