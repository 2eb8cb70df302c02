/*
 * The schedule engine: parsing and checking the five fields of a schedule,
 * the next run time in the node's local time, run times in a window and
 * burst detection.  Nothing here takes a lock; the window functions read
 * the task list with sched_mutex held by their caller.
 */
#include "hulmad_sched.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "qor_textconv.h"

// Both limit tables are indexed by the field kind: minute, hour, day of month, month, weekday.
// Months run from 0 to 11 as in struct tm, so a user's month is lowered by one before it is
// compared.
const qor_u8 min_time_val[5] = {0, 0, 1, 0, 0};
const qor_u8 max_time_val[5] = {59, 23, 31, 11, 6};
// February stands at 28 here. days_in_month adds the leap day, while sched_verify_dom uses the
// table as it is and so refuses day 29 for a schedule that allows February.
const qor_u8 sched_doms[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Zero until sched_set_max_sched_burst has run. Before that, detect_burst would take a single run
// of the schedule under test for a burst, since 1 is more than 0.
qor_u32 max_sched_burst_hw_dep;

namespace {

// Larger than an ordinary result, so that std::min in sched_next_run picks the real time when only
// one of the two searches finds a run. It is turned into 0 before it leaves that function.
constexpr time_t NO_RUN = 0x7FFFFFFF;
constexpr int MAX_STEPS = 1000; // a checked schedule matches within a year

// A null errtext is allowed and drops the message, which is how the window functions parse
// quietly. Otherwise the buffer must hold SCHED_ERRTEXT_LEN bytes, and longer messages are cut to
// fit.
void seterr(char *errtext, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void seterr(char *errtext, const char *fmt, ...)
{
    if (errtext == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(errtext, SCHED_ERRTEXT_LEN, fmt, ap);
    va_end(ap);
}

// A field "*" is kept as one range that starts at -1. Parsed values are checked to be 0 or more,
// so the mark cannot clash with one. An empty list is not a wildcard.
bool is_wildcard(const sched_range_t *r)
{
    return r != nullptr && r->start == -1;
}

time_t to_time(struct tm *tm)
{
    // With -1, mktime works out itself whether summer time holds at that date. A fixed 0 would
    // shift runs in summer by the length of the change.
    tm->tm_isdst = -1;
    return mktime(tm);
}

// One number of a list field: one or two digits at p, within the kind's
// limits.  0 with the value (lowered for months) and the number as written.
int read_number(const char *&p, subsched_type_e kind, int *value, int *written, char *errtext)
{
    int n = 0, digits = 0;
    while (isdigit((unsigned char)*p)) {
        // The third digit already ends the reading, so "100" is refused here and n never grows
        // past 99.
        if (++digits > 2) {
            seterr(errtext, "Time values cannot be more than 2 digits");
            return 1;
        }
        n = n * 10 + (*p++ - '0');
    }
    *written = n;
    *value = kind == SCHED_MONTH ? n - 1 : n;
    // The check is on the lowered value, but the message shows the number as written: month "13"
    // becomes 12, is above 11, and is reported as "13".
    if (*value < min_time_val[kind] || *value > max_time_val[kind]) {
        seterr(errtext, "\"%d\" is not a valid value", n);
        return 1;
    }
    return 0;
}

// Walks the text number by number and adds each value or range to the list. On failure the ranges
// added so far stay in the list, and parse_sub_schedule frees them.
int parse_list(const char *text, sched_range_t **ranges, subsched_type_e kind, char *errtext)
{
    int values = 0;
    const char *p = text;
    while (*p != '\0') {
        // Anything that is not a digit is skipped where a number may start, such as a space after
        // a comma. A text without a digit therefore leaves the list empty, which the check after
        // the loop refuses.
        if (!isdigit((unsigned char)*p)) {
            ++p;
            continue;
        }
        int first, first_written;
        if (read_number(p, kind, &first, &first_written, errtext) != 0)
            return 1;
        if (*p == ',' || *p == '\0') {
            sched_range_add(first, first, ranges);
            ++values;
            if (*p == '\0') {
                // This counts values as written, not distinct ones: "0,0,15,30,45" has five and is
                // refused, although it names only four different minutes.
                if (kind == SCHED_MIN && values > 4) {
                    seterr(errtext, "Tasks can only be run up to four times an hour");
                    return 1;
                }
                break;
            }
            ++p;
        } else if (*p == '-') {
            // Without ranges, each minute entry has equal start and end, and verify_minutes relies
            // on that when it compares only the starts.
            if (kind == SCHED_MIN) {
                seterr(errtext, "Cannot specify range for minute argument");
                return 1;
            }
            ++p;
            if (!isdigit((unsigned char)*p)) {
                seterr(errtext, "Unrecognizable schedule argument");
                return 1;
            }
            int second, second_written;
            if (read_number(p, kind, &second, &second_written, errtext) != 0)
                return 1;
            // A range cannot wrap around: "22-3" for hours has its end below its start and fails
            // here. It has to be written as "22-23,0-3".
            if (sched_range_add(first, second, ranges) != 0) {
                seterr(errtext, "An invalid range was specified \"%d-%d\"", first_written, second_written);
                return 1;
            }
            ++values;
            if (*p == ',')
                ++p;
        } else {
            seterr(errtext, "Unrecognizable schedule argument");
            return 1;
        }
    }
    if (*ranges == nullptr) {
        seterr(errtext, "Unrecognizable schedule argument");
        return 1;
    }
    return 0;
}

// A minute of the local calendar, fields as in struct tm.
struct sched_cal_t {
    int year, mon, mday, hour, min;
};

// Takes the year as in struct tm and mon from 0. For tm_year 124 the year is 2024, a leap year, so
// mon 1 gives 29; 1900 was not one, 2000 was.
int days_in_month(int tm_year, int mon)
{
    int y = tm_year + 1900;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return mon == 1 && leap ? 29 : sched_doms[mon];
}

// Gives 0 for Sunday up to 6 for Saturday. January and February count with the year before, so
// that the leap day falls at the year's end. For 1 March 2024: 2024 + 506 - 20 + 5 + 2 + 1 = 2518,
// and 2518 % 7 is 5, a Friday.
int weekday(const sched_cal_t &c)
{
    static const int offset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    int y = c.year + 1900 - (c.mon < 2 ? 1 : 0);
    return (y + y / 4 - y / 100 + y / 400 + offset[c.mon] + c.mday) % 7;
}

// Moving a field up starts every lower field from its first value.
void start_day(sched_cal_t &c, int mon, int mday)
{
    c.mon = mon;
    c.mday = mday;
    c.hour = 0;
    c.min = 0;
}

void next_month(sched_cal_t &c)
{
    // The month may be 12 for a moment; the wrap below turns it into January of the next year.
    // sched_calc_dom uses this by setting month 11 first when no allowed month is left.
    start_day(c, c.mon + 1, 1);
    if (c.mon > 11) {
        c.mon = 0;
        ++c.year;
    }
}

void add_days(sched_cal_t &c, int days)
{
    c.hour = 0;
    c.min = 0;
    c.mday += days;
    // The length is read again for each month passed. From 30 January, three days on give 33, less
    // 31 is 2, so the result is 2 February. The time is already back at midnight.
    for (int n; c.mday > (n = days_in_month(c.year, c.mon));) {
        c.mday -= n;
        if (++c.mon > 11) {
            c.mon = 0;
            ++c.year;
        }
    }
}

void next_hour(sched_cal_t &c)
{
    c.min = 0;
    if (++c.hour > 23)
        add_days(c, 1);
}

void next_minute(sched_cal_t &c)
{
    if (++c.min > 59)
        next_hour(c);
}

// The first value at or after v that the field allows, up to limit; -1
// when none is left.
int range_to_run_time(const sched_range_t *ranges, int v, int limit)
{
    // The smallest candidate over the whole list is kept, so the result does not depend on the
    // order of the ranges or on overlaps. With 1-5 and 10, v = 3 gives 3 and v = 7 gives 10.
    int best = -1;
    for (const sched_range_t *r = ranges; r != nullptr; r = r->next) {
        if (r->start == -1)
            return v <= limit ? v : -1;
        int c = v < r->start ? r->start : v <= r->end ? v : -1;
        if (c >= 0 && c <= limit && (best < 0 || c < best))
            best = c;
    }
    return best;
}

// Days from weekday w to the next weekday the field allows (0 when w is).
int range_to_run_time_day(const sched_range_t *ranges, int w)
{
    // When no allowed day is left this week, the first one of the next week is taken. For Friday
    // (5) and a field that allows only Monday (1): 1 + 7 - 5 = 3 days. The list must not be empty,
    // which parsing ensures.
    int next = range_to_run_time(ranges, w, 6);
    if (next < 0)
        next = range_to_run_time(ranges, 0, 6) + 7;
    return next - w;
}

// Owns the five lists for one call of parse_schedule. A failed sched_parse_fields has already
// freed them and set the pointers to null, so the destructor then has nothing left to free.
struct parsed_schedule {
    sched_range_t *f[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    ~parsed_schedule()
    {
        for (auto &r : f)
            free_sched_ranges(&r);
    }
};

// Hour and minute of the day in c: true when c matches them, else c moves
// on (to a later hour or day) and the caller checks the date again.
bool time_of_day(sched_range_t *const *f, sched_cal_t &c)
{
    int h = range_to_run_time(f[SCHED_HOUR], c.hour, 23);
    if (h < 0) {
        add_days(c, 1);
        return false;
    }
    // A later hour has to start from minute 0. Otherwise 10:45 with hour 12 and minute 30 would
    // find no minute left in hour 12 and miss 12:30.
    if (h != c.hour) {
        c.hour = h;
        c.min = 0;
    }
    // With hour 22 and minute 30, a start at 22:45 has no minute left. It moves to 23:00 and
    // returns false; the next round finds no hour left either and moves on to midnight of the next
    // day.
    int m = range_to_run_time(f[SCHED_MIN], c.min, 59);
    if (m < 0) {
        next_hour(c);
        return false;
    }
    c.min = m;
    return true;
}

// The first minute at or after c on an allowed day of an allowed month.
bool sched_calc_dom(sched_range_t *const *f, sched_cal_t &c)
{
    // Each round settles month, then day, then time. A step that runs out moves to the next month,
    // day or hour and starts again at the month, since the date may have left the allowed ones.
    for (int step = 0; step < MAX_STEPS; ++step) {
        int mon = range_to_run_time(f[SCHED_MONTH], c.mon, 11);
        if (mon < 0) {
            c.mon = 11;
            next_month(c);
            continue;
        }
        if (mon != c.mon)
            start_day(c, mon, 1);
        // The limit is the length of this very month, so an allowed day 31 is not found in a month
        // of 30 days and the search goes on in the next month.
        int day = range_to_run_time(f[SCHED_DAY], c.mday, days_in_month(c.year, c.mon));
        if (day < 0) {
            next_month(c);
            continue;
        }
        if (day != c.mday)
            start_day(c, c.mon, day);
        if (time_of_day(f, c))
            return true;
    }
    return false;
}

// The first minute at or after c on an allowed weekday, in any month.
bool sched_calc_dow(sched_range_t *const *f, sched_cal_t &c)
{
    for (int step = 0; step < MAX_STEPS; ++step) {
        int days = range_to_run_time_day(f[SCHED_DOW], weekday(c));
        if (days > 0)
            add_days(c, days);
        if (time_of_day(f, c))
            return true;
    }
    return false;
}

// The candidate's time; a local time that the change back from summer time
// shows twice may come out before ref, and the search goes on after it.
time_t first_run(bool (*calc)(sched_range_t *const *, sched_cal_t &), sched_range_t *const *f, sched_cal_t c,
                 time_t ref)
{
    // The calendar position is a copy, so retries do not disturb the caller's. Each retry starts
    // one minute after the rejected candidate, and after four of them the search gives up with
    // NO_RUN.
    for (int tries = 0; tries < 4; ++tries) {
        if (!calc(f, c))
            return NO_RUN;
        struct tm tm {};
        tm.tm_year = c.year;
        tm.tm_mon = c.mon;
        tm.tm_mday = c.mday;
        tm.tm_hour = c.hour;
        tm.tm_min = c.min;
        time_t t = to_time(&tm);
        if (t >= ref)
            return t;
        next_minute(c);
    }
    return NO_RUN;
}

} // namespace

namespace {
sched_range_t *new_range(int start, int end, sched_range_t *next)
{
    auto *n = static_cast<sched_range_t *>(malloc(sizeof(sched_range_t)));
    n->start = start;
    n->end = end;
    n->next = next;
    return n;
}
} // namespace

// Adds a range to a list held lowest first. A range inside an existing entry changes nothing, one
// that covers or partly overlaps an entry widens that entry, and one that lies before an entry is
// linked in ahead of it. Returns 1, with the list unchanged, only when end is below start.
int sched_range_add(int start, int end, sched_range_t **ranges)
{
    if (end < start)
        return 1;
    if (*ranges == nullptr) {
        *ranges = new_range(start, end, nullptr);
        return 0;
    }
    for (sched_range_t **link = ranges; *link != nullptr; link = &(*link)->next) {
        sched_range_t *e = *link;
        if (e->start <= start && e->end >= end)
            return 0;
        if (start <= e->start && end >= e->end) {
            e->start = start;
            e->end = end;
            return 0;
        }
        if (e->start < start && e->end > start && e->end < end) {
            e->end = end;
            return 0;
        }
        if (e->start > start && e->start < end && e->end > end) {
            e->start = start;
            return 0;
        }
        if (e->start > end) {
            *link = new_range(start, end, e);
            return 0;
        }
        if (e->next == nullptr) {
            e->next = new_range(start, end, nullptr);
            return 0;
        }
    }
    return 0;
}

// Leaves the head pointer null, so calling it again on the same list does nothing. The error paths
// count on this, as they may free a field twice.
void free_sched_ranges(sched_range_t **ranges)
{
    while (*ranges != nullptr) {
        sched_range_t *next = (*ranges)->next;
        free(*ranges);
        *ranges = next;
    }
}

int parse_sub_schedule(const char *text, sched_range_t **ranges, subsched_type_e kind, char *errtext)
{
    *ranges = nullptr;
    // A star anywhere makes the whole field a wildcard, and the rest of the text is not read.
    if (strchr(text, '*') != nullptr) {
        if (kind == SCHED_MIN) {
            seterr(errtext, "Must specify minute argument of a schedule");
            return 1;
        }
        sched_range_add(-1, -1, ranges);
        return 0;
    }
    // One or two characters cannot hold a list of two values or a range, so they are read as one
    // number. Month "9" is stored as 8.
    if (strlen(text) <= 2) {
        int written = atoi(text);
        int n = kind == SCHED_MONTH ? written - 1 : written;
        if (n < min_time_val[kind] || n > max_time_val[kind]) {
            seterr(errtext, "\"%d\" is not a valid value", written);
            return 1;
        }
        sched_range_add(n, n, ranges);
        return 0;
    }
    if (parse_list(text, ranges, kind, errtext) != 0) {
        free_sched_ranges(ranges);
        return 1;
    }
    return 0;
}

// Needs the list in rising order. Neighbours must be at least 15 minutes apart, and so must the
// last minute and the first of the next hour: "5,50" passes with 5 + 60 - 50 = 15, while "0,50"
// gives 10 and is refused.
int verify_minutes(sched_range_t **ranges, char *errtext)
{
    const sched_range_t *first = *ranges;
    const sched_range_t *last = first;
    for (const sched_range_t *r = first; r != nullptr && r->next != nullptr; r = r->next) {
        if (r->next->start - r->start < 15) {
            seterr(errtext, "Tasks cannot be run more frequently than once per fifteen minutes");
            return 1;
        }
        last = r->next;
    }
    if (first != nullptr && first->start + 60 - last->start < 15) {
        seterr(errtext, "Tasks cannot be run more frequently than once per fifteen minutes");
        return 1;
    }
    return 0;
}

// Each allowed month must contain the requested days, not just one of them. Day 30 with months
// January and February is refused because 30 is above 28. Checking the end of a range is enough,
// as its start is never higher.
int sched_verify_dom(sched_range_t *dom, sched_range_t *months, char *errtext)
{
    if (is_wildcard(dom))
        return 0;
    for (int m = 0; m < 12; ++m) {
        bool allowed = is_wildcard(months);
        for (const sched_range_t *r = months; !allowed && r != nullptr; r = r->next)
            allowed = m >= r->start && m <= r->end;
        if (!allowed)
            continue;
        for (const sched_range_t *d = dom; d != nullptr; d = d->next) {
            if (d->end > sched_doms[m]) {
                seterr(
                    errtext,
                    "Cannot schedule task because the requested day of month is not valid for requested months");
                return 1;
            }
        }
    }
    return 0;
}

// On success the caller owns the five lists and frees them with free_sched_ranges; on failure they
// are already freed. The checks stop at the first error, so errtext keeps that message. The day
// check comes last because it needs both the day and the month list.
int sched_parse_fields(const char *minute, const char *hour, const char *dom, const char *month,
                       const char *dow, sched_range_t *f[5], char *errtext)
{
    for (int i = 0; i < 5; ++i)
        f[i] = nullptr;
    if (parse_sub_schedule(minute, &f[SCHED_MIN], SCHED_MIN, errtext) != 0 ||
        verify_minutes(&f[SCHED_MIN], errtext) != 0 ||
        parse_sub_schedule(hour, &f[SCHED_HOUR], SCHED_HOUR, errtext) != 0 ||
        parse_sub_schedule(dom, &f[SCHED_DAY], SCHED_DAY, errtext) != 0 ||
        parse_sub_schedule(month, &f[SCHED_MONTH], SCHED_MONTH, errtext) != 0 ||
        parse_sub_schedule(dow, &f[SCHED_DOW], SCHED_DOW, errtext) != 0 ||
        sched_verify_dom(f[SCHED_DAY], f[SCHED_MONTH], errtext) != 0) {
        for (int i = 0; i < 5; ++i)
            free_sched_ranges(&f[i]);
        return 1;
    }
    return 0;
}

// A ref of 0 means now. Returns 0 when no run is found. The fields must have passed
// sched_parse_fields, because the searches expect lists that are not empty.
time_t sched_next_run(sched_range_t *const f[5], time_t ref)
{
    if (ref == 0)
        ref = time(nullptr);
    struct tm ref_tm;
    localtime_r(&ref, &ref_tm);
    sched_cal_t from = {ref_tm.tm_year, ref_tm.tm_mon, ref_tm.tm_mday, ref_tm.tm_hour, ref_tm.tm_min};
    if (ref_tm.tm_sec > 0)
        next_minute(from); // a run starts at second 0, at or after ref

    // A weekday field alone ignores the month; a day of the month and a
    // weekday both named run on either.
    time_t result;
    if (is_wildcard(f[SCHED_DOW]))
        result = first_run(sched_calc_dom, f, from, ref);
    else if (is_wildcard(f[SCHED_DAY]))
        result = first_run(sched_calc_dow, f, from, ref);
    else
        result = std::min(first_run(sched_calc_dom, f, from, ref), first_run(sched_calc_dow, f, from, ref));
    return result == NO_RUN ? 0 : result;
}

// A result of 0 stands for a schedule that does not parse as well as for one without a run;
// errtext is written only in the first case.
time_t parse_schedule(const char *minute, const char *hour, const char *dom, const char *month,
                      const char *dow, time_t ref, char *errtext)
{
    parsed_schedule s;
    if (sched_parse_fields(minute, hour, dom, month, dow, s.f, errtext) != 0)
        return 0;
    return sched_next_run(s.f, ref);
}

time_t parse_task_schedule(const sched_task_t *task, time_t ref, char *errtext)
{
    // Each field is read within its 128 bytes: one without a NUL is cut.
    char cut[5][SCHED_FIELD_LEN];
    const char *f[5] = {task->sc_minute_sched, task->sc_hour_sched, task->sc_dom_sched, task->sc_month_sched,
                        task->sc_dow_sched};
    for (int i = 0; i < 5; ++i) {
        if (memchr(f[i], '\0', SCHED_FIELD_LEN) == nullptr) {
            memcpy(cut[i], f[i], SCHED_FIELD_LEN - 1);
            cut[i][SCHED_FIELD_LEN - 1] = '\0';
            f[i] = cut[i];
        }
    }
    return parse_schedule(f[0], f[1], f[2], f[3], f[4], ref, errtext);
}

time_t parse_schedule_wrapper(sched_task_t *task)
{
    return parse_task_schedule(task, 0, nullptr);
}

// Compares instead of subtracting, because a difference of two time_t values may not fit the int
// that qsort expects.
int runtime_cmp(const void *a, const void *b)
{
    time_t x = static_cast<const sched_runtimes_t *>(a)->runtime;
    time_t y = static_cast<const sched_runtimes_t *>(b)->runtime;
    return x < y ? -1 : x > y ? 1 : 0;
}

namespace {

// Records every run of one schedule in [start, end], or its first only.
bool add_runs(const sched_task_t *task, qor_u32 id, bool first_only, sched_runtimes_t *buffer, int *count,
              time_t start, time_t end)
{
    time_t ref = start;
    for (;;) {
        // A run of 0 means that the schedule does not parse or has no further run; either way it
        // adds nothing more, and that is not an error. False is returned only when a run falls in
        // the window and the buffer is full.
        time_t run = parse_task_schedule(task, ref, nullptr);
        if (run == 0 || run > end)
            return true;
        if (*count >= SCHED_MAX_RUNTIMES)
            return false;
        buffer[*count].sched_id = id;
        buffer[*count].runtime = run;
        ++*count;
        if (first_only)
            return true;
        // Runs lie on whole minutes, so searching from one minute later finds the next one and not
        // the same run again.
        ref = run + 60;
    }
}

// The schedule under test as a task of five fields.
bool test_fields(const sched_detectburst_t *test, sched_task_t *task)
{
    // The schedule text may fill its field without a NUL, so it is copied to a buffer with one
    // byte more before sscanf reads it. Fewer than five words make the test fail, and it then adds
    // no runs.
    char text[SCHED_SCHEDULE_LEN + 1];
    memcpy(text, test->sched_detectburst_task_schedule, SCHED_SCHEDULE_LEN);
    text[SCHED_SCHEDULE_LEN] = '\0';
    return sscanf(text, "%127s %127s %127s %127s %127s", task->sc_minute_sched, task->sc_hour_sched,
                  task->sc_dom_sched, task->sc_month_sched, task->sc_dow_sched) == 5;
}

} // namespace

// Fills buffer, which needs room for SCHED_MAX_RUNTIMES entries, with the runs in [start, end]
// sorted by time, and returns their number or SCHED_WINDOW_OVERFLOW. After an overflow the buffer
// is unsorted. The caller holds sched_mutex.
int runtimes_within_window(sched_detectburst_t *test, sched_runtimes_t *buffer, time_t start, time_t end)
{
    int count = 0;
    bool replaced_run_once = false;
    for (const sched_task_t *t = sched_info; t != nullptr; t = t->sc_next) {
        // The schedule under test takes the place of the stored task of the same name, so an
        // edited task is not counted twice. Whether the stored one runs once is remembered for the
        // test below.
        if (test != nullptr && strncmp(t->sc_name, test->sched_detectburst_set_name, SCHED_NAME_LEN) == 0) {
            replaced_run_once = t->sc_run_once != 0;
            continue;
        }
        // A task that runs once counts only with its stored next run time; its schedule is not
        // expanded.
        if (t->sc_run_once) {
            if (t->sc_next_run_time >= start && t->sc_next_run_time <= end) {
                if (count >= SCHED_MAX_RUNTIMES)
                    return SCHED_WINDOW_OVERFLOW;
                buffer[count].sched_id = t->sc_id;
                buffer[count].runtime = t->sc_next_run_time;
                ++count;
            }
            continue;
        }
        if (!add_runs(t, t->sc_id, false, buffer, &count, start, end))
            return SCHED_WINDOW_OVERFLOW;
    }
    if (test != nullptr) {
        static thread_local sched_task_t probe;
        // The probe outlives the call, so it is cleared to keep the fields of an earlier test out
        // of this one.
        memset(&probe, 0, sizeof probe);
        if (test_fields(test, &probe) &&
            !add_runs(&probe, SCHED_TEST_ID, replaced_run_once || test->sched_detectburst_run_once != 0,
                      buffer, &count, start, end))
            return SCHED_WINDOW_OVERFLOW;
    }
    qsort(buffer, (size_t)count, sizeof(sched_runtimes_t), runtime_cmp);
    return count;
}

// Looks for a minute with too many runs, the schedule under test among them. A burst is reported
// through the fields of test, which are not cleared otherwise. The return value is 1 only when a
// slice holds more runs than the buffer.
int detect_burst(sched_detectburst_t *test, time_t start, time_t end)
{
    if (start == 0 && end == 0) {
        start = time(nullptr);
        end = start + SCHED_BURST_WINDOW;
    }
    auto *buffer = static_cast<sched_runtimes_t *>(malloc(sizeof(sched_runtimes_t) * SCHED_MAX_RUNTIMES));
    int result = 0;
    time_t slice_start = start;
    time_t slice_end = start + 3600;
    for (bool last = false; !last;) {
        if (slice_end >= end) {
            slice_end = end;
            last = true;
        }
        int n = runtimes_within_window(test, buffer, slice_start, slice_end);
        if (n == SCHED_WINDOW_OVERFLOW) {
            printf("detect_burst received over %d runtimes which should never happen.\n", SCHED_MAX_RUNTIMES);
            result = 1;
            break;
        }
        bool found = false;
        for (int i = 0; i < n && !found; ++i) {
            qor_u32 within = 0;
            bool has_test = false;
            // Counts the runs less than 60 seconds after run i: with runs at 0, 59 and 60 seconds,
            // the first counts two. The buffer must be sorted, since the loop stops at the first
            // later run.
            for (int j = i; j < n && buffer[j].runtime - buffer[i].runtime < 60; ++j) {
                ++within;
                has_test = has_test || buffer[j].sched_id == SCHED_TEST_ID;
            }
            // The limit itself is still allowed: with 10, it takes 11 runs. A crowded minute
            // without the tested schedule is not reported, as that schedule does not add to it.
            if (within > max_sched_burst_hw_dep && has_test) {
                test->sched_burst_detected = 1;
                test->sched_burst_time = buffer[i].runtime;
                found = true;
            }
        }
        if (found)
            break;
        // Slices overlap by 60 seconds, so that a burst across a border is seen whole in one of
        // them. From start S the first covers S to S + 3600, the second S + 3540 to S + 7140.
        slice_start = slice_end - 60;
        slice_end += 3540;
    }
    free(buffer);
    return result;
}

namespace {
struct numcores_vs_max_schedburst_t {
    int num_cores_per_node;
    int max_sched_burst;
};
// Rows must stay in rising order of cores, because the first row with at least the node's number
// is taken: 6 cores use the row for 8 and get 30, 16 cores use the row for 32 and get 50.
const numcores_vs_max_schedburst_t numcores_vs_max_schedburst[] = {
    {4, 10}, {8, 30}, {12, 50}, {32, 50}, {40, 50}};
} // namespace

long (*sched_nprocs_fn)(void) = [] { return sysconf(_SC_NPROCESSORS_CONF); };

void sched_set_max_sched_burst(void)
{
    long cores = sched_nprocs_fn();
    bool known = false;
    for (const auto &row : numcores_vs_max_schedburst) {
        if (row.num_cores_per_node >= cores) {
            max_sched_burst_hw_dep = (qor_u32)row.max_sched_burst;
            known = true;
            break;
        }
    }
    // Above 40 cores no row fits, and the limit falls back to the 10 of the first row.
    if (!known) {
        max_sched_burst_hw_dep = (qor_u32)numcores_vs_max_schedburst[0].max_sched_burst;
        printf(
            "Number of cpu cores was greater than any known value. Maximum recommended schedules was set to %d.\n",
            (int)max_sched_burst_hw_dep);
    }
    // These two series get 50 whatever the table gave. The step comes after the table so that it
    // wins, and before the last message so that the final limit is printed.
    sys_type_e series = get_sys_series();
    if ((int)series == 22 || (int)series == 23)
        max_sched_burst_hw_dep = 50;
    printf("Number of cpu cores on a node = %d, Maximum recommended schedule burst = %d\n", (int)cores,
           (int)max_sched_burst_hw_dep);
}
