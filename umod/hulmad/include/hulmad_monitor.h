/*
 * The node health monitors: package checksums (debsums_thread), memory and
 * disk space (freewatch_thread) and the system log (syslog_handler).  Each
 * is a pass function and a loop around it; every wait of a loop goes
 * through the clock seam, so a test steps time instead of sleeping.
 */
#ifndef HULMAD_MONITOR_H
#define HULMAD_MONITOR_H

#include <stddef.h>
#include <time.h>

#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The daemon's clock: now() and wait(seconds).  wait returns 0 to end the
 * loop that called it, which only a test's clock does. */
typedef struct hm_clock {
    time_t (*now)(void);
    int (*wait)(unsigned seconds);
} hm_clock_t;
extern hm_clock_t hm_clock;

time_t hm_now(void);
int hm_wait(unsigned seconds);

/* init_server steps 2 to 4: "syslog_handler", "debsums_thread",
 * "freewatch_thread". */
void start_monitors(void);
/* force_flushcache as a writable debug variable of the management calls. */
void register_monitor_debug(void);

/* ---- package checksums ---- */
#define DEBSUMS_OUTPUT_MAX 65536
#define DPKG_OUTPUT_MAX    131072
#define FILELIST_LEN       660
int do_debsums(const char *package);
void idecheck_run_failure_event(const char *what);
int debsums_thread(void *arg);

/* ---- memory and disk space ---- */
extern volatile int force_flushcache;

/* The statistics freewatch takes of a file system; 0 or -1. */
typedef struct hm_fsstat {
    qor_u64 bsize;
    qor_u64 bavail;
    qor_u64 fsid;
} hm_fsstat_t;
/* statfs of a node path; replaceable by tests. */
extern int (*hm_statfs)(const char *path, hm_fsstat_t *out);

typedef struct freewatch_state {
    unsigned node;
    unsigned initial_sleep;
    unsigned iter_sleep;
    unsigned alert_interval;
    time_t last_mem_alert;
    time_t last_disk_alert;
    int low_root;
    int low_common;
} freewatch_state_t;

void freewatch_init(freewatch_state_t *st, unsigned node);
void freewatch_once(unsigned node);
/* One pass: memory check (with its flush and redo), slab report, disk space. */
void freewatch_pass(freewatch_state_t *st);
int freewatch_thread(void *arg);
/* The first number after key in text, 0 when the key is absent. */
void meminfo_parse(const char *text, const char *key, qor_u64 *value);
qor_u64 get_kcore_use(void);

/* ---- system log ---- */
int syslog_handler(void *arg);

#ifdef __cplusplus
}
#endif

#endif
