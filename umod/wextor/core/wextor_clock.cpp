/*
 * The wall clock in seconds (wextor_clock.h).
 */
#include "wextor_clock.h"

#include <sys/time.h>

extern "C" double wextor_now_seconds(void)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}
