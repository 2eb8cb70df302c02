// One simulated cluster for a whole test process, the process acting as its
// node 0 (the master) with the device, the event producer and the
// repository client open: the repository client keeps its server's handle
// for the life of the process, so a second cluster could not be reached.
#pragma once

#include <gtest/gtest.h>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_pr.h"
#include "qor_test_e2e.h"
#include "qorsim/sim_cluster.h"

namespace hulmad_test {

// Starts the cluster at the first call (stopped when the tests end) and
// returns it; later calls return the same one.
inline qorsim::SimCluster *master_cluster(const qorsim::SimClusterOptions &o)
{
    static qorsim::SimCluster *cluster = nullptr;
    struct End : ::testing::Environment {
        void TearDown() override
        {
            sc_close();
            delete cluster;
            cluster = nullptr;
        }
    };
    if (cluster != nullptr)
        return cluster;
    ::testing::AddGlobalTestEnvironment(new End);
    cluster = new qorsim::SimCluster(o);
    if (!cluster->start())
        return nullptr;
    e2e::act_as_node(*cluster, 0);
    sc_open();
    em_producer_init();
    return cluster;
}

// A repository table removed if it is there.
inline void drop_pr_table(const char *name)
{
    pr_tableid id;
    if (pr_lookup_table(name, 2, &id) == PR_SUCCESS) {
        pr_remove_table(id);
        pr_release_table(id);
    }
}

} // namespace hulmad_test
