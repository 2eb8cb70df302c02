// The in-process eight-node cluster the TOC server's benchmarks run
// against: this process is node 0 with the producer and the server's
// process state set up, kept for the whole run.
#pragma once

#include <cstdlib>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_print.h"
#include "qorsim/sim_cluster.h"
#include "wextor_cli.h"

inline qorsim::SimCluster *wextor_bench_cluster()
{
    qor_print_use_timestamp = 0;
    auto *c = new qorsim::SimCluster({.nodes = 0xFF, .in_process = true});
    if (!c->start())
        abort();
    setenv("QOR_DEVICE", c->device(0).c_str(), 1);
    sc_open();
    em_producer_init();
    wextor_init(0);
    return c;
}
