// The injection actions that reach the kernels, on an in-process cluster of
// three nodes: the consistency check of a logical disk against its owner's
// and first backup's tables, drifted through the stand-in's control, in
// each failure style; the node panics and the cluster panic, this node's
// own request last.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qor_ioctl.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_test_journal.h"
#include "qorsim/ld.h"
#include "qorsim/sim_cluster.h"
#include "toc_index.h"
#include "toc_inject.h"
#include "toc_records_gen.h"
#include "toc_update.h"
#include "wextor_state.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t ld_id = 5;
constexpr uint32_t chunks = 4;

std::vector<std::string> panics;
void record_panic(const char *text) { panics.emplace_back(text); }
void no_sleep(unsigned) {}

// One update entry of a whole marker (type, key words, record, tail).
template <class Rec>
void put(std::vector<uint8_t> &u, int type, uint32_t id0, const Rec &r, const std::vector<uint8_t> &tail = {})
{
    mcts_updatetoc_marker_t e{};
    e.type = static_cast<uint8_t>(type);
    e.id[0] = id0;
    e.marker_length = static_cast<uint32_t>(TM_SIZE + sizeof(Rec) + tail.size());
    toc_marker_t tm{TM_STRUCT_ID, static_cast<uint8_t>(type), 0, static_cast<uint16_t>(sizeof(Rec) + tail.size())};
    auto add = [&u](const void *p, size_t n) {
        const auto *b = static_cast<const uint8_t *>(p);
        u.insert(u.end(), b, b + n);
    };
    add(&e, sizeof(e));
    add(&tm, sizeof(tm));
    add(&r, sizeof(r));
    add(tail.data(), tail.size());
}

class TocInjectSim : public ::testing::Test {
  protected:
    void SetUp() override
    {
        qor_print_use_timestamp = 0;
        cluster_ = new qorsim::SimCluster({.nodes = 0x7, .in_process = true});   // lives until _exit
        ASSERT_TRUE(cluster_->start());
        setenv("QOR_DEVICE", cluster_->device(0).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        ASSERT_TRUE(cluster_->ctl_ok("kernel delay panic_reboot_delay 0"));
        qor_mutex_init(&toc_mtx);
        toc_info_init(&sys_tocinfo, 0);
        sys_tocinfo.ti_my_node = 0;
        wextor_init_inj();
        wextor_inj_host = {no_sleep, record_panic};
    }
    void TearDown() override
    {
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // LD 5 (owner 1, backup 2) on disk 2's chunklets 0-3, in the TOC and
    // in both kernels, every chunklet normal.
    void define_ld()
    {
        toc_info_t &ti = sys_tocinfo;
        ti.ti_toc = static_cast<toc_header_t *>(calloc(1, 1 << 20));
        ti.ti_toc_alloc_size = 1 << 20;
        ti.ti_toc->th_struct_id = TH_STRUCT_ID;
        ti.ti_toc->th_version = TH_VER_LATEST;
        ti.ti_toc->th_generation = 3;
        std::vector<uint8_t> u;
        toc_ld_entry_t ld{};
        ld.tl_id = ld_id;
        ld.tl_owner = 1;
        ld.tl_backup = 2;
        ld.tl_num_chunklets = chunks;
        put(u, LD_TYPE, ld_id, ld);
        toc_pd_chunk_list_t head{};
        head.tc_pdid = 2;
        std::vector<uint8_t> map(8 * chunks);
        for (uint32_t i = 0; i < chunks; i++) {
            toc_pd_chunk_v60 c{ld_id, static_cast<uint16_t>(i), 0, {0}};
            memcpy(map.data() + 8 * i, &c, 8);
        }
        put(u, PDCH_TYPE, 2, head, map);
        char erbuf[TOC_UPD_ERBUF_LEN] = {};
        uint8_t *rec = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(build_toc_log(&ti, u.data(), static_cast<uint32_t>(u.size()), &rec, &len, erbuf), TE_PASS) << erbuf;
        free(rec);
        ASSERT_NE(get_ld_info(&ti, ld_id), nullptr);

        for (int node : {1, 2}) {
            size_t entry = 56 + 28 * chunks;
            void *buf = ioctl_alloc(LDCMD_NEWBK_BATCH, static_cast<qor_u32>(QORSIM_NEWBK_ENTRIES + entry));
            auto *h = static_cast<iohdr_t *>(buf);
            h->io_node = static_cast<node_t>(node);
            h->io_len = static_cast<qor_u32>(QORSIM_NEWBK_ENTRIES + entry);
            auto *e = reinterpret_cast<qorsim_newbk_entry_t *>(static_cast<uint8_t *>(buf) + QORSIM_NEWBK_ENTRIES);
            e->nb_len = static_cast<uint32_t>(entry);
            e->nb_ldid = ld_id;
            e->nb_owner.nid = 1;
            e->nb_backup.nid = 2;
            e->nb_backup2.nid = QORSIM_NODE_NONE;
            e->nb_backup3.nid = QORSIM_NODE_NONE;
            e->nb_ldchcount = chunks;
            auto *ch = reinterpret_cast<qorsim_ldchunk_io_t *>(e + 1);
            for (uint32_t i = 0; i < chunks; i++)
                ch[i].ldch_cstate = QORSIM_CS_NORMAL;
            ASSERT_GE(ioctl_call(buf), 0) << h->io_ertxt;
            ioctl_free(&buf);
        }
    }
    // The check run at once with a style; what it printed.
    std::string check(int style)
    {
        qor_inj_ifc_t i{};
        i.inj_point = TIP_NO_WAIT;
        i.inj_action = TIA_CHECK_CONSISTENCY;
        i.inj_device_id = 0xFFFFFFFEu;
        i.inj_value = style;
        fflush(stdout);
        testing::internal::CaptureStdout();
        EXPECT_EQ(register_inj(&i), 0);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    qorsim::SimCluster *cluster_ = nullptr;
};

TEST_F(TocInjectSim, ConsistencyCheckOfOwnerAndFirstBackup)
{
    ASSERT_NO_FATAL_FAILURE(define_ld());
    const std::string start = "Checking consistency...\n", done = "Consistency check completed successfully.\n";
    EXPECT_EQ(check(1), start + done) << "kernels as the TOC";

    for (const char *drift : {"ld set-chunk 1 5 1 --state passthru", "ld set-chunk 1 5 0 --state none",
                              "ld set-chunk 1 5 2 --state failed", "ld set-chunk 1 5 3 --reqstate failed",
                              "ld set-chunk 2 5 0 --backup-holdoff 1", "ld set-chunk 2 5 3 --flag arcnt,prs"})
        ASSERT_TRUE(cluster_->ctl_ok(drift)) << drift;
    const std::string lines =
        "Consistency check failed: Disagreement between wextor and node 1 of state of LD 5 chunklet 2\n"
        "Consistency check failed: On node 1, ch_reqstate is not cs_none for LD 5 chunklet 3.\n"
        "Consistency check failed: On node 2, ch_backup_holdoffio is set for LD 5 chunklet 0.\n"
        "Consistency check Failed: On node 2, ch_arcnt_holdoffio is set for LD 5 chunklet 3.\n"
        "Consistency check Failed: On node 2, ch_prs_holdoffio is set for LD 5 chunklet 3.\n";
    EXPECT_EQ(check(1), start + lines + done) << "passthru is normal; cs_none is not compared";
    EXPECT_TRUE(panics.empty()) << "style 1 only reports";

    EXPECT_EQ(check(0), start + lines + done);
    EXPECT_EQ(panics, std::vector<std::string>(5, "Consistency check failed.")) << "style 0: a panic per failure";

    panics.clear();
    ASSERT_TRUE(cluster_->node_down(2));
    EXPECT_EQ(check(7), start + lines.substr(0, lines.find("Consistency check failed: On node 2")) + done)
        << "a node down is skipped";
    EXPECT_TRUE(panics.empty()) << "other styles only report";

    // Style 3 panics the cluster: every other node first, this node last.
    std::string out = check(3);
    EXPECT_NE(out.find("Consistency check failed - panicing system.\n"), std::string::npos) << out;
    ASSERT_TRUE(cluster_->wait("online 0", 10s)) << "the cluster did not go down";
    std::string j = cluster_->ctl("journal --name 'kernel panic'");
    size_t own = j.rfind("\"target\":0");
    ASSERT_NE(own, std::string::npos) << j;
    EXPECT_GT(own, j.rfind("\"target\":1")) << "this node's panic last: " << j;
    EXPECT_EQ(qor_test_journal_count(*cluster_, "kernel panic"), 2) << "node 2 was down already";
    EXPECT_EQ(panics.back(), "Node should have paniced by now");
}

TEST_F(TocInjectSim, NodePanicRequestsWithTheDeviceFilter)
{
    qor_inj_ifc_t i{};
    i.inj_point = TIP_AFTER_CHSTCR_BU;
    i.inj_action = TIA_PANIC_NODE2;
    i.inj_device_id = 9;
    ASSERT_EQ(register_inj(&i), 0);
    wextor_inj(TIP_AFTER_CHSTCR_BU, 8);
    EXPECT_EQ(qor_test_journal_count(*cluster_, "kernel panic"), 0) << "another LD";
    wextor_inj(TIP_AFTER_CHSTCR_BU, 9);
    ASSERT_TRUE(cluster_->wait("online 3", 10s)) << "node 2 did not go down";
    EXPECT_TRUE(panics.empty()) << "panic_node2 returns";

    i.inj_point = TIP_NO_WAIT;
    i.inj_action = TIA_PANIC_NODE;
    i.inj_device_id = 0xFFFFFFFEu;
    ASSERT_EQ(register_inj(&i), 0);
    ASSERT_TRUE(cluster_->wait("online 2", 10s)) << "this node did not go down";
    EXPECT_EQ(panics, std::vector<std::string>{"Node should have paniced by now"});
}

}  // namespace
