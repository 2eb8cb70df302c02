// The TOC server's event handler on an in-process eight-node cluster,
// beside a loop making the same kernel exchanges without TOC work.
//
// BM_Events/K/P: P posting kernels (nodes 0..P-1) post 24 chunklet
//   requests each (K 0) or 24 media errors each (K 1); the handler's rate
//   (handler_eps: events per second from the first post until every
//   poster's closing ping is handled) beside the loop's (raw_eps: the same
//   posts, then per event the fetch, LDCMD_GETOWNER, CHCMD_SBHIO, two
//   CHCMD_STATE and a post, and one acknowledgement per node); x_raw =
//   handler_eps / raw_eps, aim at least 0.7.  The loop runs first, under
//   its own consumer identity, before the handler starts.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "em_post.h"
#include "ld_fab.h"
#include "qor_ioctl.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_textconv.h"
#include "qor_thdpool.h"
#include "qorsim/em.h"
#include "qorsim/sim_cluster.h"
#include "toc_events.h"
#include "toc_kinfo.h"
#include "toc_update.h"
#include "wextor_cli.h"
#include "wextor_bench_cluster.h"
#include "wextor_state.h"
#include "wextor_update_support.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint32_t chunklets = 24;
constexpr int raw_consumer = 5;
qorsim::SimCluster *cluster;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void setup_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        cluster = wextor_bench_cluster();
        wx_test::inprocess_server(0xFF, false);
        sys_tocinfo.ti_my_node = 0;
        qor::mutex_guard g(&toc_mtx);
        ld_fab::bytes u = ld_fab::records_update(chunklets);
        if (apply_updates(u.data(), static_cast<uint32_t>(u.size()), nullptr) != TE_PASS)
            abort();
        for (node_t n = 0; n < 8; n++)
            if (!ld_fab::define_on(n, chunklets, 1, 2))
                abort();
    });
}

// Every poster's 24 events, posted in parallel.
void post_all(int kind, int posters, int round)
{
    std::vector<std::thread> ts;
    for (int p = 0; p < posters; p++)
        ts.emplace_back([=] {
            std::string n = std::to_string(p);
            if (kind == 0) {
                const char *st = round % 2 ? "cs_normal" : "cs_logging";
                cluster->ctl("ld request-chunk " + n + " 100 0 --state " + st + " --count 24");
            } else {
                for (uint32_t c = 0; c < chunklets; c++)
                    cluster->ctl("ld mederr " + n + " 5 " + std::to_string(c));
            }
        });
    for (auto &t : ts)
        t.join();
}

// The next event of node n for the loop's consumer; false when none.
bool raw_next(node_t n, std::vector<uint8_t> &out)
{
    auto *m = static_cast<qorsim_nextevt_t *>(ioctl_alloc(EMCMD_NEXTEVT, sizeof(qorsim_nextevt_t)));
    m->hdr.io_node = n;
    m->c_id = raw_consumer;
    m->c_pid = getpid();
    bool got = ioctl_call(m) >= 0 && m->err == 0;
    if (got) {
        const auto *e =
            reinterpret_cast<const evt_t *>(reinterpret_cast<const uint8_t *>(m) + QORSIM_NEXTEVT_EVT_OFF);
        out.assign(reinterpret_cast<const uint8_t *>(e), reinterpret_cast<const uint8_t *>(e) + e->total_len);
    }
    ioctl_free(&m);
    return got;
}

void raw_ack(node_t n, const std::vector<evt_id_t> &ids)
{
    uint32_t len = static_cast<uint32_t>(sizeof(qorsim_ackevt_t) + ids.size() * sizeof(evt_id_t));
    auto *a = static_cast<qorsim_ackevt_t *>(ioctl_alloc(EMCMD_ACKEVT, len));
    a->hdr.io_node = n;
    a->c_id = raw_consumer;
    a->cnt = static_cast<int32_t>(ids.size());
    memcpy(reinterpret_cast<uint8_t *>(a) + sizeof *a, ids.data(), ids.size() * sizeof(evt_id_t));
    ioctl_call(a);
    ioctl_free(&a);
}

template <class T>
void send(ioctl_enum_t cmd, node_t n, T fill)
{
    auto *b = static_cast<iohdr_t *>(ioctl_alloc(cmd, 624));
    b->io_node = n;
    fill(b);
    ioctl_call(b);
    ioctl_free(&b);
}

// The loop: the exchanges the handler makes for each event, no TOC work.
double raw_run(int kind, int posters, int round)
{
    for (node_t n = 0; n < 8; n++) { // known to the nodes before the posts
        std::vector<uint8_t> drop;
        while (raw_next(n, drop)) {
        }
    }
    auto t0 = clock_type::now();
    post_all(kind, posters, round);
    int events = 0;
    for (node_t n = 0; n < static_cast<node_t>(posters); n++) {
        std::vector<evt_id_t> ids;
        std::vector<uint8_t> e;
        while (raw_next(n, e)) {
            auto *h = reinterpret_cast<evt_t *>(e.data());
            ids.push_back(h->evt_id);
            if (h->type != EVT_CHSTCR_WEXTOR && h->type != EVT_MEDERR)
                continue;
            events++;
            if (h->type == EVT_CHSTCR_WEXTOR) {
                send(LDCMD_GETOWNER, 1,
                     [](iohdr_t *b) { reinterpret_cast<ldowner_t *>(b)->lo_id = ld_fab::ld_id; });
                send(CHCMD_SBHIO, 2,
                     [](iohdr_t *b) { reinterpret_cast<csbhio_t *>(b)->csb_ldid = ld_fab::ld_id; });
                send(CHCMD_STATE, 2,
                     [](iohdr_t *b) { reinterpret_cast<chsetst_t *>(b)->cst_ldid = ld_fab::ld_id; });
                send(CHCMD_STATE, n,
                     [](iohdr_t *b) { reinterpret_cast<chsetst_t *>(b)->cst_ldid = ld_fab::ld_id; });
            }
            evt_post_params(h, EVT_SEV_DEBUG, EVT_HALVEX_CLASS | EVT_STATUS_MOD_CLASS,
                            h->type == EVT_MEDERR ? EVT_MEDERR_HALVEX : EVT_CHSTCR, h->total_len);
        }
        raw_ack(n, ids);
    }
    return events / seconds_since(t0);
}

void start_handler_once()
{
    {
        start_wextor_evt_handler();
        for (;;) {
            {
                qor::mutex_guard g(&toc_mtx);
                if (sys_tocinfo.ti_initial_events_handled)
                    break;
            }
            usleep(1000);
        }
    }
}

// The handler: the posts, then each poster's ping handled in turn.
double handler_run(int kind, int posters, int round)
{
    static int ping = 1000;
    auto t0 = clock_type::now();
    post_all(kind, posters, round);
    for (int p = 0; p < posters; p++) {
        int want = ++ping;
        cluster->ctl("event ping " + std::to_string(p) + " " + std::to_string(want));
        while (__atomic_load_n(&sys_tocinfo.ti_last_evt_ping, __ATOMIC_ACQUIRE) != want)
            usleep(100);
    }
    return posters * 24.0 / seconds_since(t0);
}

struct figures {
    double raw = 0, handled = 0;
};

// Every configuration's loop first (the handler would take those events
// too), then the handler's; best of three each.
const figures &measured(int kind, int posters)
{
    static figures table[2][2];
    static std::once_flag once;
    std::call_once(once, [] {
        setup_once();
        int round = 0;
        for (int k = 0; k < 2; k++)
            for (int p = 0; p < 2; p++)
                for (int i = 0; i < 3; i++)
                    table[k][p].raw = std::max(table[k][p].raw, raw_run(k, p ? 8 : 1, ++round));
        start_handler_once();
        for (int k = 0; k < 2; k++)
            for (int p = 0; p < 2; p++)
                for (int i = 0; i < 3; i++)
                    table[k][p].handled = std::max(table[k][p].handled, handler_run(k, p ? 8 : 1, ++round));
    });
    return table[kind][posters == 8 ? 1 : 0];
}

void BM_Events(benchmark::State &state)
{
    const figures *f = nullptr;
    for (auto _ : state)
        f = &measured(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    state.counters["handler_eps"] = f->handled;
    state.counters["raw_eps"] = f->raw;
    state.counters["x_raw"] = f->handled / f->raw;
}

} // namespace

BENCHMARK(BM_Events)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
