/*
 * Allocate-or-stop helpers of the ioctl layer and the reply allocators,
 * and sleeps that last at least the time asked for even when a sleep is
 * cut short by a signal.
 */
#include <time.h>
#include "qor_comm_memory.h"
#include "qor_memory.h"
#include "qor_print.h"

namespace {

qor_u64 elapsed_usec(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns =
        static_cast<long long>(now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
    return ns > 0 ? static_cast<qor_u64>(ns) / 1000 : 0;
}

} // namespace

extern "C" {

void *get_memoryn(int size)
{
    void *p = qor_alloc(static_cast<size_t>(size), 1, 0);
    if (p == nullptr)
        qor_panic("Unable to allocate %u bytes", static_cast<unsigned>(size));
    return p;
}

void *get_memory(int size)
{
    void *p = qor_alloc(static_cast<size_t>(size), 1, 1);
    if (p == nullptr)
        qor_panic("Unable to allocate %u bytes", static_cast<unsigned>(size));
    return p;
}

void usleep_check(qor_u64 usec)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        qor_u64 done = elapsed_usec(start);
        if (done >= usec)
            return;
        qor_u64 left = usec - done;
        struct timespec ts = {static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000L};
        nanosleep(&ts, nullptr);
    }
}

void sleep_check(qor_u32 seconds)
{
    usleep_check(static_cast<qor_u64>(seconds) * 1000000ull);
}

} // extern "C"
