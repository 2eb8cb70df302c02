/*
 * The log-file monitor: a detached thread that checks the process's log
 * every 30 seconds and rolls it over when needed, or, in a child that
 * writes into its parent's log, follows the parent's rollovers.  It runs
 * until the process ends.
 */
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "logmgr_impl.h"
#include "logmgr_seam.h"
#include "qor_comm_memory.h"
#include "qor_logmgr.h"
#include "qor_print.h"
#include "qor_thread.h"

namespace {

void (*sleep_fn)(qor_u32) = sleep_check;

} // namespace

extern "C" {

char logmgr_pgmstarttime[LOGMGR_TIME_LEN];

void qor_logmgr_set_sleep(void (*fn)(qor_u32))
{
    sleep_fn = fn != nullptr ? fn : sleep_check;
}

int logmgr_get_pgmstarttime(void)
{
    char now[LOGMGR_TIME_LEN];
    if (!logmgr::format_now(now, sizeof(now)))
        return -1;
    memcpy(logmgr_pgmstarttime, now, sizeof(now));
    return 0;
}

int logmgr_monthread_main(void *child_arg)
{
    bool child = child_arg != nullptr;
    const char *env = getenv(LOGMGR_FNAME_ENV);
    if (env == nullptr) {
        qor_print("LOGFILEMGR: log file name env (%s) not set\n", LOGMGR_FNAME_ENV);
        return 0;
    }
    /* The environment may change under the thread; keep the name. */
    logmgr::path name = logmgr::with_suffix(env, "");
    if (!name.ok) {
        qor_print("LOGFILEMGR: log file name env (%s) not set\n", LOGMGR_FNAME_ENV);
        return 0;
    }
    qor_u32 limit = LOGMGR_DEFAULT_SIZE;
    if (const char *size = getenv(LOGMGR_FSIZE_ENV))
        limit = static_cast<qor_u32>(atoi(size));

    if (!child && logmgr_get_pgmstarttime() != 0)
        qor_print("LOGFILEMGR: Unable to get current time.Maintaining old time\n");

    sleep_fn(LOGMGR_CHECK_INTERVAL);
    for (;;) {
        if (child)
            logmgr_check_parent_logrollover(name.text);
        else if (logmgr_check_logrollover(name.text, 1, limit) < 0)
            qor_print("LOGFILEMGR: log file rollover failed\n");
        sleep_fn(LOGMGR_CHECK_INTERVAL);
    }
}

void logmgr_spawn_monitorthread(const char *pgmname, int child)
{
    if (getenv(LOGMGR_FNAME_ENV) == nullptr) {
        qor_print(
            "LOGFILEMGR: Env %s not set when %s was started up. %s was probably started up manually. Log "
            "manager thread not started ...\n",
            LOGMGR_FNAME_ENV, pgmname, pgmname);
        return;
    }
    qor_thread_create_detached(logmgr_monthread_main,
                               child ? reinterpret_cast<void *>(intptr_t{1}) : nullptr);
}

} // extern "C"
