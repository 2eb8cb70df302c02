/*
 * Shared by the lock sources: the process-wide lock, the per-thread
 * deadlock record, and the optional per-acquisition steps (trace, write
 * hold limit, statistics) that run under the process-wide lock.
 */
#ifndef QOR_LOCK_INTERNAL_H
#define QOR_LOCK_INTERNAL_H

#include <stddef.h>
#include "osdep_internal.h"

#define DD_MAX_HELD 64

/* One per thread: the locks it holds exclusively and the one it waits for. */
typedef struct dd_info {
    qor_u32 dd_tid;
    qor_rw_mtx_owners_t *dd_held[DD_MAX_HELD];
    qor_u32 dd_heldcnt;
    qor_rw_mtx_owners_t *dd_waitingon;
} dd_info_t;

static_assert(offsetof(qor_std_mtx_owner_t, owner) == offsetof(qor_rw_mtx_owners_t, owner),
              "a mutex's owner record must line up with a reader/writer lock's slot 0");
static_assert(offsetof(qor_rw_t, rw_info) == 0, "rw_info leads qor_rw_t");

/* The process-wide lock guarding all lock state. */
void impl_lock();
void impl_unlock();
/* Panics after letting go of the process-wide lock. */
[[noreturn]] void lock_panic(const char *fmt, ...) QOR_PRINTF(1, 2);

/* Wall clock of the lock layer (through the test seam). */
void lock_wallclock(struct timeval *tv);

/* Symbol text of recorded callers, joined by sep. */
void lock_stack_text(void *const *where, char *buf, size_t size, const char *sep);

/* After every acquisition (RW_READ, RW_WRITE) and release (RW_ANY) of a
 * reader/writer lock, under the process-wide lock. */
void rw_mutex_output(qor_rw_t *rw, qor_rw_op_t op, void *const *where);
void ct_after_acquire(qor_rw_t *rw, void *const *where);
void ct_after_release(qor_rw_t *rw, void *const *where);

#endif /* QOR_LOCK_INTERNAL_H */
