// Thread-pool dispatch of 10^6 no-op items with 1 and 8 workers, beside a
// plain mutex-and-condition-variable queue with the same consumers; and
// the cost of an injection site that has nothing armed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "qor_inject.h"
#include "qor_thdpool.h"

namespace {

constexpr long ITEMS = 1000000;

std::atomic<long> g_done;

extern "C" void bench_noop(void *)
{
    g_done.fetch_add(1, std::memory_order_relaxed);
}

void wait_done(long n)
{
    while (g_done.load(std::memory_order_relaxed) < n)
        std::this_thread::yield();
}

void BM_PoolDispatch(benchmark::State &state)
{
    const int workers = (int)state.range(0);
    qor_thdpool_t *pool =
        qor_thdpool_create(workers, workers, 1, 0, -1, "benchpool", nullptr, nullptr);
    for (auto _ : state) {
        g_done = 0;
        for (long i = 0; i < ITEMS; i++)
            qor_thdpool_dispatch(pool, bench_noop, nullptr);
        wait_done(ITEMS);
    }
    qor_thdpool_destroy(pool);
    state.SetItemsProcessed(state.iterations() * ITEMS);
}

// The baseline: one mutex, one condition variable, a deque of items.
class PlainQueue {
public:
    explicit PlainQueue(int workers)
    {
        for (int i = 0; i < workers; i++)
            threads_.emplace_back([this] { run(); });
    }
    ~PlainQueue()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto &t : threads_)
            t.join();
    }
    void push(void (*fn)(void *), void *arg)
    {
        {
            std::lock_guard<std::mutex> g(m_);
            q_.emplace_back(fn, arg);
        }
        cv_.notify_one();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [this] { return stop_ || !q_.empty(); });
            if (q_.empty())
                return;
            auto item = q_.front();
            q_.pop_front();
            g.unlock();
            item.first(item.second);
            g.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<void (*)(void *), void *>> q_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

void BM_PlainQueueDispatch(benchmark::State &state)
{
    PlainQueue queue((int)state.range(0));
    for (auto _ : state) {
        g_done = 0;
        for (long i = 0; i < ITEMS; i++)
            queue.push(bench_noop, nullptr);
        wait_done(ITEMS);
    }
    state.SetItemsProcessed(state.iterations() * ITEMS);
}

inj_point_t bench_points[3] = {
    {{0, "now", ""}, nullptr, nullptr},
    {{1, "delay", ""}, nullptr, nullptr},
    {{2, "site", ""}, nullptr, nullptr},
};

extern "C" unsigned int bench_inj_action(void *, qor_inj_t *, inj_action_t *)
{
    return 0;
}

inj_action_t bench_actions[1] = {{{0, "noop", ""}, nullptr, bench_inj_action, nullptr}};

// Injection registered, nothing armed at the point: the three quick tests.
void BM_UnarmedInjectionSite(benchmark::State &state)
{
    init_inj_context(bench_points, 3, bench_actions, 1);
    for (auto _ : state) {
        void *ctx = &state;
        benchmark::DoNotOptimize(ctx);
        qor_inj(2, ctx);
    }
    cleanup_inj_context();
}

// Baseline for the site: the same loop without a site.
void BM_NoInjectionSite(benchmark::State &state)
{
    for (auto _ : state) {
        void *ctx = &state;
        benchmark::DoNotOptimize(ctx);
    }
}

} // namespace

BENCHMARK(BM_PoolDispatch)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainQueueDispatch)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NoInjectionSite);
BENCHMARK(BM_UnarmedInjectionSite);

BENCHMARK_MAIN();
