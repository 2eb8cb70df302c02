/*
 * Log-file manager.  A daemon's standard output and error go to one log
 * file, named with its size limit by the service start-up in two
 * environment variables.  A monitor thread checks the file every 30 s and
 * rolls it over when it is too large or its file system is nearly full,
 * keeping N plain and N gzip-compressed generations (N from the kernel):
 * L, L.0 .. L.(N-1), L.N.gz .. L.(2N-1).gz, and L.rollover while a
 * rollover runs.  A starter prepares a child's variables and rolls an old
 * file over; a child that shares its parent's log follows the parent's
 * rollovers.
 */
#ifndef QOR_LOGMGR_H
#define QOR_LOGMGR_H

#include <stddef.h>
#include <sys/types.h>
#include "qor_ioctl.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#define QOR_LOGMGR_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QOR_LOGMGR_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define LOGMGR_FNAME_ENV        "QOR_LOGFNAME_ENV"
#define LOGMGR_FSIZE_ENV        "QOR_LOGFSIZE_ENV"
#define LOGMGR_DEFAULT_SIZE     0x400000u /* 4 MiB */
#define LOGMGR_STARTUP_SLACK    40960u    /* start-up limit: size less this */
#define LOGMGR_MIN_FREE_BLOCKS  99        /* at or below: forced rollover */
#define LOGMGR_CHECK_INTERVAL   30        /* seconds between checks */
#define LOGMGR_DEFAULT_NUM_LOGS 10
#define LOGMGR_MIN_NUM_LOGS     10
#define LOGMGR_MAX_NUM_LOGS     80
#define LOGMGR_TIME_LEN         256

/* SCCMD_GET_VARS buffer: the kernel's variables for user space. */
typedef struct sc_get_vars {
    iohdr_t gv_hdr;
    qor_u32 gv_num_logfiles; /* log generations N */
    qor_u32 gv_reserved;
} sc_get_vars_t;

QOR_LOGMGR_STATIC_ASSERT(sizeof(sc_get_vars_t) == 600, "sc_get_vars_t size");
QOR_LOGMGR_STATIC_ASSERT(offsetof(sc_get_vars_t, gv_num_logfiles) == 592, "gv_num_logfiles");

/* Start time of the program ("%Y-%m-%d %T %Z", local time). */
extern char logmgr_pgmstarttime[LOGMGR_TIME_LEN];
/* A log path containing this text gets every descriptor that shared the
 * old standard output re-pointed at a rollover. */
extern const char cimserver_fname[];
/* Build identification written after each start banner and rollover stamp. */
extern const char logmgr_build_ident[];

/* Starts the monitor thread (detached) when LOGMGR_FNAME_ENV is set. */
void logmgr_spawn_monitorthread(const char *pgmname, int child);
int logmgr_monthread_main(void *child);

/* 1 rolled over, 0 not needed, -1 failure. */
int logmgr_check_logrollover(const char *name, int stamp, qor_u32 maxsize);
/* One rollover on the process's standard output and error; num_logs < 0:
 * N from the kernel.  1 success, 0 failure. */
int logmgr_rollover_logfile(const char *name, int num_logs, int stamp);
/* Plain rotation of a file the process does not write to; 1 when the new
 * empty file could be created. */
int logmgr_rollover_regfile(const char *name, int num_logs, mode_t mode);
/* Logging set-up of the calling process; always 0. */
int logmgr_init_logfile(const char *name, qor_u32 size);
/* A child program's log file and environment; returns the next free index
 * of envarray (which must have room for two more entries). */
qor_u32 logmgr_initenv_rolloverlogfile(char **envarray, const char *name, const char *pgmname, qor_u32 size,
                                       qor_u32 env_tailindex, const char *nodename);
/* Re-points a child's standard output and error after its parent rolled
 * the log over. */
void logmgr_check_parent_logrollover(const char *name);
/* Records logmgr_pgmstarttime; 0, or -1 when the time cannot be formatted
 * (the old text is kept). */
int logmgr_get_pgmstarttime(void);
/* N: the kernel's value when it lies in 10..80, else 10. */
int kern_query_num_logfiles(void);

/* Environment arrays: NULL-terminated "name=value" strings as execve takes
 * them. */
qor_u32 qor_envarray_count(char **arr);
/* A zero-filled array of count + extra pointers sharing src's strings. */
qor_u32 qor_envarray_mirror(char **src, char ***dst, qor_u32 extra);
/* Stores a new "name=value" at index, which must be empty. */
void qor_envarray_append(char **arr, const char *name, const char *value, qor_u32 index);
/* Frees the strings from first_owned on, then the array; *arr = NULL. */
void qor_envarray_free(char ***arr, qor_u32 first_owned);

#ifdef __cplusplus
}
#endif

#endif /* QOR_LOGMGR_H */
