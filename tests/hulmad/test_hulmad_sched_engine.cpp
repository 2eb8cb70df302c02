// The schedule engine in this process: schedules against run times in two
// zones, a brute-force minute walk, run times in a window and bursts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "hulmad_sched.h"

namespace {

// Sets TZ for the guard's lifetime and puts back on destruction what it found, so one case's zone
// does not leak into the next. The setting belongs to the whole process: local(), show() and the
// engine called in the same process work under it, so the guard has to be constructed before any
// of them runs.
class ZoneGuard {
public:
    explicit ZoneGuard(const char *tz)
    {
        // An unset TZ and an empty one mean different things to the C library, so had_ records
        // whether there was a value at all. The text is copied because the setenv below may
        // invalidate the pointer that getenv returned.
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        // localtime_r is not required to look at TZ again by itself, so the change is made
        // effective here, and once more after the restore.
        tzset();
    }
    ~ZoneGuard()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// Reads the text as a wall-clock time in the zone that is set now. A malformed text records a test
// failure but the function still goes on and returns a value.
time_t local(const char *text)
{
    struct tm tm {};
    EXPECT_NE(strptime(text, "%Y-%m-%d %H:%M:%S", &tm), nullptr) << text;
    // Minus one lets mktime work out whether summer time applies. With the zero from the cleared
    // struct, Paris's "2026-10-25 00:10:00", which is still summer time, would be taken as
    // standard time and come out one hour late.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// The counterpart of local(), cut to the minute: seconds are left out, so expected run times are
// written as "2026-03-16 10:30".
std::string show(time_t t)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

// Splits a schedule at white space into the five separate strings that parse_schedule takes:
// minute, hour, day of month, month, day of week. The width 127 leaves room for the NUL in each
// 128-byte array, and fewer than five fields fail the test.
std::vector<std::string> fields(const std::string &schedule)
{
    char f[5][128] = {};
    EXPECT_EQ(sscanf(schedule.c_str(), "%127s %127s %127s %127s %127s", f[0], f[1], f[2], f[3], f[4]), 5);
    return {f[0], f[1], f[2], f[3], f[4]};
}

// One row holds either outcome in expect: the test compares it with the shown run time when
// parse_schedule returns nonzero, and with the error text when it returns 0.
struct RunCase {
    const char *tz;
    const char *schedule;
    const char *ref;
    const char *expect; // a local time, or the refusal's text
};

// 2026-03-16 is a Monday; Europe/Paris moves to summer time on 2026-03-29
// 02:00 and back on 2026-10-25 03:00.
const RunCase run_cases[] = {
    {"UTC", "0,15,30,45 * * * *", "2026-03-16 10:20:30", "2026-03-16 10:30"},
    {"UTC", "0,15,30,50 * * * *", "2026-03-16 10:20:30",
     "Tasks cannot be run more frequently than once per fifteen minutes"},
    {"UTC", "0,12,24,36,48 * * * *", "2026-03-16 10:20:30", "Tasks can only be run up to four times an hour"},
    {"UTC", "0,15,30,45,59 * * * *", "2026-03-16 10:20:30", "Tasks can only be run up to four times an hour"},
    {"UTC", "* * * * *", "2026-03-16 10:20:30", "Must specify minute argument of a schedule"},
    {"UTC", "5-10 * * * *", "2026-03-16 10:20:30", "Cannot specify range for minute argument"},
    {"UTC", "0 0 31 * *", "2026-03-16 10:20:30",
     "Cannot schedule task because the requested day of month is not valid for requested months"},
    {"UTC", "0 0 31 1,3,5 *", "2026-03-16 10:20:30", "2026-03-31 00:00"},
    {"UTC", "0 0 29 2 *", "2026-03-16 10:20:30",
     "Cannot schedule task because the requested day of month is not valid for requested months"},
    {"UTC", "0 0 1 13 *", "2026-03-16 10:20:30", "\"13\" is not a valid value"},
    {"UTC", "0 0 1 12-3 *", "2026-03-16 10:20:30", "An invalid range was specified \"12-3\""},
    {"UTC", "100 * * * *", "2026-03-16 10:20:30", "Time values cannot be more than 2 digits"},
    {"UTC", "0 0 abc * *", "2026-03-16 10:20:30", "Unrecognizable schedule argument"},
    {"UTC", "0 0 1;2 * *", "2026-03-16 10:20:30", "Unrecognizable schedule argument"},
    {"UTC", "0 24 * * *", "2026-03-16 10:20:30", "\"24\" is not a valid value"},
    {"UTC", "0 * * * 0-9", "2026-03-16 10:20:30", "\"9\" is not a valid value"},
    {"UTC", "15 10 * * *", "2026-03-16 10:20:30", "2026-03-17 10:15"},
    {"UTC", "45 * * * *", "2026-03-16 10:20:30", "2026-03-16 10:45"},
    {"UTC", "15 10 * * *", "2026-03-16 10:15:00", "2026-03-16 10:15"},
    {"UTC", "0 5 * * 1", "2026-03-16 10:00:00", "2026-03-23 05:00"},
    {"UTC", "0 5 * * 2", "2026-03-16 10:00:00", "2026-03-17 05:00"},
    {"UTC", "0 5 15 * 1", "2026-03-16 10:00:00", "2026-03-23 05:00"},
    {"UTC", "0 5 15 * 1", "2026-03-13 10:00:00", "2026-03-15 05:00"},
    {"UTC", "0 5 * 6 1", "2026-03-16 10:00:00", "2026-03-23 05:00"},
    {"UTC", "0 3 1-5,10 2-3 *", "2026-03-16 10:00:00", "2027-02-01 03:00"},
    {"UTC", "0 0 1 1 *", "2026-12-31 23:59:00", "2027-01-01 00:00"},
    {"UTC", "30 * * * *", "2026-12-31 23:45:00", "2027-01-01 00:30"},
    // A field that moves up starts the lower ones from their first value.
    {"UTC", "0,16,34 7 * * *", "2026-03-16 19:15:00", "2026-03-17 07:00"},
    {"UTC", "7,28,48 * * 5,7,12 *", "2026-01-23 19:48:00", "2026-05-01 00:07"},
    {"UTC", "0,30 8 * * *", "2026-04-30 21:00:00", "2026-05-01 08:00"},
    {"UTC", "15 6 10 2,11 *", "2026-11-20 08:00:00", "2027-02-10 06:15"},
    {"UTC", "45 22 31 1,3,12 *", "2026-12-31 22:45:10", "2027-01-31 22:45"},
    {"UTC", "20 4 10 * 3", "2026-03-16 10:00:00", "2026-03-18 04:20"},
    {"UTC", "10 1 20 4 5", "2026-04-18 02:00:00", "2026-04-20 01:10"},
    {"UTC", "0 0 * 2 *", "2028-02-28 00:30:00", "2028-02-29 00:00"},
    {"UTC", "0 0 * 2 *", "2027-02-28 00:30:00", "2028-02-01 00:00"},
    {"UTC", "0 6 1 3 2", "2028-02-28 07:00:00", "2028-02-29 06:00"},
    {"Europe/Paris", "0,16,34 7 * * *", "2026-03-28 19:15:00", "2026-03-29 07:00"},
    {"Europe/Paris", "15 10 * * *", "2026-03-16 10:20:30", "2026-03-17 10:15"},
    {"Europe/Paris", "30 2 * * *", "2026-03-29 01:00:00", "2026-03-29 03:30"},
    {"Europe/Paris", "0 * * * *", "2026-03-29 01:30:00", "2026-03-29 03:00"},
    {"Europe/Paris", "30 2 * * *", "2026-10-25 00:10:00", "2026-10-25 02:30"},
    {"Europe/Paris", "0 12 * * *", "2026-10-25 13:00:00", "2026-10-26 12:00"},
};

} // namespace

TEST(SchedEngine, SchedulesGiveRunTimesOrTexts)
{
    for (const RunCase &c : run_cases) {
        ZoneGuard zone(c.tz);
        auto f = fields(c.schedule);
        char err[SCHED_ERRTEXT_LEN];
        // The buffer starts as an empty string with x bytes behind it. A refusal text written
        // without its NUL would then show up with trailing x characters instead of ending by luck
        // on a zero byte.
        memset(err, 'x', sizeof err);
        err[0] = '\0';
        time_t run = parse_schedule(f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str(), f[4].c_str(),
                                    local(c.ref), err);
        std::string got = run != 0 ? show(run) : std::string(err);
        EXPECT_EQ(got, c.expect) << c.tz << " " << c.schedule << " at " << c.ref;
        // Without a text buffer the same answer, silently.
        time_t quiet = parse_schedule(f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str(), f[4].c_str(),
                                      local(c.ref), nullptr);
        EXPECT_EQ(quiet, run) << c.schedule;
    }
}

// Each case starts from an empty list, adds its pairs in order and compares the list's walk as
// text, so both the merging and the order count. Adding 5, 3 and 9 gives "3-3 5-5 9-9": the list
// is kept by start value, not by insertion.
TEST(SchedEngine, RangesMergeByTheSixRules)
{
    struct Case {
        std::vector<std::pair<int, int>> adds;
        const char *expect;
    } cases[] = {
        {{{5, 5}, {3, 3}, {9, 9}}, "3-3 5-5 9-9"},
        {{{2, 8}, {3, 4}}, "2-8"},             // covered: unchanged
        {{{3, 4}, {6, 7}, {1, 9}}, "1-9 6-7"}, // covers the first; later ones stay
        {{{1, 4}, {3, 6}}, "1-6"},             // end extended
        {{{3, 6}, {1, 4}}, "1-6"},             // start lowered
        {{{1, 3}, {3, 5}}, "1-3 3-5"},         // touching ranges stay apart
    };
    for (const Case &c : cases) {
        // A null pointer is the empty list. The add takes the pointer's address because the head
        // can change, as when 3-3 goes in before 5-5. free_sched_ranges has to leave it null
        // again.
        sched_range_t *list = nullptr;
        for (auto [s, e] : c.adds)
            EXPECT_EQ(sched_range_add(s, e, &list), 0);
        std::string got;
        for (sched_range_t *r = list; r != nullptr; r = r->next)
            got += (got.empty() ? "" : " ") + std::to_string(r->start) + "-" + std::to_string(r->end);
        EXPECT_EQ(got, c.expect);
        free_sched_ranges(&list);
        EXPECT_EQ(list, nullptr);
    }
    // A range whose start lies above its end is refused with 1, where success is 0, and the empty
    // list stays empty.
    sched_range_t *list = nullptr;
    EXPECT_EQ(sched_range_add(4, 3, &list), 1);
    EXPECT_EQ(list, nullptr);
}

namespace {

// An empty set stands for "*" and so contains every value. pick(), join() and the walk's matches()
// share this convention.
bool in(const std::vector<int> &set, int v)
{
    if (set.empty())
        return true; // wildcard
    for (int x : set)
        if (x == v)
            return true;
    return false;
}

// Writes a set as a schedule field, "*" for the empty one. The shift is for months, which are
// drawn as tm_mon's 0 to 11 but written as 1 to 12: {0, 4} with add 1 becomes "1,5".
std::string join(const std::vector<int> &set, int add)
{
    if (set.empty())
        return "*";
    std::string s;
    for (int v : set)
        s += (s.empty() ? "" : ",") + std::to_string(v + add);
    return s;
}

// Draws a field's values between lo and hi, both included. About half of the draws give the empty
// set, the wildcard; the others make one to max_count draws and drop repeats, so 7, 7, 2 ends as
// {2, 7}.
std::vector<int> pick(std::mt19937 &rng, int lo, int hi, int max_count)
{
    std::vector<int> v;
    if (rng() % 2 == 0)
        return v;
    int n = 1 + (int)(rng() % (unsigned)max_count);
    for (int i = 0; i < n; ++i) {
        int x = lo + (int)(rng() % (unsigned)(hi - lo + 1));
        // in() calls an empty set a match for anything, so without the second test the first value
        // would count as already present and no value would ever be added.
        if (!in(v, x) || v.empty())
            v.push_back(x);
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

} // namespace

// Over random accepted schedules, in UTC and in a zone of a fixed
// quarter-hour offset, the run is the first minute at or after the
// reference that a walk minute by minute finds matching by the union rule.
TEST(SchedEngine, RunsAreTheFirstMatchingMinuteOfAWalk)
{
    // The offset is in seconds east of UTC, and the walk adds it by hand instead of asking the
    // library for local time. A POSIX TZ text counts west as positive, so "<+0545>-5:45" lies
    // east: 5 * 3600 + 45 * 60 = 20700 seconds.
    struct Zone {
        const char *tz;
        time_t offset;
    } zones[] = {{"UTC", 0}, {"<+0545>-5:45", 5 * 3600 + 45 * 60}};
    // The fixed seed gives the same draws on each run, so a failure can be repeated. Both zones
    // draw from this one generator, and therefore the second goes on with further schedules.
    std::mt19937 rng(53);
    for (const Zone &z : zones) {
        ZoneGuard zone(z.tz);
        int accepted = 0;
        for (int iter = 0; iter < 300; ++iter) {
            std::vector<int> minutes;
            int first = (int)(rng() % 15);
            // Keeps to the engine's minute rules: at most four values, at least fifteen apart.
            // Stopping at first + 45 keeps the gap over the hour's end as well. The highest start,
            // 14, with steps of 15 gives 14, 29, 44, 59, still valid minutes.
            for (int m = first; m <= first + 45 && minutes.size() < 4; m += 15 + (int)(rng() % 10))
                minutes.push_back(m);
            auto hours = pick(rng, 0, 23, 3);
            auto doms = pick(rng, 1, 31, 3);
            auto months = pick(rng, 0, 11, 3);
            auto dows = pick(rng, 0, 6, 2);
            std::string f[5] = {join(minutes, 0), join(hours, 0), join(doms, 0), join(months, 1),
                                join(dows, 0)};
            // 2026 to 2028, a leap year
            time_t ref = local("2026-01-01 00:00:00") + (time_t)(rng() % (3u * 365u * 86400u));
            time_t run = parse_schedule(f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str(), f[4].c_str(),
                                        ref, nullptr);
            if (run == 0)
                continue; // a day of the month some named month lacks
            ++accepted;
            // States the calendar rule a second time, independently of the engine: minute and hour
            // have to match, and then the date or the weekday decides.
            auto matches = [&](time_t t) {
                struct tm tm {};
                time_t shown = t + z.offset;
                gmtime_r(&shown, &tm);
                if (!in(minutes, tm.tm_min) || !in(hours, tm.tm_hour))
                    return false;
                bool by_date = in(doms, tm.tm_mday) && in(months, tm.tm_mon);
                if (dows.empty())
                    return by_date;
                // With "*" as day of month and a weekday named, the weekday decides alone and even
                // the month is ignored: "0 5 * 6 1" runs on a Monday in March. Without this branch
                // by_date would hold on all days of the named months. When both are named either
                // suffices, so "0 5 15 * 1" also runs on Sunday 2026-03-15.
                if (doms.empty())
                    return in(dows, tm.tm_wday);
                return by_date || in(dows, tm.tm_wday);
            };
            // Rounds up to a whole minute: 10:20:30 becomes 10:21:00, while a reference exactly on
            // a minute stays and may itself be the run. Both offsets are whole minutes, so the
            // steps stay aligned with local minutes.
            time_t walk = (ref + 59) / 60 * 60;
            // The bound of two years of 366 days ends the walk when nothing matches, and the
            // comparison below then reports the difference.
            for (time_t limit = walk + 2 * 366 * 86400; !matches(walk) && walk < limit;)
                walk += 60;
            ASSERT_EQ(run, walk) << z.tz << " " << f[0] << " " << f[1] << " " << f[2] << " " << f[3] << " "
                                 << f[4] << " at " << show(ref) << ": " << show(run) << ", walk "
                                 << show(walk);
        }
        // Refused schedules are skipped above, so this makes sure that more than half of the 300
        // draws were really compared.
        EXPECT_GT(accepted, 150) << z.tz;
    }
}

// A task's field that fills its 128 bytes without a NUL is read as its
// first 127 bytes, not on into the next field.
TEST(SchedEngine, TaskFieldsAreReadWithinTheirBytes)
{
    ZoneGuard zone("UTC");
    sched_task_t t;
    memset(&t, 0, sizeof t);
    memset(t.sc_minute_sched, ',', SCHED_FIELD_LEN);
    // Four bytes are copied without a NUL, because a NUL after "0,30" would end the field early
    // and the full 128 bytes would not be put to the test.
    memcpy(t.sc_minute_sched, "0,30", 4);
    for (char *f : {t.sc_hour_sched, t.sc_dom_sched, t.sc_month_sched, t.sc_dow_sched})
        strcpy(f, "*");
    char err[SCHED_ERRTEXT_LEN] = "";
    EXPECT_EQ(show(parse_task_schedule(&t, local("2026-03-16 10:20:30"), err)), "2026-03-16 10:30") << err;
}

// Runs of the task list in a window; a window past 10000 runs overflows and
// the burst scan reports it.
TEST(SchedEngine, WindowsCountBothEndsAndOverflowPastTenThousandRuns)
{
    ZoneGuard zone("UTC");
    // Five runs for each of 2100 tasks in an hour counted with both ends make 10500, just past the
    // limit. The tasks are linked by pointers into this vector, so it must not be resized
    // afterwards.
    std::vector<sched_task_t> tasks(2100);
    for (size_t i = 0; i < tasks.size(); ++i) {
        sched_task_t &t = tasks[i];
        memset(&t, 0, sizeof t);
        t.sc_id = (qor_u32)i;
        snprintf(t.sc_name, sizeof t.sc_name, "t%zu", i);
        strcpy(t.sc_minute_sched, "0,15,30,45");
        for (char *f : {t.sc_hour_sched, t.sc_dom_sched, t.sc_month_sched, t.sc_dow_sched})
            strcpy(f, "*");
        t.sc_next = i + 1 < tasks.size() ? &tasks[i + 1] : nullptr;
    }
    std::vector<sched_runtimes_t> buf(SCHED_MAX_RUNTIMES);
    time_t ten = local("2026-03-16 10:00:00");
    // Cuts the list down to its first task for the two exact counts; the link is put back further
    // down for the overflow.
    tasks[0].sc_next = nullptr;
    sched_info = &tasks[0];
    // Up to 10:59:59 there are the runs at 10:00, 10:15, 10:30 and 10:45. One second more takes in
    // 11:00 as the fifth.
    EXPECT_EQ(runtimes_within_window(nullptr, buf.data(), ten, ten + 3599), 4);
    EXPECT_EQ(runtimes_within_window(nullptr, buf.data(), ten, ten + 3600), 5);
    tasks[0].sc_next = &tasks[1];
    EXPECT_EQ(runtimes_within_window(nullptr, buf.data(), ten, ten + 3600), SCHED_WINDOW_OVERFLOW);
    sched_detectburst_t test;
    memset(&test, 0, sizeof test);
    strcpy(test.sched_detectburst_task_schedule, "5 * * * *");
    // From 10:00 to 12:00 with both ends each listed task has nine runs, 18900 in all, so the
    // window overflows here too.
    EXPECT_EQ(detect_burst(&test, ten, ten + 7200), 1);
    // The global points into the local vector, so it has to be cleared before the vector is
    // destroyed at the end of the test.
    sched_info = nullptr;
}
