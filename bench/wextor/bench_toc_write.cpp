// The TOC disk writes, each beside a baseline measured in the same run:
// a synchronous log round (the record and its header block through the
// write engine, the stand-in's "disk sync on") to k = 1, 4, 10 disks
// beside two rounds of k parallel pwrite + fdatasync of the same bytes
// (aim: at least 0.8x); compress_toc of a 64 MiB mixed image beside zlib
// deflate at level 1 of the same bytes (at least 0.9x); the start-up read
// of a 64 MiB TOC from a simulated disk (base, a log half full) beside a
// bare inflate of its base (at most 2x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_print.h"
#include "qorsim/sim_cluster.h"
#include "toc_checkpoint.h"
#include "toc_fab.h"
#include "toc_read.h"
#include "toc_vwrite.h"
#include "wextor_cli.h"
#include "wextor_state.h"

namespace {

using bytes = std::vector<uint8_t>;
// Disk i has WWN wwn0 + i. The simulated disks and the server's disk table are both built from
// this base and must agree.
constexpr uint64_t wwn0 = 0x5000C500AB000000ull;
// This bounds the k of the log rounds, which index ti_disks directly. It is also the index of the
// disk that read_fixture adds after disks 0 to 9.
constexpr int max_disks = 10;
constexpr uint32_t record_len = 4096;

// ---- one in-process cluster for the process, with the server state ----

struct rig {
    qorsim::SimCluster *c = nullptr;
    std::string read_prefix;
    // Stays false if any step of the set-up fails; users must test it before touching the cluster.
    bool ok = false;
};

// Builds the cluster and server state once, on the first call, and hands the same rig to later
// callers. The order matters: the device path exists only after start, and QOR_DEVICE must be set
// before sc_open_try opens it. An early return leaves ok false, so the benchmarks report an error
// instead of running.
rig &the_rig()
{
    static rig r = [] {
        rig x;
        std::vector<qorsim::SimDisk> d;
        for (int i = 0; i < max_disks; i++)
            d.push_back({.wwn = wwn0 + static_cast<uint64_t>(i),
                         .pdid = static_cast<uint32_t>(i + 1),
                         .blocks = 600000,
                         .defined = true,
                         .latency_ms = 0});
        x.c = new qorsim::SimCluster({.nodes = 0x1, .in_process = true, .disks = d});
        if (!x.c->start())
            return x;
        setenv("QOR_DEVICE", x.c->device(0).c_str(), 1);
        if (sc_open_try() != 1)
            return x;
        qor_print_use_timestamp = 0;
        em_producer_init();
        wextor_init(1);
        wextor_set_online_nodes(0x1);
        toc_info_t &ti = sys_tocinfo;
        // A zeroed block stands for the current TOC; only its disk count is filled in.
        ti.ti_toc = static_cast<toc_header_t *>(calloc(1, 4096));
        ti.ti_toc->th_total_tocs = max_disks;
        toc_fab::toc_disks(&ti, max_disks, wwn0, PD_TS_VALID);
        x.ok = x.c->ctl_ok("disk sync on");
        return x;
    }();
    return r;
}

// Keeps the engine's printing out of the figures.
struct quiet {
    // A duplicate of the real standard output, the only way back once descriptor 1 has been
    // redirected.
    int saved;
    quiet() : saved(dup(1))
    {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        close(null);
    }
    // Runs on every way out of the scope, so the benchmark's own report is printed to the real
    // output again.
    ~quiet()
    {
        dup2(saved, 1);
        close(saved);
    }
};

void BM_SyncLogRound(benchmark::State &state)
{
    rig &r = the_rig();
    if (!r.ok) {
        state.SkipWithError("no cluster");
        return;
    }
    int k = static_cast<int>(state.range(0));
    bytes rec(record_len, 0x5A), hdr(512, 0xA5);
    uint8_t *bufs[2] = {rec.data(), hdr.data()};
    // The header's place is a block number, turned into bytes by the 512; the log start is used as
    // it is. Entry i of bufs, offs and lens describes one write.
    uint32_t offs[2] = {TOC_LOG_START, TOC_PHEADER_BLOCK0 * 512}, lens[2] = {record_len, 512};
    quiet q;
    for (auto _ : state) {
        dsklst_t *l = nullptr;
        // Pushed from the highest index down, so a push at the head leaves ti_disks[0] first.
        for (int i = k - 1; i >= 0; i--)
            dsklst_push(&l, &sys_tocinfo.ti_disks[i]);
        // The result is compared with k: with k = 4, a result of 3 marks the run as failed, since
        // a round that missed a disk is no fair figure.
        int n = write_out_current_toc(l, k, bufs, offs, lens, 2, 0, -1, k, 0);
        if (n != k)
            state.SkipWithError("a disk missed the write");
    }
}

// Two rounds (the record, then the header) of k parallel pwrite + fdatasync.
void BM_RawSyncRounds(benchmark::State &state)
{
    int k = static_cast<int>(state.range(0));
    std::vector<int> fds;
    std::vector<std::string> names;
    for (int i = 0; i < k; i++) {
        // Declared inside the loop because mkstemp overwrites the X's; each file needs a fresh
        // template.
        char t[] = "/tmp/qor-bench-sync.XXXXXX";
        int fd = mkstemp(t);
        fds.push_back(fd);
        names.push_back(t);
    }
    bytes rec(record_len, 0x5A), hdr(512, 0xA5);
    for (auto _ : state) {
        // The threads of the record round are all joined before the header round starts, so no
        // header is written ahead of a record. Starting threads is part of the figure: k = 10
        // starts 20 of them per iteration.
        for (const bytes *b : {&rec, &hdr}) {
            std::vector<std::thread> th;
            for (int fd : fds)
                th.emplace_back([fd, b] {
                    // Only a complete write is followed by the sync.
                    if (pwrite(fd, b->data(), b->size(), TOC_LOG_START) == static_cast<ssize_t>(b->size()))
                        (void)fdatasync(fd);
                });
            for (std::thread &t : th)
                t.join();
        }
    }
    for (size_t i = 0; i < fds.size(); i++) {
        close(fds[i]);
        unlink(names[i].c_str());
    }
}

// ---- compression ----

// 64 MiB: records of the sample area, one part in eight random.
const bytes &mixed_image()
{
    // Built once and shared by both compression benchmarks, so they work on the same bytes. The
    // fixed seed gives the same image in every run. Room for the header is reserved first, and the
    // size may pass 64 MiB by less than one area plus 256 bytes.
    static bytes img = [] {
        bytes area = toc_fab::sample_area(45);
        bytes b(TH_SIZE);
        std::mt19937 rng(7);
        while (b.size() < (64u << 20)) {
            b.insert(b.end(), area.begin(), area.end());
            for (int i = 0; i < 256; i++)
                b.push_back(static_cast<uint8_t>(rng()));
        }
        // Filled last, because the uncompressed length is known only when the loop has ended; it
        // leaves out the header itself.
        toc_header_t h{};
        h.th_struct_id = TH_STRUCT_ID;
        h.th_version = TH_VER;
        h.th_generation = 1;
        h.th_uncompressed_len = static_cast<uint32_t>(b.size() - TH_SIZE);
        memcpy(b.data(), &h, sizeof h);
        return b;
    }();
    return img;
}

void BM_CompressToc64MiB(benchmark::State &state)
{
    // A copy, since compress_toc takes a pointer to a header it may change and the shared image
    // must stay as it is.
    bytes img = mixed_image();
    void *buf = nullptr;
    uint32_t alloc = 0;
    float ratio = 0;
    for (auto _ : state) {
        // buf and alloc carry over from one call to the next, and the single free comes after the
        // loop.
        if (compress_toc(reinterpret_cast<toc_header_t *>(img.data()), &buf, &alloc, &ratio) != 0)
            state.SkipWithError("compress_toc failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(img.size()));
    state.counters["ratio"] = ratio;
    free(buf);
}

void BM_ZlibDeflate1_64MiB(benchmark::State &state)
{
    const bytes &img = mixed_image();
    // The bound is taken for the whole image, header included, so one deflate call with Z_FINISH
    // has room to complete.
    bytes out(compressBound(static_cast<uLong>(img.size())));
    for (auto _ : state) {
        z_stream z{};
        // The stream is set up anew each time, so that cost is in the baseline.
        deflateInit(&z, 1);
        z.next_in = const_cast<Bytef *>(img.data() + TH_SIZE);
        z.avail_in = static_cast<uInt>(img.size() - TH_SIZE);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        benchmark::DoNotOptimize(deflate(&z, Z_FINISH));
        deflateEnd(&z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(img.size()));
}

// ---- the start-up read from a simulated disk ----

struct disk_toc {
    bool ok = false;
    bytes base; // header and stream
    uint32_t area_len = 0;
};

const disk_toc &read_fixture()
{
    // Makes the 64 MiB TOC once: an area of repeated samples, a log of changes, a dump written to
    // files, then a disk added from that dump. The files must exist before the command that reads
    // them. ok is set last, so a failure anywhere leaves it false.
    static disk_toc d = [] {
        disk_toc x;
        rig &r = the_rig();
        if (!r.ok)
            return x;
        toc_fab::spec s;
        bytes one = toc_fab::sample_area(45);
        while (s.area.size() < (64u << 20))
            s.area.insert(s.area.end(), one.begin(), one.end());
        // One 900-byte change is made per 1024 bytes of half the log. The stride scatters them: g
        // = 1 lands at TH_SIZE + 8,109,056. The modulus keeps offset + 900 within the area, even
        // where the 32-bit product wraps.
        for (uint32_t g = 0; g < TOC_LOG_LEN_LARGE / 2 / 1024; g++)
            s.changes.push_back({TH_SIZE + (g * 7919u * 1024u) % static_cast<uint32_t>(s.area.size() - 900),
                                 bytes(900, static_cast<uint8_t>(g))});
        s.log_len = TOC_LOG_LEN_LARGE;
        s.keep_areas = false;
        toc_fab::fabricated f = toc_fab::build(s);
        std::string prefix = r.c->state_dir() + "/read";
        if (!toc_fab::write_dump(f, prefix) ||
            !r.c->ctl_ok("disk add 5000c500abff0000 --pdid 99 --from-dump " + prefix))
            return x;
        x.base = f.base;
        x.area_len = f.area_len.empty() ? 0 : f.area_len.back();
        x.ok = true;
        return x;
    }();
    return d;
}

void BM_ReadTocFromDisk64MiB(benchmark::State &state)
{
    const disk_toc &d = read_fixture();
    if (!d.ok) {
        state.SkipWithError("no disk");
        return;
    }
    quiet q;
    // The disk added last: index max_disks, node 0's path 0.
    uint64_t handle = 0x5100000000000000ull | static_cast<uint64_t>(max_disks) << 8;
    for (auto _ : state) {
        // A fresh one for each pass, so nothing from an earlier read shortens the next. Its log
        // size has to match the log_len the fixture was built with.
        toc_info_t *ti = toc_info_alloc();
        ti->ti_log_size = TOC_LOG_LEN_LARGE;
        char reason[TOC_REASON_LEN] = "";
        toc_header_t *image = nullptr;
        if (read_toc(ti, 0, handle, 0x5000c500abff0000ull, nullptr, &image, 0, reason) != 0)
            state.SkipWithError(reason);
        // If the image is also held by ti, that pointer is cleared, so toc_info_free cannot meet
        // memory already freed here.
        if (ti->ti_toc == image)
            ti->ti_toc = nullptr;
        free(image);
        toc_info_free(ti);
    }
}

void BM_InflateBase64MiB(benchmark::State &state)
{
    const disk_toc &d = read_fixture();
    if (!d.ok) {
        state.SkipWithError("no disk");
        return;
    }
    toc_header_t h;
    // Copied out, as the bytes of a vector are not typed or aligned as a header.
    memcpy(&h, d.base.data(), sizeof h);
    bytes out(h.th_uncompressed_len + 1024);
    for (auto _ : state) {
        // Reset for each pass: uncompress reads the capacity from n and overwrites it with the
        // length produced.
        uLongf n = out.size();
        // Only the base is inflated; the log's changes are not applied, so replaying them shows up
        // as the difference from the disk read.
        benchmark::DoNotOptimize(uncompress(out.data(), &n, d.base.data() + TH_SIZE, h.th_toc_len));
    }
}

} // namespace

// Real time is used here and for the raw rounds because CPU time of the calling thread would miss
// waits for disks and other threads. Both take the same k values, so the results pair up.
BENCHMARK(BM_SyncLogRound)->Arg(1)->Arg(4)->Arg(10)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSyncRounds)->Arg(1)->Arg(4)->Arg(10)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompressToc64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDeflate1_64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTocFromDisk64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InflateBase64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
