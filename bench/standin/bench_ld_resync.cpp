// The kernels' logical-disk resync through the simulator beside a baseline
// timed in the same iterations: a 64 MiB LDCMD_RESYNC (64 logical disks of
// 37,400 chunklets each) beside a raw Unix-socket round trip of the same
// bytes to an echo thread that reads them whole and sends them back
// (counters resync_ns, raw_ns, x_raw).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "qordev.h"
#include "qorsim/ioctl_names.h"
#include "qorsim/ld.h"
#include "qorsim/sim_cluster.h"
#include "sim_bench.h"
#include "raw_pingpong.h"

namespace {

// At 28 bytes per chunklet, one disk's array takes 37400 * 28 = 1,047,200 bytes, and 64 of them
// take 67,020,800, just under 64 MiB (67,108,864) before headers.
constexpr uint32_t n_lds = 64;
constexpr uint32_t n_chunks = 37400;

using qorbench::sim_iobuf;

// The command is taken from the header that sim_iobuf() filled in, so the buffer alone decides
// what is sent. The answer comes back in the same buffer.
bool issue(int fd, std::vector<uint8_t> &b)
{
    auto *h = reinterpret_cast<qorsim_iohdr_t *>(b.data());
    return qordev_ioctl(fd, h->io_cmd, b.data()) == 0;
}

/* One LD per batch: owner 0, sets of 4. */
bool define(int fd, uint32_t id)
{
    // After the entry come 28 bytes per chunklet and one byte per set of 4, here 37400 / 4 = 9350
    // bytes, which stay zero. The 28 must match the size of qorsim_ldchunk_io_t, which is indexed
    // directly below.
    size_t len = sizeof(qorsim_newbk_entry_t) + 28ull * n_chunks + n_chunks / 4;
    auto b = sim_iobuf(qorsim::cmd::LDCMD_NEWBK_BATCH, QORSIM_NEWBK_ENTRIES + len);
    auto *e = reinterpret_cast<qorsim_newbk_entry_t *>(b.data() + QORSIM_NEWBK_ENTRIES);
    e->nb_len = static_cast<uint32_t>(len);
    e->nb_ldid = id;
    // The buffer starts zeroed and 0 is a real node number, so the absence of backups has to be
    // written explicitly.
    e->nb_backup.nid = e->nb_backup2.nid = e->nb_backup3.nid = QORSIM_NODE_NONE;
    e->nb_ldchcount = n_chunks;
    auto *ch = reinterpret_cast<qorsim_ldchunk_io_t *>(e + 1);
    for (uint32_t i = 0; i < n_chunks; i++) {
        // Chunklets go round disks 0 to 47, so chunklet 50 lands on disk 2. Using i as the chunk
        // number keeps each place distinct within the logical disk.
        ch[i].ldch_pdid = i % 48;
        ch[i].ldch_cstate = QORSIM_CS_NORMAL;
        ch[i].ldch_pdchunk = i;
    }
    return issue(fd, b);
}

void BM_Resync64MiB(benchmark::State &state)
{
    qorsim::SimCluster c(qorsim::SimClusterOptions{.nodes = 0x3});
    if (!c.start())
        return state.SkipWithError("the simulator did not start");
    int fd = qordev_open(c.device(0).c_str(), O_RDWR);
    for (uint32_t id = 0; fd >= 0 && id < n_lds; id++)
        if (!define(fd, id))
            return state.SkipWithError("LDCMD_NEWBK_BATCH failed");
    // The distance from one entry to the next: each header is followed by room for all its
    // chunklets, so entries cannot be indexed as a plain array.
    size_t entry = sizeof(qorsim_ldresync_entry_t) + 28ull * n_chunks;
    auto b = sim_iobuf(qorsim::cmd::LDCMD_RESYNC, QORSIM_RESYNC_ENTRIES + entry * n_lds);
    *reinterpret_cast<uint32_t *>(b.data() + QORSIM_RESYNC_COUNT) = n_lds;
    for (uint32_t i = 0; i < n_lds; i++) {
        auto *e = reinterpret_cast<qorsim_ldresync_entry_t *>(b.data() + QORSIM_RESYNC_ENTRIES + entry * i);
        e->lr_ldid = i;
        e->lr_chunkcnt = n_chunks;
    }

    // The echo carries the whole buffer, header included, so both sides move the same number of
    // bytes.
    qorbench::unix_pingpong raw(b.size());
    double resync_ns = 0, raw_ns = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // The same buffer is issued again in each iteration without being refilled, so the request
        // fields must survive the answer.
        if (!issue(fd, b))
            state.SkipWithError("LDCMD_RESYNC failed");
        auto t1 = std::chrono::steady_clock::now();
        raw.round_trip();
        auto t2 = std::chrono::steady_clock::now();
        resync_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        raw_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    auto *last =
        reinterpret_cast<qorsim_ldresync_entry_t *>(b.data() + QORSIM_RESYNC_ENTRIES + entry * (n_lds - 1));
    // This field was left zero when the request was built, so the full count in the last entry
    // shows that the resync reached the end of the buffer.
    if (last->lr_chunkval != n_chunks)
        state.SkipWithError("the last entry was not answered");
    double iters = static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(b.size());
    state.counters["resync_ns"] = resync_ns / iters;
    state.counters["raw_ns"] = raw_ns / iters;
    // A ratio of the two sums; the iteration count would cancel out.
    state.counters["x_raw"] = resync_ns / raw_ns;
    qordev_close(fd);
}
BENCHMARK(BM_Resync64MiB)->UseRealTime()->Iterations(10);

} // namespace

BENCHMARK_MAIN();
