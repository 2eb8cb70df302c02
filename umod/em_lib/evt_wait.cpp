/*
 * The waits of the event library: the clock and sleep of the object-event
 * coalescing and the fork retries (the wall clock and a plain sleep unless
 * a test replaces them), and the allocation of emitters and the pending
 * list, which waits for memory instead of failing.
 */
#include "em_seam.h"
#include "em_wait.h"
#include "qor_memory.h"

namespace {

constexpr qor_u32 alloc_retry_ms = 10;

qor_u64 (*clock_now)(void) = nullptr;
void (*clock_sleep)(qor_u32) = nullptr;

} // namespace

extern "C" {

void em_set_clock(qor_u64 (*now_usec)(void), void (*sleep_ms)(qor_u32 ms))
{
    __atomic_store_n(&clock_now, now_usec, __ATOMIC_RELEASE);
    __atomic_store_n(&clock_sleep, sleep_ms, __ATOMIC_RELEASE);
}

} // extern "C"

qor_u64 em_now_usec(void)
{
    qor_u64 (*f)(void) = __atomic_load_n(&clock_now, __ATOMIC_ACQUIRE);
    return f != nullptr ? f() : qor_get_time_in_usec();
}

void em_sleep_ms(qor_u32 ms)
{
    void (*f)(qor_u32) = __atomic_load_n(&clock_sleep, __ATOMIC_ACQUIRE);
    if (f != nullptr)
        f(ms);
    else
        qor_milli_sleep(ms);
}

void *em_alloc_wait(size_t size, int zero)
{
    for (;;) {
        void *p = qor_alloc(size, 1, zero);
        if (p != nullptr)
            return p;
        qor_milli_sleep(alloc_retry_ms);
    }
}
