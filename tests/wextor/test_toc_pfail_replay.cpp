// Power-fail saves at a fresh start, driven attempt by attempt from this
// process acting as node 0 of an in-process two-node cluster: saves loaded
// into the nodes' power-fail storage, TOC disks from fabricated dumps, the
// regulator read through the node management device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qor_inject.h"
#include "qor_ioctl.h"
#include "qor_node_utils.h"
#include "qor_status.h"
#include "qor_thdpool.h"
#include "qorsim/sim_cluster.h"
#include "toc_choose.h"
#include "toc_fab.h"
#include "toc_pfail.h"
#include "toc_read.h"
#include "wextor_calls.h"
#include "wextor_cli.h"
#include "wextor_pfail.h"
#include "wextor_state.h"
#include "wextor_proc.h"

namespace {

bool contains(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

// Disk n gets wwn0 + n, so names stay distinct however many times disks() is called in one test.
constexpr uint64_t wwn0 = 0x5000C50000002000ull;
constexpr uint32_t log_bytes = TOC_LOG_LEN_SMALL;

// The tests share process-wide state with the code they drive: sys_tocinfo, pfail_info,
// sys_startup_tocs and the replay flags. A usual test makes disks, loads saves, changes node
// states and then calls attempt() repeatedly, checking its status, its output and the list of
// reasons.
class PfailReplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cluster has to run before its device path is put into QOR_DEVICE, and that must be
        // set before sc_open_try() opens the device. A failed ASSERT here makes gtest skip the
        // test body.
        ASSERT_TRUE(c.start());
        setenv("QOR_DEVICE", c.device(0).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        log_message_init();
        wextor_init(0);
        toc_info_t &ti = sys_tocinfo;
        ti.ti_log_size = log_bytes;
        qor_mutex_init(&ti.ti_pool_mtx);
        qor_cv_init(&ti.ti_pool_cv);
        ti.ti_pool = qor_thdpool_create(1, 16, 2, 0, -1, "toc_pool", nullptr, nullptr);
        wextor_set_online_nodes(0x3);
        // Saves and flags left by an earlier test in this process would otherwise decide the first
        // attempt of this one.
        free_pfail_info();
        saw_zero_pfail_gen = saw_nonzero_pfail_gen = powerfail_replayed = memory_log_present = 0;
        update_node_online_times(&ti, 0x3);
    }
    void TearDown() override { sc_close(); }

    // count disks holding generation head of one TOC that expects total.
    toc_fab::fabricated disks(uint32_t head, int count, uint32_t total, const char *tag)
    {
        // The names are computed from next_disk before the loop below advances it, so wwns[i] and
        // the pdid of disk i belong together.
        std::vector<uint64_t> wwns;
        for (int i = 0; i < count; i++)
            wwns.push_back(wwn0 + next_disk + i);
        toc_fab::spec s;
        s.area = toc_fab::disk_area(wwns, 0x3);
        // One change is made for each generation from 2 to head. For head 41 that is 40 changes, a
        // base of generation 39 and log records for 40 and 41. The subtraction is unsigned, so
        // head must not be below 2.
        for (uint32_t g = 2; g <= head; g++)
            s.changes.push_back(toc_fab::touch_marker(s.area, 7, static_cast<uint8_t>('a' + g % 20)));
        s.base_gen = head - 2;
        s.log_first = head - 1;
        s.total_tocs = total;
        toc_fab::fabricated f = toc_fab::build(s);
        std::string p = c.state_dir() + "/" + tag;
        EXPECT_TRUE(toc_fab::write_dump(f, p));
        // All the disks share one set of dump files through hard links, and just the label
        // differs. link() fails on a name that exists, so each call within a test needs its own
        // tag.
        for (int i = 0; i < count; i++, next_disk++) {
            std::string d = p + "_d" + std::to_string(i);
            for (const char *part : {"_pheaders", "_base0", "_logs"})
                EXPECT_EQ(link((p + part).c_str(), (d + part).c_str()), 0);
            EXPECT_TRUE(toc_fab::write_label(toc_fab::label_block(wwns[i], 34567, "qorsim"), d));
            char cmd[256];
            snprintf(cmd, sizeof cmd, "disk add %016llX --pdid %d --nodes 0,1 --from-dump %s",
                     static_cast<unsigned long long>(wwns[i]), next_disk, d.c_str());
            // The streamed text is evaluated on failure alone, so a command that failed is sent a
            // second time to obtain its message.
            EXPECT_TRUE(c.ctl_ok(cmd)) << c.ctl(cmd);
        }
        return f;
    }
    // The memory log of f saved on node n, as the node's kernel saves it.
    void save(int n, const toc_fab::fabricated &f, uint32_t gen, uint32_t online, uint32_t reason = 1,
              int64_t last = -1)
    {
        // Each node gets its own file, so that saves for two nodes do not share one.
        std::string m = c.state_dir() + "/mem" + std::to_string(n);
        ASSERT_TRUE(toc_fab::write_memory_log(f, m));
        char cmd[512];
        // A negative last stands for the position of the newest record in f. A test passes its own
        // value to describe a save whose offset lies outside the log. A failed ASSERT leaves just
        // this helper, and the calling test goes on.
        snprintf(cmd, sizeof cmd,
                 "pfail load %d %s --generation %u --last-offset %lld --online %u --reason %u", n, m.c_str(),
                 gen, static_cast<long long>(last < 0 ? f.newest_pos : last), online, reason);
        ASSERT_TRUE(c.ctl_ok(cmd)) << c.ctl(cmd);
    }
    void touch(const std::string &name)
    {
        // WEXTOR_TOUCH_DIR joins the literal before it at compile time, so it must be a literal
        // itself, and it must end in a slash because name is appended directly.
        std::string p = c.state_dir() + "/nodes/0/fsroot" WEXTOR_TOUCH_DIR + name;
        ASSERT_EQ(system(("mkdir -p \"$(dirname '" + p + "')\" && touch '" + p + "'").c_str()), 0);
    }
    // One fresh-start attempt as the start-up code makes it: -1 when no save is seen.
    status_t attempt(std::string *out)
    {
        // These fields are set again for each attempt, while the rest of sys_tocinfo is kept. The
        // tests depend on that: regulator readings add up over attempts, and an adopted TOC is
        // still there for the next one.
        toc_info_t &ti = sys_tocinfo;
        ti.ti_any_toc = 0;
        ti.ti_toc_disk_guess = 2;
        // The online mask is read anew, so a node_down made between two attempts takes effect in
        // the second.
        update_node_online_times(&ti, wextor_online_nodes());
        ::testing::internal::CaptureStdout();
        status_t st = wextor_check_for_pfail_save(&ti) ? wextor_pfail_startup(&ti) : -1;
        *out = ::testing::internal::GetCapturedStdout();
        return st;
    }
    static std::string reasons()
    {
        // Each reason is followed by a bar, so comparing the whole string also proves how many
        // entries the list has.
        std::string r;
        for (const toc_desc_elem_t *e = sys_startup_tocs; e != nullptr; e = e->tde_next)
            r += std::string(e->tde_desc.reason) + "|";
        return r;
    }
    void node1_down()
    {
        // Both steps are needed: the first stops the node in the simulator, the second changes the
        // mask this process keeps for itself.
        ASSERT_TRUE(c.node_down(1));
        wextor_set_online_nodes(0x1);
    }

    qorsim::SimCluster c{{.nodes = 0x3, .series = 21, .in_process = true}};
    // gtest builds a new fixture for each test, so numbering starts again at 0 together with a new
    // cluster.
    int next_disk = 0;
};

// A save of two nodes on node 0 alone, node 1 gone and node 0 up for less
// than 30 minutes: the save is not used until node 1's regulator reads the
// same state three times.
TEST_F(PfailReplay, MissingNodeWaitsUntilItsRegulatorIsStuck)
{
    toc_fab::fabricated f = disks(41, 2, 2, "g41");
    // The save names both nodes in its online mask 0x3, but it is loaded on node 0 alone. That
    // makes node 1 a missing node whose save might be newer.
    save(0, f, 41, 0x3);
    node1_down();
    ASSERT_TRUE(c.ctl_ok("node por 1 5"));
    std::string out;
    // Nothing is changed between the three attempts. The count of equal readings of 5 is carried
    // from one to the next, and the third reading turns the refusal into a start.
    for (int a = 1; a <= 2; a++) {
        ASSERT_EQ(attempt(&out), TE_NOTREADY) << a << out;
        EXPECT_TRUE(contains(reasons(),
                             "TOC information preserved in powerfail save on node 0 but missing nodes from "
                             "mask 0x03.  Run \"sethalvex tocgen\" to start despite this."))
            << a << reasons();
        EXPECT_TRUE(contains(out, "wextor_replay_powerfail_save: No valid choice\n")) << out;
    }
    ASSERT_EQ(attempt(&out), TE_PASS) << out << reasons();
    EXPECT_TRUE(
        contains(out, "Node 1's POR state is stuck at 0x05, it is not expected to recover; starting without "
                      "it.\n"))
        << out;
    EXPECT_TRUE(contains(out, "wextor_replay_powerfail_save: Replayed from 0\n")) << out;
    EXPECT_TRUE(contains(out, "Successfully read TOC generation 41\n")) << out;
    EXPECT_EQ(sys_tocinfo.ti_tell_halvex_delayed_nm1, 1);
    EXPECT_EQ(sys_tocinfo.ti_toc->th_generation, 41u);
    // Adoption must also release the saves, as the next attempt is to be answered from the adopted
    // TOC and not by a second replay.
    for (toclog_info_t *s : pfail_info)
        EXPECT_EQ(s, nullptr) << "saves kept after the adoption";
    std::string again;
    EXPECT_EQ(attempt(&again), TE_PASS) << "an adopted save is answered at once";
}

// Single-node start after 30 minutes, by the reason of the last power fail.
TEST_F(PfailReplay, SingleNodeRecoveryByReasonAndUptime)
{
    toc_fab::fabricated f = disks(41, 1, 1, "g41");
    // The first row sits exactly on the limit, 30 * 60 = 1800 seconds, which already counts as
    // enough. Reason 27 is refused even after 4000 seconds, and reason 1 is refused at 100, so
    // both the reason and the uptime must allow the start.
    struct Case {
        uint32_t reason;
        int uptime;
        int permitted;
        const char *text;
    } cases[] = {
        {1, 1800, 1, "Allowing startup despite only single node due to tiemout and reason of Power Loss\n"},
        {24, 4000, 1,
         "Allowing startup despite only single node due to tiemout and reason of User Requested\n"},
        {27, 4000, 0, ""},
        {1, 100, 0, ""},
    };
    node1_down();
    for (const Case &k : cases) {
        save(0, f, 41, 0x3, k.reason);
        ASSERT_TRUE(c.ctl_ok("node uptime 0 " + std::to_string(k.uptime)));
        // An earlier permitted case leaves this flag at 1, so it is cleared to show what the
        // present call does.
        sys_tocinfo.ti_tell_halvex_delayed_nm1 = 0;
        ::testing::internal::CaptureStdout();
        int got = permit_single_node_recovery(0x3);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, k.permitted) << k.reason << " " << k.uptime;
        // Each permitted text begins with "Allowing", so both searches must give the same
        // position. A refused case must print no such line at all.
        EXPECT_EQ(out.find("Allowing"), k.permitted ? out.find(k.text) : std::string::npos) << out;
        EXPECT_EQ(sys_tocinfo.ti_tell_halvex_delayed_nm1, k.permitted);
    }
    EXPECT_EQ(permit_single_node_recovery(0x7), 0) << "three nodes";
}

// A zero and a non-zero save with the 97221 check file wait; its ignore
// file lets the replay go on.
TEST_F(PfailReplay, Bug97221FilesAndThe60PercentWait)
{
    // Two disks of an expected six are a third, below the 60 percent wanted, so this wait is still
    // ahead once the 97221 check has been passed.
    toc_fab::fabricated f = disks(41, 2, 6, "g41");
    save(0, f, 41, 0x3);
    touch("check97221");
    std::string out;
    ASSERT_EQ(attempt(&out), TE_NOTREADY) << out;
    EXPECT_TRUE(contains(reasons(),
                         "May have hit bug 97221.  If a node has been whacked or rebooted from Linux, this "
                         "may be a false alarm.  Touch /var/opt/qor/touchfiles/ignore97221 on the master "
                         "node to start anyways."))
        << reasons();
    // The check file stays in place. The different reason on the next attempt shows that the
    // ignore file overrides it and that the replay got as far as counting disks.
    touch("ignore97221");
    ASSERT_EQ(attempt(&out), TE_NOTREADY) << out;
    EXPECT_EQ(reasons(),
              "Waiting for 60% of TOC disks to be present before starting (currently 2 of an estimated "
              "6).  Run \"sethalvex tocgen\" to start despite this.|");
    // The operator's choice of generation 0, overriding the quorum.
    auto *m = static_cast<mcts_choosetoc_t *>(calloc(1, sizeof(mcts_choosetoc_t)));
    // Both size fields describe the whole message, and calloc has left the generation in it at 0.
    m->tsct_hdr.mc_size = m->tsct_hdr.mc_bufsize = sizeof(*m);
    m->tsct_ovrd = 1;
    // The handler receives the address of this pointer, so the message is freed through hdr
    // afterwards and not through m.
    auto *hdr = reinterpret_cast<mcall_t *>(m);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(mcall_choosetoc(&hdr), TE_PASS);
    ::testing::internal::GetCapturedStdout();
    free(hdr);
    // There are still two disks of six, so it is the operator's override that lets this attempt
    // pass.
    ASSERT_EQ(attempt(&out), TE_PASS) << out << reasons();
    EXPECT_TRUE(contains(out, "Successfully read TOC generation 41\n")) << out;
}

// The discard flag: the dump, the message, every online node's save cleared.
TEST_F(PfailReplay, FlagFileDiscardsTheSaves)
{
    toc_fab::fabricated f = disks(41, 1, 1, "g41");
    // Both nodes get a save, because the discard has to reach the storage of node 1 as well as
    // that of the node running it.
    save(0, f, 41, 0x3);
    save(1, f, 41, 0x3);
    touch("ignoretocpfail");
    std::string out;
    EXPECT_EQ(attempt(&out), -1) << out;
    EXPECT_TRUE(contains(out, "Dumping all TOC information in /var/log/qor/raw_toc_info\n")) << out;
    EXPECT_TRUE(contains(out, "Discarding pfail TOC due to flag file\n")) << out;
    struct stat st;
    EXPECT_EQ(stat((c.state_dir() + "/nodes/0/fsroot/var/log/qor/raw_toc_info/memory_log").c_str(), &st), 0);
    // The storage is asked through the simulator and not through this process's copy. Generation 0
    // is how a cleared save shows.
    for (int n : {0, 1})
        EXPECT_TRUE(contains(c.ctl("pfail show " + std::to_string(n)), "\"generation\":0")) << n;
}

// A save whose newest record lies at L or beyond is corrupted, never read
// past its log.
TEST_F(PfailReplay, OffsetAtTheLogLengthIsACorruptedSave)
{
    toc_fab::fabricated f = disks(41, 1, 1, "g41");
    // Positions run from 0 to L - 1, so L is the first bad one. The log itself is intact, which
    // leaves the offset as the one cause of the refusal.
    save(0, f, 41, 0x3, 1, log_bytes);
    std::string out;
    ASSERT_EQ(attempt(&out), TE_NOTREADY) << out;
    EXPECT_TRUE(contains(out, "wextor_replay_powerfail_save: Node 0 appears to have corrupted data\n"))
        << out;
    EXPECT_EQ(reasons(), "TOC information preserved in powerfail save is corrupted|");
}

// The disks hold 42 of the same TOC and both saves 41: both are stale;
// with every node online the next attempt uses the disks.
TEST_F(PfailReplay, StaleSavesWithAllNodesOnline)
{
    // This set is built by hand because disks() would also add disks holding generation 41. The
    // area, the marker formula and the total must match those of disks(), so that 41 is an earlier
    // state of the TOC that the disk holds at 42.
    toc_fab::fabricated old;
    {
        toc_fab::spec s;
        s.area = toc_fab::disk_area({wwn0}, 0x3);
        for (uint32_t g = 2; g <= 41; g++)
            s.changes.push_back(toc_fab::touch_marker(s.area, 7, static_cast<uint8_t>('a' + g % 20)));
        s.base_gen = 39;
        s.log_first = 40;
        s.total_tocs = 1;
        old = toc_fab::build(s);
    }
    disks(42, 1, 1, "g42");
    save(0, old, 41, 0x3);
    save(1, old, 41, 0x3);
    std::string out;
    // The first attempt finds the saves stale and still reports not ready. Its decision takes
    // effect in the next one, which returns -1 so that the start goes on from the disks.
    ASSERT_EQ(attempt(&out), TE_NOTREADY) << out;
    EXPECT_TRUE(contains(out, "Found higher generation on disk, discarding.\n")) << out;
    EXPECT_TRUE(contains(out, "Saw only old pfail save when all nodes are online, using disk TOC.\n")) << out;
    EXPECT_EQ(attempt(&out), -1) << "the saves are still seen: " << out;
    EXPECT_TRUE(contains(out, "wextor_check_for_pfail_save: pfail not seen\n")) << out;
}

// The armed value is cut to 32 bits and stored through context, so this action fits just those
// injection points that pass a uint32_t there.
unsigned int supply_state(void *context, qor_inj_t *inj, inj_action_t *)
{
    *static_cast<uint32_t *>(context) = static_cast<uint32_t>(inj->inj_ifp.inj_value);
    return 0;
}

// The regulator through the node management device: its value (of a
// node that is down too), no reading from a node that does not exist, a value above 16 never counts as
// stuck, and injection point 32 answers before the device.
TEST_F(PfailReplay, RegulatorReadings)
{
    ASSERT_TRUE(c.ctl_ok("node por 1 5"));
    EXPECT_EQ(get_kaldur_fpga_state(1), 5u);
    EXPECT_EQ(get_kaldur_fpga_state(0), 0x20u) << "the default";
    // The value is set while node 1 is still up and read after it went down. 0x11 is 17, one above
    // the highest value that may count as stuck.
    ASSERT_TRUE(c.ctl_ok("node por 1 0x11"));
    node1_down();
    EXPECT_EQ(get_kaldur_fpga_state(1), 0x11u) << "the register of a node that is down";
    EXPECT_EQ(get_kaldur_fpga_state(5), WEXTOR_NO_POR_READING) << "no such node";
    std::string j = c.ctl("journal --name KALDUR_CMD");
    EXPECT_TRUE(contains(j, "\"text\":\"db fpga 20f 1\"")) << j;
    // Four rounds are one more than the three that were enough for the value 5, so a counted 0x11
    // would show by now.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(consistent_bad_power_regulator_state(0x1, 0x3), 0) << "0x11 counted as a reading";

    // The table is indexed by id, so it needs one element more than the highest id used. It is
    // static, as are the actions, so both stay in place while the injection context refers to
    // them.
    static inj_point_t points[TIP_GET_KALDUR_FPGA_STATE + 1] = {};
    for (uint32_t i = 0; i <= TIP_GET_KALDUR_FPGA_STATE; i++)
        points[i].ifc_point.id = i;
    static inj_action_t actions[] = {{{0, "supply", "supply the state"}, nullptr, supply_state, nullptr}};
    init_inj_context(points, TIP_GET_KALDUR_FPGA_STATE + 1, actions, 1);
    qor_inj_ifc_t arm{};
    arm.inj_point = TIP_GET_KALDUR_FPGA_STATE;
    arm.inj_action = 0;
    arm.inj_value = 9;
    arm.inj_device_id = 0xFFFFFFFEu;
    ASSERT_EQ(register_inj(&arm), TE_PASS);
    // The device would answer 0x11, so a result of 9 can come from the injected value alone. An
    // unchanged journal length shows that no command was sent.
    size_t before = c.ctl("journal --name KALDUR_CMD").size();
    EXPECT_EQ(get_kaldur_fpga_state(1), 9u);
    EXPECT_EQ(c.ctl("journal --name KALDUR_CMD").size(), before) << "the device was asked";
    // The context belongs to the whole process and would otherwise go on answering in later tests.
    cleanup_inj_context();
}

// The reply of the device: the call's result, arg1 and a text that ends
// inside its buffer.
TEST(KaldurReply, ValueOnlyFromAGoodReply)
{
    // Each bad row breaks one condition while the rest of the reply looks right: the call's
    // result, arg1, the expected text or its end. The "hex" row shows that the value is read in
    // base 16, 1f giving 31.
    struct Case {
        const char *what;
        int rc;
        uint64_t arg1;
        std::string text;
        bool fill;
        uint32_t want;
    } cases[] = {
        {"good", 0, 0, "fpga 0020f: 5", false, 5},
        {"hex", 0, 0, "fpga 0020f: 1f", false, 0x1f},
        {"failed call", -1, 0, "fpga 0020f: 5", false, WEXTOR_NO_POR_READING},
        {"arg1 left set", 0, 0xABCD, "fpga 0020f: 5", false, WEXTOR_NO_POR_READING},
        {"another text", 0, 0, "fpga 0030f: 5", false, WEXTOR_NO_POR_READING},
        {"no NUL", 0, 0, "", true, WEXTOR_NO_POR_READING},
    };
    for (const Case &k : cases) {
        // The vector has one byte more than the length passed on. When filled, that byte is an 'A'
        // too, so a print running past the buffer would be longer than expected. In the other rows
        // the zero fill ends the text, which is copied without its NUL.
        std::vector<char> reply(KALDUR_REPLY_LEN + 1, k.fill ? 'A' : '\0');
        memcpy(reply.data() + KALDUR_REPLY_AT, k.text.data(), k.text.size());
        ::testing::internal::CaptureStdout();
        uint32_t got = kaldur_fpga_reply_value(k.rc, k.arg1, reply.data(), KALDUR_REPLY_LEN);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, k.want) << k.what;
        if (k.fill) {
            size_t at = out.find("Bad string ");
            ASSERT_NE(at, std::string::npos) << out;
            // The length printed up to the newline must be just the bytes from KALDUR_REPLY_AT to
            // the end of the buffer.
            EXPECT_EQ(out.find('\n', at) - at - strlen("Bad string "), KALDUR_REPLY_LEN - KALDUR_REPLY_AT)
                << "the text was not ended inside its buffer";
        }
    }
}

} // namespace
