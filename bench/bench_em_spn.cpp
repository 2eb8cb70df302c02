// Spare-part numbers of hardware-tier posts on a platform with spare-part
// files: the lookup of a node (files only) and of a disk (management
// calls to the stand-in system manager, then a file) each with its post,
// beside evt_post of the same state-change event alone, and one version
// ping to the same system manager (the floor of each of the disk path's
// two calls).
//
// Counters: items_per_second.  Aims: the file path at most 2 times the
// post alone; the call path at most 4 times.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "em_post.h"
#include "em_seam.h"
#include "em_spn.h"
#include "em_statechange.h"
#include "qor_mcall.h"
#include "qorsim/sim_cluster.h"

namespace {

constexpr qor_u64 disk_wwn = 0x5000C500AAAA0001ULL;

// A jorvik cluster whose system manager knows one disk in one enclosure;
// this process posts on node 1.
void cluster()
{
    static std::unique_ptr<qorsim::SimCluster> c = [] {
        auto p = std::make_unique<qorsim::SimCluster>(
            qorsim::SimClusterOptions{.nodes = 0x3, .series = 40, .svcd = 0x1});
        if (!p->start())
            abort();
        std::string inv = p->state_dir() + "/spn_inventory";
        FILE *f = fopen(inv.c_str(), "w");
        if (f == nullptr)
            abort();
        fprintf(f, "cage id=1 type=11\ndisk wwn=%llu id=11 cage=1 devid=ST1200MM\n",
                static_cast<unsigned long long>(disk_wwn));
        fclose(f);
        if (!p->ctl_ok("svc set sysmgr spn_fixture " + inv))
            abort();
        setenv("QOR_DEVICE", p->device(1).c_str(), 1);
        em_producer_init();
        if (qoropen_sys(0) != 0)
            abort();
        em_set_spn_dir(QOR_SPN_FIXTURES);
        return p;
    }();
    if (!c->ctl_ok("node reset 1 --cold"))
        abort();
}

evt_obj_statechange_t failed(int kind, qor_u64 id)
{
    evt_obj_statechange_t sc{};
    evt_init(&sc.sc_hdr, EVT_SEV_MAJOR, EVT_STATUS_MOD_CLASS + EVT_ALERT_CLASS, EVT_COMP_STATE_CHANGE,
             sizeof sc);
    sc.sc_hdr.evt_tier = EVT_TIER_HW_REPLACEMENT;
    sc.sc_comptype = kind;
    sc.sc_compid = id;
    sc.sc_flags = SC_COMPID_SPECIFIED;
    sc.sc_compstate = ES_FAILED;
    sc.sc_statecnt = 1;
    sc.sc_cstates[0] = 64;
    return sc;
}

void BM_post_alone(benchmark::State &state)
{
    cluster();
    evt_obj_statechange_t sc = failed(COMP_HW_DISK, disk_wwn);
    for (auto _ : state) {
        if (evt_post(&sc.sc_hdr) != EM_SUCCESS)
            state.SkipWithError("post failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_mcall_ping(benchmark::State &state)
{
    cluster();
    for (auto _ : state) {
        if (mc_ping() != 0)
            state.SkipWithError("ping failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void post_with_spn(benchmark::State &state, int kind, qor_u64 id, const char *want)
{
    cluster();
    evt_obj_statechange_t sc = failed(kind, id);
    get_comp_spn(&sc.sc_hdr, sc.sc_spn, SC_SPN_LEN);
    if (std::string(sc.sc_spn) != want) {
        state.SkipWithError(("spare-part number " + std::string(sc.sc_spn)).c_str());
        return;
    }
    for (auto _ : state) {
        get_comp_spn(&sc.sc_hdr, sc.sc_spn, SC_SPN_LEN);
        if (evt_post(&sc.sc_hdr) != EM_SUCCESS)
            state.SkipWithError("post failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_spn_file_node(benchmark::State &state)
{
    post_with_spn(state, COMP_HW_NODE, 1, "CTRL-40");
}

void BM_spn_call_disk(benchmark::State &state)
{
    post_with_spn(state, COMP_HW_DISK, disk_wwn, "DRV-1200");
}

} // namespace

BENCHMARK(BM_post_alone);
BENCHMARK(BM_mcall_ping);
BENCHMARK(BM_spn_file_node);
BENCHMARK(BM_spn_call_disk);
BENCHMARK_MAIN();
