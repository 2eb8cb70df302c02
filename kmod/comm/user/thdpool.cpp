/*
 * Thread pools. All state of a pool and of its worker records is guarded
 * by pool_mtx; work functions and the dispatch destructor run without it.
 *
 * A worker is in one of three places: busy (running a request or between
 * requests), idle (on pool_thr_lst, waiting on its own condition), or
 * being spawned (counted in pool_active_thr, thread not yet running).
 * Whoever takes an idle worker off the list either hands it a request
 * (dispatch) or leaves it without one (reaping, destroy), and the worker
 * ends in the second case.
 *
 * Destroy frees the pool only when no thread can still touch it: no
 * worker left, no dispatcher blocked on a full queue, and no spawner
 * between releasing and retaking pool_mtx (pool_in_spawn).
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "qor_thdpool.h"
#include "qor_comm_memory.h"
#include "qor_osdep.h"
#include "qor_status.h"
#include "thdpool_seam.h"

// Runs dispatched functions on pools of worker threads that grow with the queue and shrink when
// idle. A dispatch wraps the call in a request, which goes straight to an idle worker or else onto
// the queue; workers loop over taking a request, running it unlocked and freeing it if the pool
// allocated it. The address of this variable, not its value, marks a request whose storage belongs
// to the caller. Pools made with a consume function start a fixed set of threads instead, which
// fetch requests through qor_thdpool_get_req.
int thdpool_dont_free;

namespace {

constexpr qor_u64 THDPOOL_IDLE_USEC = 120000000ULL; /* 120 s */
constexpr int THDPOOL_NAME_LEN = 64;

std::atomic<qor_u64 (*)(void)> thdpool_clock{nullptr};

// Loads the pointer once, so the test and the call see the same clock even if it is replaced in
// between.
qor_u64 thdpool_now()
{
    qor_u64 (*clock)(void) = thdpool_clock.load(std::memory_order_acquire);
    return clock ? clock() : qor_cputicks();
}

bool req_is_embedded(const thdpool_req_t *req)
{
    return req->pool_cookie == static_cast<void *>(&thdpool_dont_free);
}

// For an embedded request the cookie holds only the mark, so the work function gets the request
// itself as its argument.
void *req_argument(thdpool_req_t *req)
{
    return req_is_embedded(req) ? static_cast<void *>(req) : req->pool_cookie;
}

// Only for requests made by req_alloc; callers test req_is_embedded first, because embedded
// storage is not the pool's to free.
void req_free(thdpool_req_t *req)
{
    someone_else_allocated_that();
    qor_free(req, sizeof(thdpool_req_def_t));
}

thdpool_req_def_t *req_alloc()
{
    auto *req = static_cast<thdpool_req_def_t *>(get_memory(sizeof(thdpool_req_def_t)));
    someone_else_frees_that();
    return req;
}

// Steps back from the link inside a worker record to the start of that record.
qor_thpelm_t *worker_of(ulv_dlist_t *link)
{
    return reinterpret_cast<qor_thpelm_t *>(reinterpret_cast<char *>(link) -
                                            offsetof(qor_thpelm_t, req_link));
}

// A link that points to itself is on no list. This needs list removal to leave the link in that
// state, as dlist_init does.
bool worker_off_list(const qor_thpelm_t *serv)
{
    return serv->req_link.next == &serv->req_link;
}

/* Wakes the destroyer once the last thread that may touch the pool left. */
void wake_destroyer(qor_thdpool_t *pool)
{
    // Mirrors the exit test of the loop in qor_thdpool_destroy; the two must change together.
    // Consumer threads never lower pool_active_thr, so their count is ignored. Broadcast is needed
    // because blocked dispatchers wait on the same condition.
    if (pool->pool_started == 0 && pool->pool_queue_wait == 0 && pool->pool_in_spawn == 0 &&
        (pool->pool_active_thr == 0 || pool->pool_consume != nullptr))
        qor_cv_broadcast(&pool->pool_wait);
}

/* The worker's name while it runs fn, "pool:function": formatted once
 * per function and pool per thread, and reused for the next requests. */
const char *name_for_request(const qor_thdpool_t *pool, qor_dispatch_fn fn)
{
    static thread_local qor_dispatch_fn last_fn;
    static thread_local const char *last_pool;
    static thread_local char name[THDPOOL_NAME_LEN];
    // Pool names are compared by pointer, which is enough to spot a change of pool without reading
    // the string.
    if (fn == last_fn && pool->pool_name == last_pool)
        return name;
    Dl_info info;
    // Without a symbol name for fn, its address is printed instead. Longer names are cut to 63
    // characters and the terminator.
    if (dladdr(reinterpret_cast<void *>(fn), &info) && info.dli_sname)
        snprintf(name, sizeof(name), "%s:%s", pool->pool_name, info.dli_sname);
    else
        snprintf(name, sizeof(name), "%s:%p", pool->pool_name, reinterpret_cast<void *>(fn));
    last_fn = fn;
    last_pool = pool->pool_name;
    return name;
}

/* After a request left the queue: its slot may let a blocked dispatcher go on. */
void queue_slot_freed(qor_thdpool_t *pool)
{
    pool->pool_queue_elm--;
    if (pool->pool_queue_wait != 0)
        qor_cv_signal(&pool->pool_wait);
}

// Declared ahead because thdpool_admin calls it. It drops and retakes pool_mtx, so callers must
// not rely on pool state read before the call.
void thdpool_spawn(qor_thdpool_t *pool, qor::mutex_guard &held) REQUIRES(pool->pool_mtx);

/*
 * Grows the pool by one worker, or ends the longest idle one; run by every
 * worker at each turn and by every dispatch that queues, holding pool_mtx
 * through held.
 */
void thdpool_admin(qor_thdpool_t *pool, qor::mutex_guard &held, bool from_dispatch) REQUIRES(pool->pool_mtx)
{
    // Also keeps the division below from dividing by zero.
    if (pool->pool_active_thr == 0 || pool->pool_min_thr == pool->pool_max_thr)
        return;
    if (pool->pool_consume) /* the slots hold consumer thread ids */
        return;
    if (pool->pool_active_thr < pool->pool_max_thr) {
        // Integer division: with a ratio of 2 and 4 workers, 7 queued give 1 and start nothing,
        // while 8 give 2 and start a worker. A dispatch that finds nobody idle starts one whatever
        // the ratio.
        if (pool->pool_queue_elm / pool->pool_active_thr >= pool->pool_req_thr_ratio ||
            (from_dispatch && pool->pool_nr_thr_lst == 0))
            thdpool_spawn(pool, held);
        return;
    }
    if (pool->pool_gpool || dlist_empty(&pool->pool_thr_lst))
        return;
    // Workers join the list at the front and are taken from the front, so the tail has been idle
    // longest and busy pools keep reusing the same few threads.
    qor_thpelm_t *oldest = worker_of(pool->pool_thr_lst.prev);
    qor_u64 now = thdpool_now();
    // The first comparison of ticks keeps the unsigned subtraction from wrapping if the stamp is
    // ahead of now. Requiring more than one idle worker leaves at least one ready.
    if (oldest->req_entry == nullptr && pool->pool_nr_thr_lst > 1 && now > oldest->req_lstwk_ticks &&
        now - oldest->req_lstwk_ticks > pool->pool_idle_ticks) {
        // Unlinking without setting req_entry is the order to end: the worker wakes, finds no
        // request and leaves its loop.
        dlist_rm(&oldest->req_link);
        pool->pool_nr_thr_lst--;
        qor_cv_signal(&oldest->req_cv);
    }
}

/* Clears the worker's slot; called under pool_mtx as the worker ends. */
void worker_end(qor_thdpool_t *pool, qor_thpelm_t *serv)
{
    QOR_ASSERT(pool->pool_thr_rec[serv->req_thr_idx] == (void *)serv);
    pool->pool_thr_rec[serv->req_thr_idx] = nullptr;
    pool->pool_active_thr--;
    pool->pool_thr_thrash++;
    if (pool->pool_active_thr == 0) {
        QOR_ASSERT(pool->pool_nr_thr_lst == 0);
        QOR_ASSERT(dlist_empty(&pool->pool_thr_lst));
        qor_cv_signal(&pool->pool_wait);
        wake_destroyer(pool);
    }
}

/* Takes the next request: the one handed over, the queue's front, or one
 * handed over while idle. NULL when the worker is to end. */
thdpool_req_t *worker_next(qor_thdpool_t *pool, qor_thpelm_t *serv) REQUIRES(pool->pool_mtx)
{
    if (serv->req_entry)
        return serv->req_entry;
    // The queue is examined before pool_started, so requests queued before a destroy are still run
    // by the remaining workers.
    if (pool->pool_queue_elm != 0) {
        auto *ptr = reinterpret_cast<thdpool_req_t *>(slist_rm_front(&pool->pool_input_req));
        QOR_ASSERT(ptr);
        queue_slot_freed(pool);
        return ptr;
    }
    QOR_ASSERT(slist_is_empty(&pool->pool_input_req));
    // A worker with req_wait 0, or one in a pool being destroyed, skips the wait and returns null,
    // which ends it.
    if (pool->pool_started && serv->req_wait == 1) {
        pool->pool_nr_thr_lst++;
        QOR_ASSERT(pool->pool_nr_thr_lst <= pool->pool_max_thr);
        dlist_add_front(&pool->pool_thr_lst, &serv->req_link);
        /* A dispatcher blocked on a queue limit of 0 or 1 waits for an idle worker. */
        if (pool->pool_queue_wait != 0)
            qor_cv_signal(&pool->pool_wait);
        // The list link, not the signal, decides when to stop waiting, so a spurious wakeup just
        // waits again. Whoever unlinked the worker has already set req_entry or left it null under
        // the same mutex.
        while (!worker_off_list(serv))
            qor_cv_wait(&serv->req_cv, &pool->pool_mtx);
    }
    return serv->req_entry;
}

// Runs a worker from start to end and owns serv, which it frees last. The mutex is held except
// while the work function, the destructor and the freeing of the request run.
void thdpool_worker_loop(qor_thpelm_t *serv)
{
    qor_thdpool_t *pool = serv->req_thdpool;
    QOR_ASSERT(pool->pool_thr_rec[serv->req_thr_idx] == (void *)serv);
    qor_thread_change_name(0, "%s", pool->pool_name);
    qor_thread_t tid = qor_my_thread_id();

    qor::mutex_guard g(&pool->pool_mtx);
    serv->req_thid = tid;
    for (;;) {
        // Comes before worker_next because it may release the mutex; the queue is then examined
        // afresh.
        thdpool_admin(pool, g, false);
        thdpool_req_t *req = worker_next(pool, serv);
        if (req == nullptr)
            break;

        // Argument, kind and function are copied out now, since the work function may free or
        // reuse an embedded request.
        void *arg = req_argument(req);
        bool embedded = req_is_embedded(req);
        qor_dispatch_fn fn = req->pool_disp_fn;
        // Unlike the work function and the destructor, the constructor runs with pool_mtx held.
        if (pool->pool_disp_ctor)
            pool->pool_disp_ctor(arg);
        // Picked up before the work runs, so a later qor_thdpool_init does not change the
        // destructor of a request already started.
        qor_dispatch_fn dtor = pool->pool_disp_dtor;
        // A non-null req_entry_mon makes the worker visible to qor_thdpool_mon as busy.
        serv->req_entry_mon = req;
        serv->req_entry_arg = arg;
        // Cleared so that worker_next does not return this request again and an idle wait starts
        // with nothing handed over.
        serv->req_entry = nullptr;
        // Stamps the start of the request. Both the monitor's search for the oldest work and the
        // idle test in thdpool_admin use this stamp.
        serv->req_lstwk_ticks = thdpool_now();
        g.unlock();

        qor_thread_change_name(0, "%s", name_for_request(pool, fn));
        fn(arg); /* an embedded request may be gone after this */
        qor_thread_change_name(0, "%s", pool->pool_name);

        if (dtor) {
            // Hides the request from the monitor before the destructor runs; otherwise its
            // callback could be given an argument that is being torn down.
            g.lock();
            serv->req_entry_mon = nullptr;
            g.unlock();
            dtor(arg);
        }
        if (!embedded) /* the monitor never reads through req_entry_mon */
            req_free(req);
        g.lock();
        serv->req_entry_mon = nullptr;
    }
    // An ending worker takes one more turn, so a reaped worker can in turn reap the next one that
    // has been idle too long.
    thdpool_admin(pool, g, false);
    // Must come before the unlock. Once the mutex is released a waiting destroyer may free the
    // pool, so only serv is touched after that.
    worker_end(pool, serv);
    g.unlock();
    qor_free(serv, sizeof(*serv));
}

} // namespace

extern "C" {

/* Start function of a worker thread. */
int qor_thdpool_worker(void *arg)
{
    thdpool_worker_loop(static_cast<qor_thpelm_t *>(arg));
    return 0;
}

/* A worker that runs as a request on the grandparent pool. */
void qor_thdpool_gpool_worker(void *arg)
{
    thdpool_worker_loop(static_cast<qor_thpelm_t *>(arg));
}

// The release store pairs with the acquire load in thdpool_now. One clock serves every pool, so
// stamps taken before a change are compared with the new clock.
void qor_thdpool_set_clock(qor_u64 (*clock)(void))
{
    thdpool_clock.store(clock, std::memory_order_release);
}

} // extern "C"

namespace {

/* Starts one worker; under pool_mtx (held), which it releases while starting.
 * The analysis cannot follow the caller's guard let go and taken back. */
NO_THREAD_SAFETY_ANALYSIS void thdpool_spawn(qor_thdpool_t *pool, qor::mutex_guard &held)
{
    QOR_ASSERT(qor_mutex_owned(&pool->pool_mtx));
    auto *serv = static_cast<qor_thpelm_t *>(get_memory(sizeof(qor_thpelm_t)));
    int idx = 0;
    // Takes the lowest free slot; slots of ended workers are reused.
    while (idx < pool->pool_max_thr && pool->pool_thr_rec[idx] != nullptr)
        idx++;
    if (idx == pool->pool_max_thr) {
        QOR_ASSERT(pool->pool_active_thr == pool->pool_max_thr);
        qor_free(serv, sizeof(*serv));
        return;
    }
    // Slot and count are taken before the mutex is released, so a concurrent spawn can neither
    // choose the same slot nor exceed pool_max_thr.
    pool->pool_thr_rec[idx] = serv;
    pool->pool_active_thr++;
    pool->pool_thr_thrash++;
    if (pool->pool_hist_max_thr < pool->pool_active_thr)
        pool->pool_hist_max_thr = pool->pool_active_thr;
    QOR_ASSERT(pool->pool_active_thr <= pool->pool_max_thr);

    serv->req_thr_idx = idx;
    serv->req_lstwk_ticks = thdpool_now();
    serv->req_thdpool = pool;
    qor_cv_init(&serv->req_cv);
    dlist_init(&serv->req_link);
    // With a grandparent pool and a minimum of 2, the third worker gets 0: it runs as a request on
    // that pool and ends once the queue is empty. The first two get threads of their own and wait
    // when idle.
    serv->req_wait = (pool->pool_gpool && pool->pool_active_thr > pool->pool_min_thr) ? 0 : 1;

    // Keeps a destroyer from freeing the pool while this thread is outside the mutex and still has
    // to come back to it.
    pool->pool_in_spawn++;
    held.unlock();
    bool started;
    if (serv->req_wait == 0) {
        // The mutex is released by now because this dispatch takes the other pool's mutex and may
        // block on its full queue.
        started = qor_thdpool_dispatch(pool->pool_gpool, qor_thdpool_gpool_worker, serv) == 0;
    } else {
        QOR_ASSERT(!qor_mutex_owned(&pool->pool_mtx));
        started = qor_valid_thread_id(qor_thread_create_detached(qor_thdpool_worker, serv));
    }
    held.lock();
    pool->pool_in_spawn--;
    // On failure no thread ever saw serv, so it is undone here. On success serv must not be
    // touched, since the worker may already have ended and freed it.
    if (!started) {
        pool->pool_thr_rec[idx] = nullptr;
        QOR_ASSERT(pool->pool_active_thr > 0);
        pool->pool_active_thr--;
        pool->pool_thr_thrash++;
        qor_free(serv, sizeof(*serv));
        qor_print("Failed to spawn thread for %p\n", static_cast<void *>(pool));
    }
    wake_destroyer(pool);
}

// Hands req to an idle worker, queues it, or waits for room. An allocated request belongs to the
// pool from here on, even on failure; an embedded one stays with the caller when TE_FAIL is
// returned.
status_t thdpool_queue(qor_thdpool_t *pool, thdpool_req_t *req, bool front)
{
    qor::mutex_guard g(&pool->pool_mtx);
    // Each wait is followed by a full retest, because the pool may have stopped or another
    // dispatcher may have taken the slot or the idle worker.
    for (;;) {
        if (pool->pool_started == 0) {
            g.unlock();
            if (!req_is_embedded(req))
                req_free(req);
            return TE_FAIL;
        }
        if (pool->pool_nr_thr_lst != 0) {
            ulv_dlist_t *ptr = dlist_rm_front(&pool->pool_thr_lst);
            QOR_ASSERT(ptr);
            qor_thpelm_t *serv = worker_of(ptr);
            pool->pool_nr_thr_lst--;
            QOR_ASSERT(serv->req_entry == NULL);
            QOR_ASSERT(pool->pool_nr_thr_lst >= 0);
            // Set under the mutex before the signal, so the woken worker cannot mistake the
            // handover for an order to end.
            serv->req_entry = req;
            qor_cv_signal(&serv->req_cv);
            return TE_PASS;
        }
        // A limit of 4 lets the queue reach 3: with 2 queued, 3 >= 4 is false and the request goes
        // in; with 3 queued it waits. A negative limit never blocks.
        if (pool->pool_queue_lim >= 0 && pool->pool_queue_elm + 1 >= pool->pool_queue_lim) {
            // Counts this thread as still using the pool, so a destroyer waits until it has woken
            // and left.
            pool->pool_queue_wait++;
            qor_cv_wait(&pool->pool_wait, &pool->pool_mtx);
            pool->pool_queue_wait--;
            wake_destroyer(pool);
            continue;
        }
        pool->pool_queue_elm++;
        if (front)
            slist_add_front(&pool->pool_input_req, &req->pool_link);
        else
            slist_add_back(&pool->pool_input_req, &req->pool_link);
        // Called after queueing, so the new request counts in the ratio and is already there for a
        // worker that starts at once.
        thdpool_admin(pool, g, true);
        return TE_PASS;
    }
}

status_t thdpool_dispatch_at(qor_thdpool_t *pool, qor_dispatch_fn fn, void *arg, bool front)
{
    // An argument equal to the mark would make the allocated request look embedded, and it would
    // not be freed.
    QOR_ASSERT(arg != &thdpool_dont_free);
    thdpool_req_def_t *req = req_alloc();
    req->req_hdr.pool_disp_fn = fn;
    req->req_hdr.pool_cookie = arg;
    return thdpool_queue(pool, &req->req_hdr, front);
}

// Carries the caller's compare function and argument through the single context pointer of the
// list search.
struct match_ctx {
    int (*compare)(thdpool_req_t *, void *);
    void *arg;
};

int match_req(ulv_slist_t *e, void *arg)
{
    auto *ctx = static_cast<match_ctx *>(arg);
    // The cast from link to request holds only while pool_link is the first member of
    // thdpool_req_t.
    return ctx->compare(reinterpret_cast<thdpool_req_t *>(e), ctx->arg);
}

} // namespace

extern "C" {

// Without consume, starts min_thr workers and lets the pool grow to max_thr. With consume, starts
// min_thr threads that each run consume with the pool as argument, and the pool stays at that
// size.
qor_thdpool_t *qor_thdpool_create(int min_thr, int max_thr, int req_thr_ratio, int high_thr_pri, int q_size,
                                  const char *name, qor_thdpool_consume_fn consume, qor_thdpool_t *gpool)
{
    QOR_ASSERT(min_thr > 0);
    QOR_ASSERT(min_thr <= max_thr);
    QOR_ASSERT(req_thr_ratio > 0);

    // Pool and slot array share one block. The destroy computes this size again from pool_max_thr,
    // so that field must stay unchanged.
    size_t size = sizeof(qor_thdpool_t) + static_cast<size_t>(max_thr) * sizeof(qor_thpelm_t *);
    // Counters such as pool_active_thr are incremented without a first assignment, so this depends
    // on get_memory returning zeroed memory.
    auto *pool = static_cast<qor_thdpool_t *>(get_memory(static_cast<int>(size)));
    pool->pool_thr_rec = reinterpret_cast<qor_thpelm_t **>(pool + 1);
    pool->pool_started = 1;
    pool->pool_high_prio = static_cast<short>(high_thr_pri);
    pool->pool_min_thr = min_thr;
    pool->pool_max_thr = max_thr;
    pool->pool_queue_lim = q_size;
    pool->pool_req_thr_ratio = req_thr_ratio;
    pool->pool_idle_ticks = static_cast<qor_u64>(qor_get_usec_ticks()) * THDPOOL_IDLE_USEC;
    // Only the pointer is kept, so the name must outlive the pool.
    pool->pool_name = name;
    pool->pool_gpool = gpool;
    pool->pool_consume = consume;
    dlist_init(&pool->pool_thr_lst);
    slist_init(&pool->pool_input_req);
    qor_cv_init(&pool->pool_wait);
    qor_mutex_init(&pool->pool_mtx);

    if (consume) {
        for (int i = 0; i < min_thr; i++) {
            // Held across the thread's creation, so a consumer that calls into the pool waits
            // until its slot and the counts are recorded.
            qor::mutex_guard g(&pool->pool_mtx);
            qor_thread_t tid = qor_thread_create_detached(consume, pool);
            if (!qor_valid_thread_id(tid))
                qor_panic("Can't spawn thread.\n");
            pool->pool_active_thr++;
            pool->pool_thr_thrash++;
            pool->pool_hist_max_thr = pool->pool_active_thr;
            pool->pool_thr_rec[i] = reinterpret_cast<qor_thpelm_t *>(tid);
        }
        return pool;
    }
    qor::mutex_guard g(&pool->pool_mtx);
    for (int i = 0; i < min_thr; i++)
        thdpool_spawn(pool, g);
    return pool;
}

void qor_thdpool_init(qor_thdpool_t *pool, qor_dispatch_fn ctor, qor_dispatch_fn dtor)
{
    qor::mutex_guard g(&pool->pool_mtx);
    pool->pool_disp_ctor = ctor;
    pool->pool_disp_dtor = dtor;
}

int qor_thdpool_disp_dtor_is_set(qor_thdpool_t *pool)
{
    qor::mutex_guard g(&pool->pool_mtx);
    return pool->pool_disp_dtor != nullptr;
}

// Compares only the size: the result is true once the pool has grown to pool_max_thr, even if
// workers are idle or still starting.
int qor_thdpool_all_busy(qor_thdpool_t *pool)
{
    qor::mutex_guard g(&pool->pool_mtx);
    return pool->pool_active_thr == pool->pool_max_thr;
}

// Blocks until the workers have finished the queued work and ended, so a worker of this pool must
// not call it. Consumer threads are not waited for and must be done with the pool beforehand.
void qor_thdpool_destroy(qor_thdpool_t *pool)
{
    qor::mutex_guard g(&pool->pool_mtx);
    pool->pool_started = 0;
    pool->pool_queue_lim = -1;
    // Wakes the dispatchers blocked on a full queue; they find pool_started at 0 and return
    // TE_FAIL.
    qor_cv_broadcast(&pool->pool_wait);
    while (pool->pool_nr_thr_lst > 0) {
        ulv_dlist_t *ptr = dlist_rm_front(&pool->pool_thr_lst);
        QOR_ASSERT(ptr);
        pool->pool_nr_thr_lst--;
        QOR_ASSERT(pool->pool_nr_thr_lst >= 0);
        // Unlinked with no request set, the idle worker ends.
        qor_cv_signal(&worker_of(ptr)->req_cv);
    }
    for (;;) {
        bool workers = pool->pool_consume == nullptr && pool->pool_active_thr != 0;
        if (!workers && pool->pool_queue_wait == 0 && pool->pool_in_spawn == 0)
            break;
        qor_cv_wait(&pool->pool_wait, &pool->pool_mtx);
    }
    /* Only a fixed consumer's queue can still hold requests. */
    while (ulv_slist_t *e = slist_rm_front(&pool->pool_input_req)) {
        auto *req = reinterpret_cast<thdpool_req_t *>(e);
        if (!req_is_embedded(req))
            req_free(req);
    }
    g.unlock();
    qor_free(pool, sizeof(qor_thdpool_t) + static_cast<size_t>(pool->pool_max_thr) * sizeof(qor_thpelm_t *));
}

status_t qor_thdpool_dispatch(qor_thdpool_t *pool, qor_dispatch_fn fn, void *arg)
{
    return thdpool_dispatch_at(pool, fn, arg, false);
}

// Front placement matters only when the request is queued; an idle worker gets it directly either
// way.
status_t qor_thdpool_dispatch_front(qor_thdpool_t *pool, qor_dispatch_fn fn, void *arg)
{
    return thdpool_dispatch_at(pool, fn, arg, true);
}

// Unpacks a request built by qor_thdpool_dispatch_arg: slot 0 holds the function, slots 1 to 4 its
// arguments.
void qor_dispatch_arg_cb(void *arg)
{
    auto *req = static_cast<thdpool_req_def_t *>(arg);
    QOR_ASSERT(req->req_hdr.pool_cookie == (void *)req);
    QOR_ASSERT(req->req_hdr.pool_disp_fn == qor_dispatch_arg_cb);
    auto toHere = reinterpret_cast<qor_dispatch_arg_fn>(req->req_extra[0]);
    toHere(req->req_extra[1], req->req_extra[2], req->req_extra[3], req->req_extra[4]);
}

status_t qor_thdpool_dispatch_arg(qor_thdpool_t *pool, qor_dispatch_arg_fn toHere, void *a1, void *a2,
                                  void *a3, void *a4)
{
    thdpool_req_def_t *req = req_alloc();
    req->req_hdr.pool_disp_fn = qor_dispatch_arg_cb;
    // The cookie is the request itself rather than the mark, so the worker passes it as the
    // argument and still frees it afterwards.
    req->req_hdr.pool_cookie = req;
    req->req_extra[0] = reinterpret_cast<void *>(toHere);
    req->req_extra[1] = a1;
    req->req_extra[2] = a2;
    req->req_extra[3] = a3;
    req->req_extra[4] = a4;
    return thdpool_queue(pool, &req->req_hdr, false);
}

// Needs no allocation: req is the caller's storage and must stay valid until fn is called with it.
// From then on fn may free or reuse it.
status_t qor_thdpool_dispatch_req(qor_thdpool_t *pool, qor_dispatch_fn fn, thdpool_req_t *req)
{
    QOR_ASSERT(req);
    req->pool_disp_fn = fn;
    req->pool_cookie = &thdpool_dont_free;
    return thdpool_queue(pool, req, false);
}

// Searches only requests still queued; those already handed to a worker are out of reach. The
// compare function runs with pool_mtx held. Null means no match, or a match whose argument was
// null.
void *qor_thdpool_remove_matching(qor_thdpool_t *pool, int (*compare)(thdpool_req_t *req, void *arg),
                                  void *arg)
{
    match_ctx ctx{compare, arg};
    qor::mutex_guard g(&pool->pool_mtx);
    auto *req = reinterpret_cast<thdpool_req_t *>(slist_rm_matching(&pool->pool_input_req, match_req, &ctx));
    if (req == nullptr)
        return nullptr;
    queue_slot_freed(pool);
    void *res = req_argument(req);
    if (!req_is_embedded(req))
        req_free(req);
    return res;
}

// Fetches the front request without waiting and returns its function, or null when the queue is
// empty, in which case res is left untouched.
qor_dispatch_fn qor_thdpool_get_req(qor_thdpool_t *pool, void *res, size_t cpy_sz)
{
    QOR_ASSERT(cpy_sz <= THDPOOL_MX_NR_ARGS * sizeof (void *));
    qor::mutex_guard g(&pool->pool_mtx);
    auto *req = reinterpret_cast<thdpool_req_t *>(slist_rm_front(&pool->pool_input_req));
    if (req)
        queue_slot_freed(pool);
    g.unlock();
    if (req == nullptr)
        return nullptr;

    qor_dispatch_fn fn = req->pool_disp_fn;
    if (req_is_embedded(req)) {
        QOR_ASSERT(cpy_sz == sizeof (void *));
        // Copies the request's address, the same argument a worker would have passed to the
        // function.
        memcpy(res, &req, sizeof(req));
    } else {
        memcpy(res, &req->pool_cookie, cpy_sz);
        req_free(req);
    }
    return fn;
}

// Takes a snapshot under pool_mtx and describes up to ctx_idx_max busy workers, so the caller's
// array needs that many entries. The return value is the number filled in.
qor_u32 qor_thdpool_mon(qor_thdpool_t *pool, qor_thdpool_mstats_t *sts, qor_thdpool_mon_fn caller_ctx_sts,
                        void *caller_ctx, qor_u32 ctx_idx_max)
{
    qor::mutex_guard g(&pool->pool_mtx);
    sts->tps_wreq_waiting = static_cast<qor_u32>(pool->pool_queue_elm);
    sts->tps_pthd_blocked = static_cast<qor_u32>(pool->pool_queue_wait);
    sts->tps_cthd_total = static_cast<qor_u32>(pool->pool_active_thr);
    sts->tps_cthd_idle = static_cast<qor_u32>(pool->pool_nr_thr_lst);
    sts->tps_cthd_active =
        sts->tps_cthd_idle > sts->tps_cthd_total ? 0 : sts->tps_cthd_total - sts->tps_cthd_idle;
    sts->tps_cthd_ticks_old_tid = 0;
    // Starts at the highest value so that any real stamp is lower; it stays there when no busy
    // worker is found.
    sts->tps_cthd_ticks_old = ~0ULL;
    qor_u32 count = 0;
    if (sts->tps_cthd_active != 0 && pool->pool_consume == nullptr) {
        for (int i = 0; i < pool->pool_max_thr; i++) {
            qor_thpelm_t *serv = pool->pool_thr_rec[i];
            // Passes over free slots, workers between requests and idle workers.
            if (serv == nullptr || serv->req_entry_mon == nullptr || !worker_off_list(serv))
                continue;
            // The smallest start stamp belongs to the longest-running request. This is tested for
            // each busy worker, including those that no longer fit the array.
            if (serv->req_lstwk_ticks < sts->tps_cthd_ticks_old) {
                sts->tps_cthd_ticks_old = serv->req_lstwk_ticks;
                sts->tps_cthd_ticks_old_tid = serv->req_thid;
            }
            if (count < ctx_idx_max) {
                sts->qor_cthd_active_ary[count].tpst_tid = serv->req_thid;
                sts->qor_cthd_active_ary[count].tpst_ticks = serv->req_lstwk_ticks;
                if (caller_ctx_sts)
                    caller_ctx_sts(serv->req_entry_arg, caller_ctx, count);
                count++;
            }
        }
    }
    sts->tps_cthd_active_ary_ct = count;
    return count;
}

} // extern "C"
