// The TOC server's reboot into a manual start-up: its shell text goes
// through libcomm's node shell helper (tests record it through
// qor_node_host), and the daemon then sleeps for ever.
#include <unistd.h>

#include "wextor_paths.h"

namespace {

void sleep_for_ever();

} // namespace

extern "C" {

wextor_host_t wextor_host = {sleep_for_ever};

void wextor_reboot_into_manual_startup(void)
{
    qor_node_shell("pervix touch " WEXTOR_TOUCH_DIR "manualstartup; pervoth reboot; reboot");
    wextor_host.after_reboot();
}

} // extern "C"

namespace {

void sleep_for_ever()
{
    for (;;)
        sleep(60);
}

} // namespace
