// The server side of management calls, each figure beside a baseline
// measured in the same run:
//
// BM_AuditLine: one recorded mcall_logentry (a printed line and an
//   EVT_MCALL post) beside a qor_print of the same line plus one raw
//   EMCMD_POST of the same event (base_ns; x_base aim: at most 1.3).
// BM_ServedCalls: calls per second from 10 clients through a server of 10
//   handlers that checks and audits each request (an unrecorded opcode)
//   beside the same server without (plain_cps; x_plain aim: at least 0.9).
// BM_GrowReply: an array reply grown element by element to N 8-byte
//   elements beside std::vector push_back: reallocations, time (x_vector
//   aim: at most 2) and the peak resident size of each.
//
// Printed lines go to /dev/null; the report goes to the original stdout.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_ipcmsg.h"
#include "qor_mcall_log.h"
#include "qor_mcall_server.h"
#include "mcall_rounds.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qorsim/sim_cluster.h"
#include "ulvipc.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int handlers = 10;
constexpr int clients = 10;

double since_ns(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
}

// One simulated cluster for the whole run; this process is node 1.
void cluster()
{
    static std::unique_ptr<qorsim::SimCluster> c = [] {
        auto p = std::make_unique<qorsim::SimCluster>(qorsim::SimClusterOptions{.nodes = 0x3});
        if (!p->start())
            abort();
        setenv("QOR_DEVICE", p->device(1).c_str(), 1);
        sc_open();
        em_producer_init();
        return p;
    }();
}

mcall_t *clock_set_call()
{
    auto *s = static_cast<sysclock_t *>(mcall_alloc(MC_SYSCLOCK, sizeof(sysclock_t)));
    strcpy(s->sysclock_hdr.mc_callerid, MC_SYS_CALLERID);
    s->sysclock_time[0] = 1700000000;
    return &s->sysclock_hdr;
}

// The same line and event by hand: a print and one raw EMCMD_POST.
double plain_print_and_post_ns(const char *line, int rounds)
{
    size_t len = strlen(line) + 1;
    auto *post = static_cast<evt_post_info_t *>(ioctl_alloc(EMCMD_POST, EM_CMD_SIZE));
    auto t0 = clock_type::now();
    for (int i = 0; i < rounds; i++) {
        qor_print("%s\n", line);
        memset(&post->evt, 0, sizeof(evt_t));
        post->evt.severity = EVT_SEV_INFO;
        post->evt.evt_class = EVT_DEBUG_CLASS;
        post->evt.type = EVT_MCALL;
        post->evt.ordering = EVT_POST_ORDER;
        post->evt.total_len = (qor_u32)(sizeof(evt_t) + len);
        memcpy(reinterpret_cast<char *>(&post->evt) + sizeof(evt_t), line, len);
        post->hdr.io_len = (qor_u32)(EVT_POST_EVT_OFF + post->evt.total_len);
        post->err = 0;
        if (ioctl_check(post) < 0 || post->err != 0)
            abort();
    }
    double ns = since_ns(t0) / rounds;
    ioctl_free(&post);
    return ns;
}

void BM_AuditLine(benchmark::State &state)
{
    cluster();
    mcall_t *h = clock_set_call();
    for (auto _ : state)
        mcall_logentry(0, h, 0);
    const char *line = "Received from user=\"esh:oqkfodj\" MC_SYSCLOCK Set to 1700000000";
    double base = plain_print_and_post_ns(line, 2000);
    auto t0 = clock_type::now();
    const int rounds = 2000;
    for (int i = 0; i < rounds; i++)
        mcall_logentry(0, h, 0);
    double audit = since_ns(t0) / rounds;
    state.counters["audit_ns"] = audit;
    state.counters["base_ns"] = base;
    state.counters["x_base"] = audit / base;
    mcall_free(h);
}

// ---- served calls ----

void reply_header(const ulvipc_msg_t *msg, mcall_t *hdr, status_t status)
{
    hdr->mc_status = status;
    ulvipc_buff_t b = {(qor_u64)(uintptr_t)hdr, (qor_u64)msg->msg_size8};
    ulvipc_reply(msg->msg_id, status, &b, 1);
}

void serve_audited(ulvipc_msg_t *msg, qor_u32, void **buf, void *)
{
    mcall_t *hdr = static_cast<mcall_t *>(*buf);
    if (mcall_check_inputs(msg, hdr, MC_MCALLHDLR_FIRST, MC_MCALLHDLR_LAST))
        return;
    mcall_logentry(0, hdr, 0);
    mcall_logentry(1, hdr, 0);
    reply_header(msg, hdr, 0);
}

void serve_plain(ulvipc_msg_t *msg, qor_u32, void **buf, void *)
{
    if (static_cast<size_t>(msg->msg_size8) * 8 < sizeof(mcall_t)) {
        ulvipc_reply(msg->msg_id, TE_INVALID, nullptr, 0);
        return;
    }
    reply_header(msg, static_cast<mcall_t *>(*buf), 0);
}

void servers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        cluster();
        std::thread([] {
            mcall_start_server("BAUDIT", 0, handlers, serve_audited, nullptr, nullptr, nullptr);
        }).detach();
        std::thread([] {
            mcall_start_server("BPLAIN", 0, handlers, serve_plain, nullptr, nullptr, nullptr);
        }).detach();
        ulvipc_phandle_t ph;
        while (ulvipc_find_phandle("BAUDIT", &ph) != 0 || ulvipc_find_phandle("BPLAIN", &ph) != 0)
            std::this_thread::yield();
    });
}

// Calls per second of `clients` threads, each sending what qormcall sends.
double calls_per_sec(const char *server, int rounds)
{
    return qorbench::mcall_calls_per_sec(server, MC_VERSIONS, sizeof(mcall_t), 0, clients, rounds);
}

void BM_ServedCalls(benchmark::State &state)
{
    servers();
    const int rounds = 1000;
    double audited = 0, plain = 0;
    for (auto _ : state) {
        /* Interleaved, best of three each: the machine's noise hits both. */
        for (int i = 0; i < 3; i++) {
            plain = std::max(plain, calls_per_sec("BPLAIN", rounds));
            audited = std::max(audited, calls_per_sec("BAUDIT", rounds));
        }
    }
    state.counters["audited_cps"] = audited;
    state.counters["plain_cps"] = plain;
    state.counters["x_plain"] = audited / plain;
}

// ---- reply growth ----

// Peak resident size since the last reset, in KiB (0 where unknown).
long peak_kib_reset()
{
    long kib = 0;
    std::ifstream st("/proc/self/status");
    for (std::string l; std::getline(st, l);)
        if (l.rfind("VmHWM:", 0) == 0)
            kib = std::stol(l.substr(6));
    std::ofstream("/proc/self/clear_refs") << "5";
    return kib;
}

void BM_GrowReply(benchmark::State &state)
{
    const qor_u32 n = (qor_u32)state.range(0);
    double reply_ns = 0, vector_ns = 0;
    int reply_reallocs = 0, vector_reallocs = 0;
    long reply_kib = 0, vector_kib = 0;
    for (auto _ : state) {
        peak_kib_reset();
        auto t0 = clock_type::now();
        mcall_t *h = static_cast<mcall_t *>(mcall_alloc(MC_VERSIONS, sizeof(mcall_t)));
        reply_data_t p;
        init_reply(&h, &p, sizeof(mcall_t), 8);
        reply_reallocs = 1;
        for (qor_u32 i = 0; i < n; i++) {
            if (p.count == p.capacity) {
                grow_reply(&h, &p);
                reply_reallocs++;
            }
            qor_u64 v = i;
            memcpy(reinterpret_cast<char *>(h) + p.request_size + 8ull * p.count++, &v, 8);
        }
        qor_u32 count;
        data(0, &count, h, &p);
        benchmark::DoNotOptimize(h);
        reply_ns = since_ns(t0);
        mcall_free(h);
        reply_kib = peak_kib_reset();

        t0 = clock_type::now();
        std::vector<qor_u64> v;
        vector_reallocs = 0;
        for (qor_u32 i = 0; i < n; i++) {
            if (v.size() == v.capacity())
                vector_reallocs++;
            v.push_back(i);
        }
        benchmark::DoNotOptimize(v.data());
        vector_ns = since_ns(t0);
        v = {};
        vector_kib = peak_kib_reset();
    }
    state.counters["reallocs"] = reply_reallocs;
    state.counters["vec_reallocs"] = vector_reallocs;
    state.counters["reply_ms"] = reply_ns / 1e6;
    state.counters["vector_ms"] = vector_ns / 1e6;
    state.counters["x_vector"] = reply_ns / vector_ns;
    state.counters["peak_kib"] = (double)reply_kib;
    state.counters["vec_peak_kib"] = (double)vector_kib;
}

BENCHMARK(BM_AuditLine)->UseRealTime();
BENCHMARK(BM_ServedCalls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowReply)->Arg(1000000)->Arg(10000000)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // The report on the original stdout; printed lines to /dev/null.
    int report_fd = dup(1);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (report_fd < 0 || null_fd < 0 || dup2(null_fd, 1) < 0)
        return 1;
    std::ofstream report("/dev/fd/" + std::to_string(report_fd));
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
