/*
 * Private to libosdep and its tests: the print ring's state, the frame
 * walk used by the locks, and the seams through which tests stand in for
 * the clock, the heap and memory locking.
 */
#ifndef QOR_OSDEP_INTERNAL_H
#define QOR_OSDEP_INTERNAL_H

#include <pthread.h>
#include <sys/time.h>
#include "qor_osdep.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- print ring (print_ring.cpp) ---- */
#define QOR_PRT_BUFSZ  131072
#define QOR_PRT_MSGMAX 1024

extern int qor_prt_async;             /* read with __atomic loads */
extern qor_u64 qor_prt_ticks_maxwait; /* wait limit of a full ring, usec */
extern qor_u32 qor_prt_waitcnt;
extern qor_u32 qor_prt_dropped_total;
extern qor_u32 qor_prt_writelen_max;
extern qor_u64 qor_prt_ticks_wrmax;

int qor_async_printer(void *arg); /* the printer thread */

struct qor_prt_state {
    int writing;          /* the printer is writing a batch */
    qor_u64 writing_usec; /* for how long */
    qor_u32 waitcnt;
    qor_u32 dropped; /* since the printer's last batch */
    qor_u32 dropped_total;
    qor_u32 writelen_max;
    int empty;
};
void qor_prt_get_state(struct qor_prt_state *st);
int qor_prt_fits(size_t len); /* a message of len characters fits now */
int qor_prt_mtx_held(void);   /* the calling thread holds qor_prt_mtx */
int qor_prt_async_running(void);

/* ---- time zone (print.cpp) ---- */
extern const char *qor_tz_link; /* "/etc/localtime" */
void qor_tz_forget_look(void);  /* the next update_tz looks again */

/* ---- frame walk (callers.cpp) ---- */
/* Return addresses of the caller of the function that calls this one,
 * innermost first: out[0] is the address in the code that called it. */
void qor_capture_callers(void **out, int n);

/* ---- thread identity (ids.cpp) ---- */
int qor_cached_tid(void);

/* ---- seams for tests ---- */
/* Wall-clock read of the lock layer (hold limit, trace, statistics). */
extern int (*qor_lock_clock_hook)(struct timeval *tv);
/* Directory of the lock trace file; "/var/log/qor" by default. */
extern const char *qor_lock_trace_dir;
/* Waiters counted on a mutex, read under the process-wide lock. */
int qor_mutex_waiters(qor_mutex_t *pmtx);
int qor_rw_waiters(qor_rw_t *rw, qor_rw_op_t op);
/* Deadline of qor_milli_cv_wait from a clock reading. */
struct timespec qor_milli_deadline(struct timespec now, qor_u32 ms);

/* Heap and memory-lock calls of qor_alloc and the relock thread. */
struct qor_mem_seams {
    void *(*heap_alloc)(size_t size);
    void *(*heap_realloc)(void *ptr, size_t size);
    int (*lock_all)(void);
    int (*unlock_all)(void);
    void (*relock_sleep)(void); /* the relock thread's pause, 60 s */
};
extern struct qor_mem_seams qor_mem_seams;
extern qor_bool mlock_active;   /* accessed with __atomic builtins */
extern qor_bool mlock_disabled; /* accessed with __atomic builtins */
int qor_relock_thread(void *arg);

/* Tick rate calibration from two readings (ticks.cpp). */
qor_u64 qor_ticks_rate_hz(qor_u64 ticks, qor_u64 nsec);

#ifdef __cplusplus
}
#endif

#endif /* QOR_OSDEP_INTERNAL_H */
