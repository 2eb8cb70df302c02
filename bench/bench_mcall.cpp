// Management-call round trips through the simulator (qorcall of a
// 1152-byte call, replied with 1152 bytes or with 64 KiB) with 1, 4 and 8
// client threads, beside the raw interconnect request/reply of the same
// sizes and a raw Unix-socket ping-pong measured in the same run.
//
// BM_McallRoundTripLookupEachCall is the small call with the endpoint
// look-up that each call made before a thread kept its endpoint: the
// "before" beside BM_McallRoundTrip/0 in the same run.
//
// Counters: items_per_second, calls per second of all threads; p50_us and
// p99_us, the latency percentiles of one call; ipc_ns, the wall time per
// raw IPC round trip with the same reply size and threads; x_ipc, the
// call's wall time per call in units of that baseline (aim: at most 2).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "raw_pingpong.h"
#include "qorsim/sim_cluster.h"
#include "ulvipc.h"

namespace {

constexpr size_t CALL_SIZE = sizeof(mcping_t); // 1152 bytes
constexpr size_t BIG_REPLY = 64 * 1024;
constexpr qor_u32 SMALL_OP = MC_VERSIONS; // served by "MCHDLR"
constexpr qor_u32 BIG_OP = MC_GETUSERS;
constexpr qor_u32 RAW_SMALL = 0x4242, RAW_BIG = 0x4243;

using clock_type = std::chrono::steady_clock;

qor_u64 addr(const void *p)
{
    return static_cast<qor_u64>((uintptr_t)p);
}

// One simulated cluster for the whole run; this process is node 0.
void cluster()
{
    static std::unique_ptr<qorsim::SimCluster> c = [] {
        auto p = std::make_unique<qorsim::SimCluster>(qorsim::SimClusterOptions{.nodes = 0x3});
        if (!p->start())
            abort();
        setenv("QOR_DEVICE", p->device(0).c_str(), 1);
        sc_open();
        return p;
    }();
}

// A server thread bound to `name` for the whole run.  Management calls get
// their buffer back as the reply (64 KiB for BIG_OP); raw requests get
// 1152 bytes or 64 KiB.
void start_server(const char *name, bool mcall)
{
    std::thread([name, mcall] {
        ulvipc_phandle_t ph;
        if (ulvipc_get_phandle(name, &ph) != 0)
            abort();
        std::vector<uint64_t> buf(BIG_REPLY / 8);
        for (;;) {
            ulvipc_msg_t m;
            if (ulvipc_listen_phandle(&m, ph, ULVIPC_FLAG_BLOCKED, -1) != 0)
                return; /* the cluster stops at exit */
            if (m.msg_size8 < 0 || static_cast<size_t>(m.msg_size8) > buf.size()) {
                ulvipc_reply(m.msg_id, TE_INVALID, nullptr, 0); /* more than the buffer holds */
                continue;
            }
            ulvipc_buff_t b = {addr(buf.data()), static_cast<qor_u64>(m.msg_size8)};
            if (ulvipc_read_request(m.msg_id, &b, 1) != m.msg_size8 * 8)
                abort();
            bool big = m.msg_code == (mcall ? BIG_OP : RAW_BIG);
            size_t len = big ? BIG_REPLY : CALL_SIZE;
            if (mcall) {
                mcall_t *h = reinterpret_cast<mcall_t *>(buf.data());
                h->mc_status = 0;
                h->mc_size = static_cast<qor_u32>(len);
            }
            ulvipc_buff_t r = {addr(buf.data()), static_cast<qor_u64>(len / 8)};
            ulvipc_reply(m.msg_id, 0, &r, 1);
        }
    }).detach();
}

void servers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        cluster();
        start_server("MCHDLR", true);
        start_server("BENCHR", false);
        ulvipc_phandle_t ph;
        while (ulvipc_find_phandle("MCHDLR", &ph) != 0 || ulvipc_find_phandle("BENCHR", &ph) != 0)
            std::this_thread::yield();
    });
}

// One raw interconnect round trip: a 1152-byte request and its reply.
void raw_ipc_call(ulvipc_phandle_t to, std::vector<uint64_t> &buf, bool big)
{
    ulvipc_msg_t m;
    memset(&m, 0, sizeof(m));
    m.msg_code = big ? RAW_BIG : RAW_SMALL;
    m.msg_ver = 1;
    m.msg_size8 = static_cast<int>(CALL_SIZE / 8);
    ulvipc_buff_t b = {addr(buf.data()), static_cast<qor_u64>(CALL_SIZE / 8)};
    if (ulvipc_request(to, &m, &b, 1) != 0 || ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, -1) != 0)
        abort();
    ulvipc_buff_t r = {addr(buf.data()), static_cast<qor_u64>(m.msg_size8)};
    if (ulvipc_read_reply(m.msg_id, &r, 1) != m.msg_size8 * 8)
        abort();
}

// Wall nanoseconds per raw IPC round trip while `threads` clients call at
// once (the inverse of the throughput), measured once per shape.
double raw_ipc_ns(bool big, int threads)
{
    static std::mutex mu;
    static std::map<std::pair<bool, int>, double> cache;
    std::lock_guard<std::mutex> g(mu);
    auto it = cache.find({big, threads});
    if (it != cache.end())
        return it->second;
    constexpr int rounds = 2000;
    auto t0 = clock_type::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([big] {
            ulvipc_phandle_t me, to;
            ulvipc_get_phandle(nullptr, &me);
            if (ulvipc_find_phandle("BENCHR", &to) != 0)
                abort();
            std::vector<uint64_t> buf(BIG_REPLY / 8);
            for (int i = 0; i < rounds; i++)
                raw_ipc_call(to, buf, big);
        });
    for (std::thread &t : ts)
        t.join();
    double ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() / (rounds * threads);
    return cache[{big, threads}] = ns;
}

// Latency percentiles of the calls of one benchmark thread.
void report_latency(benchmark::State &state, std::vector<double> &ns)
{
    if (ns.empty())
        return;
    std::sort(ns.begin(), ns.end());
    auto pct = [&](double p) {
        return ns[std::min(ns.size() - 1, static_cast<size_t>(p * static_cast<double>(ns.size())))] / 1000.0;
    };
    state.counters["p50_us"] = benchmark::Counter(pct(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(pct(0.99), benchmark::Counter::kAvgThreads);
}

// The call's wall time per call of all threads together beside the raw
// IPC baseline taken with as many threads.
void report_baseline(benchmark::State &state, bool big, double per_call_ns)
{
    if (state.thread_index() != 0)
        return;
    double ipc = raw_ipc_ns(big, state.threads());
    state.counters["ipc_ns"] = ipc;
    state.counters["x_ipc"] = per_call_ns / ipc;
}

void BM_RawIpcRoundTrip(benchmark::State &state)
{
    servers();
    const bool big = state.range(0) != 0;
    ulvipc_phandle_t me, to;
    ulvipc_get_phandle(nullptr, &me);
    if (ulvipc_find_phandle("BENCHR", &to) != 0)
        abort();
    std::vector<uint64_t> buf(BIG_REPLY / 8);
    std::vector<double> ns;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        raw_ipc_call(to, buf, big);
        ns.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations());
    report_latency(state, ns);
}

void BM_McallRoundTrip(benchmark::State &state)
{
    servers();
    const bool big = state.range(0) != 0;
    qoropen_sys(0);
    mcall_t *m = static_cast<mcall_t *>(mcall_alloc(big ? BIG_OP : SMALL_OP, CALL_SIZE));
    std::vector<double> ns;
    auto start = clock_type::now();
    for (auto _ : state) {
        m->mc_opcode = static_cast<mcops_e_t>(big ? BIG_OP : SMALL_OP);
        m->mc_size = CALL_SIZE;
        auto t0 = clock_type::now();
        if (qorcall(&m) != 0)
            abort();
        ns.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - t0).count());
    }
    double wall = std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
    state.SetItemsProcessed(state.iterations());
    report_latency(state, ns);
    // Calls of all threads share the wall time.
    report_baseline(state, big,
                    state.iterations() ? wall / static_cast<double>(state.iterations()) / state.threads()
                                       : 0);
    mcall_free(m);
}

// The call as it was before a thread kept its endpoint: one more endpoint
// look-up (hook 81) before each call, answered and thrown away.
void BM_McallRoundTripLookupEachCall(benchmark::State &state)
{
    servers();
    qoropen_sys(0);
    mcall_t *m = static_cast<mcall_t *>(mcall_alloc(SMALL_OP, CALL_SIZE));
    for (auto _ : state) {
        m->mc_opcode = static_cast<mcops_e_t>(SMALL_OP);
        m->mc_size = CALL_SIZE;
        ulvipc_phandle_t me;
        (void)ulvipc_get_phandle(nullptr, &me);
        if (qorcall(&m) != 0)
            abort();
    }
    state.SetItemsProcessed(state.iterations());
    mcall_free(m);
}

BENCHMARK(qorbench::BM_RawUnixPingPong)
    ->Arg(static_cast<int64_t>(CALL_SIZE))
    ->Arg(static_cast<int64_t>(BIG_REPLY))
    ->UseRealTime();
BENCHMARK(BM_RawIpcRoundTrip)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_McallRoundTrip)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_McallRoundTripLookupEachCall)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
