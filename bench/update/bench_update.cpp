// The child runner relaying 100 MB of 80-byte lines, half on each pipe,
// into the wrapper log, beside cat of the same data through one pipe read
// to its end (the baseline); and the delay from a silent child's end to
// the runner's return, which the 250 ms poll bounds.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "update.h"
#include "update_seam.h"

namespace {

// The newline is counted in the 80, so a line is 79 'x' and '\n'. A block of 1024 lines is 81,920
// bytes, and 640 of them make exactly the 52,428,800 bytes of half_bytes. The byte rates rely on
// that even division.
constexpr size_t line_len = 80;
constexpr size_t half_bytes = 50u << 20;

struct bench_root {
    std::string dir, data, shell;

    bench_root()
    {
        const char *t = getenv("TMPDIR");
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable
        // string.
        std::string tmpl = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/updbenchXXXXXX";
        dir = mkdtemp(tmpl.data());
        // mkdir makes one level at a time, so each parent stands before its children.
        for (const char *d : {"/var", "/var/log", "/var/log/qor", "/tmp"})
            mkdir((dir + d).c_str(), 0755);
        data = dir + "/lines";
        std::string line(line_len - 1, 'x');
        line += '\n';
        std::string block;
        for (int i = 0; i < 1024; i++)
            block += line;
        int fd = open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (size_t done = 0; done < half_bytes; done += block.size())
            (void)!write(fd, block.data(), block.size());
        close(fd);
        upd_set_node_root(dir.c_str());
    }
    ~bench_root()
    {
        // The log is closed before the tree that holds it is removed.
        upd_log_close();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    /* Empties the wrapper log between runs. */
    void fresh_log()
    {
        // Closing comes first, because a descriptor held across the unlink would keep the old file
        // and its blocks alive.
        upd_log_close();
        unlink((dir + UPD_WRAPPER_LOG).c_str());
    }
};

bench_root &root()
{
    static bench_root r;
    return r;
}

void BM_CatOnePipe(benchmark::State &state)
{
    bench_root &r = root();
    for (auto _ : state) {
        int p[2];
        (void)!pipe(p);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            // The path arrives as the shell's $0, so it needs no escaping. Naming it twice sends 2
            // * half_bytes through the one pipe.
            execl("/bin/sh", "sh", "-c", "cat \"$0\" \"$0\"", r.data.c_str(), static_cast<char *>(nullptr));
            // _exit skips static destructors. A plain exit in the child would run ~bench_root and
            // delete the data under the parent.
            _exit(127);
        }
        // While the parent holds a write end, read can never return 0 and the loop below would not
        // end.
        close(p[1]);
        static char buf[ULOG_READ_LEN];
        size_t total = 0;
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
            total += static_cast<size_t>(n);
        close(p[0]);
        waitpid(pid, nullptr, 0);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * half_bytes));
}

void BM_RunnerBothPipes(benchmark::State &state)
{
    bench_root &r = root();
    for (auto _ : state) {
        // Removing the previous run's log is kept out of the timing.
        state.PauseTiming();
        r.fresh_log();
        state.ResumeTiming();
        // The background cat fills standard output while the other fills standard error, so both
        // pipes are busy together. The wait keeps the shell alive until the background one has
        // finished too.
        int rc = ulog_execl("/bin/sh", "-c", "cat \"$0\" & cat \"$0\" >&2; wait", r.data.c_str(), nullptr,
                            nullptr, nullptr);
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * half_bytes));
}

/* A child that writes nothing and ends after 100 ms: the time beyond that. */
void BM_SilentChildEndToReturn(benchmark::State &state)
{
    // Called only for its effect: the node root must be set before the runner is used.
    root();
    double extra_ms = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        ulog_execl("/bin/sleep", "0.1", nullptr, nullptr, nullptr);
        // The 100 ms of sleep are taken off, so starting the child counts towards the delay as
        // well.
        extra_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() - 100;
    }
    state.counters["delay_ms"] = extra_ms / static_cast<double>(state.iterations());
}

BENCHMARK(BM_CatOnePipe)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RunnerBothPipes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SilentChildEndToReturn)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
