// Generated emitters and object-event coalescing: a witness emitter call
// (pack and post) beside evt_post of the same event prebuilt, through the
// simulator; merging a repeat against 100 distinct pending modifications
// beside a plain memcmp scan of the same 100 x 136 bytes.
//
// Counters: items_per_second.  Aims: the emitter at most 1.1 times the
// prebuilt post's time; a merge at most 2 times the plain scan's.
#include <benchmark/benchmark.h>

#include <string.h>
#include <unistd.h>

#include <vector>

#include "em_bench_sim.h"
#include "em_emitters.h"
#include "em_obj.h"
#include "em_post.h"
#include "em_seam.h"

namespace {

void cluster()
{
    em_bench_cluster(true);
}

int emit_witness()
{
    return do_emit_qw_event(0, 2, 1700000000, "endpoint-1", 4, 1234, 2, "Quorum server unreachable",
                            "qw-site", QUORUM_REASON_SERV_UNREACH);
}

void BM_prebuilt_post(benchmark::State &state)
{
    cluster();
    // The same event the emitter builds: capture it by posting once.
    evt_largest_evt_t e = {};
    std::vector<qor_u8> bytes;
    {
        em_arg_t args[] = {{CONVT_UINT32, 2, nullptr},
                           {CONVT_UINT64, 1700000000, nullptr},
                           {CONVT_STRING, 0, "endpoint-1"},
                           {CONVT_UINT32, 4, nullptr},
                           {CONVT_UINT32, 1234, nullptr},
                           {CONVT_UINT32, 2, nullptr},
                           {CONVT_STRING, 0, "Quorum server unreachable"},
                           {CONVT_STRING, 0, "qw-site"},
                           {CONVT_QUORUM_REASON, QUORUM_REASON_SERV_UNREACH, nullptr}};
        evt_t *p =
            em_pack_event(EVT_SEV_MAJOR, EVT_HALVEX_CLASS + EVT_ALERT_CLASS, EVT_QW, 0, args, 9, nullptr);
        memcpy(&e, p, p->total_len);
        evt_free(p, 0);
    }
    for (auto _ : state) {
        if (evt_post(&e.hdr) != EM_SUCCESS)
            state.SkipWithError("post failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_emitter(benchmark::State &state)
{
    cluster();
    for (auto _ : state) {
        if (emit_witness() != EM_SUCCESS)
            state.SkipWithError("emit failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// The flusher never wakes: its sleep does not return.
void sleep_for_ever(qor_u32)
{
    for (;;)
        pause();
}

void BM_merge_repeat(benchmark::State &state)
{
    static bool filled = [] {
        cluster();
        em_set_clock(nullptr, sleep_for_ever);
        for (qor_u64 cid = 1; cid <= MAX_EVT_OBJ; cid++)
            evt_post_modified_obj(COMP_SW_VV, cid);
        return true;
    }();
    (void)filled;
    for (auto _ : state)
        evt_post_modified_obj(COMP_SW_VV, 1); // the oldest: the whole list is compared
    state.SetItemsProcessed(state.iterations());
}

void BM_memcmp_scan(benchmark::State &state)
{
    std::vector<evt_obj_t> list(MAX_EVT_OBJ);
    memset(list.data(), 0, list.size() * sizeof(evt_obj_t));
    for (size_t i = 0; i < list.size(); i++) {
        evt_init(&list[i].hdr, EVT_SEV_INFO, EVT_CONFIG_MOD_CLASS, EVT_CHANGED_OBJ_CONF, sizeof(evt_obj_t));
        list[i].component_id = i + 1;
    }
    evt_obj_t probe = list[0];
    for (auto _ : state) {
        int found = -1;
        for (int i = MAX_EVT_OBJ - 1; i >= 0; i--) {
            if (memcmp(&list[static_cast<size_t>(i)], &probe, sizeof probe) == 0) {
                found = i;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_prebuilt_post)->UseRealTime();
BENCHMARK(BM_emitter)->UseRealTime();
BENCHMARK(BM_memcmp_scan);
BENCHMARK(BM_merge_repeat);

BENCHMARK_MAIN();
