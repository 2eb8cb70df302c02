// The IPC helpers through the simulator: a request/reply through the
// server loop (start_server) and through the management-call server with
// 1 and 10 handlers, each beside the raw interconnect round trip measured
// in the same run (counters raw_ns and x_raw); and fs_send_file of
// 100 MiB to the file-service double on another node, with its throughput
// and the client's peak memory above its size at the start (peak_MiB).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs_double.h"
#include "qor_fs_client.h"
#include "qor_ioctl.h"
#include "qor_ipcmsg.h"
#include "qor_node_utils.h"
#include "qorsim/sim_cluster.h"
#include "ulvipc.h"

namespace {

// Times request/reply helpers and a file transfer between this process, acting as node 0, and two
// forked children acting as node 1. main starts the cluster, forks the children, switches itself
// to node 0 and waits for server names before the benchmarks run. Clients find each server by
// name, and the round trips through the helpers are reported relative to raw_ns, which is measured
// once per process. The cluster pointer and the directory are set before the forks, so the
// children inherit them.
constexpr qor_u32 CODE = 0x4242;
// Message sizes are given in 8-byte words, so this must be a multiple of 8; 64 bytes are 8 words.
constexpr int PAYLOAD = 64;
constexpr size_t SEND_SIZE = 100u << 20;

qorsim::SimCluster *g_cluster;
std::string g_dir;

void act_as(int node)
{
    // The old handle is closed before the variable changes, so that nothing opened for the
    // previous node stays in use.
    sc_close();
    setenv("QOR_DEVICE", g_cluster->device(node).c_str(), 1);
}

ulvipc_phandle_t wait_for(const char *name)
{
    ulvipc_phandle_t ph;
    // The children bind their names some time after the fork, so the lookup is repeated until it
    // succeeds.
    while (ulvipc_find_phandle(name, &ph) != 0)
        std::this_thread::yield();
    return ph;
}

// ---- servers: threads of a child process on node 1, each with its own
// endpoint; the file-service double is a second child ----

void echo(ulvipc_msg_t *m, void *data, void *)
{
    // The request size is in words while send_reply takes bytes: 8 words become 64.
    send_reply(m->msg_id, data, m->msg_size8 * 8);
}

void mcall_echo(ulvipc_msg_t *m, qor_u32, void **buf, void *)
{
    send_reply(m->msg_id, *buf, m->msg_size8 * 8);
}

[[noreturn]] void run_servers()
{
    std::thread([] {
        ulvipc_phandle_t ph;
        if (ulvipc_get_phandle("RAWSRV", &ph) != 0)
            abort();
        // The buffer holds PAYLOAD bytes, so requests to this endpoint must not be longer than 8
        // words.
        std::vector<uint64_t> data(PAYLOAD / 8);
        for (;;) {
            ulvipc_msg_t m;
            if (ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, -1) != 0)
                return;
            ulvipc_buff_t b = {static_cast<qor_u64>((uintptr_t)data.data()),
                               static_cast<qor_u64>(m.msg_size8)};
            ulvipc_read_request(m.msg_id, &b, 1);
            ulvipc_reply(m.msg_id, 0, &b, 1);
        }
    }).detach();
    std::thread([] {
        ulvipc_phandle_t ph;
        if (ulvipc_get_phandle("LOOPSRV", &ph) != 0)
            abort();
        start_server(echo);
    }).detach();
    std::thread([] { mcall_start_server("MC1", 0, 1, mcall_echo, nullptr, nullptr, nullptr); }).detach();
    // This server runs on the child's first thread and keeps the process alive for the detached
    // ones.
    mcall_start_server("MC10", 0, 10, mcall_echo, nullptr, nullptr, nullptr);
}

pid_t child_on_node_1(void (*body)())
{
    // Output still buffered at the fork would be copied into the child and could be printed twice.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // The kernel kills the child when its parent dies, so an abort in a benchmark leaves no
        // servers behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        act_as(1);
        body();
        // _exit skips the exit handlers and static destructors inherited from the parent.
        _exit(0);
    }
    return pid;
}

// ---- the raw baseline ----

void raw_round_trip(ulvipc_phandle_t to, std::vector<uint64_t> &data)
{
    ulvipc_msg_t m;
    memset(&m, 0, sizeof(m));
    m.msg_code = CODE;
    m.msg_ver = 1;
    m.msg_size8 = PAYLOAD / 8;
    ulvipc_buff_t b = {static_cast<qor_u64>((uintptr_t)data.data()), static_cast<qor_u64>(PAYLOAD / 8)};
    // The order matters: listen fills m with the reply's message, and its id is what the read
    // needs. The first failing step ends the chain, and a reply of any length other than 64 bytes
    // counts as a failure.
    if (ulvipc_request(to, &m, &b, 1) != 0 || ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, -1) != 0 ||
        ulvipc_read_reply(m.msg_id, &b, 1) != PAYLOAD)
        abort();
}

// Nanoseconds of one raw round trip of PAYLOAD bytes, measured once.
double raw_ns()
{
    // The lookup and the buffer come before the clock starts, so the mean covers 5000 exchanges
    // and nothing else. Later calls return the stored figure.
    static double ns = [] {
        ulvipc_phandle_t to = wait_for("RAWSRV");
        get_ph();
        std::vector<uint64_t> data(PAYLOAD / 8, 1);
        constexpr int rounds = 5000;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; i++)
            raw_round_trip(to, data);
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
               rounds;
    }();
    return ns;
}

void report_beside_raw(benchmark::State &state, std::chrono::steady_clock::time_point t0)
{
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                static_cast<double>(state.iterations());
    // Each benchmark thread sets both counters. Averaging undoes the summing over threads, which
    // would otherwise show eight times the baseline with 8 threads.
    state.counters["raw_ns"] = benchmark::Counter(raw_ns(), benchmark::Counter::kAvgThreads);
    state.counters["x_raw"] = benchmark::Counter(ns / raw_ns(), benchmark::Counter::kAvgThreads);
}

void BM_RawIpcRoundTrip(benchmark::State &state)
{
    ulvipc_phandle_t to = wait_for("RAWSRV");
    get_ph();
    std::vector<uint64_t> data(PAYLOAD / 8, 1);
    for (auto _ : state)
        raw_round_trip(to, data);
}

// send_message + get_reply: one 64-byte block each way.
void round_trips(benchmark::State &state, const char *server)
{
    ulvipc_phandle_t to = wait_for(server);
    get_ph();
    char data[PAYLOAD] = "ping";
    char back[PAYLOAD];
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // send_message takes the size in bytes, get_reply in words, hence the division.
        if (send_message(to, data, PAYLOAD, CODE, 1) != 0 || get_reply(back, PAYLOAD / 8) != 0)
            abort();
    }
    report_beside_raw(state, t0);
}

void BM_StartServerRoundTrip(benchmark::State &state)
{
    round_trips(state, "LOOPSRV");
}

void BM_McallRoundTrip(benchmark::State &state)
{
    round_trips(state, state.range(0) == 1 ? "MC1" : "MC10");
}

// ---- fs_send_file ----

long status_kib(const char *key)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    size_t n = strlen(key);
    // A line looks like "VmRSS:", a tab, padding, the number and "kB". The key includes the colon,
    // so n + 1 skips the tab; atol passes over the padding and stops at the unit.
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0)
            return atol(line.c_str() + n + 1);
    return -1;
}

void BM_FsSendFile100MiB(benchmark::State &state)
{
    static std::string src = [] {
        std::string p = g_dir + "/src";
        std::vector<char> block(1 << 20);
        // The shift applies to the product, so bytes 0, 1 and 2 become 0, 4 and 8. The 1 MiB block
        // is written 100 times to reach SEND_SIZE.
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<char>(i * 131 >> 5);
        FILE *f = fopen(p.c_str(), "w");
        for (size_t done = 0; done < SEND_SIZE; done += block.size())
            fwrite(block.data(), 1, block.size(), f);
        fclose(f);
        return p;
    }();
    char errtxt[FS_ERRTXT_LEN];
    std::ofstream("/proc/self/clear_refs") << "5"; // restart the peak at the current size
    // The resident size is read after the reset, so the later peak minus this value is the growth
    // during the transfers. Both are in KiB; dividing by 1024 gives MiB.
    long start_kib = status_kib("VmRSS:");
    for (auto _ : state) {
        if (fs_send_file(1, src.c_str(), "/copy", errtxt) != 0) {
            state.SkipWithError(errtxt);
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(SEND_SIZE));
    state.counters["peak_MiB"] = static_cast<double>(status_kib("VmHWM:") - start_kib) / 1024.0;
}

BENCHMARK(BM_RawIpcRoundTrip)->UseRealTime();
BENCHMARK(BM_StartServerRoundTrip)->UseRealTime();
// Two handler counts and two thread counts give four runs. Real time is used because the client
// mostly waits for another process, which CPU time would not show.
BENCHMARK(BM_McallRoundTrip)->Arg(1)->Arg(10)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FsSendFile100MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    log_message_init();
    char t[] = "/tmp/bench_ipc_server_XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    g_dir = mkdtemp(t);
    mkdir((g_dir + "/root").c_str(), 0700);
    g_cluster = new qorsim::SimCluster({.nodes = 0x3});
    if (!g_cluster->start())
        return 1;
    pid_t servers = child_on_node_1(run_servers);
    pid_t fsd = child_on_node_1([] { fs_double::serve(1, g_dir + "/root", "/dev/null"); });
    act_as(0);
    wait_for("1.node");
    wait_for("MC10");
    // Taking the baseline here keeps its 5000 exchanges out of the timed part of the first
    // benchmark that reports it.
    raw_ns();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (pid_t p : {servers, fsd}) {
        // The servers loop without an end, so they are killed, and waitpid reaps them before the
        // cluster they use is deleted.
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    sc_close();
    delete g_cluster;
    (void)!system(("rm -rf '" + g_dir + "'").c_str());
    return 0;
}
