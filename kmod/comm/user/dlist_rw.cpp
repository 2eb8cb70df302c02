/*
 * Reader-counted list: a count of walking readers kept under the caller's
 * mutex, with writers waiting on the caller's condition until it drops to 0.
 */
#include "dlist_rw.h"

// Keeps the caller's condition and mutex by pointer, so both must outlive the list.
extern "C" void dlist_rw_init(dlist_rw_t *dlist, qor_cv_t *cv, qor_mutex_t *mtx)
{
    dlist_init(&dlist->rw_head);
    dlist->rw_rd_cnt = 0;
    dlist->rw_wr_wait = 0;
    dlist->rw_cv = cv;
    dlist->rw_mtx = mtx;
}

extern "C" void dlist_rw_iter(dlist_rw_t *dlist, size_t offset, int (*iter_fn)(void *record, void *arg),
                              void *arg)
{
    qor_mutex_enter(dlist->rw_mtx);
    dlist->rw_rd_cnt++;
    qor_mutex_exit(dlist->rw_mtx);

    // Runs without the mutex; the raised count is what keeps writers off the links.
    for (ulv_dlist_t *l = dlist->rw_head.next; l != &dlist->rw_head; l = l->next) {
        if (iter_fn(reinterpret_cast<char *>(l) - offset, arg) < 0)
            break;
    }

    qor_mutex_enter(dlist->rw_mtx);
    // Broadcast wakes every waiting writer; each rechecks the count under the mutex.
    if (--dlist->rw_rd_cnt == 0 && dlist->rw_wr_wait != 0)
        qor_cv_broadcast(dlist->rw_cv);
    qor_mutex_exit(dlist->rw_mtx);
}

extern "C" void dlist_rw_acquire_wrlck(dlist_rw_t *dlist)
{
    qor_mutex_enter(dlist->rw_mtx);
    // Loops because a new reader may enter before the woken writer has the mutex again. Once it
    // returns, readers block at their own mutex entry.
    while (dlist->rw_rd_cnt != 0) {
        dlist->rw_wr_wait++;
        qor_cv_wait(dlist->rw_cv, dlist->rw_mtx);
        dlist->rw_wr_wait--;
    }
}

extern "C" void dlist_rw_release_wrlck(dlist_rw_t *dlist)
{
    qor_mutex_exit(dlist->rw_mtx);
}
