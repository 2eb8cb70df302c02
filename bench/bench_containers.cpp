// Containers beside their standard counterparts, measured in the same run:
// the generic hash map (put and get of 10^6 text and UUID keys; throughput,
// the longest single put, which is where a rehash lands, and the heap the
// full map holds) against std::unordered_map, and the AVL tree (10^6
// inserts and deletes) against std::set.
//
// Every put of both maps is timed alike, so the clock reads weigh equally
// on both throughputs.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "qor_avl.h"
#include "qor_hashtable.h"

namespace {

// Each map benchmark puts and then gets this many keys, and each tree benchmark inserts and
// deletes as many, so every items count below is 2 * N per iteration.
constexpr size_t N = 1000000;

using clock_type = std::chrono::steady_clock;

// Built once, on the first call, and kept until the program ends. The first benchmark asks for the
// keys before it takes its heap baseline, so their memory stays out of heap_MB.
const std::vector<std::string> &text_keys()
{
    // The strings are never changed after this, so the c_str() pointers handed to the hash table
    // stay valid throughout. The multiplier and the modulus share no factor and i stays below the
    // modulus, so no key repeats: i = 1 gives "vv.7919", while i = 1263 wraps from 10001697 to
    // "vv.1678".
    static std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        k.reserve(N);
        for (size_t i = 0; i < N; i++)
            k.push_back("vv." + std::to_string(i * 7919 % 10000019));
        return k;
    }();
    return keys;
}

using uuid_key = std::array<unsigned char, 16>;

// Unlike the text keys, these differ from one run of the program to the next. Within a run both
// maps get the same ones, in the same order.
const std::vector<uuid_key> &uuid_keys()
{
    static std::vector<uuid_key> keys = [] {
        std::vector<uuid_key> k(N);
        for (auto &u : k)
            uuid_generate(u.data());
        return k;
    }();
    return keys;
}

// std::unordered_map has no ready-made hash for std::array, so this one folds the 16 bytes into
// one word.
struct uuid_key_hash {
    size_t operator()(const uuid_key &u) const
    {
        size_t a, b;
        // memcpy reads the halves without assuming that a byte array is aligned for size_t.
        std::memcpy(&a, u.data(), sizeof(a));
        std::memcpy(&b, u.data() + 8, sizeof(b));
        // Multiplying one half first keeps equal halves from cancelling to zero, as a plain a ^ b
        // would.
        return a ^ (b * 0x9E3779B97F4A7C15ull);
    }
};

size_t heap_in_use()
{
    struct mallinfo2 mi = mallinfo2();
    // malloc counts blocks it maps separately in hblkhd, not in uordblks. A large bucket array can
    // be such a block, so both are needed.
    return mi.uordblks + mi.hblkhd;
}

// Filled afresh for each iteration; the benchmarks then keep the maximum of each field over all
// iterations.
struct run_stats {
    double max_put_us = 0;
    double heap_mb = 0;
};

// Put is a template parameter so that the call can be inlined, rather than adding an indirect call
// to each measured put.
template <typename Put>
void timed_puts(size_t n, Put put, run_stats *st)
{
    for (size_t i = 0; i < n; i++) {
        auto t0 = clock_type::now();
        put(i);
        // The clock is read again right after put returns, so updating the maximum falls outside
        // the measured interval, though still inside the benchmark's own time.
        double us = std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
        st->max_put_us = std::max(st->max_put_us, us);
    }
}

void report(benchmark::State &state, const run_stats &worst)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * N)); // puts + gets
    state.counters["max_put_us"] = worst.max_put_us;
    state.counters["heap_MB"] = worst.heap_mb;
}

void BM_hashtable_text(benchmark::State &state)
{
    const auto &keys = text_keys();
    run_stats worst;
    for (auto _ : state) {
        // Taken before the table is created, so the table's own header and first buckets count as
        // well as its growth.
        size_t before = heap_in_use();
        hashtable_t *t = create_string_hashtable(16, 0.75f);
        run_stats st;
        timed_puts(
            N,
            [&](size_t i) {
                // Stores i + 1 so that the first key does not get a null pointer as its value.
                hashtable_put(t, const_cast<char *>(keys[i].c_str()), reinterpret_cast<void *>(i + 1));
            },
            &st);
        // Read while the table is full: after the last put and before delete_hashtable. Dividing
        // by 1 << 20 gives units of 1048576 bytes.
        st.heap_mb = static_cast<double>(heap_in_use() - before) / (1 << 20);
        for (size_t i = 0; i < N; i++)
            benchmark::DoNotOptimize(hashtable_get(t, const_cast<char *>(keys[i].c_str())));
        // Frees the table before the next iteration takes its baseline. The timer is still
        // running, so teardown is part of the measured time, as it is for the standard map.
        delete_hashtable(t);
        worst.max_put_us = std::max(worst.max_put_us, st.max_put_us);
        worst.heap_mb = std::max(worst.heap_mb, st.heap_mb);
    }
    report(state, worst);
}

void BM_unordered_map_text(benchmark::State &state)
{
    const auto &keys = text_keys();
    run_stats worst;
    for (auto _ : state) {
        size_t before = heap_in_use();
        // Created with new so that the map object itself is on the heap and counted, and so that
        // delete can end its life at a chosen point.
        auto *m = new std::unordered_map<std::string, void *>();
        // The default limit is 1.0; this matches the 0.75f given to the hash table, so that the
        // two are compared at the same setting.
        m->max_load_factor(0.75f);
        run_stats st;
        timed_puts(
            N, [&](size_t i) { (*m)[keys[i]] = reinterpret_cast<void *>(i + 1); }, &st);
        st.heap_mb = static_cast<double>(heap_in_use() - before) / (1 << 20);
        for (size_t i = 0; i < N; i++)
            benchmark::DoNotOptimize(m->find(keys[i]));
        delete m;
        worst.max_put_us = std::max(worst.max_put_us, st.max_put_us);
        worst.heap_mb = std::max(worst.heap_mb, st.heap_mb);
    }
    report(state, worst);
}

void BM_hashtable_uuid(benchmark::State &state)
{
    const auto &keys = uuid_keys();
    run_stats worst;
    for (auto _ : state) {
        size_t before = heap_in_use();
        hashtable_t *t = create_uuid_hashtable(16, 0.75f);
        run_stats st;
        timed_puts(
            N,
            [&](size_t i) {
                // Passes a pointer to the 16 raw bytes, which stay in place because the key vector
                // is never resized.
                hashtable_put(t, const_cast<unsigned char *>(keys[i].data()),
                              reinterpret_cast<void *>(i + 1));
            },
            &st);
        st.heap_mb = static_cast<double>(heap_in_use() - before) / (1 << 20);
        for (size_t i = 0; i < N; i++)
            benchmark::DoNotOptimize(hashtable_get(t, const_cast<unsigned char *>(keys[i].data())));
        delete_hashtable(t);
        worst.max_put_us = std::max(worst.max_put_us, st.max_put_us);
        worst.heap_mb = std::max(worst.heap_mb, st.heap_mb);
    }
    report(state, worst);
}

void BM_unordered_map_uuid(benchmark::State &state)
{
    const auto &keys = uuid_keys();
    run_stats worst;
    for (auto _ : state) {
        size_t before = heap_in_use();
        auto *m = new std::unordered_map<uuid_key, void *, uuid_key_hash>();
        m->max_load_factor(0.75f);
        run_stats st;
        timed_puts(
            N, [&](size_t i) { (*m)[keys[i]] = reinterpret_cast<void *>(i + 1); }, &st);
        st.heap_mb = static_cast<double>(heap_in_use() - before) / (1 << 20);
        for (size_t i = 0; i < N; i++)
            benchmark::DoNotOptimize(m->find(keys[i]));
        delete m;
        worst.max_put_us = std::max(worst.max_put_us, st.max_put_us);
        worst.heap_mb = std::max(worst.heap_mb, st.heap_mb);
    }
    report(state, worst);
}

// ---- AVL tree against std::set ----

struct avl_rec {
    // Must stay the first member: avl_rec_cmp casts a node pointer straight to the record that
    // holds it.
    avl_node_t node;
    long key;
};

int avl_rec_cmp(avl_node_t *a, avl_node_t *b)
{
    long x = reinterpret_cast<avl_rec *>(a)->key;
    long y = reinterpret_cast<avl_rec *>(b)->key;
    // Gives 1, 0 or -1 without subtracting the keys, which could overflow: 5 and 3 give 1 - 0 = 1,
    // 3 and 5 give 0 - 1 = -1.
    return (x > y) - (x < y);
}

struct avl_orders {
    std::vector<long> insert_order;
    std::vector<long> delete_order;
};

const avl_orders &orders()
{
    static avl_orders o = [] {
        avl_orders r;
        r.insert_order.resize(N);
        std::iota(r.insert_order.begin(), r.insert_order.end(), 0L);
        r.delete_order = r.insert_order;
        // The fixed seed repeats the same orders in each run. Both shuffles draw from one
        // generator in turn, so the delete order is not simply the insert order again.
        std::mt19937_64 rng(42);
        std::shuffle(r.insert_order.begin(), r.insert_order.end(), rng);
        std::shuffle(r.delete_order.begin(), r.delete_order.end(), rng);
        return r;
    }();
    return o;
}

void BM_avl_insert_delete(benchmark::State &state)
{
    const auto &o = orders();
    // The records are allocated once, outside the timing, and must not move while the tree links
    // their nodes. std::set, by contrast, allocates a node for each insert inside the timed loop.
    std::vector<avl_rec> recs(N);
    for (size_t i = 0; i < N; i++)
        recs[i].key = static_cast<long>(i);
    for (auto _ : state) {
        avl_tree_t tree;
        avl_create(&tree, avl_rec_cmp);
        for (long k : o.insert_order)
            avl_insert(&tree, &recs[static_cast<size_t>(k)].node);
        // Key k sits at index k, so the record is found without a search and its node is passed
        // directly; std::set's erase(k) has to look the key up. The delete order holds each key
        // once, so the records are free for the next iteration's tree.
        for (long k : o.delete_order)
            avl_delete(&tree, &recs[static_cast<size_t>(k)].node);
        benchmark::DoNotOptimize(avl_empty(&tree));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * N));
}

void BM_std_set_insert_delete(benchmark::State &state)
{
    const auto &o = orders();
    for (auto _ : state) {
        std::set<long> s;
        for (long k : o.insert_order)
            s.insert(k);
        for (long k : o.delete_order)
            s.erase(k);
        benchmark::DoNotOptimize(s.empty());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * N));
}

} // namespace

BENCHMARK(BM_hashtable_text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unordered_map_text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hashtable_uuid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unordered_map_uuid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_avl_insert_delete)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_set_insert_delete)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
