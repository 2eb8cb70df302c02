/*
 * Hold-time statistics: a thread may track how long it holds one
 * reader/writer lock (last, longest and cumulative hold, number of
 * holds) and how much processor time it spends between holds. The
 * record lives under a thread key and is freed when the thread ends.
 */
#include <pthread.h>
#include <string.h>
#include <time.h>
#include "lock_internal.h"

namespace {

// Measures one lock per thread, in a record private to that thread. qor_rw_ct_start names the
// lock; from then on ct_after_acquire stamps the start and entry stack of a hold, and
// ct_after_release turns the stamp into last, total and longest times and decides whether to
// report. Other locks, and threads that started no tracking, drop out at the null result of
// tracking(). Tracking has to start before the acquisition it should measure, because a release
// subtracts whatever start stamp the record has.
struct ct_info_t {
    qor_rw_t *ct_lock;
    qor_u32 ct_periodic_report_time;
    struct timeval ct_last_start;
    struct timeval ct_last_duration;
    struct timeval ct_total_time;
    struct timeval ct_max_time;
    qor_u32 ct_count;
    qor_u32 ct_last_report_count;
    struct timespec ct_last_processor_time;
    char ct_entry_stack_trace[1024];
};
// With 8-byte pointers and times: 8 for the lock, 4 plus 4 of padding, 4 * 16 for the timevals, 4
// + 4 for the counts, 16 for the timespec and 1024 of text.
static_assert(sizeof(ct_info_t) == 1128, "ct_info_t is 1128 bytes");

pthread_key_t ct_key;
pthread_once_t ct_once = PTHREAD_ONCE_INIT;
thread_local ct_info_t *ct_mine; /* the record under ct_key, read on every hold */

void free_ct_info(void *p)
{
    qor_free(p, sizeof(ct_info_t));
}

void make_ct_key()
{
    pthread_key_create(&ct_key, free_ct_info);
}

ct_info_t *my_ct(bool create)
{
    if (ct_mine == nullptr && create) {
        pthread_once(&ct_once, make_ct_key);
        ct_info_t *ct = static_cast<ct_info_t *>(qor_alloc(sizeof(ct_info_t), 1, 1));
        // The record is cached only once the key holds it, since the key's destructor is what
        // frees it. On failure ct_mine stays null and the next call with create set tries again.
        if (ct != nullptr && pthread_setspecific(ct_key, ct) == 0)
            ct_mine = ct;
        else
            qor_free(ct, sizeof(ct_info_t));
    }
    return ct_mine;
}

ct_info_t *tracking(const qor_rw_t *rw)
{
    ct_info_t *ct = ct_mine;
    return ct != nullptr && ct->ct_lock == rw ? ct : nullptr;
}

struct timeval tv_sub(struct timeval a, struct timeval b)
{
    struct timeval r;
    r.tv_sec = a.tv_sec - b.tv_sec;
    r.tv_usec = a.tv_usec - b.tv_usec;
    // 5.200000 - 3.900000 first gives 2 s and -700000 us; the borrow makes it 1 s and 300000 us.
    if (r.tv_usec < 0) {
        r.tv_usec += 1000000;
        r.tv_sec--;
    }
    return r;
}

bool tv_longer(struct timeval a, struct timeval b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_usec > b.tv_usec;
}

struct timespec thread_cpu_time()
{
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts;
}

unsigned hundredths(long usec)
{
    return static_cast<unsigned>(usec / 10000);
}

void report(ct_info_t *ct, void *const *exit_where)
{
    if (ct->ct_count == ct->ct_last_report_count)
        return;
    ct->ct_last_report_count = ct->ct_count;
    qor_print("Lock stats: Last: %3u.%02u Max: %3u.%02u Cumulative: %5u.%02u Grabs: %5u\n",
              static_cast<unsigned>(ct->ct_last_duration.tv_sec), hundredths(ct->ct_last_duration.tv_usec),
              static_cast<unsigned>(ct->ct_max_time.tv_sec), hundredths(ct->ct_max_time.tv_usec),
              static_cast<unsigned>(ct->ct_total_time.tv_sec), hundredths(ct->ct_total_time.tv_usec),
              ct->ct_count);
    // Stacks are added only when the last hold reached the limit in whole seconds; a limit of 0 is
    // always met. qor_rw_ct_end and qor_rw_ct_report pass no release callers, so the current stack
    // stands as the exit point.
    if (static_cast<qor_u32>(ct->ct_last_duration.tv_sec) >= ct->ct_periodic_report_time) {
        char stack[1024];
        if (exit_where != nullptr)
            lock_stack_text(exit_where, stack, sizeof(stack), ":");
        else
            qor_getstack(stack, sizeof(stack), ":", 2);
        qor_print("Entry point: %s\n", ct->ct_entry_stack_trace);
        qor_print("Exit point:  %s\n", stack);
    }
}

} // namespace

void ct_after_acquire(qor_rw_t *rw, void *const *where)
{
    ct_info_t *ct = tracking(rw);
    if (ct == nullptr)
        return;
    lock_wallclock(&ct->ct_last_start);
    lock_stack_text(where, ct->ct_entry_stack_trace, sizeof(ct->ct_entry_stack_trace), ":");
    const struct timespec &last = ct->ct_last_processor_time;
    // A zero mark means no tracked hold has ended since the record was made or qor_ct_init cleared
    // it, so there is no gap to judge.
    if ((last.tv_sec != 0 || last.tv_nsec != 0) && ct->ct_periodic_report_time != 0) {
        struct timespec now = thread_cpu_time();
        long long ns =
            static_cast<long long>(now.tv_sec - last.tv_sec) * 1000000000LL + (now.tv_nsec - last.tv_nsec);
        // 2350000000 ns prints as 2.35: the remainder 350000000 / 10000000 is 35.
        if (ns >= static_cast<long long>(ct->ct_periodic_report_time) * 1000000000LL)
            qor_print("Thread spent %u.%02u seconds CPU time between lock holds\n",
                      static_cast<unsigned>(ns / 1000000000LL),
                      static_cast<unsigned>(ns % 1000000000LL / 10000000LL));
    }
}

void ct_after_release(qor_rw_t *rw, void *const *where)
{
    ct_info_t *ct = tracking(rw);
    if (ct == nullptr)
        return;
    struct timeval now;
    lock_wallclock(&now);
    ct->ct_last_duration = tv_sub(now, ct->ct_last_start);
    ct->ct_total_time.tv_sec += ct->ct_last_duration.tv_sec;
    ct->ct_total_time.tv_usec += ct->ct_last_duration.tv_usec;
    if (ct->ct_total_time.tv_usec >= 1000000) {
        ct->ct_total_time.tv_sec += ct->ct_total_time.tv_usec / 1000000;
        ct->ct_total_time.tv_usec %= 1000000;
    }
    if (tv_longer(ct->ct_last_duration, ct->ct_max_time))
        ct->ct_max_time = ct->ct_last_duration;
    ct->ct_count++;
    // With a limit set, a hold that reaches it is reported at once; otherwise a report comes at
    // every 500th hold.
    if (ct->ct_periodic_report_time != 0 &&
        static_cast<qor_u32>(ct->ct_last_duration.tv_sec) >= ct->ct_periodic_report_time)
        report(ct, where);
    else if (ct->ct_count % 500 == 0)
        report(ct, where);
    // Taken last, so the processor time spent on a report does not count as time between holds.
    ct->ct_last_processor_time = thread_cpu_time();
}

extern "C" {

__attribute__((constructor)) void user_sollck_init(void)
{
    pthread_once(&ct_once, make_ct_key);
}

void qor_rw_ct_start(qor_rw_t *lock, qor_u32 periodic_report_time)
{
    ct_info_t *ct = my_ct(true);
    if (ct == nullptr)
        return;
    // The processor-time mark outlives the reset, so the gap is still measured when the thread
    // moves on to another lock.
    struct timespec cpu = ct->ct_last_processor_time;
    memset(ct, 0, sizeof(*ct));
    ct->ct_last_processor_time = cpu;
    ct->ct_lock = lock;
    ct->ct_periodic_report_time = periodic_report_time;
}

void qor_rw_ct_end(qor_u32 min_time)
{
    ct_info_t *ct = my_ct(false);
    if (ct == nullptr || ct->ct_lock == nullptr)
        return;
    if (static_cast<qor_u32>(ct->ct_total_time.tv_sec) >= min_time)
        report(ct, nullptr);
    // The record stays allocated for the next qor_rw_ct_start; clearing the lock is enough to stop
    // the measuring.
    ct->ct_lock = nullptr;
}

void qor_ct_init(void)
{
    ct_info_t *ct = my_ct(false);
    if (ct != nullptr)
        memset(&ct->ct_last_processor_time, 0, sizeof(ct->ct_last_processor_time));
}

void qor_rw_ct_report(void)
{
    ct_info_t *ct = my_ct(false);
    if (ct != nullptr)
        report(ct, nullptr);
}

struct timeval qor_rw_how_long(qor_rw_t *rwlck)
{
    struct timeval r = {0, 0};
    ct_info_t *ct = tracking(rwlck);
    if (ct != nullptr) {
        struct timeval now;
        lock_wallclock(&now);
        r = tv_sub(now, ct->ct_last_start);
    }
    return r;
}

} // extern "C"
