// The event handler of the wextor program on a simulated three-node
// cluster: a batch of two chunklet requests cut short by a kill before its
// commit comes again after the restart and is handled once; a ping's count
// reaches call 521.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ld_fab.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_status.h"
#include "qor_test_journal.h"
#include "qor_test_wait.h"
#include "qor_toc.h"
#include "qorsim/ld.h"
#include "toc_walk.h"
#include "wextor_calls.h"
#include "wextor_mcall.h"
#include "wextor_mcall_update.h"
#include "wextor_proc.h"

using namespace std::chrono_literals;
using wx_test::WextorProc;

namespace {

constexpr uint32_t chunklets = 24;

class WextorEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        w0 = std::make_unique<WextorProc>(c, 0, WX_TEST_WEXTOR, c.state_dir() + "/wextor0.out");
        ASSERT_TRUE(c.wait("name TSMCALL", 20s)) << w0->output();
        setenv("QOR_DEVICE", c.device(1).c_str(), 1);
        ASSERT_EQ(qoropen_sys(0), TE_PASS);
        ASSERT_EQ(sc_open_try(), 1);
        auto *h = static_cast<mcall_t *>(mcall_alloc(525, sizeof(mcts_wipe_t)));
        ASSERT_EQ(qorcall(&h), TE_PASS) << h->mc_ertxt;
        mcall_free(h);
        // Logical disk 100 in the TOC and in every kernel: owner 1, backup 2.
        ld_fab::bytes u = ld_fab::records_update(chunklets);
        h = static_cast<mcall_t *>(mcall_alloc(524, sizeof(mcts_updatetoc_t) + u.size()));
        auto *r = reinterpret_cast<mcts_updatetoc_t *>(h);
        r->tsut_sync_after = 1;
        r->tsut_markers_length = static_cast<qor_u32>(u.size());
        memcpy(r->tsut_markers, u.data(), u.size());
        ASSERT_EQ(qorcall(&h), TE_PASS) << h->mc_ertxt;
        mcall_free(h);
        for (node_t n = 0; n < 3; n++)
            ASSERT_TRUE(ld_fab::define_on(n, chunklets, 1, 2)) << "LDCMD_NEWBK_BATCH to node " << n;
    }
    void TearDown() override { sc_close(); }
    // Whether a 522 answer shows a TOC; its generation in *gen.
    bool generation(uint32_t *gen)
    {
        auto *h = static_cast<mcall_t *>(mcall_alloc(522, sizeof(mcts_getheader_t)));
        status_t s = qorcall(&h);
        *gen = reinterpret_cast<mcts_getheader_t *>(h)->tsgh_toc_header.th_generation;
        mcall_free(h);
        return s == TE_PASS;
    }
    // Chunklet position -> kernel state of disk 5's status records in the served image.
    std::map<uint32_t, std::vector<int>> status_records()
    {
        auto *h = static_cast<mcall_t *>(mcall_alloc(523, sizeof(mcall_t)));
        EXPECT_EQ(qorcall(&h), TE_PASS) << h->mc_ertxt;
        const auto *m = reinterpret_cast<const mcts_getmarkers_t *>(h);
        toc_header_t th;
        memcpy(&th, &m->tsgm_toc_header, sizeof th);
        std::map<uint32_t, std::vector<int>> out;
        toc_marker_walk_t w;
        EXPECT_EQ(toc_image_walk_init(&w, &m->tsgm_toc_header, TH_SIZE + th.th_uncompressed_len),
                  TOC_WALK_OK);
        toc_marker_ref_t r;
        while (toc_marker_next(&w, &r) == TOC_WALK_OK) {
            const auto *cs = static_cast<const toc_pd_chunk_status_t *>(toc_record_as(&r, PDCH_STATUS_TYPE));
            if (cs != nullptr && cs->tc_pdid == ld_fab::pd)
                out[cs->tc_pdpos].push_back(cs->tc_kstate);
        }
        mcall_free(h);
        return out;
    }
    // Journal entries holding every part.
    int journal_count(std::initializer_list<std::string> parts)
    {
        std::string j = c.ctl("journal --limit 100000000");
        std::regex one("\\{\"seq\":[^\\n]*?\\}(?=,\\{\"seq\"|\\]|$)");
        int n = 0;
        for (auto it = std::sregex_iterator(j.begin(), j.end(), one); it != std::sregex_iterator(); ++it) {
            bool all = true;
            for (const std::string &p : parts)
                all = all && it->str().find(p) != std::string::npos;
            n += all;
        }
        return n;
    }
    qorsim::SimCluster c{{.nodes = 0x7, .svcd = 0x7, .fsvc = 0x7}};
    std::unique_ptr<WextorProc> w0;
};

// Events of node 1 the handler acknowledged.
int acked(const std::string &journal)
{
    std::regex one("\"events acked\",\"target\":1,[^}]*\"consumer\":2,\"count\":([0-9]+)");
    int n = 0;
    for (auto it = std::sregex_iterator(journal.begin(), journal.end(), one); it != std::sregex_iterator();
         ++it)
        n += std::stoi((*it)[1]);
    return n;
}

// The first request's hold-off on the backup is slowed so that the second
// joins its batch; the second's is parked while the server is killed.
// Nothing of the batch was committed, both events come back to the new
// instance (failed over from the kernels) and each is handled once.
TEST_F(WextorEvents, BatchKilledBeforeItsCommitIsHandledOnceAfterTheRestart)
{
    uint32_t gen = 0;
    ASSERT_TRUE(generation(&gen));
    ASSERT_TRUE(c.ctl_ok("fault ioctl CHCMD_SBHIO --delay 500 --count 1"));
    ASSERT_TRUE(c.ctl_ok("fault ioctl CHCMD_SBHIO --delay 5000 --count 1"));
    ASSERT_TRUE(c.ctl_ok("ld request-chunk 1 100 3 --state cs_failed --count 2"));
    ASSERT_TRUE(qor_test::wait_until(
        [&] {
            return journal_count({"\"fault fired\"", "CHCMD_SBHIO"}) == 2;
        },
        20s))
        << "the second hold-off never reached the kernel\n"
        << w0->output();
    ASSERT_EQ(kill(w0->pid(), SIGKILL), 0);
    w0.reset();
    ASSERT_EQ(journal_count({"\"CHCMD_STATE\"", "\"kind\":\"ld\""}), 0) << "nothing sent before the commit";
    ASSERT_EQ(acked(c.ctl("journal --limit 100000000")), 0);

    w0 = std::make_unique<WextorProc>(c, 0, WX_TEST_WEXTOR, c.state_dir() + "/wextor0.out");
    ASSERT_TRUE(qor_test::wait_until([&] { return acked(c.ctl("journal --limit 100000000")) >= 2; }, 40s))
        << "the restarted server did not acknowledge both\n"
        << w0->output();
    EXPECT_NE(w0->output().find("Attempting to read failover TOC.\n"), std::string::npos) << w0->output();
    uint32_t now = 0;
    ASSERT_TRUE(generation(&now));
    // The restarted handler may take the two in one batch or in two.
    EXPECT_TRUE(now == gen + 1 || now == gen + 2) << "generation " << now << " after " << gen;

    std::map<uint32_t, std::vector<int>> recs = status_records();
    const std::vector<int> once{get_toc_state(cs_failed)};
    EXPECT_EQ(recs[3], once);
    EXPECT_EQ(recs[4], once);
    EXPECT_EQ(recs.size(), 2u);
    for (int n : {1, 2})
        EXPECT_EQ(
            journal_count({"\"CHCMD_STATE\"", "\"kind\":\"ld\"", "\"target\":" + std::to_string(n) + ","}), 2)
            << "node " << n << " told of each chunklet once";
    EXPECT_EQ(journal_count({"\"event posted\"", "\"type\":9,"}), 2) << "each request posted again once";
    std::string backup = c.ctl("ld show 2 100");
    EXPECT_EQ(backup.find("\"backup_holdoff\":true"), std::string::npos) << backup;
    std::string owner = c.ctl("ld show 1 100");
    std::smatch m;
    for (int pos : {3, 4}) {
        ASSERT_TRUE(std::regex_search(
            owner, m, std::regex("\"pos\":" + std::to_string(pos) + ",[^}]*\"reqstate\":\"([a-z_]+)\"")))
            << owner;
        EXPECT_EQ(m[1], "cs_none") << "the owner's request " << pos << " answered";
    }
}

TEST_F(WextorEvents, PingCountReachesCall521)
{
    ASSERT_TRUE(c.ctl_ok("event ping 1 7"));
    qor_u32 got = 0;
    EXPECT_TRUE(qor_test::wait_until(
        [&] {
            auto *h = static_cast<mcall_t *>(mcall_alloc(521, sizeof(mc_getevtping_t)));
            if (qorcall(&h) == TE_PASS)
                got = reinterpret_cast<mc_getevtping_t *>(h)->mep_pingnum;
            mcall_free(h);
            return got == 7;
        },
        20s))
        << "call 521 answered " << got << "\n"
        << w0->output();
}

// An internal update answered 19 (the memory log forced full, diskless)
// starts the power-fail at once, on every online node.
TEST_F(WextorEvents, InternalUpdateOutOfSpaceStartsThePowerFail)
{
    auto *h = static_cast<mcall_t *>(mcall_alloc(536, sizeof(mkvar_t)));
    auto *v = reinterpret_cast<mkvar_t *>(h);
    snprintf(v->mkv_name, sizeof v->mkv_name, "%s", "force_add_to_memory_log_nospace");
    v->mkv_data = 1;
    ASSERT_EQ(qorcall(&h), TE_PASS) << h->mc_ertxt;
    mcall_free(h);
    ASSERT_TRUE(c.ctl_ok("ld request-chunk 1 100 3 --state cs_failed"));
    EXPECT_TRUE(qor_test::wait_until([&] { return qor_test_journal_count(c, "PF_SUBLCK_SAVE") == 3; }, 20s))
        << w0->output();
    EXPECT_EQ(qor_test_journal_count(c, "^PF_SAVE$"), 3);
    std::string out = w0->output();
    size_t full = out.find("Ran out of TOC space in apply_updates().\n");
    ASSERT_NE(full, std::string::npos) << out;
    EXPECT_NE(out.find("Starting powerfail directly from wextor.\n", full), std::string::npos) << out;
}

} // namespace
