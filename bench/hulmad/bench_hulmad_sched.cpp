// The scheduler's window work under sched_mutex: detect_burst for 500
// tasks at 4 runs an hour over 30 days, and 496 over a 10000-run window,
// each beside the same run times from ranges parsed once with the same
// mktime calls (counter x_parsed: as built / parsed once).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hulmad_sched.h"

namespace {

constexpr int TASKS = 500;

// Builds n tasks, publishes them as the scheduler's global list and keeps their parsed ranges for
// the baseline. The globals point into this object, so only one may exist at a time, and it must
// outlive every scheduler call made on it.
struct task_list {
    // The tasks are linked by address, so this vector must not be resized after construction. n
    // must lie between 1 and TASKS.
    std::vector<sched_task_t> tasks = std::vector<sched_task_t>(TASKS);
    std::vector<std::vector<sched_range_t *>> parsed;
    explicit task_list(int n)
    {
        // A fixed zone without daylight saving keeps the run times the same on every machine.
        setenv("TZ", "UTC", 1);
        tzset();
        for (int i = 0; i < n; ++i) {
            sched_task_t &t = tasks[i];
            memset(&t, 0, sizeof t);
            t.sc_id = (qor_u32)i;
            snprintf(t.sc_name, sizeof t.sc_name, "task%03d", i);
            // Spreads the tasks over the quarter hour: task 16 gets m = 1 and the minutes 1, 16,
            // 31 and 46. The largest m, 14, gives 59 as its last minute, still a valid one.
            int m = i % 15;
            snprintf(t.sc_minute_sched, sizeof t.sc_minute_sched, "%d,%d,%d,%d", m, m + 15, m + 30, m + 45);
            for (char *f : {t.sc_hour_sched, t.sc_dom_sched, t.sc_month_sched, t.sc_dow_sched})
                strcpy(f, "*");
            t.sc_next = i + 1 < n ? &tasks[i + 1] : nullptr;
            // One range list for each of the five fields, in the order minute, hour, day of month,
            // month, day of week.
            std::vector<sched_range_t *> f(5);
            sched_parse_fields(t.sc_minute_sched, t.sc_hour_sched, t.sc_dom_sched, t.sc_month_sched,
                               t.sc_dow_sched, f.data(), nullptr);
            parsed.push_back(f);
        }
        sched_info = &tasks[0];
        num_sched_tasks = (qor_u32)n;
    }
    ~task_list()
    {
        for (auto &f : parsed)
            for (auto *&r : f)
                free_sched_ranges(&r);
        sched_info = nullptr;
        // Marks the list as not loaded, which is a different state from a loaded list with no
        // tasks.
        num_sched_tasks = SCHED_NOT_LOADED;
    }
    // The runs of every task in [start, end] from the parsed ranges.
    int runs(sched_runtimes_t *buf, time_t start, time_t end)
    {
        // buf must have room for SCHED_MAX_RUNTIMES entries; the test in the loop stops before
        // writing past that.
        int n = 0;
        for (size_t i = 0; i < parsed.size(); ++i)
            for (time_t ref = start;;) {
                time_t r = sched_next_run(parsed[i].data(), ref);
                if (r == 0 || r > end || n >= SCHED_MAX_RUNTIMES)
                    break;
                buf[n++] = {(qor_u32)i, r};
                // The search goes on a minute after the run just found, so that the same run is
                // not found again.
                ref = r + 60;
            }
        // The runs were collected task by task, so they still have to be put in order across
        // tasks.
        qsort(buf, (size_t)n, sizeof *buf, runtime_cmp);
        return n;
    }
};

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

void BM_DetectBurst30Days(benchmark::State &state)
{
    task_list l(TASKS);
    max_sched_burst_hw_dep = 50; // 12 processors: no burst, the whole 30 days are scanned
    std::vector<sched_runtimes_t> buf(SCHED_MAX_RUNTIMES);
    time_t start = 1797700000;
    double built = 0, once = 0;
    for (auto _ : state) {
        sched_detectburst_t test;
        memset(&test, 0, sizeof test);
        strcpy(test.sched_detectburst_task_schedule, "7 3 * * *");
        auto a = std::chrono::steady_clock::now();
        qor_mutex_enter(&sched_mutex);
        benchmark::DoNotOptimize(detect_burst(&test, start, start + SCHED_BURST_WINDOW));
        qor_mutex_exit(&sched_mutex);
        auto b = std::chrono::steady_clock::now();
        // Scans the period in windows of an hour that overlap by 60 seconds: the first is start to
        // start + 3600, the second start + 3540 to start + 7140. s is taken from the old e, so the
        // order of the two assignments matters. The last window is cut at the end of the period,
        // and 30 days take 733 windows.
        for (time_t s = start, e = start + 3600;; s = e - 60, e += 3540) {
            bool last = e >= start + SCHED_BURST_WINDOW;
            benchmark::DoNotOptimize(l.runs(buf.data(), s, last ? start + SCHED_BURST_WINDOW : e));
            if (last)
                break;
        }
        auto c = std::chrono::steady_clock::now();
        built += seconds(a, b);
        once += seconds(b, c);
    }
    state.counters["x_parsed"] = built / once;
}
BENCHMARK(BM_DetectBurst30Days)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Show10000Runs(benchmark::State &state)
{
    task_list l(TASKS);
    std::vector<sched_runtimes_t> buf(SCHED_MAX_RUNTIMES);
    time_t start = 1797700800;
    // A run exactly at end counts as well, so the window stops one second short of five hours.
    // Otherwise the 33 tasks with a run at the starting minute would get one more at the end,
    // making 10033.
    time_t end = start + 5 * 3600 - 1; // 500 tasks x 4 runs x 5 hours
    double built = 0, once = 0, window = 0;
    for (auto _ : state) {
        auto *hdr = static_cast<mcall_t *>(mcall_alloc(MCSCHED_GET, sizeof(show_sched_task_t)));
        // req serves only to fill in the request. mcall_sched_show gets the address of hdr, so the
        // reply is read through hdr again below.
        auto *req = reinterpret_cast<show_sched_task_t *>(hdr);
        req->show_window_start = start;
        req->show_window_end = end;
        auto a = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(mcall_sched_show(&hdr));
        auto b = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(l.runs(buf.data(), start, end));
        auto c = std::chrono::steady_clock::now();
        // The direct call takes the mutex here, whereas mcall_sched_show above is called without
        // it.
        qor_mutex_enter(&sched_mutex);
        benchmark::DoNotOptimize(runtimes_within_window(nullptr, buf.data(), start, end));
        qor_mutex_exit(&sched_mutex);
        auto d = std::chrono::steady_clock::now();
        // The error does not leave the pass at once, so the buffer is still freed below.
        if (reinterpret_cast<show_sched_task_t *>(hdr)->showtask_count != 10000)
            state.SkipWithError("the window does not hold 10000 runs");
        mcall_free(hdr);
        built += seconds(a, b);
        once += seconds(b, c);
        window += seconds(c, d);
    }
    state.counters["x_parsed"] = built / once;
    // The run times alone (x_window) and the reply of 10000 records of
    // 1942 bytes (reply_ms): the rest of the call.
    state.counters["x_window"] = window / once;
    // Subtracting the time for the run times leaves the time for the reply: 0.5 s built and 0.2 s
    // window over 10 iterations give 30 ms.
    state.counters["reply_ms"] = (built - window) * 1000 / (double)state.iterations();
}
BENCHMARK(BM_Show10000Runs)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
