// Thread-pool dispatch of 10^6 no-op items with 1 and 8 workers, beside
// two baselines with the same consumers: a plain mutex-and-condition-
// variable queue, and plain pthreads running the pool's own hand-off (the
// most recently idle worker first, one wake per request), so the figures
// show what the pool's locks and allocation hooks add; the pool once more
// with the allocation hooks' counter look-up off (memcount_no_dl); and the
// cost of an injection site that has nothing armed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include "qor_inject.h"
#include "qor_memhooks.h"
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
    const int workers = static_cast<int>(state.range(0));
    qor_thdpool_t *pool = qor_thdpool_create(workers, workers, 1, 0, -1, "benchpool", nullptr, nullptr);
    for (auto _ : state) {
        g_done = 0;
        for (long i = 0; i < ITEMS; i++)
            qor_thdpool_dispatch(pool, bench_noop, nullptr);
        wait_done(ITEMS);
    }
    qor_thdpool_destroy(pool);
    state.SetItemsProcessed(state.iterations() * ITEMS);
}

// The same with the allocation hooks never looking for a counter.
void BM_PoolDispatchNoCounterLookup(benchmark::State &state)
{
    int saved = memcount_no_dl;
    memcount_no_dl = 1;
    BM_PoolDispatch(state);
    memcount_no_dl = saved;
}

// Baseline: plain pthreads with the pool's hand-off. An idle worker waits
// on its own condition on a list, most recently idle first; a dispatch
// hands its item straight to the front idle worker and wakes only it, or
// queues the item when none is idle; a worker takes queued items before
// it goes idle again.
class HandoffPool {
public:
    explicit HandoffPool(int workers) : workers_(workers, this)
    {
        for (auto &w : workers_)
            pthread_create(&w.thread, nullptr, start, &w);
    }
    ~HandoffPool()
    {
        pthread_mutex_lock(&m_);
        stop_ = true;
        for (auto &w : workers_)
            pthread_cond_signal(&w.cv);
        pthread_mutex_unlock(&m_);
        for (auto &w : workers_)
            pthread_join(w.thread, nullptr);
    }
    void push(void (*fn)(void *), void *arg)
    {
        pthread_mutex_lock(&m_);
        if (!idle_.empty()) {
            worker *w = idle_.back(); /* the most recently idle */
            idle_.pop_back();
            w->item = {fn, arg};
            w->has_item = true;
            pthread_cond_signal(&w->cv);
        } else {
            queue_.emplace_back(fn, arg);
        }
        pthread_mutex_unlock(&m_);
    }

private:
    using item_t = std::pair<void (*)(void *), void *>;
    struct worker {
        HandoffPool *pool = nullptr;
        pthread_t thread{};
        pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
        item_t item{};
        bool has_item = false;
    };

    static void *start(void *p)
    {
        auto *w = static_cast<worker *>(p);
        w->pool->run(w);
        return nullptr;
    }
    void run(worker *w)
    {
        pthread_mutex_lock(&m_);
        for (;;) {
            item_t item;
            if (w->has_item) {
                item = w->item;
                w->has_item = false;
            } else if (!queue_.empty()) {
                item = queue_.front();
                queue_.pop_front();
            } else if (stop_) {
                break;
            } else {
                idle_.push_back(w);
                while (!w->has_item && !stop_)
                    pthread_cond_wait(&w->cv, &m_);
                continue;
            }
            pthread_mutex_unlock(&m_);
            item.first(item.second);
            pthread_mutex_lock(&m_);
        }
        pthread_mutex_unlock(&m_);
    }

    struct workers_t : std::vector<worker> {
        workers_t(int n, HandoffPool *pool) : std::vector<worker>(static_cast<size_t>(n))
        {
            for (auto &w : *this)
                w.pool = pool;
        }
    };

    pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
    std::deque<item_t> queue_;
    std::vector<worker *> idle_;
    bool stop_ = false;
    workers_t workers_;
};

// ITEMS no-op items through a baseline queue of state.range(0) workers.
template <class Queue>
void BM_BaselineDispatch(benchmark::State &state)
{
    Queue queue(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        g_done = 0;
        for (long i = 0; i < ITEMS; i++)
            queue.push(bench_noop, nullptr);
        wait_done(ITEMS);
    }
    state.SetItemsProcessed(state.iterations() * ITEMS);
}

void BM_HandoffPoolDispatch(benchmark::State &state)
{
    BM_BaselineDispatch<HandoffPool>(state);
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
    BM_BaselineDispatch<PlainQueue>(state);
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
BENCHMARK(BM_PoolDispatchNoCounterLookup)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_HandoffPoolDispatch)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainQueueDispatch)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NoInjectionSite);
BENCHMARK(BM_UnarmedInjectionSite);

BENCHMARK_MAIN();
