// The fresh start's examination of the TOC disks, each figure beside a
// baseline measured in the same run.
//
// BM_Examine/D/N: D TOC disks (a label and both header blocks each) spread
//   over N nodes: discovery and the examination on "toc_pool"
//   (examine_ms) beside the same label and header reads issued back to
//   back from one thread (serial_ms; x_serial, aim at most 1.5).
// BM_Inventory/D/N: the hardware-inventory walk with memory locked, into
//   the process's one buffer of the size the call may fill (inv_ms) beside
//   one inventory call per node with a buffer just large enough for its
//   objects (fit_ms; x_fit, aim at most 1.5 where the walk of the list is
//   small: it looks every WWN up in the list it builds); first_ms: the
//   shape's first walk, which in the first shape makes the buffer (peak_mb:
//   growth of the peak resident size, shown by that shape alone).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qorsim/sim_cluster.h"
#include "qorsim/toc.h"
#include "toc_choose.h"
#include "toc_fab.h"
#include "toc_read.h"
#include "wextor_state.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since_ms(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// The process's peak resident size (VmHWM), bytes.
long peak_rss_bytes()
{
    std::ifstream st("/proc/self/status");
    std::string key;
    long kb = 0;
    while (st >> key)
        if (key == "VmHWM:" && st >> kb)
            break;
    return kb * 1024;
}

// One cluster per shape, kept for the run.
struct shape {
    std::unique_ptr<qorsim::SimCluster> c;
};

bool initialised;

qorsim::SimCluster &cluster(int disks, int nodes)
{
    static std::map<std::pair<int, int>, shape> shapes;
    shape &s = shapes[{disks, nodes}];
    if (s.c)
        return *s.c;
    if (initialised)
        sc_close();
    uint16_t mask = static_cast<uint16_t>((1u << nodes) - 1);
    s.c = std::make_unique<qorsim::SimCluster>(qorsim::SimClusterOptions{.nodes = mask, .in_process = true});
    if (!s.c->start())
        abort();
    std::string fab = s.c->state_dir() + "/fab";
    mkdir(fab.c_str(), 0700);
    toc_fab::spec sp;
    sp.area = toc_fab::disk_area({1}, 0x3);
    sp.changes.push_back(toc_fab::touch_marker(sp.area, 2, 'a'));
    toc_fab::fabricated f = toc_fab::build(sp);
    for (int i = 0; i < disks; i++) {
        uint64_t wwn = 0x5000C50000100000ull + static_cast<uint64_t>(i);
        std::string p = fab + "/d" + std::to_string(i);
        toc_fab::write_label(toc_fab::label_block(wwn, 34567, "qorsim"), p);
        FILE *h = fopen((p + "_pheaders").c_str(), "w");
        fwrite(f.pheaders.data(), 1, f.pheaders.size(), h);
        fclose(h);
        char cmd[256];
        snprintf(cmd, sizeof cmd, "disk add %016llX --path %d:0:0 --blocks 65536 --from-dump %s",
                 static_cast<unsigned long long>(wwn), i % nodes, p.c_str());
        if (!s.c->ctl_ok(cmd))
            abort();
    }
    setenv("QOR_DEVICE", s.c->device(0).c_str(), 1);
    if (sc_open_try() != 1)
        abort();
    if (!initialised) {
        em_producer_init();
        qor_mutex_init(&toc_mtx);
        qor_cv_init(&toc_cv);
        toc_info_init(&sys_tocinfo, 1);
        initialised = true;
    }
    wextor_set_online_nodes(mask);
    return *s.c;
}

void BM_Examine(benchmark::State &state)
{
    int disks = static_cast<int>(state.range(0)), nodes = static_cast<int>(state.range(1));
    cluster(disks, nodes);
    double pool_ms = 0, serial_ms = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        toc_desc_elem_t *d = examine_toc_disks_into(&sys_tocinfo, build_list_of_pds());
        pool_ms += since_ms(t0);
        free_toc_desc_list(d);
        trdl_t *list = build_list_of_pds();
        t0 = clock_type::now();
        for (trdl_t *p = list; p != nullptr; p = p->trdl_next) {
            toc_header_t h;
            uint32_t v;
            read_label(p->trdl_node, p->trdl_handle, &p->trdl_label);
            pick_newest_toc_header(p->trdl_node, p->trdl_handle, nullptr, &h, &v);
        }
        serial_ms += since_ms(t0);
        free_list_of_pds(list);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["examine_ms"] = pool_ms / n;
    state.counters["serial_ms"] = serial_ms / n;
    state.counters["x_serial"] = pool_ms / serial_ms;
}

void BM_Inventory(benchmark::State &state)
{
    int disks = static_cast<int>(state.range(0)), nodes = static_cast<int>(state.range(1));
    cluster(disks, nodes);
    mlockall(MCL_CURRENT | MCL_FUTURE);
    double inv_ms = 0, fit_ms = 0;
    long before = peak_rss_bytes();
    auto t0 = clock_type::now();
    free_list_of_pds(build_list_of_pds());
    double first_ms = since_ms(t0);
    for (auto _ : state) {
        t0 = clock_type::now();
        trdl_t *list = build_list_of_pds();
        inv_ms += since_ms(t0);
        free_list_of_pds(list);
        uint32_t fit = TOC_HWINV_SENT + TOC_HWINV_OBJ * static_cast<uint32_t>(2 * disks / nodes + 4);
        t0 = clock_type::now();
        for (int n = 0; n < nodes; n++) {
            auto *inv = static_cast<qorsim_hwinv_t *>(ioctl_alloc(SCCMD_HWINV, fit));
            inv->hi_hdr.io_node = static_cast<node_t>(n);
            inv->hi_hdr.io_len = TOC_HWINV_SENT;
            ioctl_check(inv);
            ioctl_free(&inv);
        }
        fit_ms += since_ms(t0);
    }
    munlockall();
    double n = static_cast<double>(state.iterations());
    state.counters["inv_ms"] = inv_ms / n;
    state.counters["fit_ms"] = fit_ms / n;
    state.counters["x_fit"] = inv_ms / fit_ms;
    state.counters["first_ms"] = first_ms;
    state.counters["peak_mb"] = static_cast<double>(peak_rss_bytes() - before) / (1 << 20);
}

void shapes(benchmark::internal::Benchmark *b)
{
    for (int d : {24, 256, 1100})
        for (int n : {2, 8})
            b->Args({d, n});
}

} // namespace

BENCHMARK(BM_Examine)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Inventory)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
