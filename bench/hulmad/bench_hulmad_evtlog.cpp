// Paging through eleven 10 MB event-log files (events_nd.9 to events_nd)
// with calls 478 and 479 from node 2, the node server on node 0, beside
// reading the same bytes from the file store with pr_read_file in pieces
// of a page's size, in the same run (counter x_pr: the paging's time / the
// plain reads' time).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "hulmad_bench_child.h"
#include "hulmad_evtlog.h"
#include "qor_mcall.h"
#include "qor_pr_client.h"
#include "qor_status.h"
#include "qorsim/evtlog.h"

namespace {

constexpr int files = 11;
constexpr size_t file_bytes = 10u << 20;
constexpr qor_u32 event_len = 112; // 128 bytes a record in the file
// 10485760 bytes at 128 a record make 81920 records a file, and 901120 over the eleven files.
constexpr size_t records_per_file = file_bytes / (QORSIM_EVTLOG_PREFIX + event_len);

qorsim::SimCluster *g_cluster;

// File 0 is events_nd.9 and file 9 is events_nd.0. As write_logs goes up through the numbers, a
// higher suffix holds older events.
std::string file_name(int filenum)
{
    return filenum == EVTLOG_FILENUM_CURRENT ? "events_nd" : "events_nd." + std::to_string(9 - filenum);
}

void write_logs(const std::string &store)
{
    std::vector<char> bytes(records_per_file * (QORSIM_EVTLOG_PREFIX + event_len));
    // The id runs on across the files and is not reset: file 0 starts at 1, file 1 at 81921. The
    // event times, derived from it, rise the same way.
    qor_u32 id = 1;
    for (int f = 0; f < files; f++) {
        size_t at = 0;
        for (size_t i = 0; i < records_per_file; i++, id++) {
            qorsim_evt_t e{};
            e.evt_id.id = id;
            // The seconds go into the upper 32 bits. The cast has to come before the shift, since
            // a 32-bit value cannot be shifted by 32.
            e.evt_time = static_cast<uint64_t>(1700000000 + id) << 32;
            e.severity = 5;
            e.evt_class = 128;
            e.type = 2;
            e.total_len = event_len;
            // The encoder's return value moves the write position, and the last argument is the
            // room left; the buffer is sized for exactly one file of records.
            at += qorsim_evtlog_encode(0, &e, nullptr, bytes.data() + at, bytes.size() - at);
        }
        std::ofstream(store + "/" + file_name(f), std::ios::binary)
            .write(bytes.data(), static_cast<long>(at));
    }
}

// Seconds to read every file through the file store in page-sized pieces.
double plain_reads(size_t *bytes)
{
    std::vector<char> buf(EVTLOG_PAGE_ROOM);
    *bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < files; f++) {
        std::string name = file_name(f);
        for (qor_u32 pos = 0;;) {
            // count goes in as the room in buf and comes back as the bytes read, so it is set
            // again for each read. The position moves by what was really read, and a count of 0
            // marks the end of the file.
            qor_u32 count = EVTLOG_PAGE_ROOM;
            if (pr_read_file(name.c_str(), buf.data(), &count, pos, nullptr, nullptr) != PR_SUCCESS ||
                count == 0)
                break;
            pos += count;
            *bytes += count;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds to page through every file with op; the records delivered.
double paging(qor_u32 op, size_t *records, int *pages)
{
    // This header is the cursor of the paging. Zeroed, it asks for the first page; after that each
    // reply's header is sent back as the next request, until a reply sets done.
    mcem_log_read_cmn_t req;
    memset(&req, 0, sizeof(req));
    *records = 0;
    *pages = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (!req.done) {
        auto *hdr = static_cast<mcall_t *>(mcall_alloc(op, sizeof(mcem_log_read_t)));
        reinterpret_cast<mcem_log_read_t *>(hdr)->log_evt_hdr = req;
        // The call gets the address of hdr, so the reply is read through hdr afterwards and not
        // through a pointer taken before. Its size is checked before the page header is read.
        status_t s = qorcall(&hdr);
        if (s != TE_PASS || hdr->mc_size < sizeof(mcem_log_read_t)) {
            fprintf(stderr, "page %d: status %d: %.*s\n", *pages + 1, s,
                    static_cast<int>(sizeof(hdr->mc_ertxt)),
                    hdr->mc_ertxt); // why the run is skipped
            mcall_free(hdr);
            // A time of 0 tells BM_Paging that the paging failed.
            return 0;
        }
        // The cursor is copied out before the buffer is freed, because the next page uses a new
        // one.
        req = reinterpret_cast<mcem_log_read_t *>(hdr)->log_evt_hdr;
        *records += static_cast<size_t>(req.num_events);
        ++*pages;
        mcall_free(hdr);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Paging(benchmark::State &state)
{
    const qor_u32 op = static_cast<qor_u32>(state.range(0));
    double plain = 0, paged = 0;
    size_t bytes = 0, records = 0;
    int pages = 0;
    for (auto _ : state) {
        plain += plain_reads(&bytes);
        double t = paging(op, &records, &pages);
        // A fast run counts only if it delivered all 901120 records.
        if (t == 0 || records != files * records_per_file) {
            fprintf(stderr, "%zu records of %zu\n", records, files * records_per_file);
            state.SkipWithError("the paging failed or lost records");
            return;
        }
        paged += t;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["pages"] = pages;
    // bytes holds one pass, since plain_reads starts it from 0 each time, while plain and paged
    // are sums over all passes; hence the factor n. Both rates use the same byte count, so x_pr is
    // also pr_MB_per_s / page_MB_per_s.
    state.counters["pr_MB_per_s"] = static_cast<double>(bytes) * n / plain / 1e6;
    state.counters["page_MB_per_s"] = static_cast<double>(bytes) * n / paged / 1e6;
    state.counters["x_pr"] = paged / plain;
}

BENCHMARK(BM_Paging)
    ->Arg(MCEM_LOG_READ)
    ->Arg(MCEM_LOG_READ_XML)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    g_cluster = new qorsim::SimCluster({.nodes = 0x7, .svcd = 0x7});
    if (!g_cluster->start())
        return 1;
    std::string root = g_cluster->state_dir() + "/bench_root";
    std::string store = g_cluster->state_dir() + "/pr/files";
    mkdir(root.c_str(), 0700);
    mkdir((g_cluster->state_dir() + "/pr").c_str(), 0700);
    mkdir(store.c_str(), 0700);
    // The files are put straight into the store's directory before the server starts, so both ways
    // of reading find them complete.
    write_logs(store);
    setenv("QOR_DEVICE", g_cluster->device(2).c_str(), 1);
    sc_open();
    log_message_init();
    pr_init();
    // The fork copies this process's memory, so the body can use root by reference in the child.
    pid_t server = hulmad_bench::start_child(*g_cluster, 0, [&] { hulmad_bench::serve_node_server(root); });
    // The second test runs only once the service's name is there. On failure the child is stopped
    // before leaving.
    if (!g_cluster->wait("name MCHDLR", std::chrono::seconds(20)) || qoropen_sys(0) != TE_PASS) {
        fprintf(stderr, "the node server did not start\n");
        hulmad_bench::stop_child(server);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    hulmad_bench::stop_child(server);
    g_cluster->stop();
    return 0;
}
