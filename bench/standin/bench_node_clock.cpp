// The wall clock of a simulated node: clock_gettime(CLOCK_REALTIME) through
// the node library (libqorsim_node.so, a node's clock set 1 s ahead) beside
// the plain libc call, both timed in the same iterations (counters
// plain_ns, node_ns, x_plain; the aim is x_plain <= 2).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using gettime_fn = int (*)(clockid_t, timespec *);

// A batch this long spreads the cost of the two steady_clock reads around it: 50 ns of overhead
// would add only 0.05 ns per call.
constexpr int calls = 1000;

// A writable array, because mkdtemp() replaces the X's in place. remove_state() later reads the
// real name from it.
char state_dir[] = "/tmp/qorbench-clock-XXXXXX";

void remove_state()
{
    std::string d = state_dir;
    // Removal goes from the inside out, since rmdir() takes only empty directories. Steps for
    // paths that were never created simply fail.
    unlink((d + "/nodes/0/clock").c_str());
    rmdir((d + "/nodes/0").c_str());
    rmdir((d + "/nodes").c_str());
    rmdir(state_dir);
}

/* A node 0 whose clock file says 1 s ahead, and the library's call. */
gettime_fn node_clock_gettime()
{
    // Setup runs once, and a failure is remembered too: later calls return the same null pointer.
    static gettime_fn fn = []() -> gettime_fn {
        const char *dir = mkdtemp(state_dir);
        if (!dir)
            return nullptr;
        // Registered as soon as the directory exists, so the early returns below still leave it to
        // be removed at exit.
        atexit(remove_state);
        std::string nodes = std::string(dir) + "/nodes", n0 = nodes + "/0";
        mkdir(nodes.c_str(), 0700);
        mkdir(n0.c_str(), 0700);
        int fd = open((n0 + "/clock").c_str(), O_RDWR | O_CREAT, 0600);
        // The offset is in microseconds, so 1000000 is one second, stored as a native 8-byte
        // integer.
        int64_t ahead = 1000000;
        if (fd < 0 || pwrite(fd, &ahead, sizeof(ahead), 0) != sizeof(ahead))
            return nullptr;
        close(fd);
        // Both variables are set before the library is loaded, so they are in place for its
        // load-time code as well as for its first call.
        setenv("QORSIM_STATE", dir, 1);
        setenv("QORSIM_NODE", "0", 1);
        // RTLD_LOCAL keeps the library's clock_gettime out of the global scope, so the plain calls
        // and steady_clock stay with libc. Only the pointer from dlsym() reaches the node's
        // version.
        void *h = dlopen(QORSIM_NODE_LIB, RTLD_NOW | RTLD_LOCAL);
        return h ? reinterpret_cast<gettime_fn>(dlsym(h, "clock_gettime")) : nullptr;
    }();
    return fn;
}

double time_calls(gettime_fn f)
{
    timespec ts;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; i++) {
        f(CLOCK_REALTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / calls;
}

void BM_realtime_node_vs_plain(benchmark::State &state)
{
    gettime_fn node = node_clock_gettime();
    if (!node) {
        state.SkipWithError("cannot load " QORSIM_NODE_LIB);
        return;
    }
    timespec a, b;
    clock_gettime(CLOCK_REALTIME, &a);
    node(CLOCK_REALTIME, &b);
    // The node's clock is read second, so it is at least a full second later and the whole seconds
    // differ by 1 or more: 10.9 against 11.9 gives 11 - 10 = 1.
    if (b.tv_sec - a.tv_sec < 1) {
        state.SkipWithError("the node library does not shift the clock");
        return;
    }
    double plain_ns = 0, node_ns = 0;
    for (auto _ : state) {
        // Both sides go through the same function pointer type, so the indirect call costs them
        // the same.
        plain_ns += time_calls(&clock_gettime);
        node_ns += time_calls(node);
    }
    double it = static_cast<double>(state.iterations());
    state.counters["plain_ns"] = plain_ns / it;
    state.counters["node_ns"] = node_ns / it;
    state.counters["x_plain"] = plain_ns > 0 ? node_ns / plain_ns : 0;
}
BENCHMARK(BM_realtime_node_vs_plain);

} // namespace

BENCHMARK_MAIN();
