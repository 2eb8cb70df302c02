// The logical-disk resync of a failover start on an in-process cluster,
// beside the same batches sent bare.
//
// BM_Resync/N: 1,000 logical disks of 256 chunklets in sets of 4, each on
//   a disk of its own, owned in turn by nodes 0..N-1 (backup the next of
//   them), the kernels agreeing with the TOC (none drifted).  resync_ms is
//   wextor_handle_failover under the TOC lock (one LDCMD_RESYNC and one
//   LDCMD_RSETRESYNC per node, the answers reconciled, the lists sent);
//   bare_ms sends the same two buffers per node, built beforehand, with
//   nothing else; x_bare = resync_ms / bare_ms, aim at most 1.5.  Best of
//   ten runs each, taken in turns.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "em_post.h"
#include "ld_fab.h"
#include "qor_ioctl.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_textconv.h"
#include "qor_thdpool.h"
#include "qorsim/ld.h"
#include "qorsim/sim_cluster.h"
#include "toc_kinfo.h"
#include "toc_resync.h"
#include "toc_update.h"
#include "wextor_cli.h"
#include "wextor_bench_cluster.h"
#include "wextor_state.h"
#include "wextor_update_support.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bytes = ld_fab::bytes;
constexpr uint32_t lds = 1000;
constexpr uint32_t chunklets = 256;
constexpr uint32_t set = 4;
constexpr uint32_t first_ld = 1;
qorsim::SimCluster *cluster;

ld_fab::shape shape_of(uint32_t i, int nodes)
{
    ld_fab::shape s;
    s.ld = first_ld + i;
    s.disk = first_ld + i;
    s.chunklets = chunklets;
    s.per = chunklets;
    s.set = set;
    s.toc_owner = static_cast<uint8_t>(i % nodes);
    s.toc_backup = static_cast<uint8_t>((i + 1) % nodes);
    return s;
}

void setup_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        cluster = wextor_bench_cluster();
        wx_test::inprocess_server(0xFF);
        sys_tocinfo.ti_my_node = 0;
    });
}

// fn() with standard output sent to fd.
template <class F>
void with_stdout(int fd, F fn)
{
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

// The TOC's records and the kernels' tables for N nodes; the TOC's owner
// and backup are the kernels'.
void configure_quietly(int nodes)
{
    qor::mutex_guard g(&toc_mtx);
    wextor_set_online_nodes((1u << nodes) - 1);
    for (uint32_t from = 0; from < lds; from += 50) {
        bytes u;
        for (uint32_t i = from; i < from + 50; i++)
            ld_fab::records_update(u, shape_of(i, nodes));
        if (apply_updates(u.data(), static_cast<uint32_t>(u.size()), nullptr) != TE_PASS)
            abort();
    }
    bytes entries;
    for (uint32_t i = 0; i < lds; i++) {
        ld_fab::shape s = shape_of(i, nodes);
        bytes e = ld_fab::newbk_entry(s, s.toc_owner, s.toc_backup);
        entries.insert(entries.end(), e.begin(), e.end());
    }
    for (node_t n = 0; n < static_cast<node_t>(nodes); n++)
        if (!ld_fab::define_batch(n, entries))
            abort();
}

void configure(int nodes)
{
    int null = open("/dev/null", O_WRONLY);
    with_stdout(null, [=] { configure_quietly(nodes); });
    close(null);
}

// Per node the two buffers the resync sends it, from the header on.
struct batch {
    node_t node;
    bytes lr, lrr;
};

std::vector<batch> bare_batches(int nodes)
{
    std::vector<batch> out;
    for (node_t n = 0; n < static_cast<node_t>(nodes); n++) {
        batch b{n, bytes(QORSIM_RESYNC_ENTRIES), bytes(QORSIM_RESYNC_ENTRIES)};
        uint32_t count = 0;
        for (uint32_t i = 0; i < lds; i++) {
            ld_fab::shape s = shape_of(i, nodes);
            if (s.toc_owner != n)
                continue;
            count++;
            qorsim_ldresync_entry_t lr{};
            lr.lr_ldid = s.ld;
            lr.lr_logld = NODSK;
            lr.lr_chunkcnt = chunklets;
            const auto *p = reinterpret_cast<const uint8_t *>(&lr);
            b.lr.insert(b.lr.end(), p, p + sizeof lr);
            for (uint32_t c = 0; c < chunklets; c++) {
                qorsim_ldchunk_io_t io{};
                io.ldch_pdid = s.disk;
                io.ldch_pdchunk = c;
                io.ldch_cstate = QORSIM_CS_NORMAL;
                p = reinterpret_cast<const uint8_t *>(&io);
                b.lr.insert(b.lr.end(), p, p + sizeof io);
            }
            qorsim_ldrsetresync_entry_t lrr{};
            lrr.lr_ldid = s.ld;
            lrr.lr_setcnt = chunklets / set;
            p = reinterpret_cast<const uint8_t *>(&lrr);
            b.lrr.insert(b.lrr.end(), p, p + sizeof lrr);
            b.lrr.resize(b.lrr.size() + 3 * (chunklets / set), 0);
        }
        memcpy(b.lr.data() + QORSIM_RESYNC_COUNT, &count, sizeof count);
        memcpy(b.lrr.data() + QORSIM_RESYNC_COUNT, &count, sizeof count);
        out.push_back(std::move(b));
    }
    return out;
}

void send_bare(ioctl_enum_t cmd, node_t n, const bytes &b)
{
    auto *h = static_cast<uint8_t *>(ioctl_allocn(cmd, static_cast<uint32_t>(b.size())));
    memcpy(h + sizeof(iohdr_t), b.data() + sizeof(iohdr_t), b.size() - sizeof(iohdr_t));
    reinterpret_cast<iohdr_t *>(h)->io_node = n;
    if (ioctl_check(h) < 0)
        abort();
    ioctl_free(&h);
}

double bare_run(const std::vector<batch> &batches)
{
    auto t0 = clock_type::now();
    for (const batch &b : batches) {
        send_bare(LDCMD_RESYNC, b.node, b.lr);
        send_bare(LDCMD_RSETRESYNC, b.node, b.lrr);
    }
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// The resync with its lines in a file (kept) or discarded.
double resync_run(std::string *lines)
{
    char path[] = "/tmp/bench_toc_resync.XXXXXX";
    int out = lines != nullptr ? mkstemp(path) : open("/dev/null", O_WRONLY);
    double ms = 0;
    with_stdout(out, [&] {
        auto t0 = clock_type::now();
        qor::mutex_guard g(&toc_mtx);
        wextor_handle_failover();
        ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    });
    if (lines != nullptr) {
        lines->clear();
        char buf[4096];
        ssize_t got;
        lseek(out, 0, SEEK_SET);
        while ((got = read(out, buf, sizeof buf)) > 0)
            lines->append(buf, static_cast<size_t>(got));
        unlink(path);
    }
    close(out);
    return ms;
}

// One batch per node and nothing reconciled, or the figures mean nothing.
void check_batches(int nodes)
{
    std::string lines;
    resync_run(&lines);
    std::string want = "Starting wextor LD resync\n";
    for (int n = 0; n < nodes; n++)
        want += "Resyncing with node " + std::to_string(n) + "\n";
    want += "wextor LD resync done\n";
    if (lines != want) {
        fprintf(stderr, "unexpected resync lines:\n%s", lines.c_str());
        abort();
    }
}

void BM_Resync(benchmark::State &state)
{
    const int nodes = static_cast<int>(state.range(0));
    setup_once();
    configure(nodes);
    check_batches(nodes);
    const std::vector<batch> batches = bare_batches(nodes);
    bare_run(batches);
    double bare = 1e300, resync = 1e300;
    for (auto _ : state)
        for (int i = 0; i < 10; i++) {
            bare = std::min(bare, bare_run(batches));
            resync = std::min(resync, resync_run(nullptr));
        }
    state.counters["resync_ms"] = resync;
    state.counters["bare_ms"] = bare;
    state.counters["x_bare"] = resync / bare;
}

} // namespace

BENCHMARK(BM_Resync)->Arg(2)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
