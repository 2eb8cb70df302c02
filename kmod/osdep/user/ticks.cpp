/*
 * The processor's time-stamp counter and its rate. The rate is measured
 * once per process against the monotonic clock: the first reading is
 * taken when the library loads, the second when a rate is first asked
 * for, at least 20 ms later (the caller sleeps for what is missing).
 */
#include <atomic>
#include <time.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif
#include "osdep_internal.h"

namespace {

constexpr qor_u64 calib_min_ns = 20 * 1000 * 1000;

qor_u64 mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<qor_u64>(ts.tv_sec) * 1000000000ull + static_cast<qor_u64>(ts.tv_nsec);
}

struct calib_start {
    qor_u64 ticks;
    qor_u64 ns;
};
calib_start start_reading;
std::atomic<qor_u64> rate_hz{0};

void ticks_first_reading()
{
    start_reading.ns = mono_ns();
    start_reading.ticks = qor_cputicks();
}

__attribute__((constructor)) void ticks_at_load()
{
    ticks_first_reading();
}

qor_u64 ticks_rate()
{
    qor_u64 hz = rate_hz.load(std::memory_order_acquire);
    if (hz != 0)
        return hz;
    if (start_reading.ns == 0) /* asked before the library's constructor */
        ticks_first_reading();
    qor_u64 ns = mono_ns() - start_reading.ns;
    if (ns < calib_min_ns) {
        struct timespec rest = {0, static_cast<long>(calib_min_ns - ns)};
        while (nanosleep(&rest, &rest) != 0) {
        }
    }
    qor_u64 t1 = qor_cputicks();
    ns = mono_ns() - start_reading.ns;
    hz = qor_ticks_rate_hz(t1 - start_reading.ticks, ns);
    /* Every thread computes about the same value; the first one stays. */
    qor_u64 expected = 0;
    if (!rate_hz.compare_exchange_strong(expected, hz, std::memory_order_acq_rel))
        hz = expected;
    return hz;
}

} // namespace

extern "C" {

qor_u64 qor_ticks_rate_hz(qor_u64 ticks, qor_u64 nsec)
{
    if (nsec == 0)
        return 1000000000ull;
    unsigned __int128 hz = static_cast<unsigned __int128>(ticks) * 1000000000ull / nsec;
    if (hz < 1000000ull) /* at least one tick per microsecond */
        hz = 1000000ull;
    return static_cast<qor_u64>(hz);
}

qor_u64 qor_cputicks(void)
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return (qor_u64)ts.tv_sec * 1000000000ull + (qor_u64)ts.tv_nsec;
#endif
}

qor_u32 qor_get_usec_ticks(void)
{
    qor_u64 v = (ticks_rate() + 500000) / 1000000;
    return v ? static_cast<qor_u32>(v) : 1;
}

qor_u32 qor_get_msec_ticks(void)
{
    qor_u64 v = (ticks_rate() + 500) / 1000;
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<qor_u32>(v);
}

} // extern "C"
