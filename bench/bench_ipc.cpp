// The kernel interfaces through the simulator: a typed ioctl round trip
// and an interconnect request/reply, each beside a raw Unix-socket
// ping-pong of the same size measured in the same run (counters raw_ns and
// x_raw: the figure in units of that baseline).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "qor_ioctl.h"
#include "raw_pingpong.h"
#include "qorsim/sim_cluster.h"
#include "ulvipc.h"

namespace {

constexpr uint32_t IPC_CODE = 0x4242;
constexpr size_t MAX_IPC_SIZE = 4096;

// One simulated cluster for the whole run; this process is node 0.
qorsim::SimCluster &cluster()
{
    static std::unique_ptr<qorsim::SimCluster> c = [] {
        auto p = std::make_unique<qorsim::SimCluster>(qorsim::SimClusterOptions{.nodes = 0x3});
        if (!p->start())
            abort();
        setenv("QOR_DEVICE", p->device(0).c_str(), 1);
        sc_open();
        return p;
    }();
    return *c;
}

// Times the benchmark loop; reports its round trip beside the raw one.
class Timed {
public:
    explicit Timed(size_t raw_size) : raw_size_(raw_size), t0_(std::chrono::steady_clock::now()) {}
    void report(benchmark::State &state) const
    {
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0_).count() /
                    static_cast<double>(state.iterations());
        double raw = qorbench::raw_round_trip_ns(raw_size_);
        state.counters["raw_ns"] = raw;
        state.counters["x_raw"] = ns / raw;
    }

private:
    size_t raw_size_;
    std::chrono::steady_clock::time_point t0_;
};

// SCCMD_GETCINFO (704 bytes): the IOCTL frame carries 40 bytes of frame
// header and request words before the buffer.
void BM_IoctlRoundTrip(benchmark::State &state)
{
    cluster();
    void *buf = ioctl_alloc(SCCMD_GETCINFO, 704);
    qorbench::raw_round_trip_ns(704 + 40);
    Timed timed(704 + 40);
    for (auto _ : state) {
        ioctl_reinitn(buf, SCCMD_GETCINFO, 704);
        if (ioctl_call(buf) != 0)
            abort();
    }
    timed.report(state);
    ioctl_free(&buf);
}

// The echo server: one thread of this process, bound to "BENCH" for the
// whole run, replying with the data of each request.
void start_echo_server()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    std::thread([] {
        ulvipc_phandle_t ph;
        if (ulvipc_get_phandle("BENCH", &ph) != 0)
            abort();
        std::vector<uint64_t> data(MAX_IPC_SIZE / 8);
        for (;;) {
            ulvipc_msg_t m;
            if (ulvipc_listen_phandle(&m, ph, ULVIPC_FLAG_BLOCKED, -1) != 0)
                return; /* the cluster stops at exit */
            ulvipc_buff_t b = {static_cast<qor_u64>((uintptr_t)data.data()),
                               static_cast<qor_u64>(m.msg_size8)};
            if (ulvipc_read_request(m.msg_id, &b, 1) != m.msg_size8 * 8)
                abort();
            ulvipc_reply(m.msg_id, 0, &b, 1);
        }
    }).detach();
}

// A request of `size` payload bytes and a reply of the same size.  One
// exchange is six frame round trips (request, listen, read on each side,
// reply).
void BM_IpcRequestReply(benchmark::State &state)
{
    cluster();
    start_echo_server();
    const size_t size = static_cast<size_t>(state.range(0));
    ulvipc_phandle_t to, me;
    while (ulvipc_find_phandle("BENCH", &to) != 0)
        std::this_thread::yield();
    ulvipc_get_phandle(nullptr, &me);
    std::vector<uint64_t> data(size / 8, 7);
    ulvipc_buff_t b = {static_cast<qor_u64>((uintptr_t)data.data()), static_cast<qor_u64>(size / 8)};
    qorbench::raw_round_trip_ns(size);
    Timed timed(size);
    for (auto _ : state) {
        ulvipc_msg_t m;
        memset(&m, 0, sizeof(m));
        m.msg_code = IPC_CODE;
        m.msg_ver = 1;
        m.msg_size8 = static_cast<int>(size / 8);
        if (ulvipc_request(to, &m, &b, 1) != 0 || ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, -1) != 0 ||
            ulvipc_read_reply(m.msg_id, &b, 1) != static_cast<int>(size))
            abort();
    }
    timed.report(state);
}

BENCHMARK(qorbench::BM_RawUnixPingPong)->Arg(64)->Arg(744)->Arg(4096)->UseRealTime();
BENCHMARK(BM_IoctlRoundTrip)->UseRealTime();
BENCHMARK(BM_IpcRequestReply)->Arg(64)->Arg(MAX_IPC_SIZE)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
