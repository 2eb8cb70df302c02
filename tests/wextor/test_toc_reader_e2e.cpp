// The TOC reader of the wextor program on a simulated cluster: a fresh
// start that waits for the nodes, then chooses and reads the TOC of six
// disks (12 on five, 11 on one), hands the memory log to the kernels and
// clears the saves; a failover start from the settings and memory log the
// kernels hold; the power-fail of a restart after a wipe; a fresh start
// that replays a node's power-fail save.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "qor_test_tmp.h"
#include "qor_test_wait.h"
#include "toc_fab.h"
#include "toc_kinfo.h"
#include "wextor_proc.h"

using namespace std::chrono_literals;
using wx_test::WextorProc;

namespace {

// Real wextor processes run against a simulated cluster and are judged by their output, the
// cluster's journal and the status text of a probe program. SetUp builds two TOC generations,
// dumps them once and shares the dumps among six disks through hard links. A test first puts touch
// files, settings or a memory log in place, then starts wextor and polls for its last expected
// line or journal entry. Only then does it take one snapshot of the output and check the earlier
// steps in it, without further waits.
bool contains(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

constexpr uint64_t wwn0 = 0x5000C50000001000ull;

// Replaces the last part of the wextor path, so /x/wextor with wextor_probe gives /x/wextor_probe.
// With no slash in the path, rfind gives npos, npos + 1 wraps to 0 and the bare name is left.
std::string bin(const char *name)
{
    std::string w = WX_TEST_WEXTOR;
    return w.substr(0, w.rfind('/') + 1) + name;
}

// Collects the command's stdout up to its end. The exit status is dropped and a failed popen gives
// an empty string, so callers can judge only by the text.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p != nullptr)
        pclose(p);
    return out;
}

// Six TOC disks on nodes 0 and 1: generation 12 on the first five, 11 on
// the last, six expected; the TOC's cluster record names nodes 0 and 1.
class Reader : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        std::vector<uint64_t> wwns;
        for (int i = 0; i < 6; i++)
            wwns.push_back(wwn0 + i);
        fab = dir() + "/fab";
        ASSERT_EQ(mkdir(fab.c_str(), 0700), 0);
        for (uint32_t head : {12u, 11u}) {
            toc_fab::spec s;
            s.area = toc_fab::disk_area(wwns, 0x3);
            // Head 12 gets eleven changes, with the letters 'c' to 'm', and head 11 gets the first
            // ten of them. The two TOCs thus share their history and differ by the last change.
            for (uint32_t g = 2; g <= head; g++)
                s.changes.push_back(toc_fab::touch_marker(s.area, 7, static_cast<uint8_t>('a' + g)));
            // The base stops at generation 10 and the log starts at 11, so the base alone is not
            // enough to arrive at either head.
            s.base_gen = 10;
            s.log_first = 11;
            s.total_tocs = 6;
            made[head] = toc_fab::build(s);
            ASSERT_TRUE(toc_fab::write_dump(made[head], fab + "/g" + std::to_string(head)));
        }
        for (int i = 0; i < 6; i++) {
            // Disks 0 to 4 link to the dump of generation 12 and disk 5 to that of 11. The links
            // give each disk the file names that --from-dump looks for without copying the data.
            std::string g = fab + "/g" + (i < 5 ? "12" : "11"), d = fab + "/d" + std::to_string(i);
            for (const char *part : {"_pheaders", "_base0", "_logs"})
                ASSERT_EQ(link((g + part).c_str(), (d + part).c_str()), 0);
            // The label can't be shared like the other parts, because it is made from the disk's
            // own WWN.
            ASSERT_TRUE(toc_fab::write_label(toc_fab::label_block(wwns[i], 34567, "qorsim"), d));
            char cmd[256];
            snprintf(cmd, sizeof cmd, "disk add %016llX --pdid %d --path 0:0:0 --path 1:0:0 --from-dump %s",
                     static_cast<unsigned long long>(wwns[i]), i, d.c_str());
            ASSERT_TRUE(c.ctl_ok(cmd)) << c.ctl(cmd);
        }
    }
    std::string dir() const { return c.state_dir(); }
    std::string out(int node) const { return dir() + "/wextor" + std::to_string(node) + ".out"; }
    std::string status(int node) const
    {
        // run reads stdout alone, so stderr is joined to it; the probe's errors then show up in
        // the message of a failed wait.
        return run("QOR_DEVICE=" + c.device(node) + " " + bin("wextor_probe") + " status 2>&1");
    }
    // Settings of the server in the node's kernel, at generation gen.
    bool load_settings(int node, uint32_t gen) const
    {
        // Fields not set below stay zero, and the struct goes to the file as raw bytes. The sysid
        // is the number the disk labels are made with.
        qor_wextor_info_t info{};
        info.info_set = 1;
        info.cur_gen = gen;
        info.sysid = 34567;
        std::string ts = dir() + "/ts.bin";
        FILE *f = fopen(ts.c_str(), "w");
        if (f == nullptr)
            return false;
        fwrite(&info, sizeof info, 1, f);
        fclose(f);
        return c.ctl_ok("tsinfo load " + std::to_string(node) + " " + ts);
    }
    void touch_on(int node, const std::string &path) const
    {
        // path must start with a slash, as it is appended to the node's file root, and must hold
        // no single quote, which would end the shell's quoting.
        std::string p = dir() + "/nodes/" + std::to_string(node) + "/fsroot" + path;
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(system(("mkdir -p \"$(dirname '" + p + "')\" && touch '" + p + "'").c_str()), 0);
    }

    qorsim::SimCluster c{{.nodes = 0x3, .series = 21, .svcd = 0x3, .fsvc = 0x3}};
    std::string fab;
    // Indexed by generation, hence 13 slots to reach 12; SetUp fills 11 and 12 only.
    toc_fab::fabricated made[13];
};

TEST_F(Reader, FreshStartWaitsForTheNodesThenReadsTheChosenTocAndHandsItOn)
{
    for (int n : {0, 1})
        touch_on(n, "/var/opt/qor/touchfiles/complete_shutdown");
    WextorProc w(c, 0, WX_TEST_WEXTOR, out(0));
    // The status shows this text only while wextor waits, so look for it before waiting for the
    // end of the read.
    ASSERT_TRUE(qor_test::wait_until(
        [&] { return contains(status(0), "Waiting for node 0 to have been online for 10 seconds."); }, 20s))
        << status(0) << w.output();
    ASSERT_TRUE(qor_test::wait_until([&] { return contains(w.output(), "Read thread complete.\n"); }, 30s))
        << w.output();
    std::string o = w.output();
    EXPECT_TRUE(contains(o, "Attempting to read a valid TOC.\n")) << o;
    // Five of the six disks agree on generation 12 and win; the single copy of 11 must be reported
    // as below quorum, not dropped silently.
    EXPECT_TRUE(contains(o, "Valid TOC: Name(qorsim) Sysid(34567) Gen(12) TOC count(5/6)\n")) << o;
    EXPECT_TRUE(
        contains(o, "Below quorum TOC: Name(qorsim) Sysid(34567) Gen(11) TOC count(1/6): Not enough TOCs"))
        << o;
    EXPECT_TRUE(contains(o, "Successfully read TOC generation 12\n")) << o;
    EXPECT_TRUE(contains(o, "Disks with chosen TOC:")) << o;
    // 5000C50000001005 is wwn0 + 5, the disk linked to generation 11.
    EXPECT_TRUE(contains(o, "Disks with unchosen TOC (generation 11 total_tocs 6): 5000C50000001005\n")) << o;
    EXPECT_TRUE(contains(o, "Updating memory log with generation 12\n")) << o;
    // One clear for each node so far; the wait after node 1 rejoins counts on these two when it
    // looks for a size of 3.
    std::vector<std::pair<int, int>> clears = {{0, 0}, {1, 0}};
    EXPECT_EQ(wx_test::journal_targets(c, "SCCMD_TOCLOG_CLEARPFAIL"), clears);
    std::string copies = c.ctl("toclog list");
    EXPECT_TRUE(contains(copies, "\"node\":0,\"generation\":12")) << copies;
    EXPECT_TRUE(contains(copies, "\"node\":1,\"generation\":12")) << copies;
    EXPECT_TRUE(contains(status(0), "gen 12 count 5 total_pdcount 6 valid 1")) << status(0);

    // A node that joins gets the memory log, and its save is cleared.
    ASSERT_TRUE(c.node_down(1));
    ASSERT_TRUE(c.node_up(1));
    ASSERT_TRUE(qor_test::wait_until(
        [&] { return wx_test::journal_targets(c, "SCCMD_TOCLOG_CLEARPFAIL").size() == 3; }, 30s))
        << w.output();
    EXPECT_TRUE(contains(c.ctl("toclog show 1"), "\"generation\":12")) << c.ctl("toclog show 1");

    // Failover: the kernels hold the settings of generation 12 and its log.
    ASSERT_TRUE(load_settings(1, 12));
    WextorProc w1(c, 1, WX_TEST_WEXTOR, out(1));
    ASSERT_TRUE(c.node_down(0));
    ASSERT_TRUE(qor_test::wait_until([&] { return contains(w1.output(), "Read thread complete.\n"); }, 30s))
        << w1.output();
    std::string o1 = w1.output();
    EXPECT_TRUE(contains(o1, "retrieve_kernel_logs: Generation 12 base tocgen 10")) << o1;
    EXPECT_TRUE(contains(o1, "Attempting to read failover TOC.\n")) << o1;
    EXPECT_TRUE(contains(o1, "Successfully read TOC generation 12\n")) << o1;
    // The text of a fresh start must be missing, or the read would have reached generation 12 by
    // the wrong way.
    EXPECT_FALSE(contains(o1, "Attempting to read a valid TOC.")) << o1;
    EXPECT_TRUE(contains(o1, "No lds in toc, no need for resync in wextor failover\n")) << o1;
    // find gives npos, the largest value, for a missing text, so one comparison alone could pass
    // without its second line. The wait above proves that the last line is there; the next check
    // then proves "resync done", and this one "Starting".
    EXPECT_LT(o1.find("Starting wextor LD resync\n"), o1.find("wextor LD resync done\n")) << o1;
    EXPECT_LT(o1.find("wextor LD resync done\n"), o1.find("Read thread complete.\n")) << o1;
}

TEST_F(Reader, RestartAfterAWipeWithoutAdmitsPowerFailsIntoManualStartup)
{
    // The settings are marked as set but hold generation 0, which is the state this restart has to
    // recognise.
    ASSERT_TRUE(load_settings(0, 0));
    WextorProc w(c, 0, WX_TEST_WEXTOR, out(0));
    // Wait for the last step, both PF_SUBLCK_SAVE entries, because the journal and files below are
    // read without waiting.
    ASSERT_TRUE(
        qor_test::wait_until([&] { return wx_test::journal_targets(c, "PF_SUBLCK_SAVE").size() == 2; }, 30s))
        << w.output() << c.ctl("journal --name 'PF_|pfail|shell'");
    std::string o = w.output();
    EXPECT_TRUE(contains(o, "wextor restart after a wipe with no admits; restarting with manual startup.\n"))
        << o;
    EXPECT_TRUE(contains(o, "Starting powerfail directly from wextor.\n")) << o;
    std::string sh = c.ctl("journal --name '^shell$'");
    EXPECT_TRUE(contains(sh, "pervix touch /var/opt/qor/touchfiles/manualstartup;pervix sync")) << sh;
    for (int n : {0, 1}) {
        struct stat st;
        std::string p =
            dir() + "/nodes/" + std::to_string(n) + "/fsroot/var/opt/qor/touchfiles/manualstartup";
        // The marker must be on both nodes, although wextor runs on node 0 alone.
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    }
    // The order counts in these comparisons: PF_SAVE goes to node 0 and then 1, PF_SUBLCK_SAVE to
    // node 1 first and to node 0, where wextor runs, last.
    std::vector<std::pair<int, int>> saves = {{0, 0}, {1, 0}}, subs = {{1, 0}, {0, 0}};
    EXPECT_EQ(wx_test::journal_targets(c, "PF_SAVE"), saves);
    EXPECT_EQ(wx_test::journal_targets(c, "PF_SUBLCK_SAVE"), subs);
    std::string pf = c.ctl("journal --name 'pfail save'");
    // Online 3 is the mask with the bits of nodes 0 and 1.
    EXPECT_TRUE(contains(pf, "\"online\":3,\"reason\":2")) << pf;
}

// Node 1 power-failed holding generation 12 in its memory log: the fresh
// start adopts its save as the memory log, reads the TOC against the
// disks' base and clears the saves once it is read.
TEST_F(Reader, FreshStartReplaysTheNewestSave)
{
    std::string memlog = dir() + "/memlog";
    ASSERT_TRUE(toc_fab::write_memory_log(made[12], memlog));
    // Generation and offset have to fit the log just written, so the offset comes from the same
    // fabricated TOC.
    ASSERT_TRUE(c.ctl_ok("toclog load 1 " + memlog + " --generation 12 --last-offset " +
                         std::to_string(made[12].newest_pos)));
    ASSERT_TRUE(c.powerfail(0x2, 1)); // node 1 saves its copy and powers off
    // Without this wait node_up could run while the power-fail is still in progress.
    ASSERT_TRUE(c.wait("journal 'node down'", 20s));
    ASSERT_TRUE(c.node_up(1));
    WextorProc w(c, 0, WX_TEST_WEXTOR, out(0));
    ASSERT_TRUE(qor_test::wait_until([&] { return contains(w.output(), "Read thread complete.\n"); }, 30s))
        << status(0) << w.output();
    std::string o = w.output();
    EXPECT_TRUE(contains(o, "wextor_check_for_pfail_save: Node 1 generation 12\n")) << o;
    EXPECT_TRUE(contains(o, "wextor_check_for_pfail_save: pfail seen\n")) << o;
    EXPECT_TRUE(contains(o, "wextor_replay_powerfail_save: Replayed from 1\n")) << o;
    EXPECT_TRUE(contains(o, "Successfully read TOC generation 12\n")) << o;
    std::vector<std::pair<int, int>> clears = {{0, 0}, {1, 0}};
    EXPECT_EQ(wx_test::journal_targets(c, "SCCMD_TOCLOG_CLEARPFAIL"), clears);
    // A cleared save reads as generation 0.
    EXPECT_TRUE(contains(c.ctl("pfail show 1"), "\"generation\":0")) << c.ctl("pfail show 1");
}

} // namespace
