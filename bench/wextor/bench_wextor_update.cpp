// Updates of the TOC server (call 524, diskless) in this process on a
// simulated cluster, each figure beside a baseline measured in the same run.
//
// BM_Update/B/C/N: updates per second of one B-byte record replaced by each
//   of C clients on N nodes (upd_ps) beside call 521 round trips and bare
//   SETINFO ioctls of a record of the same length from C threads
//   (x_base = time of an update / (time of a 521 + time of a SETINFO);
//   aim at most 1.5).
// BM_SyncAfter/N: latency of an update that waits for its flush
//   (tsut_sync_after) beside the same update without the wait plus two
//   SCCMD_SET_TS_INFO fan-outs to every node, a round's kernel work
//   (p50/p99 of each, x_p50 and x_p99; aim 1.3).
//
// Diskless, the log area is never freed by a checkpoint; a helper thread
// frees it (S = N) whenever nothing is pending, as a checkpoint would.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "em_post.h"
#include "mcall_rounds.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_textconv.h"
#include "qor_thdpool.h"
#include "qorsim/sim_cluster.h"
#include "toc_kinfo.h"
#include "toc_update.h"
#include "wextor_cli.h"
#include "wextor_mcall.h"
#include "wextor_mcall_update.h"
#include "wextor_state.h"
#include "wextor_update_support.h"

namespace {

using clock_type = std::chrono::steady_clock;
toc_info_t &ti = sys_tocinfo;
qorsim::SimCluster *cluster;

double since_s(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void free_log_when_written()
{
    for (;;) {
        {
            qor::mutex_guard g(&toc_mtx);
            if (ti.ti_unwritten_log_start == ti.ti_unwritten_log_end)
                ti.ti_current_log_start = ti.ti_next_log_offset;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void server()
{
    static std::once_flag once;
    std::call_once(once, [] {
        cluster = new qorsim::SimCluster({.nodes = 0xFF}); // for the whole run
        if (!cluster->start())
            abort();
        setenv("QOR_DEVICE", cluster->device(0).c_str(), 1);
        sc_open();
        em_producer_init();
        qor_setup_async_printing(0);
        wextor_init(0);
        wx_test::inprocess_server(0xFF);
        start_toc_flusher_thread();
        std::thread(free_log_when_written).detach();
        std::thread([] { toc_mcall_svr(); }).detach();
        ulvipc_phandle_t ph;
        while (ulvipc_find_phandle("TSMCALL", &ph) != 0)
            std::this_thread::yield();
    });
}

// Nodes 0 to n - 1 online.
void use_nodes(int n)
{
    for (int i = 1; i < 8; i++)
        if (!cluster->ctl_ok("node " + std::string(i < n ? "up " : "down ") + std::to_string(i)))
            abort();
    if (!cluster->wait("online " + std::to_string((1 << n) - 1), std::chrono::seconds(30)))
        abort();
    qor::mutex_guard g(&toc_mtx);
    wextor_set_online_nodes((1u << n) - 1);
}

// A 524 request replacing FAKE record `id` with a marker of `bytes` bytes.
mcall_t *update_call(uint32_t id, uint32_t bytes, int sync_after)
{
    std::vector<uint8_t> u = wx_test::fake_update(id, bytes - TM_SIZE - 8);
    auto *h = static_cast<mcall_t *>(mcall_alloc(MCTS_UPDATETOC, sizeof(mcts_updatetoc_t) + u.size()));
    auto *r = reinterpret_cast<mcts_updatetoc_t *>(h);
    r->tsut_sync_after = static_cast<qor_u32>(sync_after);
    r->tsut_markers_length = static_cast<qor_u32>(u.size());
    memcpy(r->tsut_markers, u.data(), u.size());
    return h;
}

// Seconds of each 524 call of one client.
std::vector<double> updates(uint32_t id, uint32_t bytes, int sync_after, int rounds)
{
    (void)qoropen_sys(0);
    std::vector<double> t;
    t.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < rounds; i++) {
        mcall_t *h = update_call(id, bytes, sync_after);
        auto t0 = clock_type::now();
        if (qorcall(&h) != TE_PASS)
            abort();
        t.push_back(since_s(t0));
        mcall_free(h);
    }
    return t;
}

double updates_per_sec(uint32_t bytes, int clients, int rounds)
{
    std::vector<std::thread> ts;
    auto t0 = clock_type::now();
    for (int c = 0; c < clients; c++)
        ts.emplace_back([=] { updates(static_cast<uint32_t>(1000 + c), bytes, 0, rounds); });
    for (std::thread &t : ts)
        t.join();
    return clients * rounds / since_s(t0);
}

// SETINFO ioctls of a record of the update's length, from `clients` threads.
double setinfo_per_sec(uint32_t record_len, int clients, int rounds)
{
    std::vector<std::thread> ts;
    auto t0 = clock_type::now();
    for (int c = 0; c < clients; c++)
        ts.emplace_back([=] {
            void *buf = ioctl_alloc(SCCMD_TOCLOG_SETINFO, record_len + TOCLOG_INFO_HDR);
            auto *tli = static_cast<toclog_info_t *>(buf);
            for (int i = 0; i < rounds; i++) {
                tli->tli_hdr.io_node = IO_NODE_ANY;
                tli->tli_node = TLI_NODE_ALL;
                tli->tli_update_offset = tli->tli_last_log_offset = 0;
                tli->tli_update_len = record_len;
                if (ioctl_check(buf) < 0)
                    abort();
                ioctl_reinitn(buf, SCCMD_TOCLOG_SETINFO, record_len + TOCLOG_INFO_HDR);
            }
            ioctl_free(&buf);
        });
    for (std::thread &t : ts)
        t.join();
    return clients * rounds / since_s(t0);
}

double fanout_seconds()
{
    auto t0 = clock_type::now();
    qor::mutex_guard g(&toc_mtx);
    update_toc_failover_info(1, 1);
    update_toc_failover_info(0, 1);
    return since_s(t0);
}

double pct(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_Update(benchmark::State &state)
{
    server();
    auto bytes = static_cast<uint32_t>(state.range(0));
    int clients = static_cast<int>(state.range(1));
    use_nodes(static_cast<int>(state.range(2)));
    const int rounds = std::max(30, static_cast<int>(1000 / clients / (1 + bytes / 4096)));
    uint32_t record_len = (100 + 16 + bytes + 511) / 512 * 512;
    double upd = 0, ping = 0, set = 0;
    for (auto _ : state)
        for (int i = 0; i < 3; i++) { // interleaved, best of three each
            upd = std::max(upd, updates_per_sec(bytes, clients, rounds));
            ping = std::max(ping,
                            qorbench::mcall_calls_per_sec("TSMCALL", MCTS_GETEVTPING, sizeof(mc_getevtping_t),
                                                          TE_PASS, clients, rounds));
            set = std::max(set, setinfo_per_sec(record_len, clients, rounds));
        }
    state.counters["upd_ps"] = upd;
    state.counters["ping_ps"] = ping;
    state.counters["setinfo_ps"] = set;
    state.counters["x_base"] = (1 / upd) / (1 / ping + 1 / set);
}

void BM_SyncAfter(benchmark::State &state)
{
    server();
    use_nodes(static_cast<int>(state.range(0)));
    const int rounds = 200;
    std::vector<double> sync, plain(static_cast<size_t>(rounds));
    for (auto _ : state) {
        sync = updates(7, 64, 1, rounds);
        std::vector<double> bare = updates(8, 64, 0, rounds);
        for (int i = 0; i < rounds; i++)
            plain[static_cast<size_t>(i)] = bare[static_cast<size_t>(i)] + fanout_seconds();
    }
    state.counters["sync_p50_us"] = pct(sync, 0.5) * 1e6;
    state.counters["sync_p99_us"] = pct(sync, 0.99) * 1e6;
    state.counters["base_p50_us"] = pct(plain, 0.5) * 1e6;
    state.counters["base_p99_us"] = pct(plain, 0.99) * 1e6;
    state.counters["x_p50"] = pct(sync, 0.5) / pct(plain, 0.5);
    state.counters["x_p99"] = pct(sync, 0.99) / pct(plain, 0.99);
}

} // namespace

BENCHMARK(BM_Update)
    ->ArgsProduct({{64, 1024, 65536}, {1, 4}, {2, 8}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncAfter)->Arg(2)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The server's own lines go to /dev/null; the figures to the original output.
int main(int argc, char **argv)
{
    int saved = dup(1), null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0 || dup2(null, 1) < 0)
        return 1;
    std::ofstream out("/proc/self/fd/" + std::to_string(saved));
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
