/* Cluster membership: master choice, incarnations, recovery numbers, and
 * the parked waits that membership changes wake. */
#include <future>

#include "helpers.h"

using namespace qst;
using qorsim::SimCluster;

namespace {

struct state {
    int master, prev;
    int online;
};

state now()
{
    int32_t count;
    return {call_hook(hook::MASTER) & 0xFF, call_hook(hook::PREV_MASTER) & 0xFF,
            call_hook(hook::ALIVE, &count) & 0xFFFF};
}

uint32_t incarnation(int node)
{
    qorsim_clus_t cl{};
    cl.nid = static_cast<uint8_t>(node);
    call_hook(hook::INCN, &cl, 0);
    return cl.session;
}

/* A table of (sequence of node changes) → (master, previous master, online). */
TEST(Membership, MasterFollowsTheLowestOnlineNode)
{
    SimCluster c({.nodes = 0xF, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(3)));
    struct step {
        const char *op;
        int node;
        int master, prev, online;
        uint32_t incn; /* of that node afterwards */
    } steps[] = {
        {"start", 0, 0, 253, 0xF, 1}, {"down", 0, 1, 0, 0xE, 1},
        {"up", 0, 1, 0, 0xF, 2}, /* a returning node does not take mastership back */
        {"down", 2, 1, 0, 0xB, 1},    {"down", 1, 0, 1, 0x9, 1},   /* the lowest online node becomes master */
        {"down", 0, 3, 0, 0x8, 2},    {"down", 3, 253, 3, 0x0, 1}, /* no node online: no master */
        {"up", 2, 2, 3, 0x4, 2},                                   /* the first node back forms the cluster */
        {"up", 0, 2, 3, 0x5, 3},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(std::string(s.op) + " " + std::to_string(s.node));
        if (std::string(s.op) == "down") {
            ASSERT_TRUE(c.node_down(s.node));
        } else if (std::string(s.op) == "up") {
            ASSERT_TRUE(c.node_up(s.node));
        }
        state st = now();
        EXPECT_EQ(st.master, s.master);
        EXPECT_EQ(st.prev, s.prev);
        EXPECT_EQ(st.online, s.online);
        EXPECT_EQ(incarnation(s.node), s.incn);
        EXPECT_EQ(call_hook(hook::STATE), s.online ? 1 : 0);
    }
    close_dev();
}

TEST(Membership, RecoveryNumbersCountChangesOfTheNodesInvolved)
{
    SimCluster c({.nodes = 0x7, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    auto recn = [](int n) { return static_cast<uint32_t>(call_hook(hook::RECN, n)); };
    uint32_t r0 = recn(0), r1 = recn(1), r2 = recn(2);
    ASSERT_TRUE(c.node_down(2));
    EXPECT_EQ(recn(0), r0 + 1);
    EXPECT_EQ(recn(1), r1 + 1);
    EXPECT_EQ(recn(2), r2 + 1);
    EXPECT_EQ(call_hook(hook::RECN_MASK), 0x3);
    qorsim_cstate_t cs{};
    call_hook(hook::CSTATE, &cs);
    EXPECT_EQ(cs.cs_recn_mask[2], 0x3);
    EXPECT_EQ(cs.cs_node_recn[0], r0 + 1);
    close_dev();
}

/* Every kind of cluster wait parks, wakes once per change, and parks again. */
TEST(Membership, WaitsWakeOncePerChange)
{
    SimCluster c;
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(1)));

    auto cichange = [](qorsim_cstate_t cur) {
        return std::async(std::launch::async, [cur] {
            auto b = iobuf(cmd::SCCMD_CICHANGE, sizeof(qorsim_cichange_t));
            reinterpret_cast<qorsim_cichange_t *>(b.data())->cc_cur = cur;
            int rc = issue(b);
            auto *cc = reinterpret_cast<qorsim_cichange_t *>(b.data());
            return std::make_tuple(rc, cc->cc_cur, cc->cc_old);
        });
    };
    qorsim_cstate_t cur{};
    call_hook(hook::CSTATE, &cur);
    auto w1 = cichange(cur);
    auto w2 = std::async(std::launch::async, [] {
        auto b = iobuf(cmd::SCCMD_CLUSTERWAITCHANGE, sizeof(qorsim_clwait_t));
        reinterpret_cast<qorsim_clwait_t *>(b.data())->cws_online = 0xF;
        int rc = issue(b);
        auto *w = reinterpret_cast<qorsim_clwait_t *>(b.data());
        return std::make_tuple(rc, w->cws_online, w->cws_master);
    });
    /* Waiting for mastership: node 1 becomes master when node 0 leaves. */
    auto w3 = std::async(std::launch::async, [] {
        int r = call_hook(hook::WAIT_MASTER);
        return std::make_pair(r, call_hook(hook::MASTER));
    });
    ASSERT_TRUE(c.wait("parked 3"));
    ASSERT_TRUE(c.node_down(0));

    auto [rc1, new1, old1] = w1.get();
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(new1.cs_online, 0xE);
    EXPECT_EQ(new1.cs_master, 1);
    EXPECT_EQ(new1.cs_mynode, 1);
    EXPECT_EQ(old1.cs_online, 0xF);
    EXPECT_EQ(old1.cs_master, 0);
    auto [rc2, online2, master2] = w2.get();
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(online2, 0xEu);
    EXPECT_EQ(master2, 1u);
    auto [r3, master3] = w3.get();
    EXPECT_EQ(r3, 0);
    EXPECT_EQ(master3, 1);

    /* On the master, hook 49 returns at once. */
    EXPECT_EQ(call_hook(hook::WAIT_MASTER), 0);

    /* A wait made with the current state parks until the next change. */
    auto w4 = cichange(new1);
    ASSERT_TRUE(c.wait("parked 1"));
    /* A stale state is answered at once. */
    auto stale = cichange(old1);
    auto [rcs, news, olds] = stale.get();
    EXPECT_EQ(rcs, 0);
    EXPECT_EQ(news.cs_online, 0xE);
    ASSERT_TRUE(c.node_up(0));
    auto [rc4, new4, old4] = w4.get();
    EXPECT_EQ(rc4, 0);
    EXPECT_EQ(new4.cs_online, 0xF);
    EXPECT_EQ(old4.cs_online, 0xE);
    EXPECT_EQ(new4.cs_node_incns[0], 2u);
    close_dev();
}

TEST(Membership, UpgradeModeReleasesItsWaiters)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    EXPECT_EQ(call_hook(hook::WAIT_UPGRADE), 0); /* off by default: at once */
    EXPECT_EQ(call_hook(hook::START_UPGRADE, 0x3), 0);
    EXPECT_EQ(call_hook(hook::IN_UPGRADE), 1);
    auto w = std::async(std::launch::async, [] { return call_hook(hook::WAIT_UPGRADE); });
    ASSERT_TRUE(c.wait("parked 1"));
    EXPECT_EQ(call_hook(hook::ABORT_UPGRADE), 0);
    EXPECT_EQ(w.get(), 0);
    EXPECT_EQ(call_hook(hook::IN_UPGRADE), 0);
    int32_t lockstep = -1;
    uint32_t up = 0;
    call_hook(hook::LOCKSTEP, &lockstep, &up);
    EXPECT_EQ(lockstep, 0);
    EXPECT_EQ(up, 0x3u);
    close_dev();
}

} // namespace
