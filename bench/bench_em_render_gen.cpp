// Generated renderers: evt_type_data_to_string of types 6 (one value), 176
// (28 fields, 13 of them enumerations), 706 (23 values) and 181 (three
// components) beside one snprintf of the same format and values;
// evt_get_component_info of 181 beside the same three adds made directly.
//
// Aims: each text at most 3 times its snprintf; the components at most 2
// times the direct adds.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "em_comp.h"
#include "em_render.h"

namespace {

// Times the rendering of four event types, and the component extraction of one, against the same
// results produced by hand. The helpers u and s make typed arguments and pack encodes them into
// one event, which is then rendered again and again, so packing stays outside the timing. The
// baselines read their numbers from volatile variables or fetch their strings before the loop,
// which keeps the compiler from folding the text into a constant. The order and kind of the packed
// arguments have to fit the type number, because the renderer receives nothing but the event.
struct bench_event {
    evt_largest_evt_t e{};
};

bench_event pack(int type, const std::vector<em_arg_t> &args)
{
    bench_event b;
    // The final size is not known yet, so the header starts with the full capacity; the length
    // returned by em_pack_args replaces it below.
    evt_init(&b.e.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, type, MAX_EVENT_LEN);
    size_t at =
        em_pack_args(&b.e.hdr, MAX_EVENT_LEN, args.data(), static_cast<qor_u32>(args.size()), nullptr);
    b.e.hdr.total_len = static_cast<qor_u32>(at);
    return b;
}

// The kind defaults to 32 bits, so wider or enumerated values must name theirs. The text slot
// stays null.
em_arg_t u(qor_u64 v, convert_type_enum_t k = CONVT_UINT32)
{
    return {k, v, nullptr};
}

// The number slot stays 0. Callers here pass literals, which outlive the call to pack.
em_arg_t s(const char *t)
{
    return {CONVT_STRING, 0, t};
}

// The event is taken by value, so the caller can hand over the temporary that pack returns.
void run_render(benchmark::State &state, bench_event b)
{
    static char out[MAX_EVT_DATA_STRLEN];
    for (auto _ : state) {
        evt_type_data_to_string(&b.e.hdr, out);
        benchmark::DoNotOptimize(out);
    }
}

// ---------------------------------------------------------------------------
// 6: "Node %u has booted."

void BM_render_6(benchmark::State &state)
{
    run_render(state, pack(6, {u(2)}));
}

void BM_snprintf_6(benchmark::State &state)
{
    static char out[MAX_EVT_DATA_STRLEN];
    volatile unsigned nid = 2;
    for (auto _ : state) {
        snprintf(out, sizeof out, "Node %u has booted.", nid);
        benchmark::DoNotOptimize(out);
    }
}

// ---------------------------------------------------------------------------
// 176: node, port, then 13 pairs of an enumeration (its text the counter's
// name when it grew) and the growth.

const convert_type_enum_t eth_kinds[13] = {CONVT_RCV_BYTE, CONVT_RCV_PKT,  CONVT_RCV_ERR,  CONVT_RCV_DROP,
                                           CONVT_RCV_FIFO, CONVT_RCV_FRAM, CONVT_XMT_BYTE, CONVT_XMT_PKT,
                                           CONVT_XMT_ERR,  CONVT_XMT_DROP, CONVT_XMT_FIFO, CONVT_XMT_COLL,
                                           CONVT_XMT_CARR};

std::vector<em_arg_t> eth_args()
{
    // Node 1 and port 0, followed by 13 pairs, make 2 + 13 * 2 = 28 arguments.
    std::vector<em_arg_t> a = {u(1), u(0)};
    for (convert_type_enum_t k : eth_kinds) {
        // BM_snprintf_176 looks up the same value 2 for each kind, so both sides name the same
        // counters. The growth is a string with a leading blank because the format puts no space
        // between name and figure.
        a.push_back(u(2, k));
        a.push_back(s(" 17"));
    }
    return a;
}

void BM_render_176(benchmark::State &state)
{
    run_render(state, pack(176, eth_args()));
}

void BM_snprintf_176(benchmark::State &state)
{
    static char out[MAX_EVT_DATA_STRLEN];
    // The names are fetched before the loop, so the baseline pays for formatting alone.
    const char *t[13];
    for (int i = 0; i < 13; i++)
        t[i] = event_enum_to_str(eth_kinds[i], 2);
    const char *d = " 17";
    volatile unsigned node = 1, eth = 0;
    for (auto _ : state) {
        snprintf(
            out, sizeof out,
            "Node %u eth%u Ethernet device error detected%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s.",
            node, eth, t[0], d, t[1], d, t[2], d, t[3], d, t[4], d, t[5], d, t[6], d, t[7], d, t[8], d, t[9],
            d, t[10], d, t[11], d, t[12], d);
        benchmark::DoNotOptimize(out);
    }
}

// ---------------------------------------------------------------------------
// 706: 23 memory figures, 22 shown.

void BM_render_706(benchmark::State &state)
{
    std::vector<em_arg_t> a;
    // The values run from 1000 to 1022. The first is packed like the others although the text does
    // not show it.
    for (qor_u64 i = 0; i < 23; i++)
        a.push_back(u(1000 + i));
    run_render(state, pack(706, a));
}

void BM_snprintf_706(benchmark::State &state)
{
    static char out[MAX_EVT_DATA_STRLEN];
    volatile unsigned v[23];
    // v[0] is filled only to keep the numbering of the packed arguments; printing starts at v[1],
    // so MemTotal shows 1001K and the last figure is 1022K.
    for (unsigned i = 0; i < 23; i++)
        v[i] = 1000 + i;
    for (auto _ : state) {
        snprintf(
            out, sizeof out,
            "Memory usage: MemTotal: %uK MemFree: %uK Buffers: %uK Cached: %uK SwapCached: %uK Active: %uK "
            "Inactive: %uK SwapTotal: %uK SwapFree: %uK Dirty: %uK Writeback: %uK AnonPages: %uK Mapped: %uK "
            "Slab: %uK PageTables: %uK VmallocTotal: %uK VmallocUsed: %uK VmallocChunk: %uK NFS_Unstable: %uK "
            "Bounce: %uK CommitLimit: %uK Commited_AS: %uK.",
            v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15],
            v[16], v[17], v[18], v[19], v[20], v[21], v[22]);
        benchmark::DoNotOptimize(out);
    }
}

// ---------------------------------------------------------------------------
// 181: a volume, its pool and its domain.

bench_event tpvv_event()
{
    // Three pairs of name and id come first, for volume, pool and domain. Then 50, 80 and 100 are
    // the size, percentage and total that BM_snprintf_181 prints. Two of the closing zeros name
    // their kind, since the default would pack them as 32-bit values.
    return pack(181, {s("vv.bench"), u(10), s("cpg.bench"), u(11), s("domain1"), u(12), u(50), u(80), u(100),
                      u(0), u(0, CONVT_UINT64), u(0, CONVT_POINTER)});
}

void BM_render_181(benchmark::State &state)
{
    run_render(state, tpvv_event());
}

void BM_snprintf_181(benchmark::State &state)
{
    static char out[MAX_EVT_DATA_STRLEN];
    // The pointer itself is volatile, not the characters, so it is loaded again on every pass.
    const char *volatile name = "vv.bench";
    volatile unsigned size = 50, perc = 80, total = 100;
    for (auto _ : state) {
        snprintf(out, sizeof out,
                 "Thin provisioned VV %s has reached reserved allocation warning of %uG (%u%% of %uG).", name,
                 size, perc, total);
        benchmark::DoNotOptimize(out);
    }
}

void BM_components_181(benchmark::State &state)
{
    // The event is packed once, while decoding its arguments is part of each timed call.
    bench_event b = tpvv_event();
    evt_component_info_t info;
    for (auto _ : state) {
        evt_get_component_info(&b.e.hdr, &info);
        benchmark::DoNotOptimize(info);
    }
}

// The adds of the row's function with the values already decoded.
void BM_direct_adds_181(benchmark::State &state)
{
    evt_component_info_t info;
    const char *volatile vv = "vv.bench", *volatile cp = "cpg.bench", *volatile dom = "domain1";
    for (auto _ : state) {
        // One info serves all passes, so it is cleared first; otherwise the adds would run on top
        // of the entries of the pass before.
        memset(&info, 0, sizeof info);
        cond_add_component_info(&info, vv, 10, COMP_SW_VV, static_cast<qor_u64>(-COMP_SW_VV));
        cond_add_component_info(&info, cp, 11, COMP_SW_TP, static_cast<qor_u64>(-COMP_SW_TP));
        // The cast turns -1 into a 64-bit value with every bit set. The volume and the pool pass
        // their negated type code instead.
        cond_add_component_info(&info, dom, 12, COMP_SW_DOMAIN, static_cast<qor_u64>(-1));
        benchmark::DoNotOptimize(info);
    }
}

} // namespace

BENCHMARK(BM_render_6);
BENCHMARK(BM_snprintf_6);
BENCHMARK(BM_render_176);
BENCHMARK(BM_snprintf_176);
BENCHMARK(BM_render_706);
BENCHMARK(BM_snprintf_706);
BENCHMARK(BM_render_181);
BENCHMARK(BM_snprintf_181);
BENCHMARK(BM_components_181);
BENCHMARK(BM_direct_adds_181);

BENCHMARK_MAIN();
