// Shared by the event library's benchmarks: one simulated two-node cluster
// for the whole run, with this process posting on node 0.
#pragma once

#include <stdlib.h>

#include <memory>

#include "em_post.h"
#include "qorsim/sim_cluster.h"

// Starts the cluster at the first call; with reset, empties node 0's event
// store so that no figure pays for the events an earlier one left.
inline void em_bench_cluster(bool reset)
{
    static std::unique_ptr<qorsim::SimCluster> c = [] {
        auto p = std::make_unique<qorsim::SimCluster>(qorsim::SimClusterOptions{.nodes = 0x3});
        if (!p->start())
            abort();
        setenv("QOR_DEVICE", p->device(0).c_str(), 1);
        em_producer_init();
        return p;
    }();
    if (reset && !c->ctl_ok("node reset 0 --cold"))
        abort();
}
