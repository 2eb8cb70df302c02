// The disk-id store beside its standard counterparts, measured in the same
// run: the array shape against std::vector (add, a sample of existence
// checks, walk) and the tree shape against std::set (add, exists, walk),
// for 10^5 and 10^6 ids, with the heap bytes each holds per id.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "qor_dskid.h"

namespace {

// A linear check may read much of the array, so doing all n of them would take time proportional
// to n squared.
constexpr size_t exists_sample = 1000; // linear checks of the array shape

// Keeps one list and rebuilds it when a different size is asked for. The reference always names
// the same vector, so a call with another n changes what earlier callers see; each benchmark
// therefore uses a single n.
const std::vector<dskid_t> &ids(size_t n)
{
    static std::vector<dskid_t> v;
    if (v.size() != n) {
        v.resize(n);
        // Overwrites every slot, including those left from a previous size, so the list depends on
        // n alone. The ids are distinct multiples of 7 (0, 7, 14, ...), and the fixed seed
        // shuffles them the same way each time.
        for (size_t i = 0; i < n; i++)
            v[i] = (dskid_t)i * 7;
        std::shuffle(v.begin(), v.end(), std::mt19937(42));
    }
    return v;
}

size_t heap_in_use()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Call it while the container is still alive and full. Each iteration overwrites the counter, so
// the last one is what gets reported.
void bytes_per_id(benchmark::State &state, size_t before, size_t n)
{
    state.counters["bytes_per_id"] = double(heap_in_use() - before) / double(n);
}

// Builds the store for the lookup and walk benchmarks, outside their timed loops. The caller owns
// it and must release it with dskid_store_free.
dskid_store_t *filled_store(int tree, size_t n)
{
    dskid_store_t *ds = dskid_store_alloc(1, tree);
    for (dskid_t id : ids(n))
        dskid_sp_add(ds, id, 1);
    return ds;
}

void add_store(benchmark::State &state, int tree)
{
    size_t n = (size_t)state.range(0);
    // Fetched before the loop, so a rebuild of the list falls neither in the timing nor in the
    // heap difference.
    const auto &v = ids(n);
    for (auto _ : state) {
        size_t before = heap_in_use();
        dskid_store_t *ds = dskid_store_alloc(1, tree);
        for (dskid_t id : v)
            dskid_sp_add(ds, id, 1);
        benchmark::DoNotOptimize(ds->ds_ids);
        // The heap must be read before the store is freed, and neither step belongs to the cost of
        // adding.
        state.PauseTiming();
        bytes_per_id(state, before, n);
        dskid_store_free(&ds);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)n);
}

void BM_ArrayAdd(benchmark::State &state)
{
    add_store(state, 0);
}
void BM_TreeAdd(benchmark::State &state)
{
    add_store(state, 1);
}

void BM_VectorPushBack(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    const auto &v = ids(n);
    for (auto _ : state) {
        size_t before = heap_in_use();
        // No reserve() call, so the regrowth is timed and the spare capacity counts in
        // bytes_per_id. With doubling, 100000 ids end in 131072 slots.
        std::vector<std::pair<dskid_t, int>> out;
        for (dskid_t id : v)
            out.push_back({id, 1});
        benchmark::DoNotOptimize(out.data());
        state.PauseTiming();
        bytes_per_id(state, before, n);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)n);
}

void BM_SetInsert(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    const auto &v = ids(n);
    for (auto _ : state) {
        size_t before = heap_in_use();
        std::set<std::pair<dskid_t, int>> s;
        for (dskid_t id : v)
            s.insert({id, 1});
        state.PauseTiming();
        bytes_per_id(state, before, n);
        // Frees the nodes while the timer is paused, leaving the destructor an empty set once
        // timing resumes.
        s.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)n);
}

void BM_ArrayExists(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    dskid_store_t *ds = filled_store(0, n);
    const auto &v = ids(n);
    // The stride n / exists_sample spreads the checks over the insertion order: for n = 100000 it
    // is 100, giving positions 0, 100, ..., 99900. n must be at least exists_sample, or the stride
    // becomes 0 and the same id is checked each time. Each id looked up was added, so these are
    // all hits.
    for (auto _ : state)
        for (size_t i = 0; i < exists_sample; i++)
            benchmark::DoNotOptimize(dskid_sp_exists(ds, v[i * (n / exists_sample)], 1));
    state.SetItemsProcessed(state.iterations() * (int64_t)exists_sample);
    dskid_store_free(&ds);
}

void BM_VectorFind(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    const auto &v = ids(n);
    std::vector<std::pair<dskid_t, int>> vec;
    for (dskid_t id : v)
        vec.push_back({id, 1});
    // Uses the same ids as the array check. For n = 100000 a match lies 49950 entries in on
    // average, so the time grows with n.
    for (auto _ : state)
        for (size_t i = 0; i < exists_sample; i++)
            benchmark::DoNotOptimize(
                std::find(vec.begin(), vec.end(), std::make_pair(v[i * (n / exists_sample)], 1)));
    state.SetItemsProcessed(state.iterations() * (int64_t)exists_sample);
}

void BM_TreeExists(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    dskid_store_t *ds = filled_store(1, n);
    // Looks up all n ids rather than a sample, and the items count follows. ids(n) merely compares
    // sizes here, as filled_store has already built the list.
    for (auto _ : state)
        for (dskid_t id : ids(n))
            benchmark::DoNotOptimize(dskid_sp_exists(ds, id, 1));
    state.SetItemsProcessed(state.iterations() * (int64_t)n);
    dskid_store_free(&ds);
}

void BM_SetFind(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    std::set<std::pair<dskid_t, int>> s;
    for (dskid_t id : ids(n))
        s.insert({id, 1});
    for (auto _ : state)
        for (dskid_t id : ids(n))
            benchmark::DoNotOptimize(s.find({id, 1}));
    state.SetItemsProcessed(state.iterations() * (int64_t)n);
}

void walk_store(benchmark::State &state, int tree)
{
    size_t n = (size_t)state.range(0);
    dskid_store_t *ds = filled_store(tree, n);
    for (auto _ : state) {
        // The cursor restarts from 0 on each pass; dskid_sp_getnext advances it through the
        // pointer and ends the loop by returning 0.
        qor_u32 iter = 0;
        dskid_t id;
        int sp;
        while (dskid_sp_getnext(ds, &iter, &id, &sp))
            benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)n);
    dskid_store_free(&ds);
}

void BM_ArrayWalk(benchmark::State &state)
{
    walk_store(state, 0);
}
void BM_TreeWalk(benchmark::State &state)
{
    walk_store(state, 1);
}

void BM_VectorWalk(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    std::vector<std::pair<dskid_t, int>> vec;
    for (dskid_t id : ids(n))
        vec.push_back({id, 1});
    // Reads each id in place, with no call per element, so this is the floor for the array walk.
    for (auto _ : state)
        for (const auto &p : vec)
            benchmark::DoNotOptimize(p.first);
    state.SetItemsProcessed(state.iterations() * (int64_t)n);
}

void BM_SetWalk(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    std::set<std::pair<dskid_t, int>> s;
    for (dskid_t id : ids(n))
        s.insert({id, 1});
    // Visits the ids in ascending order although they were inserted shuffled, so the walk follows
    // node links instead of consecutive memory.
    for (auto _ : state)
        for (const auto &p : s)
            benchmark::DoNotOptimize(p.first);
    state.SetItemsProcessed(state.iterations() * (int64_t)n);
}

} // namespace

// Expands to calls chained onto the registration, so each benchmark runs at both sizes. Going from
// one size to the other makes ids() rebuild its list, which happens during setup and not in a
// timed loop.
#define SIZES ->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_VectorPushBack) SIZES;
BENCHMARK(BM_ArrayAdd) SIZES;
BENCHMARK(BM_VectorFind) SIZES;
BENCHMARK(BM_ArrayExists) SIZES;
BENCHMARK(BM_VectorWalk) SIZES;
BENCHMARK(BM_ArrayWalk) SIZES;
BENCHMARK(BM_SetInsert) SIZES;
BENCHMARK(BM_TreeAdd) SIZES;
BENCHMARK(BM_SetFind) SIZES;
BENCHMARK(BM_TreeExists) SIZES;
BENCHMARK(BM_SetWalk) SIZES;
BENCHMARK(BM_TreeWalk) SIZES;

BENCHMARK_MAIN();
