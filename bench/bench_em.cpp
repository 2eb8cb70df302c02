// Event posting through the simulator: evt_post of a 768-byte event with 1
// and 8 threads beside a raw typed ioctl round trip of the same EMCMD_POST
// buffer (1416 bytes) with the same threads, and evt_queue into a 64 KiB
// batch buffer beside single posts of the same 100-byte event.
//
// Counters: items_per_second, events per second of all threads.  Aims: a
// post at most 1.2 times the raw round trip's time; batching at least 10
// times the single-post rate.
#include <benchmark/benchmark.h>

#include <string.h>

#include "em_bench_sim.h"
#include "em_post.h"

namespace {

// Each benchmark starts with an empty event store (the first thread empties
// it before the threads start together).
void cluster(const benchmark::State &state)
{
    em_bench_cluster(state.thread_index() == 0);
}

evt_t *make_event(qor_u32 len)
{
    evt_t *e = evt_alloc(EVT_SEV_DEBUG, EVT_DEBUG_CLASS, EVT_NOTIFY, len);
    memset(reinterpret_cast<char *>(e) + EVT_HDR_LEN, 'b', len - EVT_HDR_LEN - 1);
    return e;
}

void BM_raw_post_ioctl(benchmark::State &state)
{
    cluster(state);
    auto *buf = static_cast<evt_post_info_t *>(ioctl_alloc(EMCMD_POST, EM_CMD_SIZE));
    evt_t *e = make_event(MAX_EVENT_LEN);
    memcpy(&buf->evt, e, MAX_EVENT_LEN);
    buf->evt.ordering = EVT_POST_ORDER;
    for (auto _ : state) {
        if (ioctl_call(buf) < 0 || buf->err != 0)
            state.SkipWithError("raw post failed");
    }
    state.SetItemsProcessed(state.iterations());
    evt_free(e, 0);
    ioctl_free(&buf);
}

void BM_evt_post(benchmark::State &state)
{
    cluster(state);
    evt_t *e = make_event(static_cast<qor_u32>(state.range(0)));
    for (auto _ : state) {
        if (evt_post(e) != EM_SUCCESS)
            state.SkipWithError("post failed");
    }
    state.SetItemsProcessed(state.iterations());
    evt_free(e, 0);
}

void BM_evt_queue(benchmark::State &state)
{
    cluster(state);
    evt_t *e = make_event(static_cast<qor_u32>(state.range(0)));
    evt_post_batched_info_t *q = evt_queue_alloc(64 * 1024);
    for (auto _ : state) {
        if (evt_queue(e, &q) != EM_SUCCESS)
            state.SkipWithError("queue failed");
    }
    evt_queue_flush(&q);
    state.SetItemsProcessed(state.iterations());
    ioctl_free(&q);
    evt_free(e, 0);
}

} // namespace

BENCHMARK(BM_raw_post_ioctl)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_evt_post)->Arg(MAX_EVENT_LEN)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_evt_post)->Arg(100)->UseRealTime();
BENCHMARK(BM_evt_queue)->Arg(100)->UseRealTime();

BENCHMARK_MAIN();
