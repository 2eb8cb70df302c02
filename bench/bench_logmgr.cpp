// Log rollover of a 4 MiB and a 64 MiB log with N = 10: the duration and
// the peak memory a rollover adds, beside a bare zlib compression of the
// same file (the rollover's unavoidable part) measured in the same run.
// The state before each rollover is the steady one: L and L.9 full, the
// compressed ring present, so each rollover compresses a full generation.
// A rollover that held the file in memory would show its size as peak.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "qor_logmgr.h"

namespace {

constexpr int generations = 10;

// Peak resident memory (VmHWM), KiB; reset_peak() starts a new peak from
// the resident memory now.  Figures are peaks above the resident memory
// before the first run, so memory kept between runs counts too.
long peak_kib()
{
    FILE *f = fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, "VmHWM:", 6) == 0)
            kib = atol(line + 6);
    if (f != nullptr)
        fclose(f);
    return kib;
}

long rss_kib()
{
    FILE *f = fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, "VmRSS:", 6) == 0)
            kib = atol(line + 6);
    if (f != nullptr)
        fclose(f);
    return kib;
}

void reset_peak()
{
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        (void)!write(fd, "5", 1);
        close(fd);
    }
}

// A log file of `mib` MiB of printed lines.
void write_log(const std::string &path, long mib)
{
    FILE *f = fopen(path.c_str(), "w");
    long bytes = mib << 20;
    for (long n = 0, i = 0; n < bytes; i++)
        n += fprintf(f,
                     "2024-05-01 12:00:%02ld.%02ld {%ld} {toc_flusher         } flushed %ld records, "
                     "generation %ld\n",
                     i % 60, i % 100, 4000 + i % 7, i * 37 % 1000, i);
    fclose(f);
}

struct LogDir {
    std::string dir, log;
    explicit LogDir(long mib)
    {
        char t[] = "/tmp/qor_bench_logmgr_XXXXXX";
        dir = mkdtemp(t);
        log = dir + "/daemon.log";
        write_log(log, mib);
        (void)!system(("cp '" + log + "' '" + log + ".9'").c_str());
    }
    ~LogDir() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
};

void BM_rollover(benchmark::State &state)
{
    LogDir d(state.range(0));
    fflush(stdout);
    int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
    long peak = 0, base = rss_kib();
    for (auto _ : state) {
        state.PauseTiming();
        int fd = open(d.log.c_str(), O_WRONLY | O_APPEND);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
        reset_peak();
        state.ResumeTiming();

        benchmark::DoNotOptimize(logmgr_rollover_logfile(d.log.c_str(), generations, 1));

        state.PauseTiming();
        peak = std::max(peak, peak_kib() - base);
        // Back to the steady state: the old log is current again (L.9 was
        // compressed but stays, as nothing replaced it).
        rename((d.log + ".0").c_str(), d.log.c_str());
        state.ResumeTiming();
    }
    fflush(stdout);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    state.counters["peak_added_KiB"] = static_cast<double>(peak);
    state.counters["peak_total_KiB"] = static_cast<double>(base + peak);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) << 20));
}

// Baseline: the same compression, streamed by a bare loop.
void BM_gzip_baseline(benchmark::State &state)
{
    LogDir d(state.range(0));
    std::string out = d.dir + "/baseline.gz";
    long peak = 0, base = rss_kib();
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak();
        state.ResumeTiming();

        char *buf = static_cast<char *>(malloc(1 << 20));
        int in = open((d.log + ".9").c_str(), O_RDONLY);
        gzFile gz = gzopen(out.c_str(), "w");
        ssize_t n;
        while ((n = read(in, buf, 1 << 20)) > 0)
            gzwrite(gz, buf, static_cast<unsigned>(n));
        gzclose(gz);
        close(in);
        free(buf);

        state.PauseTiming();
        peak = std::max(peak, peak_kib() - base);
        unlink(out.c_str());
        state.ResumeTiming();
    }
    state.counters["peak_added_KiB"] = static_cast<double>(peak);
    state.counters["peak_total_KiB"] = static_cast<double>(base + peak);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) << 20));
}

} // namespace

BENCHMARK(BM_gzip_baseline)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_rollover)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
