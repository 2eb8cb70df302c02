/*
 * Thread pools: named pools of worker threads that run queued work items
 * (a function and its argument). A pool starts and ends workers by itself
 * between a minimum and a maximum, grows with the backlog per worker or
 * when a dispatch finds no idle worker, reaps the longest idle worker
 * after 120 s, optionally bounds its queue, and can run its extra workers
 * as requests on a grandparent pool. A worker renames itself
 * "pool:function" while it runs a request.
 */
#ifndef QOR_THDPOOL_H
#define QOR_THDPOOL_H

#include "qor_types.h"
#include "qor_lock.h"
#include "ulv_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*qor_dispatch_fn)(void *arg);
typedef void (*qor_dispatch_arg_fn)(void *a1, void *a2, void *a3, void *a4);

/* Marker: a request whose cookie is its address is caller-embedded; its
 * function receives the request itself and the pool never frees it. */
extern int thdpool_dont_free;

/* A queued request. */
typedef struct thdpool_req {
    ulv_slist_t pool_link; /* link in the request queue */
    qor_dispatch_fn pool_disp_fn;
    void *pool_cookie; /* argument of the function */
} thdpool_req_t;

#define THDPOOL_MX_NR_ARGS 5

/* A pool-allocated request: the header and five more words. */
typedef struct thdpool_req_def {
    thdpool_req_t req_hdr;
    void *req_extra[THDPOOL_MX_NR_ARGS];
} thdpool_req_def_t;

struct qor_thdpool;

/* One worker. */
typedef struct qor_thpelm {
    ulv_dlist_t req_link;    /* idle list; self-linked when off it */
    int req_thr_idx;         /* slot in pool_thr_rec */
    qor_u64 req_lstwk_ticks; /* created or last began a request */
    qor_thread_t req_thid;   /* kernel thread id */
    struct qor_thdpool *req_thdpool;
    thdpool_req_t *req_entry;     /* request handed straight to it */
    thdpool_req_t *req_entry_mon; /* request it runs, for the monitor */
    qor_cv_t req_cv;              /* waits here while idle */
    qor_u8 req_wait;              /* 1: may wait idle; 0: ends when the queue is empty */
    void *req_entry_arg;          /* argument of req_entry_mon (it may be gone) */
} qor_thpelm_t;

/* Start function of a fixed consumer's threads; receives the pool. */
typedef int (*qor_thdpool_consume_fn)(void *pool);

typedef struct qor_thdpool {
    short pool_started; /* 1 running, 0 stopped */
    short pool_high_prio;
    int pool_min_thr;
    int pool_max_thr;
    int pool_hist_max_thr; /* most workers there ever were */
    int pool_active_thr;   /* workers in existence */
    int pool_thr_thrash;   /* worker starts plus worker ends */
    int pool_nr_thr_lst;   /* idle workers */
    int pool_queue_elm;    /* queued requests */
    int pool_queue_lim;    /* -1: no limit */
    int pool_queue_wait;   /* dispatchers blocked on a full queue */
    int pool_req_thr_ratio;
    qor_u64 pool_idle_ticks;             /* idle time before a worker may end */
    const char *pool_name;               /* not copied */
    qor_thpelm_t **pool_thr_rec;         /* pool_max_thr slots, behind the pool */
    ulv_dlist_t pool_thr_lst;            /* idle workers, most recently idle first */
    ulv_slist_root_t pool_input_req;     /* the request queue */
    qor_cv_t pool_wait;                  /* blocked dispatchers; the destroyer */
    qor_mutex_t pool_mtx;                /* guards the pool and its workers */
    struct qor_thdpool *pool_gpool;      /* extra workers run as its requests */
    qor_dispatch_fn pool_disp_ctor;      /* before each request, under pool_mtx */
    qor_dispatch_fn pool_disp_dtor;      /* after each request, outside it */
    qor_thdpool_consume_fn pool_consume; /* fixed consumer, or NULL */
    int pool_in_spawn;                   /* threads between the two halves of a spawn */
} qor_thdpool_t;

typedef struct {
    qor_thread_t tpst_tid;
    qor_u64 tpst_ticks; /* when it began its request */
} qor_thdpool_mstats_thd_t;

/* Snapshot filled by qor_thdpool_mon; the caller gives room for as many
 * array entries as it passes in ctx_idx_max. */
typedef struct {
    qor_u32 tps_cthd_total;
    qor_u32 tps_cthd_idle;
    qor_u32 tps_wreq_waiting;
    qor_u32 tps_pthd_blocked;
    qor_u32 tps_cthd_active;
    qor_thread_t tps_cthd_ticks_old_tid;
    qor_u64 tps_cthd_ticks_old;
    qor_u32 tps_cthd_active_ary_ct;
    qor_thdpool_mstats_thd_t qor_cthd_active_ary[];
} qor_thdpool_mstats_t;

/* Called by the monitor, under the pool's lock, for each busy worker:
 * the argument of its request, the caller's context and the array index. */
typedef void (*qor_thdpool_mon_fn)(void *work_req_ctx, void *caller_ctx, qor_u32 idx);

qor_thdpool_t *qor_thdpool_create(int min_thr, int max_thr, int req_thr_ratio, int high_thr_pri, int q_size,
                                  const char *name, qor_thdpool_consume_fn consume, qor_thdpool_t *gpool);
void qor_thdpool_init(qor_thdpool_t *pool, qor_dispatch_fn ctor, qor_dispatch_fn dtor);
int qor_thdpool_disp_dtor_is_set(qor_thdpool_t *pool);
/* 1 when the pool has as many workers as it may have. */
int qor_thdpool_all_busy(qor_thdpool_t *pool);
/* Stops the pool, lets the queued requests run, waits for every worker
 * and every blocked dispatcher to leave, and frees the pool. The threads
 * of a fixed consumer are not waited for: they must have stopped calling
 * qor_thdpool_get_req before. */
void qor_thdpool_destroy(qor_thdpool_t *pool);

/* 0: queued or handed to a worker; 1 (TE_FAIL): the pool is stopped and
 * the request was dropped. Blocks only while a limited queue is full. */
status_t qor_thdpool_dispatch(qor_thdpool_t *pool, qor_dispatch_fn fn, void *arg);
status_t qor_thdpool_dispatch_front(qor_thdpool_t *pool, qor_dispatch_fn fn, void *arg);
status_t qor_thdpool_dispatch_arg(qor_thdpool_t *pool, qor_dispatch_arg_fn toHere, void *a1, void *a2,
                                  void *a3, void *a4);
status_t qor_thdpool_dispatch_req(qor_thdpool_t *pool, qor_dispatch_fn fn, thdpool_req_t *req);
void qor_dispatch_arg_cb(void *req);

/* Removes the first queued request with compare(request, arg) != 0 and
 * returns its argument (a caller-embedded request: the request), or NULL. */
void *qor_thdpool_remove_matching(qor_thdpool_t *pool, int (*compare)(thdpool_req_t *req, void *arg),
                                  void *arg);

/* Fixed consumers: takes the front request; copies cpy_sz bytes from its
 * cookie on into res (an embedded request: its address) and returns its
 * function, or NULL for an empty queue. */
qor_dispatch_fn qor_thdpool_get_req(qor_thdpool_t *pool, void *res, size_t cpy_sz);

/* Returns the number of busy workers listed in sts. */
qor_u32 qor_thdpool_mon(qor_thdpool_t *pool, qor_thdpool_mstats_t *sts, qor_thdpool_mon_fn caller_ctx_sts,
                        void *caller_ctx, qor_u32 ctx_idx_max);

#ifdef __cplusplus
}
#endif

#endif /* QOR_THDPOOL_H */
