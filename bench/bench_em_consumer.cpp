// Event consumption from 8 nodes through the simulator: evt_get_next and
// evt_ack of every event (flow control on, then off) beside a raw loop of
// EMCMD_NEXTEVT and EMCMD_ACKEVT over the same events; post-to-delivery
// latency (p50, p99) of both; and the consumer's queue memory under a flood
// with flow control off.
//
// A process has one consumer handle for its life: the raw figures run
// first, before the handle exists, so that no getter takes their events.
// Each iteration posts 200 events on every node (as the nodes' kernels,
// outside the timing), then takes and acknowledges all of them.
//
// Counters: items_per_second (events); p50_us, p99_us; queue_bytes and
// bytes_per_event.  Aim: the consumer at most 2 times the raw loop's time.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "em_consumer.h"
#include "em_post.h"
#include "evt_consumer_impl.h"
#include "qorsim/sim_cluster.h"

namespace {

constexpr int nodes = 8;
constexpr int per_node = 200;
constexpr int consumer_id = CONSUMER_WEXTOR;

qorsim::SimCluster &cluster()
{
    static std::unique_ptr<qorsim::SimCluster> c = [] {
        auto p = std::make_unique<qorsim::SimCluster>(qorsim::SimClusterOptions{.nodes = 0xFF});
        if (!p->start())
            abort();
        setenv("QOR_DEVICE", p->device(0).c_str(), 1);
        em_producer_init();
        return p;
    }();
    return *c;
}

std::string raw_event_hex()
{
    evt_largest_evt_t e = {};
    evt_init(&e.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY, 100);
    e.hdr.ordering = EVT_POST_ORDER;
    memset(e.data, 'c', 100 - EVT_HDR_LEN - 1);
    std::string hex;
    char two[3];
    for (int i = 0; i < 100; i++) {
        snprintf(two, sizeof two, "%02x", reinterpret_cast<const unsigned char *>(&e)[i]);
        hex += two;
    }
    return hex;
}

bool post_on(int n, int count)
{
    static const std::string hex = raw_event_hex();
    return cluster().ctl_ok("event post " + std::to_string(n) + " --raw " + hex + " --repeat " +
                            std::to_string(count));
}

bool post_everywhere(int count)
{
    for (int n = 0; n < nodes; n++)
        if (!post_on(n, count))
            return false;
    return true;
}

double now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double posted_us(const evt_t *e)
{
    return static_cast<double>(e->evt_time >> 32) * 1e6 + static_cast<double>(e->evt_time & 0xFFFFFFFFu);
}

void percentiles(benchmark::State &state, std::vector<double> &lat)
{
    if (lat.empty())
        return;
    std::sort(lat.begin(), lat.end());
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
}

// Posts one event per iteration, on each node in turn, and takes it with
// take(node, &latency); p50 and p99 of the latencies.
template <class Take>
void latency_run(benchmark::State &state, Take &&take)
{
    std::vector<double> lat;
    int n = 0;
    for (auto _ : state) {
        n = (n + 1) % nodes;
        if (!post_on(n, 1))
            state.SkipWithError("post failed");
        double l = 0;
        if (!take(n, &l))
            state.SkipWithError("take failed");
        lat.push_back(l);
    }
    percentiles(state, lat);
}

// ---- the raw loop ----

struct raw_buffers {
    em_cl_nextevt_t *next = static_cast<em_cl_nextevt_t *>(ioctl_alloc(EMCMD_NEXTEVT, EM_NEXTEVT_SIZE));
    em_cl_ackevt_t *ack =
        static_cast<em_cl_ackevt_t *>(ioctl_alloc(EMCMD_ACKEVT, sizeof(em_cl_ackevt_t) + sizeof(evt_id_t)));
    ~raw_buffers()
    {
        ioctl_free(&next);
        ioctl_free(&ack);
    }
};

// Fetches node n's next event (waiting up to `ticks`) and acknowledges it.
bool raw_take(raw_buffers &b, int n, int ticks, double *latency)
{
    ioctl_reinitn(b.next, EMCMD_NEXTEVT, EM_NEXTEVT_SIZE);
    b.next->hdr.io_node = static_cast<node_t>(n);
    b.next->c_pid = getpid();
    b.next->c_id = consumer_id;
    b.next->blocking = ticks > 0;
    b.next->num_ticks = ticks;
    if (ioctl_call(b.next) < 0 || b.next->err != 0)
        return false;
    if (latency != nullptr)
        *latency = now_us() - posted_us(&b.next->evt);
    ioctl_reinitn(b.ack, EMCMD_ACKEVT, sizeof(em_cl_ackevt_t) + sizeof(evt_id_t));
    b.ack->hdr.io_node = static_cast<node_t>(n);
    b.ack->c_id = consumer_id;
    b.ack->cnt = 1;
    b.ack->ids[0] = b.next->evt.evt_id;
    return ioctl_call(b.ack) >= 0 && b.ack->err == 0;
}

void BM_raw_nextevt_ackevt(benchmark::State &state)
{
    cluster();
    raw_buffers b;
    for (auto _ : state) {
        state.PauseTiming();
        if (!post_everywhere(per_node))
            state.SkipWithError("post failed");
        state.ResumeTiming();
        for (int n = 0; n < nodes; n++)
            while (raw_take(b, n, 0, nullptr)) {
            }
    }
    state.SetItemsProcessed(state.iterations() * nodes * per_node);
}

void BM_raw_latency(benchmark::State &state)
{
    cluster();
    raw_buffers b;
    latency_run(state, [&](int n, double *l) { return raw_take(b, n, 100, l); });
}

// ---- the consumer ----

evt_consumer_handle_t handle()
{
    static evt_consumer_handle_t h = [] {
        cluster();
        evt_consumer_handle_t x = nullptr;
        evt_get_handle(&x, static_cast<evt_consumers_enum>(consumer_id));
        return x;
    }();
    return h;
}

bool take_and_ack(evt_consumer_handle_t h, double *latency)
{
    evt_t *e = nullptr;
    if (evt_get_next(h, 1, 10, &e) != EM_SUCCESS)
        return false;
    if (latency != nullptr)
        *latency = now_us() - posted_us(e);
    int r = evt_ack(h, &e->evt_id);
    evt_free(e, 0);
    return r == EM_SUCCESS;
}

void BM_consumer_get_next_ack(benchmark::State &state)
{
    evt_consumer_handle_t h = handle();
    if (state.range(0) == 0)
        evt_set_no_max_threshold(h);
    for (auto _ : state) {
        state.PauseTiming();
        if (!post_everywhere(per_node))
            state.SkipWithError("post failed");
        state.ResumeTiming();
        for (int i = 0; i < nodes * per_node; i++)
            if (!take_and_ack(h, nullptr)) {
                state.SkipWithError("take or ack failed");
                break;
            }
    }
    state.SetItemsProcessed(state.iterations() * nodes * per_node);
    state.SetLabel(state.range(0) ? "flow control on" : "flow control off");
}

void BM_consumer_latency(benchmark::State &state)
{
    evt_consumer_handle_t h = handle();
    latency_run(state, [&](int, double *l) { return take_and_ack(h, l); });
}

// The queue after a flood of 20,000 events on node 1 with flow control off.
void BM_consumer_flood_memory(benchmark::State &state)
{
    evt_consumer_handle_t h = handle();
    evt_set_no_max_threshold(h);
    constexpr int flood = 20000;
    double bytes = 0;
    for (auto _ : state) {
        if (!post_on(1, flood))
            state.SkipWithError("post failed");
        for (;;) {
            qor::mutex_guard g(&h->lock);
            if (h->pending_evt_count[1] >= flood)
                break;
            g.unlock();
            usleep(1000);
        }
        {
            qor::mutex_guard g(&h->lock);
            bytes = 0;
            for (ulv_dlist_t *l = h->events.next; l != &h->events; l = l->next)
                bytes += static_cast<double>(offsetof(evt_usr_list_t, evt) +
                                             reinterpret_cast<evt_usr_list_t *>(l)->evt.total_len);
        }
        for (int i = 0; i < flood; i++)
            if (!take_and_ack(h, nullptr)) {
                state.SkipWithError("drain failed");
                break;
            }
    }
    state.counters["queue_bytes"] = bytes;
    state.counters["bytes_per_event"] = bytes / flood;
}

} // namespace

BENCHMARK(BM_raw_nextevt_ackevt)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_latency)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_consumer_get_next_ack)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_consumer_latency)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_consumer_flood_memory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
