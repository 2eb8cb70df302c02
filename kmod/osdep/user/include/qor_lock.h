/*
 * Kernel-style locks in user space: a mutex, a reader/writer lock and a
 * condition variable usable with either. All lock state of a process is
 * guarded by one process-wide POSIX mutex; every lock records its owner
 * and the callers that took it, and a wait that would close a cycle of
 * waiters panics.
 */
#ifndef QOR_LOCK_H
#define QOR_LOCK_H

#include <pthread.h>
#include <time.h>
#include <sys/time.h>
#include "qor_thread_annotations.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MUTEX_RO = 0, /* owner record of a mutex */
    MUTEX_RW = 1  /* owner record of a reader/writer lock */
} mutex_type_t;

#define QOR_MTX_WHERE     8   /* caller addresses recorded per holder */
#define QOR_RW_MAX_OWNERS 128 /* readers admitted at once */

struct dd_info;

/* One holder of a lock. */
typedef struct qor_mtx_owner {
    qor_thread_t pid;           /* kernel thread id; all ones = none */
    void *where[QOR_MTX_WHERE]; /* acquiring call chain, innermost first */
    struct dd_info *ddinfo;     /* holder's held table, NULL when not in it */
} qor_mtx_owner_t;

typedef struct {
    mutex_type_t type;
    qor_mtx_owner_t owner;
} qor_std_mtx_owner_t;

/* Owner records of a reader/writer lock: slot 0 is the writer; while
 * read-held, slots 0..count-1 are the readers. */
typedef struct {
    mutex_type_t type;
    qor_mtx_owner_t owner[QOR_RW_MAX_OWNERS];
} qor_rw_mtx_owners_t;

/* Condition variable: absolute deadlines on the wall clock, or on the
 * monotonic clock for one made by qor_cv_init_canonical(). */
typedef pthread_cond_t qor_cv_t;

typedef struct CAPABILITY("mutex") {
    qor_std_mtx_owner_t sm_info;
    qor_u16 sm_waiters; /* threads waiting to enter */
    qor_bool sm_held;
    pthread_cond_t sm_cv; /* enterers wait here */
} qor_mutex_t;

/* Static initialiser, equivalent to qor_mutex_init(). */
#define QOR_MUTEX_INITIALIZER                                                     \
    {                                                                             \
        {MUTEX_RO, {(qor_thread_t)-1, {0}, NULL}}, 0, 0, PTHREAD_COND_INITIALIZER \
    }

typedef enum { RW_READ = 0, RW_WRITE = 1, RW_ANY = 2 } qor_rw_op_t;

typedef struct CAPABILITY("rw lock") {
    qor_rw_mtx_owners_t rw_info;
    qor_u16 rw_rwait; /* waiting readers */
    qor_u16 rw_wwait; /* waiting writers */
    int rw_lcnt;      /* 0 free, n readers, -1 writer */
    pthread_cond_t rw_rcv;
    pthread_cond_t rw_wcv;
    int rw_debug_fd;             /* trace file, -1 none */
    qor_u32 rw_debug_start;      /* second a write hold began, 0 none */
    int rw_lock_timeouts_active; /* write-hold limit armed */
    int rw_panic_read_fd;        /* -1 none */
    char *rw_panic_read_buf;     /* QOR_RW_PANIC_READ_BUFSZ bytes */
    qor_thread_t rw_upgrader;    /* thread waiting in qor_rw_upgrade, 0 none */
} qor_rw_t;

#define QOR_RW_PANIC_READ_BUFSZ 32768

/* Write-hold limit and the hold time beyond which it no longer panics. */
extern qor_u32 rw_debug_timelimit;    /* 18000 s */
extern qor_u32 rw_debug_maxpanictime; /* 43200 s */

/* Mutex */
void qor_mutex_init(qor_mutex_t *pmtx);
void qor_mutex_destroy(qor_mutex_t *pmtx);
void qor_mutex_swap_flags(qor_mutex_t *mtx1, qor_mutex_t *mtx2);
void qor_mutex_enter(qor_mutex_t *pmtx) ACQUIRE(pmtx);
int qor_mutex_timedenter(qor_mutex_t *pmtx, int timeout) TRY_ACQUIRE(1, pmtx); /* seconds; < 0 for ever */
int qor_mutex_try_enter(qor_mutex_t *pmtx) TRY_ACQUIRE(1, pmtx);
void qor_mutex_exit(qor_mutex_t *pmtx) RELEASE(pmtx);
int qor_mutex_owned(qor_mutex_t *pmtx);

/* Condition variable */
void qor_cv_init(qor_cv_t *cv);
void qor_cv_init_canonical(qor_cv_t *cv);
void qor_cv_signal(qor_cv_t *cv);
void qor_cv_broadcast(qor_cv_t *cv);
void qor_cv_wait(qor_cv_t *cv, qor_mutex_t *mtx) REQUIRES(mtx);
int qor_cv_wait_sig(qor_cv_t *cv, qor_mutex_t *mtx) REQUIRES(mtx);
/* Absolute deadline on the CV's clock; returns 0 or ETIMEDOUT. */
int qor_cv_timedwait(qor_cv_t *cv, qor_mutex_t *mtx, const struct timespec *timeout) REQUIRES(mtx);
int qor_milli_cv_wait(qor_cv_t *cv, qor_mutex_t *mtx, qor_u32 timeout_milliseconds) REQUIRES(mtx);
int qor_cv_wait_and_check(qor_cv_t *cv, qor_mutex_t *mtx, qor_u32 timeout, qor_u32 chkinterval,
                          int (*chkfn)(void *), void *chkarg) REQUIRES(mtx);

/* Reader/writer lock.  The analysis does not see the op: a read hold counts
 * as a hold of the lock, as a write hold does. */
void qor_rw_init(qor_rw_t *rwlck);
void qor_rw_enter(qor_rw_t *rwlck, qor_rw_op_t op) ACQUIRE(rwlck);
int qor_rw_timedenter(qor_rw_t *rwlck, qor_rw_op_t op, int timeout) TRY_ACQUIRE(1, rwlck);
int qor_rw_try_enter(qor_rw_t *rwlck, qor_rw_op_t op) TRY_ACQUIRE(1, rwlck);
void qor_rw_exit(qor_rw_t *rwlck) RELEASE_GENERIC(rwlck);
void qor_rw_downgrade(qor_rw_t *rwlck);
int qor_rw_tryupgrade(qor_rw_t *rwlck);
/* Turns the caller's read hold into the write hold, waiting as a writer
 * (new readers wait behind it) until its read is the only hold; it then
 * goes ahead of the writers already waiting. */
void qor_rw_upgrade(qor_rw_t *rwlck);
int qor_rw_owned(qor_rw_t *rwlck, qor_rw_op_t op);
void qor_rw_cv_wait(qor_cv_t *cv, qor_rw_t *rw, qor_rw_op_t op) REQUIRES(rw);
int qor_rw_cv_timedwait(qor_cv_t *cv, qor_rw_t *rw, const struct timespec *timeout, qor_rw_op_t op)
    REQUIRES(rw);
struct timeval qor_rw_how_long(qor_rw_t *rwlck);
void qor_rw_emulate_kernel(void);

/* Reader/writer tracing and write-hold limit (optional, per lock) */
void rw_mutex_output_init(qor_rw_t *rwlck);
void rw_mutex_timeout_panic_init(qor_rw_t *rwlck);
void rw_mutex_panic_read(qor_rw_t *rwlck, const char *filename);

/* Hold statistics of the calling thread for one lock */
void qor_rw_ct_start(qor_rw_t *lock, qor_u32 periodic_report_time);
void qor_rw_ct_end(qor_u32 min_time);
void qor_ct_init(void);
void qor_rw_ct_report(void);
void user_sollck_init(void);
void reset_mutex_mutex(void);

#ifdef __cplusplus
}

namespace qor {

/*
 * Scoped holds of our locks. Taking a lock through a guard (construction
 * or lock()) and releasing it (unlock() or the end of the scope) records
 * the code that uses the guard as the caller, exactly as the plain calls
 * record theirs: owner records, deadlock detection, traces and hold
 * statistics name the function holding the guard, never the guard.
 */
class SCOPED_CAPABILITY mutex_guard {
public:
    explicit mutex_guard(qor_mutex_t *m) ACQUIRE(m);
    ~mutex_guard() RELEASE();
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

    /* Takes the mutex again after unlock(). */
    void lock() ACQUIRE();
    /* Lets go early; the end of the scope then does nothing. */
    void unlock() RELEASE();
    qor_mutex_t *get() const { return m_; }

private:
    qor_mutex_t *m_;
    bool held_;
};

class SCOPED_CAPABILITY rw_guard {
public:
    rw_guard(qor_rw_t *rw, qor_rw_op_t op) ACQUIRE(rw); /* op: RW_READ or RW_WRITE */
    ~rw_guard() RELEASE();
    rw_guard(const rw_guard &) = delete;
    rw_guard &operator=(const rw_guard &) = delete;

    void lock() ACQUIRE();
    void unlock() RELEASE();
    qor_rw_t *get() const { return rw_; }
    qor_rw_op_t op() const { return op_; }

private:
    qor_rw_t *rw_;
    qor_rw_op_t op_;
    bool held_;
};

} // namespace qor
#endif

#endif /* QOR_LOCK_H */
