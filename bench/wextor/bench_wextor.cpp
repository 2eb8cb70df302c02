// The TOC server's index and call service, each figure beside a baseline
// measured in the same run.
//
// BM_Index/N: N mixed records (volumes, volume members, host exports,
//   chunklet lists and their status records) indexed through
//   wextor_process_mrk (index_ns per record) beside bare hashtable_put of
//   the same keys into maps of the same shape (put_ns; x_put); lookups
//   through get_toc_location beside hashtable_get (x_get); resident bytes
//   per record of the index beside those of the bare maps (x_rss, aim at
//   most 1.5); the cost per record beside that of N / 10 records indexed
//   in the same run (index_ns_tenth; x_scale, aim at most 2).
// BM_Ping/C: call 521 round trips per second from C clients to "TSMCALL"
//   (this process's service) beside a server that checks, audits and
//   answers like "mcall serve" (serve_cps; x_serve, aim at least 0.8).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "em_post.h"
#include "mcall_rounds.h"
#include "qor_hashtable.h"
#include "qor_ioctl.h"
#include "qor_ipcmsg.h"
#include "qor_status.h"
#include "qor_mcall.h"
#include "qor_mcall_log.h"
#include "qor_mcall_server.h"
#include "qorsim/sim_cluster.h"
#include "toc_index.h"
#include "toc_records_gen.h"
#include "ulvipc.h"
#include "wextor_cli.h"
#include "wextor_mcall.h"
#include "wextor_state.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since_ns(clock_type::time_point t0)
{
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count());
}

long rss_bytes()
{
    std::ifstream st("/proc/self/statm");
    long pages = 0, resident = 0;
    st >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// ---- index ----

struct Records {
    std::vector<uint8_t> image;
    std::vector<uint32_t> offsets;
};

template <class Rec>
void put(Records &r, int type, const Rec &rec, const void *tail = nullptr, size_t extra = 0)
{
    r.offsets.push_back(static_cast<uint32_t>(r.image.size()));
    toc_marker_t m{};
    m.tm_type = static_cast<uint8_t>(type);
    m.tm_len = static_cast<uint16_t>(sizeof(Rec) + extra);
    auto add = [&r](const void *p, size_t n) {
        r.image.insert(r.image.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    };
    add(&m, sizeof(m));
    add(&rec, sizeof(rec));
    if (extra)
        add(tail, extra);
}

// n records: per ten, four volumes, three volume members, two host exports
// and one sixteen-chunklet list.
Records make_records(uint32_t n)
{
    Records r;
    r.image.resize(sizeof(toc_header_t));
    struct __attribute__((packed)) {
        uint16_t pdid, pad;
        uint32_t first;
    } head{};
    toc_pd_chunk_v60 chunks[16];
    // Every word of a record varies in its high and low bits, so that each
    // type's hash spreads the keys whatever words it keys on.
    auto fill = [](uint32_t *rec, uint32_t i, uint32_t k) {
        for (uint32_t j = 0; j < 16; j++)
            rec[j] = (i * 2654435761u) ^ (k << 28) ^ (j << 24) ^ i;
    };
    uint32_t rec[16];
    for (uint32_t i = 0; r.offsets.size() < n; i++) {
        for (uint32_t k = 0; k < 4; k++)
            put(r, VV_TYPE, (fill(rec, i, k), rec));
        for (uint32_t k = 0; k < 3; k++)
            put(r, VV_MEMB_TYPE, (fill(rec, i, k + 4), rec));
        for (uint32_t k = 0; k < 2; k++)
            put(r, HOST_VLUN_TYPE, (fill(rec, i, k + 8), rec));
        // Sixteen chunklets of one disk, each logical disk 1024 chunklets.
        head.pdid = static_cast<uint16_t>(i % 4096);
        head.first = (i / 4096) * 16;
        for (uint32_t k = 0; k < 16; k++)
            chunks[k] = {i / 64, static_cast<uint16_t>((i % 64) * 16 + k), 0, {0}};
        put(r, PDCH_TYPE, head, chunks, sizeof(chunks));
    }
    r.offsets.resize(n);
    auto *th = reinterpret_cast<toc_header_t *>(r.image.data());
    th->th_uncompressed_len = static_cast<uint32_t>(r.image.size());
    return r;
}

toc_marker_t *at(Records &r, uint32_t off)
{
    return reinterpret_cast<toc_marker_t *>(r.image.data() + off);
}

void key_of(toc_marker_t *tm, uint32_t *id)
{
    id[0] = get_marker_id1(tm->tm_type, tm);
    id[1] = get_marker_id2(tm->tm_type, tm);
    id[2] = get_marker_id3(tm->tm_type, tm);
}

struct index_figures {
    double index_ns = 0, put_ns = 0, get_ns = 0, lookup_ns = 0;
    long index_rss = 0, base_rss = 0;
};

// One run over n records: bare maps first, then the index.
index_figures measure_index(uint32_t n)
{
    Records r = make_records(n);
    std::vector<std::array<uint32_t, 3>> keys(n);
    for (uint32_t i = 0; i < n; i++)
        key_of(at(r, r.offsets[i]), keys[i].data());
    index_figures f;
    // Bare maps of the same rows, the keys put directly.
    long r0 = rss_bytes();
    std::vector<hashtable_t *> maps(TI_TYPE_SLOTS, nullptr);
    for (const toc_hash_type_t *row = toc_hash_types; row->th_type != 0; row++)
        maps[row->th_type] = new_hashtable(row->th_buckets, 0.75f, row->th_hash, cmp_tl_key[row->th_nkeys],
                                           new_tl_key[row->th_nkeys], delete_tl_key);
    hashtable_t *pdch = maps[PDCH_STATUS_TYPE]; // chunklet lists keyed like their status records
    auto t0 = clock_type::now();
    for (uint32_t i = 0; i < n; i++) {
        int type = at(r, r.offsets[i])->tm_type;
        hashtable_put(type == PDCH_TYPE ? pdch : maps[type], keys[i].data(),
                      reinterpret_cast<void *>(static_cast<uintptr_t>(r.offsets[i])));
    }
    f.put_ns = since_ns(t0) / n;
    t0 = clock_type::now();
    uintptr_t sum = 0;
    for (uint32_t i = 0; i < n; i++) {
        int type = at(r, r.offsets[i])->tm_type;
        sum +=
            reinterpret_cast<uintptr_t>(hashtable_get(type == PDCH_TYPE ? pdch : maps[type], keys[i].data()));
    }
    f.get_ns = since_ns(t0) / n;
    f.base_rss = rss_bytes() - r0;
    for (hashtable_t *m : maps)
        if (m != nullptr)
            delete_hashtable(m);

    r0 = rss_bytes();
    toc_info_t *ti = toc_info_alloc();
    ti->ti_toc = reinterpret_cast<toc_header_t *>(r.image.data());
    ti->ti_state = TS_INITING;
    t0 = clock_type::now();
    for (uint32_t i = 0; i < n; i++)
        wextor_process_mrk(ti, at(r, r.offsets[i]), r.offsets[i], 0);
    f.index_ns = since_ns(t0) / n;
    t0 = clock_type::now();
    for (uint32_t i = 0; i < n; i++)
        sum += get_toc_location(ti, at(r, r.offsets[i])->tm_type, keys[i].data());
    f.lookup_ns = since_ns(t0) / n;
    f.index_rss = rss_bytes() - r0;
    benchmark::DoNotOptimize(sum);
    ti->ti_toc = nullptr;
    toc_info_free(ti);
    return f;
}

void BM_Index(benchmark::State &state)
{
    auto n = static_cast<uint32_t>(state.range(0));
    index_figures f, tenth;
    for (auto _ : state) {
        tenth = measure_index(n / 10);
        f = measure_index(n);
    }
    state.counters["index_ns"] = f.index_ns;
    state.counters["put_ns"] = f.put_ns;
    state.counters["x_put"] = f.index_ns / f.put_ns;
    state.counters["lookup_ns"] = f.lookup_ns;
    state.counters["get_ns"] = f.get_ns;
    state.counters["x_get"] = f.lookup_ns / f.get_ns;
    state.counters["rss_b_per_rec"] = static_cast<double>(f.index_rss) / n;
    state.counters["base_b_per_rec"] = static_cast<double>(f.base_rss) / n;
    state.counters["x_rss"] = static_cast<double>(f.index_rss) / static_cast<double>(f.base_rss);
    state.counters["index_ns_tenth"] = tenth.index_ns;
    state.counters["x_scale"] = f.index_ns / tenth.index_ns;
}

// ---- call service ----

void serve_like_mcall_serve(ulvipc_msg_t *msg, qor_u32, void **buf, void *)
{
    auto *hdr = static_cast<mcall_t *>(*buf);
    if (mcall_check_inputs(msg, hdr, MC_MCALLHDLR_FIRST, MC_MCALLHDLR_LAST))
        return;
    mcall_logentry(0, hdr, 0);
    status_t st = mcall_unsupported(reinterpret_cast<mcall_t **>(buf));
    hdr->mc_status = st;
    mcall_logentry(1, hdr, st);
    mcall_send_reply(msg, hdr, st, static_cast<size_t>(msg->msg_size8) * 8);
}

void servers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        static qorsim::SimCluster *c = new qorsim::SimCluster({.nodes = 0x1}); // for the whole run
        if (!c->start())
            abort();
        setenv("QOR_DEVICE", c->device(0).c_str(), 1);
        sc_open();
        em_producer_init();
        wextor_init(0);
        sys_tocinfo.ti_state = TS_READY;
        sys_tocinfo.ti_initial_events_handled = 1;
        std::thread([] { toc_mcall_svr(); }).detach();
        std::thread([] {
            mcall_start_server("BSERVE", 0, 10, serve_like_mcall_serve, nullptr, nullptr, nullptr);
        }).detach();
        ulvipc_phandle_t ph;
        while (ulvipc_find_phandle("TSMCALL", &ph) != 0 || ulvipc_find_phandle("BSERVE", &ph) != 0)
            std::this_thread::yield();
    });
}

void BM_Ping(benchmark::State &state)
{
    servers();
    int clients = static_cast<int>(state.range(0));
    const int rounds = 2000 / clients;
    double ping = 0, serve = 0;
    for (auto _ : state)
        for (int i = 0; i < 3; i++) { // interleaved, best of three each
            serve = std::max(serve, qorbench::mcall_calls_per_sec("BSERVE", MC_VERSIONS, sizeof(mcall_t),
                                                                  TE_INVALID, clients, rounds));
            ping = std::max(ping,
                            qorbench::mcall_calls_per_sec("TSMCALL", MCTS_GETEVTPING, sizeof(mc_getevtping_t),
                                                          TE_PASS, clients, rounds));
        }
    state.counters["ping_cps"] = ping;
    state.counters["serve_cps"] = serve;
    state.counters["x_serve"] = ping / serve;
}

} // namespace

BENCHMARK(BM_Index)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ping)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
