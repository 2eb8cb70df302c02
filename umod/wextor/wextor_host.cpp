// What the TOC reader asks of the host: the cluster-wide reboot into a
// manual start-up and the touch files under /var/opt/qor/touchfiles.  Both
// go through wextor_host, so that tests record the command and keep their
// touch files in a temporary root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "toc_read.h"

namespace {

int host_system(const char *command) { return system(command); }

void sleep_for_ever()
{
    for (;;)
        sleep(60);
}

}  // namespace

extern "C" {

wextor_host_t wextor_host = {host_system, sleep_for_ever, ""};

int wextor_touch_file_exists(const char *name)
{
    std::string path = std::string(wextor_host.root ? wextor_host.root : "") + WEXTOR_TOUCH_DIR + name;
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void wextor_reboot_into_manual_startup(void)
{
    wextor_host.run_command("pervix touch " WEXTOR_TOUCH_DIR "manualstartup; pervoth reboot; reboot");
    wextor_host.after_reboot();
}

}  // extern "C"
