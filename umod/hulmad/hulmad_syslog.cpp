// The system-log monitor.
#include "hulmad_monitor.h"

extern "C" int syslog_handler(void *)
{
    while (hm_wait(10) != 0) {
    }
    return 0;
}
