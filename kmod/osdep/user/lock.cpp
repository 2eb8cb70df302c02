/*
 * Kernel-style mutex, reader/writer lock and condition variable. Every
 * field of every lock is guarded by the one process-wide mutex
 * mutex_impl_mutex; each lock's waiters sleep on its own conditions with
 * that mutex. Acquisitions record the owner and eight caller addresses;
 * before a thread waits for a mutex or a write hold it follows the chain
 * of holders and panics when the wait would close a cycle.
 *
 * Reader/writer lock states (rw_lcnt): 0 free, 1..128 read-held, -1
 * write-held. Writers are preferred: a reader waits while a writer waits.
 *
 * Internal timed waits measure on the monotonic clock, so a step of the
 * wall clock neither ends nor stretches them.
 *
 * The entry points that take or let go of a lock for their caller are the
 * primitives the lock analysis trusts: their bodies are not analysed.
 */
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include "lock_internal.h"

extern "C" {
qor_u32 rw_debug_timelimit = 18000;
qor_u32 rw_debug_maxpanictime = 43200;
}

namespace {

pthread_mutex_t mutex_impl_mutex = PTHREAD_MUTEX_INITIALIZER;
thread_local bool impl_mine;
bool rw_debug_active = true;

constexpr qor_thread_t no_owner = ~static_cast<qor_thread_t>(0);

/* The thread's deadlock record. A thread that ends while still holding
 * locks leaves records that must stop pointing at its storage: the key's
 * destructor, registered at first use, clears them. */
thread_local dd_info_t deadlock_detect;
pthread_key_t dd_key;
pthread_once_t dd_key_once = PTHREAD_ONCE_INIT;

void dd_thread_end(void *p)
{
    dd_info_t *dd = static_cast<dd_info_t *>(p);
    impl_lock();
    for (qor_u32 i = 0; i < dd->dd_heldcnt; i++) {
        qor_rw_mtx_owners_t *lk = dd->dd_held[i];
        if (lk->owner[0].ddinfo == dd)
            lk->owner[0].ddinfo = nullptr;
    }
    dd->dd_heldcnt = 0;
    dd->dd_waitingon = nullptr;
    impl_unlock();
}

dd_info_t *my_dd()
{
    dd_info_t *dd = &deadlock_detect;
    if (__builtin_expect(dd->dd_tid == 0, 0)) {
        dd->dd_tid = static_cast<qor_u32>(qor_cached_tid());
        pthread_once(&dd_key_once, [] { pthread_key_create(&dd_key, dd_thread_end); });
        pthread_setspecific(dd_key, dd);
    }
    return dd;
}

void forget_tid_after_fork()
{
    deadlock_detect.dd_tid = 0;
}

__attribute__((constructor)) void lock_init()
{
    pthread_atfork(nullptr, nullptr, forget_tid_after_fork);
}

/* ---- held table ---- */

qor_rw_mtx_owners_t *owners_of(qor_mutex_t *m)
{
    return reinterpret_cast<qor_rw_mtx_owners_t *>(&m->sm_info);
}

qor_mtx_owner_t *owner0(qor_rw_mtx_owners_t *lk)
{
    return reinterpret_cast<qor_mtx_owner_t *>(reinterpret_cast<char *>(lk) +
                                               offsetof(qor_rw_mtx_owners_t, owner));
}

void held_add(dd_info_t *dd, qor_rw_mtx_owners_t *lk)
{
    if (dd->dd_heldcnt >= DD_MAX_HELD)
        return; /* not recorded: takes no part in detection */
    dd->dd_held[dd->dd_heldcnt++] = lk;
    owner0(lk)->ddinfo = dd;
}

void held_remove(dd_info_t *dd, qor_rw_mtx_owners_t *lk)
{
    for (qor_u32 i = 0; i < dd->dd_heldcnt; i++) {
        if (dd->dd_held[i] != lk)
            continue;
        dd->dd_heldcnt--;
        dd->dd_held[i] = dd->dd_held[dd->dd_heldcnt];
        dd->dd_held[dd->dd_heldcnt] = nullptr;
        owner0(lk)->ddinfo = nullptr;
        return;
    }
}

bool holds(const dd_info_t *dd, const qor_rw_mtx_owners_t *lk)
{
    for (qor_u32 i = 0; i < dd->dd_heldcnt; i++)
        if (dd->dd_held[i] == lk)
            return true;
    return false;
}

/* Before waiting for lk: does the chain of holders lead back to a lock
 * this thread holds? The step bound ends chains that loop among other
 * threads. */
void deadlock_check(dd_info_t *me, qor_rw_mtx_owners_t *lk)
{
    for (int steps = 0; lk != nullptr && steps < 4096; steps++) {
        if (lk->type == MUTEX_RW) {
            if (reinterpret_cast<qor_rw_t *>(lk)->rw_lcnt != -1)
                return;
        } else if (lk->type != MUTEX_RO) {
            return;
        }
        const dd_info_t *holder = owner0(lk)->ddinfo;
        if (holder == nullptr)
            return;
        qor_rw_mtx_owners_t *next = holder->dd_waitingon;
        if (next != nullptr && holds(me, next))
            lock_panic("Deadlock detected between threads %d and %d", static_cast<int>(me->dd_tid),
                       static_cast<int>(holder->dd_tid));
        lk = next;
    }
}

void record_owner(qor_mtx_owner_t *o, const dd_info_t *me, void *const *where)
{
    o->pid = me->dd_tid;
    memcpy(o->where, where, sizeof(o->where));
}

/* ---- deadlines ---- */

/* The condition's own clock (wall, or monotonic for a canonical one). */
constexpr clockid_t own_clock = static_cast<clockid_t>(-1);

struct deadline {
    bool set;
    struct timespec at;
    clockid_t clock; /* CLOCK_MONOTONIC, or own_clock */
};

constexpr deadline forever = {false, {0, 0}, CLOCK_MONOTONIC};

deadline deadline_after(int timeout_sec)
{
    deadline d = forever;
    if (timeout_sec < 0)
        return d;
    clock_gettime(CLOCK_MONOTONIC, &d.at);
    d.at.tv_sec += timeout_sec;
    d.set = true;
    return d;
}

/* Only for deadlines on the monotonic clock. */
bool passed(const deadline &d)
{
    if (!d.set)
        return false;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* To the microsecond, as the time limit is stated. */
    long long n = static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
    long long a = static_cast<long long>(d.at.tv_sec) * 1000000LL + d.at.tv_nsec / 1000;
    return n >= a;
}

/* Every condition wait of the lock layer: lets go of the process-wide
 * lock while it sleeps. Returns 0 or ETIMEDOUT. */
int wait_on(pthread_cond_t *cv, const deadline &d)
{
    impl_mine = false;
    int rc;
    if (!d.set)
        rc = pthread_cond_wait(cv, &mutex_impl_mutex);
    else if (d.clock == own_clock)
        rc = pthread_cond_timedwait(cv, &mutex_impl_mutex, &d.at);
    else
        rc = pthread_cond_clockwait(cv, &mutex_impl_mutex, d.clock, &d.at);
    impl_mine = true;
    return rc;
}

/*
 * The opening of every lock operation: the callers of the operation, then
 * the process-wide lock, held until the end of the scope. Always inlined,
 * so that the first recorded caller is the code that called the operation
 * (or made the guard) and never this helper.
 */
class op_scope {
public:
    __attribute__((always_inline)) op_scope()
    {
        qor_capture_callers(where, QOR_MTX_WHERE);
        impl_lock();
    }
    ~op_scope() { impl_unlock(); }
    op_scope(const op_scope &) = delete;
    op_scope &operator=(const op_scope &) = delete;

    void *where[QOR_MTX_WHERE];
};

/* ---- mutex ---- */

int mutex_enter_locked(qor_mutex_t *m, const deadline &d, void *const *where)
{
    dd_info_t *me = my_dd();
    qor_rw_mtx_owners_t *lk = owners_of(m);
    while (m->sm_held) {
        if (passed(d)) {
            me->dd_waitingon = nullptr;
            /* A wake-up meant for a waiter may have reached this one. */
            if (!m->sm_held && m->sm_waiters != 0)
                pthread_cond_signal(&m->sm_cv);
            return 0;
        }
        deadlock_check(me, lk);
        me->dd_waitingon = lk;
        m->sm_waiters++;
        wait_on(&m->sm_cv, d);
        m->sm_waiters--;
    }
    me->dd_waitingon = nullptr;
    m->sm_held = true;
    held_add(me, lk);
    record_owner(&m->sm_info.owner, me, where);
    return 1;
}

bool mutex_owned_locked(qor_mutex_t *m)
{
    return m->sm_held && m->sm_info.owner.pid == static_cast<qor_thread_t>(my_dd()->dd_tid);
}

void mutex_release_locked(qor_mutex_t *m)
{
    dd_info_t *me = my_dd();
    if (!m->sm_held || m->sm_info.owner.pid != static_cast<qor_thread_t>(me->dd_tid))
        lock_panic("Mutex released when not held");
    held_remove(me, owners_of(m));
    m->sm_info.owner.pid = no_owner;
    m->sm_held = false;
    if (m->sm_waiters != 0)
        pthread_cond_signal(&m->sm_cv);
}

/* ---- reader/writer lock ---- */

void check_rwop(qor_rw_op_t op, bool any_ok)
{
    if (op != RW_READ && op != RW_WRITE && !(any_ok && op == RW_ANY))
        lock_panic("bad rwop: 0x%x\n", static_cast<unsigned>(op));
}

int reader_slot_of(const qor_rw_t *rw, qor_thread_t tid, int count)
{
    for (int i = 0; i < count; i++)
        if (rw->rw_info.owner[i].pid == tid)
            return i;
    return -1;
}

void grant_read(qor_rw_t *rw, const dd_info_t *me, void *const *where)
{
    int slot = rw->rw_lcnt;
    if (slot >= QOR_RW_MAX_OWNERS)
        lock_panic("rw lock at %p has exceeded MAX_OWNERS.\n", static_cast<void *>(rw));
    rw->rw_lcnt = slot + 1;
    if (rw_debug_active) {
        if (reader_slot_of(rw, me->dd_tid, slot) >= 0)
            lock_panic("Recursive read lock enter: %p\n", static_cast<void *>(rw));
        qor_mtx_owner_t *o = &rw->rw_info.owner[slot];
        if (o->pid != 0)
            lock_panic("Invalid rw lock owners at %p\n", static_cast<void *>(rw));
        record_owner(o, me, where);
    }
    rw_mutex_output(rw, RW_READ, where);
    ct_after_acquire(rw, where);
}

void grant_write(qor_rw_t *rw, dd_info_t *me, void *const *where)
{
    rw->rw_lcnt = -1;
    if (rw_debug_active)
        held_add(me, &rw->rw_info);
    record_owner(&rw->rw_info.owner[0], me, where);
    rw_mutex_output(rw, RW_WRITE, where);
    ct_after_acquire(rw, where);
}

int rw_enter_read_locked(qor_rw_t *rw, const deadline &d, void *const *where)
{
    dd_info_t *me = my_dd();
    /* A reader entering again would wait behind a waiting writer, which
     * waits for this reader: refuse it before waiting. */
    if (rw_debug_active && rw->rw_lcnt > 0 && reader_slot_of(rw, me->dd_tid, rw->rw_lcnt) >= 0)
        lock_panic("Recursive read lock enter: %p\n", static_cast<void *>(rw));
    while (rw->rw_lcnt < 0 || rw->rw_wwait != 0) {
        if (passed(d))
            return 0;
        rw->rw_rwait++;
        wait_on(&rw->rw_rcv, d);
        rw->rw_rwait--;
    }
    grant_read(rw, me, where);
    return 1;
}

int rw_enter_write_locked(qor_rw_t *rw, const deadline &d, void *const *where)
{
    dd_info_t *me = my_dd();
    while (rw->rw_lcnt != 0) {
        if (passed(d)) {
            /* Pass on a wake-up this waiter may have taken, and let
             * readers in when no writer is left waiting. */
            if (rw->rw_lcnt == 0 && rw->rw_wwait != 0)
                pthread_cond_signal(&rw->rw_wcv);
            else if (rw->rw_wwait == 0 && rw->rw_rwait != 0 && rw->rw_lcnt >= 0)
                pthread_cond_broadcast(&rw->rw_rcv);
            return 0;
        }
        if (rw_debug_active) {
            deadlock_check(me, &rw->rw_info);
            me->dd_waitingon = &rw->rw_info;
        }
        rw->rw_wwait++;
        wait_on(&rw->rw_wcv, d);
        rw->rw_wwait--;
        me->dd_waitingon = nullptr;
    }
    grant_write(rw, me, where);
    return 1;
}

int rw_enter_locked(qor_rw_t *rw, qor_rw_op_t op, const deadline &d, void *const *where)
{
    return op == RW_READ ? rw_enter_read_locked(rw, d, where) : rw_enter_write_locked(rw, d, where);
}

void rw_release_locked(qor_rw_t *rw, void *const *where)
{
    dd_info_t *me = my_dd();
    int newcnt;
    if (rw->rw_lcnt == -1) {
        newcnt = 0;
        if (rw_debug_active)
            held_remove(me, &rw->rw_info);
    } else if (rw->rw_lcnt <= 0) {
        lock_panic("bad rw_lock? %p\n", static_cast<void *>(rw));
    } else {
        newcnt = rw->rw_lcnt - 1;
    }
    if (rw_debug_active) {
        qor_mtx_owner_t *slots = rw->rw_info.owner;
        int i = reader_slot_of(rw, me->dd_tid, newcnt);
        if (i >= 0)
            slots[i] = slots[newcnt];
        else if (slots[newcnt].pid != static_cast<qor_thread_t>(me->dd_tid))
            lock_panic("rw lock released when not held?\n");
        slots[newcnt].pid = 0;
        slots[newcnt].ddinfo = nullptr;
    }
    rw->rw_lcnt = newcnt;
    /* An upgrader waits among the writers for its own read to be the last. */
    if (newcnt == 1 && rw->rw_upgrader != 0)
        pthread_cond_broadcast(&rw->rw_wcv);
    if (newcnt == 0) {
        if (rw->rw_wwait != 0)
            pthread_cond_signal(&rw->rw_wcv);
        else if (rw->rw_rwait != 0)
            pthread_cond_broadcast(&rw->rw_rcv);
    }
    rw_mutex_output(rw, RW_ANY, where);
    ct_after_release(rw, where);
}

int rw_owned_locked(const qor_rw_t *rw, qor_rw_op_t op)
{
    if (!rw_debug_active) {
        switch (op) {
        case RW_READ: return rw->rw_lcnt > 0;
        case RW_WRITE: return rw->rw_lcnt == -1;
        default: return rw->rw_lcnt != 0;
        }
    }
    qor_thread_t me = my_dd()->dd_tid;
    bool writer = rw->rw_lcnt == -1 && rw->rw_info.owner[0].pid == me;
    bool reader = rw->rw_lcnt > 0 && reader_slot_of(rw, me, rw->rw_lcnt) >= 0;
    switch (op) {
    case RW_READ: return reader;
    case RW_WRITE: return writer;
    default: return rw->rw_lcnt == 0 ? 0 : (rw->rw_lcnt > 0 ? reader : writer);
    }
}

/* Spelled as the assertion of qor_rw_tryupgrade reads. */
int qor_rw_owned_mtx(qor_rw_t *rw, qor_rw_op_t op)
{
    return qor_rw_owned(rw, op);
}

} // namespace

/* ---- shared with the other lock sources ---- */

void impl_lock()
{
    pthread_mutex_lock(&mutex_impl_mutex);
    impl_mine = true;
}

void impl_unlock()
{
    impl_mine = false;
    pthread_mutex_unlock(&mutex_impl_mutex);
}

void lock_panic(const char *fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    if (impl_mine)
        impl_unlock();
    qor_panic("%s", msg);
}

extern "C" {

int qor_mutex_waiters(qor_mutex_t *pmtx)
{
    impl_lock();
    int n = pmtx->sm_waiters;
    impl_unlock();
    return n;
}

int qor_rw_waiters(qor_rw_t *rw, qor_rw_op_t op)
{
    impl_lock();
    int n = op == RW_READ ? rw->rw_rwait : rw->rw_wwait;
    impl_unlock();
    return n;
}

struct timespec qor_milli_deadline(struct timespec now, qor_u32 ms)
{
    now.tv_sec += static_cast<time_t>(ms / 1000);
    now.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (now.tv_nsec >= 1000000000L) {
        now.tv_nsec -= 1000000000L;
        now.tv_sec++;
    }
    return now;
}

void reset_mutex_mutex(void)
{
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    memcpy(&mutex_impl_mutex, &fresh, sizeof(fresh));
    impl_mine = false;
}

/* ---- mutex ---- */

void qor_mutex_init(qor_mutex_t *pmtx)
{
    memset(pmtx, 0, sizeof(*pmtx));
    pmtx->sm_info.type = MUTEX_RO;
    pmtx->sm_info.owner.pid = no_owner;
    pthread_cond_init(&pmtx->sm_cv, nullptr);
}

void qor_mutex_destroy(qor_mutex_t *pmtx)
{
    (void)pmtx;
}

void qor_mutex_swap_flags(qor_mutex_t *mtx1, qor_mutex_t *mtx2)
{
    (void)mtx1;
    (void)mtx2;
}

NO_THREAD_SAFETY_ANALYSIS void qor_mutex_enter(qor_mutex_t *pmtx)
{
    op_scope op;
    mutex_enter_locked(pmtx, forever, op.where);
}

NO_THREAD_SAFETY_ANALYSIS int qor_mutex_timedenter(qor_mutex_t *pmtx, int timeout)
{
    deadline d = deadline_after(timeout);
    op_scope op;
    return mutex_enter_locked(pmtx, d, op.where);
}

NO_THREAD_SAFETY_ANALYSIS int qor_mutex_try_enter(qor_mutex_t *pmtx)
{
    op_scope op;
    if (pmtx->sm_held) {
        if (mutex_owned_locked(pmtx))
            lock_panic("Recursive mutex enter: %p\n", static_cast<void *>(pmtx));
        return 0;
    }
    mutex_enter_locked(pmtx, forever, op.where);
    return 1;
}

NO_THREAD_SAFETY_ANALYSIS void qor_mutex_exit(qor_mutex_t *pmtx)
{
    impl_lock();
    mutex_release_locked(pmtx);
    impl_unlock();
}

int qor_mutex_owned(qor_mutex_t *pmtx)
{
    impl_lock();
    int owned = mutex_owned_locked(pmtx);
    impl_unlock();
    return owned;
}

/* ---- condition variable ---- */

void qor_cv_init(qor_cv_t *cv)
{
    pthread_cond_init(cv, nullptr);
}

void qor_cv_init_canonical(qor_cv_t *cv)
{
    pthread_condattr_t attr;
    int err = pthread_condattr_init(&attr);
    if (err != 0) {
        qor_print("Unable to initialize condattr, error=%d\n", err);
        return;
    }
    err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (err != 0)
        qor_print("Unable to set condattr clock_id, error=%d\n", err);
    err = pthread_cond_init(cv, &attr);
    if (err != 0)
        qor_print("Unable to initialize CV attribute, error=%d\n", err);
    pthread_condattr_destroy(&attr);
}

void qor_cv_signal(qor_cv_t *cv)
{
    pthread_cond_signal(cv);
}

void qor_cv_broadcast(qor_cv_t *cv)
{
    pthread_cond_broadcast(cv);
}

} // extern "C"

namespace {

/* Releases mtx, waits on cv until d, and takes mtx again; under the
 * process-wide lock. */
int mutex_cv_wait_locked(qor_cv_t *cv, qor_mutex_t *mtx, const deadline &d, void *const *where,
                         const char *name)
{
    if (!mutex_owned_locked(mtx))
        lock_panic("%s 1: not owner! %p\n", name, static_cast<void *>(mtx));
    mutex_release_locked(mtx);
    int rc = wait_on(cv, d);
    mutex_enter_locked(mtx, forever, where);
    return rc;
}

/* The same for a reader/writer lock held for op. */
int rw_cv_wait_locked(qor_cv_t *cv, qor_rw_t *rw, qor_rw_op_t op, const deadline &d, void *const *where)
{
    check_rwop(op, false);
    rw_release_locked(rw, where);
    int rc = wait_on(cv, d);
    rw_enter_locked(rw, op, forever, where);
    return rc;
}

deadline deadline_at(const struct timespec *at, clockid_t clock)
{
    return deadline{true, *at, clock};
}

} // namespace

extern "C" {

void qor_cv_wait(qor_cv_t *cv, qor_mutex_t *mtx)
{
    op_scope op;
    mutex_cv_wait_locked(cv, mtx, forever, op.where, "qor_cv_wait");
}

int qor_cv_wait_sig(qor_cv_t *cv, qor_mutex_t *mtx)
{
    qor_cv_wait(cv, mtx);
    return 0;
}

int qor_cv_timedwait(qor_cv_t *cv, qor_mutex_t *mtx, const struct timespec *timeout)
{
    op_scope op;
    return mutex_cv_wait_locked(cv, mtx, deadline_at(timeout, own_clock), op.where, "qor_cv_timedwait");
}

int qor_milli_cv_wait(qor_cv_t *cv, qor_mutex_t *mtx, qor_u32 timeout_milliseconds)
{
    /* The deadline is now + timeout on the monotonic clock, whatever the
     * clock of the condition: right for wall-clock and canonical ones. */
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec at = qor_milli_deadline(now, timeout_milliseconds);
    op_scope op;
    return mutex_cv_wait_locked(cv, mtx, deadline_at(&at, CLOCK_MONOTONIC), op.where, "qor_cv_timedwait");
}

int qor_cv_wait_and_check(qor_cv_t *cv, qor_mutex_t *mtx, qor_u32 timeout, qor_u32 chkinterval,
                          int (*chkfn)(void *), void *chkarg)
{
    (void)chkinterval;
    (void)chkfn;
    (void)chkarg;
    return qor_milli_cv_wait(cv, mtx, timeout);
}

/* ---- reader/writer lock ---- */

void qor_rw_init(qor_rw_t *rwlck)
{
    memset(rwlck, 0, sizeof(*rwlck));
    rwlck->rw_info.type = MUTEX_RW;
    pthread_cond_init(&rwlck->rw_rcv, nullptr);
    pthread_cond_init(&rwlck->rw_wcv, nullptr);
    rwlck->rw_debug_fd = -1;
    rwlck->rw_panic_read_fd = -1;
}

NO_THREAD_SAFETY_ANALYSIS void qor_rw_enter(qor_rw_t *rwlck, qor_rw_op_t op)
{
    op_scope scope;
    check_rwop(op, false);
    rw_enter_locked(rwlck, op, forever, scope.where);
}

NO_THREAD_SAFETY_ANALYSIS int qor_rw_timedenter(qor_rw_t *rwlck, qor_rw_op_t op, int timeout)
{
    deadline d = deadline_after(timeout);
    op_scope scope;
    check_rwop(op, false);
    return rw_enter_locked(rwlck, op, d, scope.where);
}

NO_THREAD_SAFETY_ANALYSIS int qor_rw_try_enter(qor_rw_t *rwlck, qor_rw_op_t op)
{
    op_scope scope;
    check_rwop(op, false);
    if (op == RW_WRITE) {
        if (rwlck->rw_lcnt != 0)
            return 0;
        grant_write(rwlck, my_dd(), scope.where);
        return 1;
    }
    if (rwlck->rw_lcnt < 0 || rwlck->rw_wwait != 0)
        return 0;
    grant_read(rwlck, my_dd(), scope.where);
    return 1;
}

NO_THREAD_SAFETY_ANALYSIS void qor_rw_exit(qor_rw_t *rwlck)
{
    op_scope scope;
    rw_release_locked(rwlck, scope.where);
}

void qor_rw_downgrade(qor_rw_t *rwlck)
{
    op_scope scope;
    if (rwlck->rw_lcnt != -1)
        lock_panic("not RWLCK_WRT %p\n", static_cast<void *>(rwlck));
    if (rw_debug_active)
        held_remove(my_dd(), &rwlck->rw_info);
    rwlck->rw_lcnt = 1;
    if (rwlck->rw_rwait != 0)
        pthread_cond_broadcast(&rwlck->rw_rcv);
    rw_mutex_output(rwlck, RW_READ, scope.where);
}

int qor_rw_tryupgrade(qor_rw_t *rwlck)
{
    QOR_ASSERT(qor_rw_owned_mtx(rwlck, RW_READ));
    op_scope scope;
    if (rwlck->rw_lcnt != 1)
        return 0;
    rwlck->rw_lcnt = -1;
    if (rw_debug_active)
        held_add(my_dd(), &rwlck->rw_info);
    rw_mutex_output(rwlck, RW_WRITE, scope.where);
    return 1;
}

void qor_rw_upgrade(qor_rw_t *rwlck)
{
    QOR_ASSERT(qor_rw_owned_mtx(rwlck, RW_READ));
    op_scope scope;
    dd_info_t *me = my_dd();
    if (rwlck->rw_lcnt != 1) {
        /* Each of two upgraders keeps the read the other waits on. */
        if (rwlck->rw_upgrader != 0)
            lock_panic("Deadlock detected between threads %d and %d", static_cast<int>(me->dd_tid),
                       static_cast<int>(rwlck->rw_upgrader));
        rwlck->rw_upgrader = me->dd_tid;
        me->dd_waitingon = &rwlck->rw_info;
        rwlck->rw_wwait++;
        while (rwlck->rw_lcnt != 1)
            wait_on(&rwlck->rw_wcv, forever);
        rwlck->rw_wwait--;
        me->dd_waitingon = nullptr;
        rwlck->rw_upgrader = 0;
    }
    grant_write(rwlck, me, scope.where);
}

int qor_rw_owned(qor_rw_t *rwlck, qor_rw_op_t op)
{
    impl_lock();
    check_rwop(op, true);
    int owned = rw_owned_locked(rwlck, op);
    impl_unlock();
    return owned;
}

void qor_rw_cv_wait(qor_cv_t *cv, qor_rw_t *rw, qor_rw_op_t op)
{
    op_scope scope;
    rw_cv_wait_locked(cv, rw, op, forever, scope.where);
}

int qor_rw_cv_timedwait(qor_cv_t *cv, qor_rw_t *rw, const struct timespec *timeout, qor_rw_op_t op)
{
    op_scope scope;
    return rw_cv_wait_locked(cv, rw, op, deadline_at(timeout, own_clock), scope.where);
}

void qor_rw_emulate_kernel(void)
{
    impl_lock();
    rw_debug_active = false;
    impl_unlock();
}

} // extern "C"

/* ---- guards ----
 * Out of line and never inlined: the callers recorded start at the code
 * that uses the guard. */

namespace qor {

NO_THREAD_SAFETY_ANALYSIS __attribute__((noinline)) mutex_guard::mutex_guard(qor_mutex_t *m)
    : m_(m), held_(true)
{
    op_scope op;
    mutex_enter_locked(m_, forever, op.where);
}

NO_THREAD_SAFETY_ANALYSIS __attribute__((noinline)) void mutex_guard::lock()
{
    QOR_ASSERT(!held_);
    op_scope op;
    mutex_enter_locked(m_, forever, op.where);
    held_ = true;
}

NO_THREAD_SAFETY_ANALYSIS void mutex_guard::unlock()
{
    QOR_ASSERT(held_);
    held_ = false;
    qor_mutex_exit(m_);
}

NO_THREAD_SAFETY_ANALYSIS mutex_guard::~mutex_guard()
{
    if (held_)
        qor_mutex_exit(m_);
}

NO_THREAD_SAFETY_ANALYSIS __attribute__((noinline)) rw_guard::rw_guard(qor_rw_t *rw, qor_rw_op_t op)
    : rw_(rw), op_(op), held_(true)
{
    op_scope scope;
    check_rwop(op_, false);
    rw_enter_locked(rw_, op_, forever, scope.where);
}

NO_THREAD_SAFETY_ANALYSIS __attribute__((noinline)) void rw_guard::lock()
{
    QOR_ASSERT(!held_);
    op_scope scope;
    rw_enter_locked(rw_, op_, forever, scope.where);
    held_ = true;
}

NO_THREAD_SAFETY_ANALYSIS __attribute__((noinline)) void rw_guard::unlock()
{
    QOR_ASSERT(held_);
    held_ = false;
    op_scope scope;
    rw_release_locked(rw_, scope.where);
}

NO_THREAD_SAFETY_ANALYSIS __attribute__((noinline)) rw_guard::~rw_guard()
{
    if (!held_)
        return;
    op_scope scope;
    rw_release_locked(rw_, scope.where);
}

} // namespace qor
