// Updates through the daemon on a simulated two-node cluster, diskless:
// after a wipe every update advances the generation by one and reaches
// both nodes' kernels; the shutting-down call waits for the flusher and
// leaves the "/run" marker on every online node.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "qor_mcall.h"
#include "qor_status.h"
#include "qor_test_wait.h"
#include "toc_read.h"
#include "toc_update.h"
#include "wextor_calls.h"
#include "wextor_mcall_update.h"
#include "wextor_manager.h"
#include "wextor_proc.h"
#include "wextor_update_support.h"

using namespace std::chrono_literals;
using wx_test::WextorProc;

namespace {

bool contains(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

using wx_test::fake_update;

class WextorUpdates : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        w0 = std::make_unique<WextorProc>(c, 0, WX_TEST_WEXTOR, c.state_dir() + "/wextor0.out");
        ASSERT_TRUE(c.wait("name TSMCALL", 20s)) << w0->output();
        setenv("QOR_DEVICE", c.device(1).c_str(), 1);
        ASSERT_EQ(qoropen_sys(0), TE_PASS);
        auto *h = static_cast<mcall_t *>(mcall_alloc(525, sizeof(mcts_wipe_t)));
        auto *w = reinterpret_cast<mcts_wipe_t *>(h);
        w->tsw_sysid = 77;
        memcpy(w->tsw_sysname, "updates", 7);
        ASSERT_EQ(qorcall(&h), TE_PASS) << h->mc_ertxt;
        mcall_free(h);
        ASSERT_TRUE(serves_from(0)) << w0->output();
    }
    status_t update(const std::vector<uint8_t> &entries, int sync_after = 0, std::string *text = nullptr)
    {
        return wx_mgr::update(entries, sync_after, text);
    }
    uint32_t generation()
    {
        auto *h = static_cast<mcall_t *>(mcall_alloc(522, sizeof(mcts_getheader_t)));
        EXPECT_EQ(qorcall(&h), TE_PASS);
        uint32_t g = reinterpret_cast<mcts_getheader_t *>(h)->tsgh_toc_header.th_generation;
        mcall_free(h);
        return g;
    }
    // (generation, crc) of each node's kernel copy.
    std::vector<std::pair<long long, long long>> copies()
    {
        std::string list = c.ctl("toclog list");
        std::regex one("\"generation\":([0-9]+),[^}]*\"crc\":([0-9]+)");
        std::vector<std::pair<long long, long long>> v;
        for (auto it = std::sregex_iterator(list.begin(), list.end(), one); it != std::sregex_iterator();
             ++it)
            v.emplace_back(std::stoll((*it)[1]), std::stoll((*it)[2]));
        return v;
    }
    // The image as call 523 hands it out, header included.
    std::vector<uint8_t> image()
    {
        auto *h = static_cast<mcall_t *>(mcall_alloc(523, sizeof(mcall_t)));
        EXPECT_EQ(qorcall(&h), TE_PASS) << h->mc_ertxt;
        const auto *m = reinterpret_cast<const mcts_getmarkers_t *>(h);
        toc_header_t th;
        memcpy(&th, &m->tsgm_toc_header, sizeof th);
        const auto *p = reinterpret_cast<const uint8_t *>(&m->tsgm_toc_header);
        std::vector<uint8_t> v(p + TH_SIZE, p + TH_SIZE + th.th_uncompressed_len);
        mcall_free(h);
        return v;
    }
    // True once the server serves a TOC of at least this generation: after a wipe or a read it
    // serves only when its event handler has taken the initial events too.
    bool serves_from(int generation_from)
    {
        return qor_test::wait_until(
            [&] {
                auto *h = static_cast<mcall_t *>(mcall_alloc(522, sizeof(mcts_getheader_t)));
                status_t s = qorcall(&h);
                bool ok = s == TE_PASS &&
                          static_cast<int>(
                              reinterpret_cast<mcts_getheader_t *>(h)->tsgh_toc_header.th_generation) >=
                              generation_from;
                mcall_free(h);
                return ok;
            },
            30s);
    }
    // A new instance on node 0 after the old one was killed; true once it serves a TOC.
    bool restart(int generation_from)
    {
        w0.reset();
        w0 = std::make_unique<WextorProc>(c, 0, WX_TEST_WEXTOR, c.state_dir() + "/wextor0.out");
        return serves_from(generation_from);
    }
    qorsim::SimCluster c{{.nodes = 0x3, .svcd = 0x3, .fsvc = 0x3}};
    std::unique_ptr<WextorProc> w0;
};

TEST_F(WextorUpdates, EachUpdateOneGenerationInEveryKernel)
{
    ASSERT_EQ(generation(), 0u);
    for (uint32_t i = 1; i <= 1000; i++) {
        ASSERT_EQ(update(fake_update(i % 37, i % 200, static_cast<uint8_t>(i)), i == 1000), TE_PASS) << i;
        if (i % 250 == 0) {
            ASSERT_EQ(generation(), i);
        }
    }
    auto v = copies();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].first, 1000);
    EXPECT_EQ(v[0], v[1]) << "both kernels hold the same log";
    std::string ts = c.ctl("tsinfo show 1");
    EXPECT_TRUE(contains(ts, "\"cur_gen\":1000")) << ts;

    std::string text;
    std::vector<uint8_t> bad = fake_update(5, 8, 0);
    bad[4] = 6; // key word not the record's
    EXPECT_EQ(update(bad, 0, &text), TE_INVALID);
    EXPECT_EQ(text, "Invalid TOC update entry at offset 0.");
    std::vector<uint8_t> kept = fake_update(5, 8, 0);
    kept[16] = TOC_UPD_KEEP_STORED;
    EXPECT_EQ(update(kept, 0, &text), TE_INVALID) << "the server's own flag";
    // Records announced past the bytes sent.
    std::vector<uint8_t> one = fake_update(5, 8, 0);
    auto *h = static_cast<mcall_t *>(mcall_alloc(524, sizeof(mcts_updatetoc_t) + one.size()));
    auto *r = reinterpret_cast<mcts_updatetoc_t *>(h);
    r->tsut_markers_length = static_cast<qor_u32>(one.size() + 1);
    memcpy(r->tsut_markers, one.data(), one.size());
    EXPECT_EQ(qorcall(&h), TE_INVALID);
    EXPECT_STREQ(h->mc_ertxt,
                 ("Invalid TOC update entry at offset " + std::to_string(one.size()) + ".").c_str());
    mcall_free(h);
    EXPECT_EQ(generation(), 1000u);

    // A wipe tells the kernels that no disk holds the old TOC.
    h = static_cast<mcall_t *>(mcall_alloc(525, sizeof(mcts_wipe_t)));
    ASSERT_EQ(qorcall(&h), TE_PASS);
    mcall_free(h);
    ts = c.ctl("tsinfo show 0");
    EXPECT_TRUE(contains(ts, "\"info_set\":1,\"cur_gen\":0")) << ts;
}

// Killed, the server goes on from the kernels' memory log.
TEST_F(WextorUpdates, KilledServerGoesOnFromTheKernels)
{
    for (uint32_t i = 1; i <= 300; i++)
        ASSERT_EQ(update(fake_update(i % 41, i % 120, static_cast<uint8_t>(i))), TE_PASS) << i;
    std::vector<uint8_t> before = image();
    ASSERT_EQ(generation(), 300u);
    ASSERT_TRUE(restart(1)) << w0->output();
    EXPECT_EQ(generation(), 300u) << w0->output();
    EXPECT_EQ(image(), before);
    EXPECT_TRUE(contains(w0->output(), "Attempting to read failover TOC.\n")) << w0->output();
    ASSERT_EQ(update(fake_update(7, 5, 1), 1), TE_PASS) << "updates go on";
    EXPECT_EQ(generation(), 301u);
}

// A power cut: the kernels save their copies, and the next start replays
// the newest save once the operator lets it go on.
TEST_F(WextorUpdates, PowerCutReplaysTheSavedLog)
{
    for (uint32_t i = 1; i <= 50; i++)
        ASSERT_EQ(update(fake_update(i % 9, 16, static_cast<uint8_t>(i))), TE_PASS) << i;
    std::vector<uint8_t> before = image();
    ASSERT_TRUE(c.ctl_ok("powerfail now"));
    ASSERT_TRUE(qor_test::wait_until([&] { return contains(c.ctl("status"), "\"online\":0"); }, 20s))
        << c.ctl("status");
    w0.reset();
    ASSERT_TRUE(c.ctl_ok("cluster up"));
    ASSERT_TRUE(c.wait("online 3", 20s));
    w0 = std::make_unique<WextorProc>(c, 0, WX_TEST_WEXTOR, c.state_dir() + "/wextor0.out");
    ASSERT_TRUE(c.wait("name TSMCALL", 20s)) << w0->output();
    ASSERT_EQ(qoropen_sys(0), TE_PASS);
    ASSERT_TRUE(qor_test::wait_until(
        [&] {
            auto *h = static_cast<mcall_t *>(mcall_alloc(528, sizeof(mcts_choosetoc_t)));
            reinterpret_cast<mcts_choosetoc_t *>(h)->tsct_ovrd = 1;
            (void)qorcall(&h);
            mcall_free(h);
            return contains(w0->output(), "Read thread complete.\n");
        },
        30s))
        << w0->output();
    EXPECT_TRUE(contains(w0->output(), "wextor_replay_powerfail_save: Replayed from 0\n")) << w0->output();
    ASSERT_TRUE(serves_from(0)) << w0->output();
    EXPECT_EQ(generation(), 50u);
    EXPECT_EQ(image(), before);
}

TEST_F(WextorUpdates, ShuttingDownLeavesTheMarkerOnEveryNode)
{
    ASSERT_EQ(update(fake_update(1, 8, 1)), TE_PASS);
    auto *h = static_cast<mcall_t *>(mcall_alloc(535, sizeof(mcall_t)));
    ASSERT_EQ(qorcall(&h), TE_PASS);
    mcall_free(h);
    EXPECT_TRUE(contains(w0->output(), "Received notification from halvex that we are shutting down.\n"));
    for (int n : {0, 1}) {
        struct stat st;
        std::string path = c.state_dir() + "/nodes/" + std::to_string(n) + "/fsroot" WEXTOR_RUN_MARKER;
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_size, 0);
    }
    EXPECT_TRUE(contains(c.ctl("tsinfo show 0"), "\"cur_gen\":1")) << "flushed before the marker";
    // A restarted server does not read the TOC while the marker is there.
    w0.reset();
    w0 = std::make_unique<WextorProc>(c, 0, WX_TEST_WEXTOR, c.state_dir() + "/wextor0.out");
    EXPECT_TRUE(qor_test::wait_until(
        [&] {
            return contains(w0->output(), WEXTOR_RUN_MARKER
                            " present; shouldn't have happened, will not read TOC while it exists.\n");
        },
        20s))
        << w0->output();
}

} // namespace

namespace {

// A wipe served before the reader looks at the kernels' settings (held
// back here by "readwait"): the reader ends instead of taking the wipe's
// generation 0 for a restart after a wipe.
TEST(WextorWipeFirst, ReaderEndsAfterAnEarlierWipe)
{
    qorsim::SimCluster c{{.nodes = 0x3}};
    ASSERT_TRUE(c.start());
    std::string touch = c.state_dir() + "/nodes/0/fsroot" WEXTOR_TOUCH_DIR;
    ASSERT_EQ(system(("mkdir -p " + touch + " && touch " + touch + "readwait").c_str()), 0);
    WextorProc w(c, 0, WX_TEST_WEXTOR, c.state_dir() + "/wextor0.out");
    ASSERT_TRUE(c.wait("name TSMCALL", 20s)) << w.output();
    ASSERT_TRUE(qor_test::wait_until([&] { return contains(w.output(), "Pausing due to readwait\n"); }, 10s));
    setenv("QOR_DEVICE", c.device(1).c_str(), 1);
    ASSERT_EQ(qoropen_sys(0), TE_PASS);
    auto *h = static_cast<mcall_t *>(mcall_alloc(525, sizeof(mcts_wipe_t)));
    ASSERT_EQ(qorcall(&h), TE_PASS);
    mcall_free(h);
    ASSERT_EQ(unlink((touch + "readwait").c_str()), 0);
    EXPECT_TRUE(qor_test::wait_until(
        [&] { return contains(w.output(), "Read thread exiting, wipe was done before the TOC was read\n"); },
        10s))
        << w.output();
    EXPECT_FALSE(contains(w.output(), "restarting with manual startup")) << w.output();
    std::vector<uint8_t> u = fake_update(1, 8);
    h = static_cast<mcall_t *>(mcall_alloc(524, sizeof(mcts_updatetoc_t) + u.size()));
    reinterpret_cast<mcts_updatetoc_t *>(h)->tsut_markers_length = static_cast<qor_u32>(u.size());
    memcpy(reinterpret_cast<mcts_updatetoc_t *>(h)->tsut_markers, u.data(), u.size());
    EXPECT_EQ(qorcall(&h), TE_PASS);
    mcall_free(h);
}

} // namespace
