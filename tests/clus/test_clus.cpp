// Cluster membership through the simulator: the answers of every call for
// one cluster, what changes when a node joins, and waiting for mastership.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qor_clus.h"
#include "qor_ioctl.h"
#include "qor_test_journal.h"
#include "qorsim/sim_cluster.h"

namespace clus_test {

using qorsim::SimCluster;

// This process acts as `node` of the cluster.
void act_as_node(const SimCluster &c, int node)
{
    // Close before changing QOR_DEVICE, so that no later call goes on through a device opened for
    // another node.
    sc_close();
    setenv("QOR_DEVICE", c.device(node).c_str(), 1);
}

class Clus : public ::testing::Test {
protected:
    void TearDown() override { sc_close(); }
};

TEST_F(Clus, AnswersForOneCluster)
{
    // 0x5 has bits 0 and 2 set, so nodes 0 and 2 are up while 1 and 3 belong to the 0xF cluster
    // but are down.
    SimCluster c({.nodes = 0xF, .in_process = true, .up = 0x5});
    ASSERT_TRUE(c.start());
    act_as_node(c, 2);

    EXPECT_EQ(cluster_my_node_id(), 2);
    EXPECT_EQ(cluster_master_node(), 0);
    EXPECT_EQ(cluster_prev_master_node(), 253);
    // Starting at -1 makes a count that is never written fail the check; 0x5 has two bits set,
    // hence 2.
    int num = -1;
    EXPECT_EQ(cluster_num_nodes_alive(&num), 0x5);
    EXPECT_EQ(num, 2);
    EXPECT_EQ(cluster_inner_num_nodes_alive(&num), 0x5);
    EXPECT_EQ(cluster_nodes_alive(), 0x5);
    EXPECT_EQ(cluster_hw_nodes_up(), 0x5);
    EXPECT_EQ(cluster_hw_nodes_pon(), 0x5);
    // Nodes 15 and 200 are outside the cluster and must read as down; 200 is past the last bit of
    // even a 64-bit mask.
    struct {
        node_t node;
        int up;
    } ups[] = {{0, 1}, {1, 0}, {2, 1}, {3, 0}, {15, 0}, {200, 0}};
    for (const auto &u : ups) {
        EXPECT_EQ(cluster_node_up(u.node) != 0, u.up != 0) << static_cast<int>(u.node);
        EXPECT_EQ(cluster_inner_node_up(u.node) != 0, u.up != 0) << static_cast<int>(u.node);
        EXPECT_EQ(cluster_hw_node_up(u.node) != 0, u.up != 0) << static_cast<int>(u.node);
    }
    EXPECT_EQ(cluster_get_state(), 1u);
    EXPECT_EQ(clus_hw_manufacturing(), 0);

    cstate_t cs;
    // The 0xEE fill keeps a field that the call leaves unwritten from matching by chance.
    memset(&cs, 0xEE, sizeof(cs));
    cluster_read_node_cstate(&cs);
    EXPECT_EQ(cs.cs_mynode, 2);
    EXPECT_EQ(cs.cs_master, 0);
    EXPECT_EQ(cs.cs_online, 0x5);
    EXPECT_EQ(cs.cs_state, 1u);
    EXPECT_EQ(cs.cs_node_incns[2], cluster_my_incn());
    EXPECT_GT(cs.cs_node_incns[2], 0u);
    EXPECT_EQ(cs.cs_node_recn[0], cluster_get_recn(0));
    EXPECT_EQ(cs.cs_recn_mask[2], cluster_get_recn_mask());
    EXPECT_EQ(cs.cs_start_time, cluster_start_time());
    EXPECT_GT(cluster_start_time(), 1600000000);

    qor_clus_t session = {0, 0, 0, 0};
    // The session must carry the incarnation of node 0, the master, not that of the calling node
    // 2.
    cluster_get_incn(&session, 3);
    EXPECT_EQ(session.nid, 0);
    EXPECT_EQ(session.nd_channel, 3);
    EXPECT_EQ(session.session, cs.cs_node_incns[0]);

    int lockstep = -1, nodeup = -1;
    cluster_wait_for_lckstep(&lockstep, &nodeup);
    EXPECT_EQ(lockstep, 0);
    EXPECT_EQ(nodeup, 0x5);

    EXPECT_EQ(cluster_in_upgrade_mode(), 0);
    cluster_start_upgrade(0x5);
    EXPECT_NE(cluster_in_upgrade_mode(), 0);
    EXPECT_EQ(cluster_abort_upgrade(), 0);
    EXPECT_EQ(cluster_in_upgrade_mode(), 0);
    cluster_wait_upgrade_done();

    // A node joins: the masks and its numbers follow, this node's stay.
    qor_u32 incn = cluster_my_incn(), recn0 = cluster_get_recn(0);
    // Adding bit 1 to 0x5 gives 0x7. The numbers compared below were saved before the join.
    ASSERT_TRUE(c.node_up(1));
    EXPECT_EQ(cluster_nodes_alive(), 0x7);
    EXPECT_NE(cluster_node_up(1), 0);
    EXPECT_EQ(cluster_my_incn(), incn);
    EXPECT_GT(cluster_get_recn(0), recn0);
    EXPECT_EQ(cluster_master_node(), 0);
}

TEST_F(Clus, BlockUntilBeMasterReturnsWhenTheMasterMoves)
{
    SimCluster c({.nodes = 0x7, .in_process = true});
    ASSERT_TRUE(c.start());
    act_as_node(c, 1);
    ASSERT_EQ(cluster_master_node(), 0);

    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        cluster_block_until_be_master();
        returned = true;
    });
    // Wait until the call is really blocked. If node 0 went down earlier, the call could find node
    // 1 already master and never wait.
    ASSERT_TRUE(c.wait("parked 1"));
    EXPECT_FALSE(returned);
    ASSERT_TRUE(c.node_down(0));
    // The join returns only once the blocking call has, so a waiter that is never released hangs
    // here instead of failing an expectation.
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(cluster_master_node(), 1);
    EXPECT_EQ(cluster_prev_master_node(), 0);
}

TEST_F(Clus, BlockUntilBeMasterOnTheMaster)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    act_as_node(c, 0);
    // No other thread changes the membership here, so the call has to return by itself when the
    // caller is already master.
    cluster_block_until_be_master();
    EXPECT_EQ(qor_test_journal_count(c, "^hook 49$"), 1);
}

} // namespace clus_test
