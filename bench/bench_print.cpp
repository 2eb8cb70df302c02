/*
 * Lines per second to a file: qor_print synchronous (one flush a line,
 * as the library prints), qor_print through the ring, and beside them a
 * plain fprintf of a line of the same length. Standard output goes to a
 * scratch file; the report goes to standard error.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <atomic>
#include <iostream>
#include "osdep_internal.h"

namespace {

/* What qor_print writes for "line %ld of the benchmark\n", give or take
 * the digits. */
const char same_line[] =
    "2024-01-01 00:00:00.00 UTC {123456} {bench_print         } line %ld of the benchmark\n";

void BM_fprintf_baseline(benchmark::State &state)
{
    long i = 0;
    for (auto _ : state)
        fprintf(stdout, same_line, i++);
    fflush(stdout);
    state.SetItemsProcessed(state.iterations());
}

void BM_fprintf_flush_each_line(benchmark::State &state)
{
    long i = 0;
    for (auto _ : state) {
        fprintf(stdout, same_line, i++);
        fflush(stdout);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_qor_print_sync(benchmark::State &state)
{
    long i = 0;
    for (auto _ : state)
        qor_print("line %ld of the benchmark\n", i++);
    state.SetItemsProcessed(state.iterations());
}

std::atomic<bool> ring_on{false};

/* Writer side of the ring; the printer drains it to the file meanwhile.
 * "drops" and "waits" count messages dropped and writers that waited
 * for a full ring during the run. */
void BM_qor_print_ring(benchmark::State &state)
{
    if (state.thread_index() == 0 && !ring_on.exchange(true)) {
        qor_thread_change_name(0, "bench_print");
        qor_setup_async_printing(0);
    }
    qor_prt_state before;
    qor_prt_get_state(&before);
    long i = 0;
    for (auto _ : state)
        qor_print("line %ld of the benchmark\n", i++);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        qor_wait_for_async_prt_flush(10000000);
        qor_prt_state after;
        qor_prt_get_state(&after);
        state.counters["drops"] = after.dropped_total - before.dropped_total;
        state.counters["waits"] = after.waitcnt - before.waitcnt;
    }
}

BENCHMARK(BM_fprintf_baseline);
BENCHMARK(BM_fprintf_flush_each_line);
BENCHMARK(BM_qor_print_sync);
BENCHMARK(BM_qor_print_ring)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    char path[] = "/tmp/qor_bench_print_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    unlink(path);
    fflush(stdout);
    dup2(fd, 1);
    close(fd);
    qor_thread_change_name(0, "bench_print");

    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
