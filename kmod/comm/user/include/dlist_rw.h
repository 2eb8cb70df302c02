/*
 * Reader-counted list: readers walk the list concurrently without holding
 * the caller's mutex; a writer takes the mutex and waits until no reader
 * walks.  A reader must not call the write operations.
 */
#ifndef DLIST_RW_H
#define DLIST_RW_H

#include <stddef.h>

#include "qor_lock.h"
#include "qor_types.h"
#include "ulv_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dlist_rw {
    ulv_dlist_t rw_head;
    qor_u16 rw_rd_cnt;   /* readers walking now */
    qor_u16 rw_wr_wait;  /* writers waiting */
    qor_cv_t *rw_cv;     /* the caller's */
    qor_mutex_t *rw_mtx; /* the caller's */
} dlist_rw_t;

void dlist_rw_init(dlist_rw_t *dlist, qor_cv_t *cv, qor_mutex_t *mtx);
/* iter_fn gets each record (link address - offset); a negative result stops the walk. */
void dlist_rw_iter(dlist_rw_t *dlist, size_t offset, int (*iter_fn)(void *record, void *arg), void *arg);
/* Returns holding rw_mtx, with no reader walking. */
void dlist_rw_acquire_wrlck(dlist_rw_t *dlist) ACQUIRE(dlist->rw_mtx);
void dlist_rw_release_wrlck(dlist_rw_t *dlist) RELEASE(dlist->rw_mtx);

#ifdef __cplusplus
}
#endif

#endif /* DLIST_RW_H */
