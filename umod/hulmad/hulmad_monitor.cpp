// The monitors' clock seam and their start.
#include <unistd.h>

#include "hulmad_monitor.h"
#include "hulmad_start.h"
#include "qor_mcall_debug.h"

namespace {

// Gives the monitors their time and waits through the replaceable hm_clock table, so hm_now and
// hm_wait follow whatever functions it holds. start_monitors registers the force_flushcache debug
// variable before it starts the three detached threads.
time_t real_now()
{
    return time(nullptr);
}

int real_wait(unsigned seconds)
{
    // sleep returns the seconds left when a signal interrupts it, so an interrupted wait resumes
    // with the remainder.
    for (unsigned left = seconds; left > 0;)
        left = sleep(left);
    return 1;
}

} // namespace

extern "C" {

hm_clock_t hm_clock = {real_now, real_wait};

time_t hm_now(void)
{
    return hm_clock.now();
}

int hm_wait(unsigned seconds)
{
    return hm_clock.wait(seconds);
}

void register_monitor_debug(void)
{
    const mcall_debug_var_t v = {
        "force_flushcache", const_cast<int *>(&force_flushcache), sizeof force_flushcache, 1, 0, 0};
    (void)mcall_debug_register_var(&v);
}

void start_monitors(void)
{
    register_monitor_debug();
    crthread_detached(syslog_handler, nullptr, "syslog_handler");
    crthread_detached(debsums_thread, nullptr, "debsums_thread");
    crthread_detached(freewatch_thread, nullptr, "freewatch_thread");
}

} // extern "C"
