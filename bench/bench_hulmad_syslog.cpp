// The system-log rules over 50 MB appended at once: 20 expressions over
// the text in the monitor's 695-byte whole-line chunks, the matches
// handed to a counting handler (events per second), beside `grep -c -E`
// of the same expressions over the same file in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hulmad_syslog.h"

namespace {

// Measures how fast the log parser applies twenty rules to a synthetic log and how long grep needs
// for the same bytes. The log is built once by text and shared by both benchmarks. The parser call
// takes only a buffer, so the global re_list and the handler slot in syslog_cb must be set before
// digest runs.
constexpr size_t total = 50u << 20;
// One byte of the buffer is kept for the NUL that digest appends.
constexpr size_t chunk = SYSLOG_BUFLEN - 1;

// These strings go both to regcomp and, inside single quotes, to a shell command, so an expression
// here must be valid for both and contain no single quote.
const char *const patterns[20] = {"disk (sd[a-z]) failed",
                                  "Authentication failure for ([A-Za-z0-9]*) from (.*)",
                                  "lost interrupt on (hd[a-z])",
                                  "temperature ([0-9]+)C",
                                  "ECC error at 0x[0-9a-f]+",
                                  "link (up|down) on eth[0-9]",
                                  "dhclient: lease .* expired",
                                  "ntpd: time reset",
                                  "oom-killer: pid ([0-9]+)",
                                  "segfault at [0-9a-f]+",
                                  "kernel: panic",
                                  "smartd: .* Attribute: ([0-9]+)",
                                  "I/O error, dev (sd[a-z])",
                                  "ata[0-9]+: hard resetting link",
                                  "mcelog: .*",
                                  "EXT4-fs error",
                                  "nfs: server .* not responding",
                                  "watchdog: BUG",
                                  "NMI received",
                                  "sshd\\[[0-9]+\\]: Accepted"};

// Four of the eight lines match exactly one expression and four match none. Each ends in a
// newline, which digest needs to find its cuts.
const char *const lines[] = {
    "Dec 19 10:00:00 node1 kernel: disk sdb failed on port 3\n",
    "Dec 19 10:00:01 node1 sshd[42]: Authentication failure for bob from 10.0.0.1\n",
    "Dec 19 10:00:02 node1 kernel: EXT4-fs error (device sda1): bad block\n",
    "Dec 19 10:00:03 node1 daemon: nothing to see in this fairly ordinary line\n",
    "Dec 19 10:00:04 node1 daemon: another ordinary line with some words in it\n",
    "Dec 19 10:00:05 node1 sshd[43]: Accepted publickey for admin\n",
    "Dec 19 10:00:06 node1 cron: job ran\n",
    "Dec 19 10:00:07 node1 daemon: still nothing of interest here at all\n",
};

size_t events = 0;
void count(re_ent_t *)
{
    events++;
}

std::string &text()
{
    static std::string t = [] {
        std::string s;
        s.reserve(total + 128);
        // Whole lines are added until the total is reached, so the text may overshoot by part of a
        // line; the 128 spare bytes avoid a reallocation.
        for (size_t i = 0; s.size() < total; i++)
            s += lines[i % (sizeof lines / sizeof lines[0])];
        return s;
    }();
    return t;
}

re_list_t *rules()
{
    // The list header and its 20 entries share one zeroed block.
    auto *l = static_cast<re_list_t *>(calloc(1, sizeof(re_list_t) + 20 * sizeof(re_ent_t)));
    l->rl_used_ct = l->rl_alloc_ct = 20;
    for (int i = 0; i < 20; i++) {
        re_ent_t &e = l->rle[i];
        // REG_NEWLINE keeps ".*" within its line; without it "mcelog: .*" could match across the
        // remaining lines of a chunk.
        if (regcomp(&e.re, patterns[i], REG_EXTENDED | REG_NEWLINE) != 0)
            abort();
        e.re_hdl = HDL_TYPE_NOTIFY;
        snprintf(e.re_name, sizeof e.re_name, "r%d", i);
    }
    return l;
}

// Whole-line chunks as the tail loop reads them.
void digest(const std::string &t)
{
    char buf[SYSLOG_BUFLEN];
    for (size_t at = 0; at < t.size();) {
        size_t n = std::min(chunk, t.size() - at);
        memcpy(buf, t.data() + at, n);
        // A full chunk may end inside a line, so it is cut back to its last newline. With 695
        // bytes the first chunk shrinks to 648, ten whole lines, and the eleventh line opens the
        // next. A chunk without a newline is passed on uncut.
        if (n == chunk) {
            size_t cut = n;
            while (cut > 0 && buf[cut - 1] != '\n')
                cut--;
            if (cut > 0)
                n = cut;
        }
        buf[n] = '\0';
        parse_syslog_output_for_re(buf);
        at += n;
    }
}

void BM_SyslogRules(benchmark::State &state)
{
    const std::string &t = text();
    re_list = rules();
    syslog_cb[HDL_TYPE_NOTIFY] = count;
    events = 0;
    for (auto _ : state)
        digest(t);
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_GrepBaseline(benchmark::State &state)
{
    char path[] = "/tmp/bench_hulmad_syslogXXXXXX";
    int fd = mkstemp(path);
    close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before grep opens it.
    std::ofstream(path, std::ios::binary) << text();
    // Each iteration starts 20 grep processes, one per expression, so process start-up is part of
    // the time. The bytes are still counted once per iteration, as in BM_SyslogRules.
    for (auto _ : state)
        for (const char *p : patterns) {
            std::string cmd = "grep -c -E '" + std::string(p) + "' " + path + " >/dev/null";
            benchmark::DoNotOptimize(system(cmd.c_str()));
        }
    unlink(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

} // namespace

BENCHMARK(BM_SyslogRules)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GrepBaseline)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
