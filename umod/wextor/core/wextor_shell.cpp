// The TOC server's shell texts: handed to the simulator on a simulated
// node (which applies only the forms it knows), to the shell otherwise.
// Tests replace wextor_host.run_command to record them.
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "qordev.h"
#include "qor_print.h"
#include "wextor_paths.h"

namespace {

int node_shell(const char *command)
{
    if (qordev_is_sim()) {
        int rc = qordev_shell(command);
        if (rc != 0)
            qor_print("Shell text refused: %s\n", command);
        return rc;
    }
    return system(command);
}

void sleep_for_ever();

}  // namespace

extern "C" {

wextor_host_t wextor_host = {node_shell, sleep_for_ever, ""};

int wextor_shell(const char *text) { return wextor_host.run_command(text); }

void wextor_reboot_into_manual_startup(void)
{
    wextor_shell("pervix touch " WEXTOR_TOUCH_DIR "manualstartup; pervoth reboot; reboot");
    wextor_host.after_reboot();
}

}  // extern "C"

namespace {

void sleep_for_ever()
{
    for (;;)
        sleep(60);
}

}  // namespace
