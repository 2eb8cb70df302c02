// Call 477 (the node's zone) with 1, 10 and 50 client threads on node 2,
// answered first by "mcall serve" (checks and an unsupported answer) and
// then by the node server's "MCHDLR" service on node 0, in the same run
// (counter x_serve: the node server's rate / the frame's rate).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hulmad_bench_child.h"
#include "qor_fs_client.h"
#include "qor_ioctl.h"
#include "qor_ipcmsg.h"
#include "qor_mcall.h"
#include "qor_node_root.h"
#include "qor_node_utils.h"
#include "qor_status.h"
#include "qorsim/sim_cluster.h"

namespace {

constexpr int calls_per_client = 200;
constexpr qor_u32 timezone_size = 1360;

qorsim::SimCluster *g_cluster;
std::string g_root;

status_t timezone_call()
{
    auto *hdr = static_cast<mcall_t *>(mcall_alloc(MC_TIMEZONE, timezone_size));
    status_t s = qorcall(&hdr);
    mcall_free(hdr);
    return s;
}

// Waits until the server answering 477 answers with `status`.
bool wait_for_server(status_t status)
{
    if (!g_cluster->wait("name MCHDLR", std::chrono::seconds(10)))
        return false;
    (void)qoropen_sys(0);
    status_t last = -1;
    for (int i = 0; i < 500; i++) {
        if ((last = timezone_call()) == status)
            return true;
        usleep(10000);
    }
    fprintf(stderr, "477 answered %d, not %d\n", last, status); // why the run is skipped
    return false;
}

// Calls per second of `clients` threads, each making calls_per_client calls.
double rate(int clients)
{
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; i++)
        threads.emplace_back([&] {
            (void)qoropen_sys(0);
            for (int k = 0; k < calls_per_client; k++)
                benchmark::DoNotOptimize(timezone_call());
        });
    for (std::thread &t : threads)
        t.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return clients * calls_per_client / s;
}

// The rate of a server started on node 0 by body, once its answer to 477
// is `answers`; 0 when it never answers so.
double measure(const std::function<void()> &body, status_t answers, int clients)
{
    pid_t pid = hulmad_bench::start_child(*g_cluster, 0, body);
    double r = wait_for_server(answers) ? rate(clients) : 0;
    hulmad_bench::stop_child(pid);
    return r;
}

void serve_frame()
{
    execl(QOR_MCALL_TOOL, "mcall", "serve", static_cast<char *>(nullptr));
}

void serve_node_server()
{
    hulmad_bench::serve_node_server(g_root);
}

void BM_Timezone(benchmark::State &state)
{
    const int clients = static_cast<int>(state.range(0));
    double serve_rate = 0, hulmad_rate = 0;
    for (auto _ : state) {
        double f = measure(serve_frame, TE_INVALID, clients);
        double h = measure(serve_node_server, TE_PASS, clients);
        if (f == 0 || h == 0) {
            state.SkipWithError(f == 0 ? "mcall serve did not answer" : "the node server did not answer");
            return;
        }
        serve_rate += f;
        hulmad_rate += h;
    }
    state.counters["serve_per_s"] = serve_rate / static_cast<double>(state.iterations());
    state.counters["hulmad_per_s"] = hulmad_rate / static_cast<double>(state.iterations());
    state.counters["x_serve"] = hulmad_rate / serve_rate;
}

BENCHMARK(BM_Timezone)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    g_cluster = new qorsim::SimCluster({.nodes = 0x7});
    if (!g_cluster->start())
        return 1;
    g_root = g_cluster->state_dir() + "/bench_root";
    mkdir(g_root.c_str(), 0700);
    setenv("QOR_DEVICE", g_cluster->device(2).c_str(), 1);
    sc_open();
    log_message_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    g_cluster->stop();
    return 0;
}
