// The TOC server's kernel services through the simulator, each beside a
// baseline timed in the same iterations: a 784 KiB vector write to 24 disks
// beside the same 24 pwrites done directly (counters sim_ns, direct_ns,
// x_direct), and a 512-byte TOC log set to 8 nodes beside a header-only
// ioctl (set_ns, bare_ns, x_bare).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qordev.h"
#include "qorsim/ioctl_names.h"
#include "qorsim/sim_cluster.h"
#include "sim_bench.h"
#include "qorsim/toc.h"

namespace {

constexpr int n_disks = 24;
// The 4096 blocks given to each disk leave room for this write, which starts at block 0 in the
// direct baseline.
constexpr uint32_t chunk_blocks = 1568; /* 784 KiB */
constexpr uint64_t wwn0 = 0x5000c500dd000000ull;

struct bench_env {
    std::unique_ptr<qorsim::SimCluster> c;
    int fd = -1;
};

// Built on the first call and shared by both benchmarks, so the cluster starts only once. Failures
// abort because a returned reference cannot carry an error.
bench_env &env()
{
    static bench_env e = [] {
        bench_env b;
        std::vector<qorsim::SimDisk> disks;
        for (int i = 0; i < n_disks; i++)
            disks.push_back({.wwn = wwn0 + static_cast<uint64_t>(i),
                             .pdid = static_cast<uint32_t>(i),
                             .paths = {"0:0:0"},
                             .blocks = 4096,
                             .defined = true,
                             .latency_ms = 0});
        // The mask 0xFF asks for eight nodes, which BM_LogSet8Nodes needs; the vector write uses
        // only the disks.
        b.c = std::make_unique<qorsim::SimCluster>(qorsim::SimClusterOptions{.nodes = 0xFF, .disks = disks});
        if (!b.c->start())
            abort();
        b.fd = qordev_open(b.c->device(0).c_str(), O_RDWR);
        if (b.fd < 0)
            abort();
        return b;
    }();
    return e;
}

using qorbench::sim_iobuf;

// Sends a prepared buffer to node 0. On failure the error text is taken from the same buffer,
// where the reply header was written, and the benchmark is marked as failed; the caller still
// carries on.
void run(std::vector<uint8_t> &b, benchmark::State &state)
{
    auto *h = reinterpret_cast<qorsim_iohdr_t *>(b.data());
    if (qordev_ioctl(env().fd, h->io_cmd, b.data()) != 0)
        state.SkipWithError(h->io_ertxt);
}

void BM_VectorWrite24(benchmark::State &state)
{
    bench_env &e = env();
    // There is room for one 784 KiB payload, which all 24 entries share, just as the direct writes
    // below send the same data to each file. One iteration therefore writes 24 * 784 KiB = 18,816
    // KiB on each side.
    auto b = sim_iobuf(qorsim::cmd::PDCMD_VIOCTL_WR, QORSIM_VIO_DATA + chunk_blocks * 512);
    auto *v = reinterpret_cast<qorsim_vioctl_t *>(b.data());
    v->vio_pd_entry_num = n_disks;
    v->vio_block_count = chunk_blocks;
    for (int i = 0; i < n_disks; i++)
        v->vio_pd_entries[i].pdvio_pdid = static_cast<uint32_t>(i);
    memset(b.data() + QORSIM_VIO_DATA, 0x5a, chunk_blocks * 512);

    /* The baseline: the same pwrites to files of the same kind. */
    std::vector<int> fds;
    for (int i = 0; i < n_disks; i++) {
        std::string p = e.c->state_dir() + "/direct." + std::to_string(i);
        fds.push_back(open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // Each file gets the size of a simulated disk, 4096 * 512 bytes or 2 MiB, in advance, so
        // the timed writes do not have to extend it.
        if (ftruncate(fds.back(), 4096 * 512) != 0)
            state.SkipWithError("ftruncate");
    }
    const uint8_t *data = b.data() + QORSIM_VIO_DATA;
    /* Each iteration times one of each, so both see the same load. */
    double sim_ns = 0, direct_ns = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        run(b, state);
        auto t1 = std::chrono::steady_clock::now();
        // A short write counts as a failure too, since it would make the baseline look cheaper
        // than it is.
        for (int fd : fds)
            if (pwrite(fd, data, chunk_blocks * 512, 0) != chunk_blocks * 512)
                state.SkipWithError("pwrite");
        auto t2 = std::chrono::steady_clock::now();
        sim_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        direct_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        // Each entry has a status of its own beside the result of the ioctl. The check comes after
        // t2, so it is in neither timed span.
        if (v->vio_pd_entries[n_disks - 1].pdvio_status != 0)
            state.SkipWithError("an entry failed");
    }
    for (int fd : fds)
        close(fd);
    double iters = static_cast<double>(state.iterations());
    state.counters["sim_ns"] = sim_ns / iters;
    state.counters["direct_ns"] = direct_ns / iters;
    // Both sums cover the same iterations, so they can be divided directly: 30 ms beside 20 ms
    // gives 1.5.
    state.counters["x_direct"] = sim_ns / direct_ns;
}
BENCHMARK(BM_VectorWrite24)->UseRealTime()->MinTime(1.0);

void BM_LogSet8Nodes(benchmark::State &state)
{
    // Starts the cluster now if this benchmark runs on its own, ahead of any timing.
    env();
    auto b = sim_iobuf(qorsim::cmd::SCCMD_TOCLOG_SETINFO, QORSIM_TLI_SIZE + 512);
    auto *t = reinterpret_cast<qorsim_toclog_info_t *>(b.data());
    t->tli_node = QORSIM_NODE_ANY;
    // The update length matches the 512 bytes added to the buffer after the log header; the two
    // must change together.
    t->tli_update_len = 512;
    t->tli_generation = 1;
    memset(b.data() + QORSIM_TLI_BUF, 0x33, 512);
    run(b, state); /* the first set of a node allocates its copy */

    // The baseline request is a header with no payload, so x_bare shows what the log update adds
    // to the cost of an ioctl alone.
    auto bare = sim_iobuf(qorsim::cmd::SCCMD_BARRIER, QORSIM_IOHDR_SIZE);
    uint32_t off = 0;
    double set_ns = 0, bare_ns = 0;
    for (auto _ : state) {
        t->tli_update_offset = off;
        // Successive updates go to offsets 0, 512, 1024 and so on, and wrap to 0 at the log's
        // size, so a long run stays inside the log. The buffer is otherwise reused unchanged.
        off = (off + 512) % QORSIM_TOCLOG_LARGE;
        auto t0 = std::chrono::steady_clock::now();
        run(b, state);
        auto t1 = std::chrono::steady_clock::now();
        run(bare, state);
        auto t2 = std::chrono::steady_clock::now();
        set_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    double iters = static_cast<double>(state.iterations());
    state.counters["set_ns"] = set_ns / iters;
    state.counters["bare_ns"] = bare_ns / iters;
    state.counters["x_bare"] = set_ns / bare_ns;
}
// A minimum time is set instead of an iteration count, so the number of rounds adapts to how fast
// the machine is.
BENCHMARK(BM_LogSet8Nodes)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
