// The repository client beside the raw operations it stands on, measured
// in the same run:
//   - a set and a read by table name beside one raw PRCMD_ ioctl of the
//     same size (counter x_raw, aim <= 1.5);
//   - pr_iterate_table over 10^4 and 10^5 entries beside two raw ioctls
//     per entry through one 64 KiB buffer (x_raw, aim <= 1.3);
//   - file-store reads with 1 and 8 callers beside a raw request/reply to
//     "pr" with as many callers (x_raw, aim <= 1.5 with one);
//   - filling a cached table with 10^5 entries, and finds in it, beside
//     std::unordered_map (x_map, aim <= 3).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qor_ioctl.h"
#include "qor_ipcmsg.h"
#include "qor_osdep.h"
#include "qor_pr.h"
#include "qor_pr_cache.h"
#include "qor_pr_client.h"
#include "qorsim/sim_cluster.h"
#include "ulvipc.h"

namespace {

using clock_type = std::chrono::steady_clock;

// One cluster for the run, the repository server on the master (node 0);
// this process is node 1.
void cluster()
{
    // The static initializer runs once, so every benchmark can call cluster() first, outside its
    // timed loop, and later calls find the cluster already up. A failed start aborts, since no
    // caller has a way to report it.
    static std::unique_ptr<qorsim::SimCluster> c = [] {
        auto p = std::make_unique<qorsim::SimCluster>(qorsim::SimClusterOptions{.nodes = 0x3, .svcd = 0x1});
        if (!p->start())
            abort();
        // The variable is set before pr_init() and before any other client call, so whatever opens
        // the device later in this process sees node 1's path.
        setenv("QOR_DEVICE", p->device(1).c_str(), 1);
        pr_init();
        return p;
    }();
}

// Wall nanoseconds per round of fn, over `rounds` rounds.
double ns_per(int rounds, const std::function<void()> &fn)
{
    // The count of rounds must be above zero because it is the divisor. Each round also pays for
    // one indirect call through std::function, and for any setup that fn does itself.
    auto t0 = clock_type::now();
    for (int i = 0; i < rounds; i++)
        fn();
    return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() / rounds;
}

// Mean wall time per iteration since t0. It must be called right after the benchmark loop and
// before the baseline runs, or the baseline's time would be charged to the library. PauseTiming()
// does not stop this clock.
double elapsed_ns(benchmark::State &state, clock_type::time_point t0)
{
    return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() /
           (double)state.iterations();
}

// ---- set and read by name beside one raw ioctl ----

void raw_named(ioctl_enum_t cmd, qor_u32 size, const std::string &key, qor_u32 valuelen)
{
    // Both commands are filled in through the set request's layout, which relies on table_name,
    // flags, keylen and key lying at the same offsets in the read request.
    auto *req = static_cast<pr_set_entry_table_req_t *>(ioctl_alloc(cmd, size));
    strcpy(req->table_name, "bench");
    req->flags = PRFLG_CREATE;
    req->keylen = (qor_u32)key.size();
    memcpy(req->key, key.data(), key.size());
    // Only a set carries a value length. The value bytes are not written here, so the raw figure
    // has no copy of the value into the request.
    if (cmd == PRCMD_SET_ENTRY_TABLE)
        req->valuelen = valuelen;
    // The call can fail as a whole or succeed and carry an error in the header, so both are
    // checked.
    if (ioctl_call(req) < 0 || req->hdr.io_status != 0)
        abort();
    ioctl_free(&req);
}

// Each iteration overwrites the same key, so the table does not grow with the iteration count. The
// counter is a plain ratio: 15000 ns through the library beside 10000 ns raw gives x_raw = 1.5.
void BM_SetEntryTable(benchmark::State &state)
{
    cluster();
    const qor_u32 len = (qor_u32)state.range(0);
    std::string key = "key", value(len, 'v');
    auto t0 = clock_type::now();
    for (auto _ : state)
        if (pr_set_entry_table("bench", PRFLG_CREATE, key.data(), 3, value.data(), len) != PR_SUCCESS)
            abort();
    double lib = elapsed_ns(state, t0);
    // The raw request has the full PR_SET_ENTRY_TABLE_SIZE whatever len is; only the value length
    // in it follows the argument.
    double raw = ns_per(2000, [&] { raw_named(PRCMD_SET_ENTRY_TABLE, PR_SET_ENTRY_TABLE_SIZE, key, len); });
    state.counters["raw_ns"] = raw;
    state.counters["x_raw"] = lib / raw;
}

void BM_ReadValueTable(benchmark::State &state)
{
    cluster();
    const qor_u32 len = (qor_u32)state.range(0);
    std::string key = "key", value(len, 'v');
    // The entry is stored before the clock starts, so both the library's reads and the raw ones
    // find a value of exactly len bytes.
    if (pr_set_entry_table("bench", PRFLG_CREATE, key.data(), 3, value.data(), len) != PR_SUCCESS)
        abort();
    std::vector<char> out(PR_MAX_VALUE_LEN);
    auto t0 = clock_type::now();
    for (auto _ : state) {
        // This is capacity on the way in and the value's length on the way out, so it is set again
        // for each read. Otherwise the second read would offer only the length the first one
        // returned.
        qor_u32 room = PR_MAX_VALUE_LEN;
        if (pr_read_value_table("bench", 0, key.data(), 3, out.data(), &room) != PR_SUCCESS || room != len)
            abort();
    }
    double lib = elapsed_ns(state, t0);
    double raw = ns_per(2000, [&] { raw_named(PRCMD_READ_VALUE_TABLE, PR_READ_VALUE_TABLE_SIZE, key, 0); });
    state.counters["raw_ns"] = raw;
    state.counters["x_raw"] = lib / raw;
}

// ---- walks beside two raw ioctls per entry ----

std::string walk_table(int entries)
{
    // The size is part of the name, so the walks of 10000 and 100000 entries use separate tables,
    // "walk10000" and "walk100000", and neither count disturbs the other.
    std::string name = "walk" + std::to_string(entries);
    // Remembers which sizes are already filled, as the benchmark library may call a benchmark
    // function more than once. The mark is set only after the commit and the release.
    static std::map<int, bool> filled;
    if (filled[entries])
        return name;
    pr_tableid t;
    pr_transid x;
    // The table is looked up first because the transaction is started on its id. All the inserts
    // then share one read-write transaction, which saves a start and a commit per entry.
    if (pr_lookup_table(name.c_str(), PRFLG_CREATE, &t) != PR_SUCCESS ||
        pr_start_trans(&t, 1, PR_MODE_RW, &x) != PR_SUCCESS)
        abort();
    std::string value(64, 'v');
    for (int i = 0; i < entries; i++) {
        std::string k = "key" + std::to_string(i);
        if (pr_set_entry(x, t, k.data(), (qor_u32)k.size(), value.data(), 64) != PR_SUCCESS)
            abort();
    }
    if (pr_commit_trans(x) != PR_SUCCESS)
        abort();
    pr_release_table(t);
    filled[entries] = true;
    return name;
}

// Counts entries through the int that BM_IterateTable passes as arg. It returns 0 each time, and
// the caller then expects to have seen the whole table.
int count_entry(pr_keyvalue_t *, void *arg)
{
    ++*static_cast<int *>(arg);
    return 0;
}

// The same walk as raw ioctls: reset, then a key and a value per entry,
// all through one buffer of the read's size.
void raw_walk(const std::string &name, int entries)
{
    // Lookup, transaction and key reset go through the client library; only the two requests per
    // entry are raw. A walk of 10000 entries makes 20001 raw ioctls: 10001 for keys, the last of
    // which finds no more, and 10000 for values.
    pr_tableid t;
    pr_transid x;
    if (pr_lookup_table(name.c_str(), 0, &t) != PR_SUCCESS ||
        pr_start_trans(&t, 1, PR_MODE_RO, &x) != PR_SUCCESS)
        abort();
    if (pr_reset_key_ctr(x, t) != PR_SUCCESS)
        abort();
    // The buffer is allocated at the size of a value read, since it serves both commands in turn
    // and must hold the larger one.
    void *buf = ioctl_alloc(PRCMD_READ_NEXT_KEY, PR_READ_VALUE_SIZE);
    int n = 0;
    for (;;) {
        // A reply lands in the same memory as its request, so the header has to be set up again
        // before the buffer can carry the next command.
        ioctl_reinit(buf, PRCMD_READ_NEXT_KEY, PR_READ_NEXT_KEY_SIZE);
        auto *nk = static_cast<pr_read_next_key_req_t *>(buf);
        nk->transid = x;
        nk->tableid = t;
        if (ioctl_call(buf) < 0)
            abort();
        auto *nr = static_cast<pr_read_next_key_reply_t *>(buf);
        // The end of the table arrives as a status in the reply, not as a failed call, and is the
        // normal way out of the loop.
        if (nr->err == PR_NO_MORE_KEYS)
            break;
        // The key is copied to the stack because the value request is built over the reply that
        // holds it.
        qor_u32 keylen = nr->keylen;
        qor_u8 key[PR_MAX_KEY_LEN];
        memcpy(key, nr->key, keylen);
        ioctl_reinit(buf, PRCMD_READ_VALUE, PR_READ_VALUE_SIZE);
        auto *rv = static_cast<pr_read_value_req_t *>(buf);
        rv->transid = x;
        rv->tableid = t;
        rv->keylen = keylen;
        memcpy(rv->key, key, keylen);
        if (ioctl_call(buf) < 0 || static_cast<pr_read_value_reply_t *>(buf)->err != PR_SUCCESS)
            abort();
        n++;
    }
    ioctl_free(&buf);
    pr_commit_trans(x);
    pr_release_table(t);
    // A walk that saw fewer or more entries would make the ratio meaningless, so the count must
    // match.
    if (n != entries)
        abort();
}

void BM_IterateTable(benchmark::State &state)
{
    cluster();
    const int entries = (int)state.range(0);
    std::string name = walk_table(entries);
    auto t0 = clock_type::now();
    for (auto _ : state) {
        int n = 0;
        if (pr_iterate_table(name.c_str(), PR_MODE_RO, count_entry, &n) != PR_SUCCESS || n != entries)
            abort();
    }
    double lib = elapsed_ns(state, t0);
    // One round is enough here, since a single walk already covers thousands of entries.
    double raw = ns_per(1, [&] { raw_walk(name, entries); });
    // The benchmark library multiplies this by the iterations and divides by the elapsed time: two
    // walks of 10000 entries in 0.1 s give 200000 entries per second.
    state.counters["entries_per_second"] =
        benchmark::Counter((double)entries, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["raw_ms"] = raw / 1e6;
    state.counters["x_raw"] = lib / raw;
}

// ---- file-store reads beside a raw request/reply to "pr" ----

constexpr qor_u32 file_bytes = 4096;

void bench_file()
{
    static std::once_flag once;
    // The benchmark runs once per thread count and may be repeated, but the file needs to be
    // written only once.
    std::call_once(once, [] {
        std::string data(file_bytes, 'f');
        qor_u32 count = file_bytes;
        if (pr_write_file("benchfile", data.data(), &count, 0, 0) != PR_SUCCESS)
            abort();
    });
}

void raw_read(ulvipc_phandle_t ph)
{
    pr_read_file_msg_t m = {};
    strcpy(m.fname, "benchfile");
    m.count = file_bytes;
    // The message type is the command's distance from PRCMD_LOOKUP_TABLE, so a lookup would be
    // type 0. The whole structure is sent, including fields left zero by the initializer.
    if (send_message(ph, &m, sizeof(m), PRCMD_READ_FILE - PRCMD_LOOKUP_TABLE, PR_MSG_VERSION) != 0)
        abort();
    void *reply;
    int len;
    // The reply is allocated for the caller, who has to free it.
    if (alloc_and_get_reply(&reply, &len) != 0)
        abort();
    free(reply);
}

// Wall nanoseconds per raw read while `threads` callers read at once.
double raw_read_ns(int threads)
{
    static std::mutex mu;
    static std::map<int, double> cache;
    // The lock is held through the whole measurement, so two measurements cannot overlap and slow
    // each other. The result is kept per thread count and reused.
    std::lock_guard<std::mutex> g(mu);
    if (cache.count(threads))
        return cache[threads];
    constexpr int rounds = 1000;
    auto t0 = clock_type::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([] {
            (void)get_ph();
            ulvipc_phandle_t ph;
            if (ulvipc_find_phandle(PR_SERVER_NAME, &ph) != 0)
                abort();
            for (int i = 0; i < rounds; i++)
                raw_read(ph);
        });
    for (std::thread &t : ts)
        t.join();
    // Dividing by all reads of all threads gives the same unit as BM_ReadFile: 8 threads of 1000
    // rounds in 40 ms come to 5000 ns per read. Thread start and server lookup are included,
    // spread over the rounds.
    return cache[threads] =
               std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() / (rounds * threads);
}

void BM_ReadFile(benchmark::State &state)
{
    // One thread sets up for all. The others cannot start reading early, because the benchmark
    // library holds every thread at a barrier on entering the loop.
    if (state.thread_index() == 0) {
        cluster();
        bench_file();
    }
    std::vector<char> buf(file_bytes);
    auto t0 = clock_type::now();
    for (auto _ : state) {
        qor_u32 count = file_bytes;
        if (pr_read_file("benchfile", buf.data(), &count, 0, nullptr, nullptr) != PR_SUCCESS ||
            count != file_bytes)
            abort();
    }
    // Counters are summed over threads by default, so only thread 0 reports them; eight copies of
    // a ratio would add up.
    if (state.thread_index() != 0)
        return;
    // The iteration count is per thread, so it is multiplied by the threads to get the total
    // number of reads.
    double wall = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() /
                  ((double)state.iterations() * state.threads());
    double raw = raw_read_ns(state.threads());
    state.counters["raw_ns"] = raw;
    state.counters["x_raw"] = wall / raw;
}

// ---- cached tables beside std::unordered_map ----

int all_valid(pr_keyvalue_t *)
{
    return 1;
}

// Mixes in one byte at a time, XOR first and then multiply, with unsigned arithmetic that wraps by
// definition. An empty key yields the starting value.
size_t fnv(const void *p, qor_u32 n)
{
    size_t h = 1469598103934665603ull;
    for (qor_u32 i = 0; i < n; i++)
        h = (h ^ static_cast<const qor_u8 *>(p)[i]) * 1099511628211ull;
    return h;
}

// The remainder is taken on unsigned values, so the index lies in 0 to buckets - 1 and cannot turn
// negative; for 131071 buckets the highest is 131070. The bucket count must not be zero.
int hash_key(int buckets, pr_keyvalue_t *kv)
{
    return (int)(fnv(kv->key, kv->keylen) % (size_t)buckets);
}

// Returns 0 for equal keys and 1 otherwise, like a comparison. Lengths are compared first, so
// "key1" and "key10" differ without memcmp() reading past the shorter one.
int same_key(pr_keyvalue_t *a, pr_keyvalue_t *b)
{
    return a->keylen == b->keylen && memcmp(a->key, b->key, a->keylen) == 0 ? 0 : 1;
}

// With the 131071 buckets used below, this fills the table to about 0.76 entries per bucket.
constexpr int cache_entries = 100000;

std::vector<std::string> cache_keys()
{
    std::vector<std::string> k;
    for (int i = 0; i < cache_entries; i++)
        k.push_back("key" + std::to_string(i));
    return k;
}

void fill_map(std::unordered_map<std::string, std::string> &m, const std::vector<std::string> &keys,
              const std::string &value)
{
    // Room is reserved up front so that no rehash is timed; the cached table is likewise given its
    // bucket count at creation.
    m.reserve(keys.size());
    for (const std::string &k : keys)
        m.emplace(k, value);
}

void BM_CacheFill(benchmark::State &state)
{
    // The keys are built once and before the clock starts, so formatting them is not part of the
    // fill.
    static const std::vector<std::string> keys = cache_keys();
    std::string value(64, 'v');
    auto t0 = clock_type::now();
    for (auto _ : state) {
        pr_cached_table_t *p = pr_create_cached_table(131071, all_valid, hash_key, same_key);
        for (const std::string &k : keys) {
            pr_keyvalue_t kv = {nullptr, nullptr, (qor_u32)k.size(), 64, (void *)k.data(), value.data()};
            pr_add_cached_entry(p, &kv);
        }
        // The teardown is hidden from the benchmark library's own timer, but the t0 clock runs on.
        // The map's side likewise includes its destructor, so x_map compares fill plus teardown on
        // both sides.
        state.PauseTiming();
        // Entries go first, then the bucket array, then the structure, because hash_free() still
        // needs a field inside it.
        pr_delete_all_entries(p);
        hash_free(&p->pr_entries, nullptr, 0);
        qor_free(p, sizeof(*p));
        state.ResumeTiming();
    }
    double lib = elapsed_ns(state, t0);
    double map = ns_per(3, [&] {
        std::unordered_map<std::string, std::string> m;
        fill_map(m, keys, value);
    });
    state.counters["map_ms"] = map / 1e6;
    state.counters["x_map"] = lib / map;
}

void BM_CacheFind(benchmark::State &state)
{
    static const std::vector<std::string> keys = cache_keys();
    std::string value(64, 'v');
    pr_cached_table_t *p = pr_create_cached_table(131071, all_valid, hash_key, same_key);
    for (const std::string &k : keys) {
        pr_keyvalue_t kv = {nullptr, nullptr, (qor_u32)k.size(), 64, (void *)k.data(), value.data()};
        pr_add_cached_entry(p, &kv);
    }
    size_t i = 0;
    auto t0 = clock_type::now();
    for (auto _ : state) {
        const std::string &k = keys[i++ % keys.size()];
        // The probe carries only a key, which is all that hash_key() and same_key() look at. Every
        // probed key was added above, so a miss is an error.
        pr_keyvalue_t probe = {nullptr, nullptr, (qor_u32)k.size(), 0, (void *)k.data(), nullptr}, got;
        if (pr_find_cached_entry(p, &probe, &got) != 0)
            abort();
    }
    double lib = elapsed_ns(state, t0);
    std::unordered_map<std::string, std::string> m;
    fill_map(m, keys, value);
    size_t j = 0, hits = 0;
    // A million rounds make ten passes over the 100000 keys, in the same order as the cached
    // lookups. Summing the hits keeps the lookups from being optimized away.
    double map = ns_per(1000000, [&] { hits += m.count(keys[j++ % keys.size()]); });
    benchmark::DoNotOptimize(hits);
    state.counters["map_ns"] = map;
    state.counters["x_map"] = lib / map;
    pr_delete_all_entries(p);
    hash_free(&p->pr_entries, nullptr, 0);
    qor_free(p, sizeof(*p));
}

BENCHMARK(BM_SetEntryTable)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(BM_ReadValueTable)->Arg(64)->Arg(65536)->UseRealTime();
// The iteration count is fixed at two because a single walk is already long.
BENCHMARK(BM_IterateTable)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Real time is used because a caller spends much of a read waiting for the server, which its own
// CPU time would not show.
BENCHMARK(BM_ReadFile)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CacheFill)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheFind);

} // namespace

BENCHMARK_MAIN();
