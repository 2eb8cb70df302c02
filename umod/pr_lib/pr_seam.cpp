/*
 * The sleeps, the clock and the admin volume's path of libpr, each
 * replaceable by the tests (pr_seam.h).
 */
#include <atomic>

#include "pr_impl.h"
#include "pr_seam.h"
#include "qor_pr_client.h"

namespace {

// Null selects the real sleep or clock. The three values are independent and publish no other
// data, so relaxed ordering is enough.
std::atomic<void (*)(qor_u32)> sleep_fn{nullptr};
std::atomic<int (*)(struct timespec *)> clock_fn{nullptr};
std::atomic<const char *> vvadmin{PR_VVADMIN_PATH};

} // namespace

namespace pr {

void sleep_ms(qor_u32 ms)
{
    // Loaded once into a local, so a pr_set_sleep(NULL) between the test and the call cannot lead
    // to a null call.
    if (void (*fn)(qor_u32) = sleep_fn.load(std::memory_order_relaxed)) {
        fn(ms);
        return;
    }
    qor_milli_sleep(ms);
}

int clock_now(struct timespec *now)
{
    if (int (*fn)(struct timespec *) = clock_fn.load(std::memory_order_relaxed))
        return fn(now);
    // Monotonic time does not jump when the wall clock is set.
    return clock_gettime(CLOCK_MONOTONIC, now);
}

const char *vvadmin_path()
{
    return vvadmin.load(std::memory_order_relaxed);
}

} // namespace pr

extern "C" void pr_set_sleep(void (*fn)(qor_u32 ms))
{
    sleep_fn.store(fn, std::memory_order_relaxed);
}

extern "C" void pr_set_clock(int (*fn)(struct timespec *now))
{
    clock_fn.store(fn, std::memory_order_relaxed);
}

extern "C" void pr_set_vvadmin_path(const char *path)
{
    // Null becomes the default here, so vvadmin_path needs no check.
    vvadmin.store(path ? path : PR_VVADMIN_PATH, std::memory_order_relaxed);
}
