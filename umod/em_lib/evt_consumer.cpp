/*
 * The consumer handle and the program's calls on it: creating the one
 * handle of the process, taking the oldest queued event, acknowledging
 * events per node and switching flow control off.
 *
 * An acknowledgement keeps its ids held until the kernel answered (see
 * evt_consumer_impl.h); a kernel result of EM_INVAL changes nothing here,
 * a tolerated ioctl failure gives the ids back and returns EM_EIO, so the
 * program knows its events will come again.
 */
#include <errno.h>
#include <string.h>
#include <time.h>

#include "em_post.h"
#include "evt_consumer_impl.h"
#include "qor_comm_memory.h"
#include "qor_inject.h"
#include "qor_memory.h"
#include "qor_print.h"

extern "C" {

// Carries events from the consumer's queue to the program and acknowledgements back to the kernel.
// evt_get_handle comes first: it builds the consumer and starts the monitor thread, which
// dispatches the getters that fill the queue. evt_get_next then unlinks an entry and hands out a
// copy, while its id stays held until evt_ack or evt_ack_batch has sent it to the kernel. The
// consumer's lock guards the queue and the held ids, and is not kept across the acknowledging
// ioctl.
evt_consumer_handle_t em_handle = nullptr;
// The getter reads this before each fetch, so a new value applies from the next fetch on.
int em_ticks = 500;
bool evt_threshold_disabled = false;
const int evt_high_threshold_node = EVT_HIGH_THRESHOLD_NODE;
const int evt_low_threshold_node = EVT_LOW_THRESHOLD_NODE;

}

namespace {

// Set by the first evt_get_handle and not cleared here, so a second call panics.
bool handle_made = false;

void fire_point(qor_u32 *point, void *arg)
{
    qor_u32 id = __atomic_load_n(point, __ATOMIC_RELAXED);
    if (id != 0 && qor_inj_armed(id))
        qor_real_inj(id, arg);
}

evt_usr_consumer *make_consumer(evt_consumers_enum cid)
{
    // The empty parentheses matter: they zero the counters and thread flags that get no value
    // below.
    auto *c = new evt_usr_consumer();
    c->id = cid;
    dlist_init(&c->events);
    dlist_init(&c->link);
    qor_mutex_init(&c->thr_active_lock);
    qor_cv_init(&c->thr_active_cv);
    qor_mutex_init(&c->lock);
    qor_cv_init_canonical(&c->nextevt_cv);
    qor_cv_init(&c->getmore_cv);
    c->my_node = IO_NODE_ANY;
    c->thread_pool = qor_thdpool_create(1, EM_MAX_NODES, 2, 0, -1, "emlib", nullptr, nullptr);
    return c;
}

/* Waits on nextevt_cv (held) until the queue has an event or the wait ends. */
void wait_for_event(evt_usr_consumer *c, qor_u32 timeout_in_seconds)
{
    // A timeout of 0 means no time limit. The loop tests the queue again after each wakeup, as
    // another caller may have taken the event.
    if (timeout_in_seconds == 0) {
        while (dlist_empty(&c->events))
            qor_cv_wait(&c->nextevt_cv, &c->lock);
        return;
    }
    // The deadline is absolute, so wakeups that find an empty queue do not lengthen the wait: with
    // a timeout of 5, one after 3 seconds leaves 2.
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += timeout_in_seconds;
    while (dlist_empty(&c->events))
        if (qor_cv_timedwait(&c->nextevt_cv, &c->lock, &at) == ETIMEDOUT)
            return;
}

} // namespace

extern "C" {

void must_create_th(pthread_t *tid, qor_thread_fn_t fn, void *arg, const char *what)
{
    qor_thread_t t = qor_thread_create_detached(fn, arg);
    if (!qor_valid_thread_id(t))
        qor_panic("thread create of %s failed", what);
    if (tid != nullptr)
        *tid = static_cast<pthread_t>(t);
}

int evt_get_handle(evt_consumer_handle_t *handle, evt_consumers_enum cid)
{
    // The atomic exchange lets just one of several concurrent callers through.
    if (__atomic_exchange_n(&handle_made, true, __ATOMIC_ACQ_REL))
        qor_panic("%s called emget initialization twice\n", "evt_get_handle");
    evt_usr_consumer *c = make_consumer(cid);
    must_create_th(nullptr, monitor_cluster, c, "monitor_cluster");
    *handle = c;
    // Published last with release order, so a thread that loads the handle with acquire order sees
    // a fully built consumer.
    __atomic_store_n(&em_handle, c, __ATOMIC_RELEASE);
    return 0;
}

int evt_get_next(evt_consumer_handle_t handle, int blocking, qor_u32 timeout_in_seconds, evt_t **event)
{
    if (handle == nullptr)
        return EM_INVAL;
    evt_usr_consumer *c = handle;
    ulv_dlist_t *l = nullptr;
    {
        qor::mutex_guard g(&c->lock);
        if (dlist_empty(&c->events) && blocking)
            wait_for_event(c, timeout_in_seconds);
        // Tested again because the wait may have timed out, or may not have been asked for.
        if (!dlist_empty(&c->events))
            l = dlist_rm_front(&c->events);
    }
    if (l == nullptr) {
        *event = nullptr;
        return EM_NO_MORE_EVENTS;
    }
    // The cast relies on link being the first member of the entry.
    auto *entry = reinterpret_cast<evt_usr_list_t *>(l);
    qor_u32 len = entry->evt.total_len;
    // The entry is already off the list, so copying needs no lock. The copy passes to the caller.
    auto *copy = static_cast<evt_t *>(get_memoryn(static_cast<int>(len)));
    memcpy(copy, &entry->evt, len);
    // The size counts the link part too: an event of 100 bytes frees 16 + 100 = 116.
    qor_free(entry, offsetof(evt_usr_list_t, evt) + len);
    fire_point(&evtinj_deliver_point_id, copy);
    *event = copy;
    return EM_SUCCESS;
}

int evt_ack(evt_consumer_handle_t handle, evt_id_t *id)
{
    fire_point(&evtinj_ack_point_id, id);
    return evt_ack_batch(handle, id, 1);
}

int evt_ack_batch(evt_consumer_handle_t handle, evt_id_t *ids, int count)
{
    QOR_ASSERT(count > 0);
    evt_id_t *id = ids;
    // The message names one node, taken from the first id, so a batch must not mix nodes.
    for (int i = 1; i < count; i++)
        QOR_ASSERT(id[i].nid == id[0].nid);
    if (handle == nullptr || id[0].nid >= EM_MAX_NODES)
        return EM_INVAL;
    evt_usr_consumer *c = handle;
    int n = id[0].nid;
    int err = EM_SUCCESS;
    int rc = evt_ack_send(c, n, id, count, &err);
    if (rc >= 0) {
        QOR_ASSERT((err == 0) || (err == EM_INVAL));
        // The ids stay held in this case, as the release below is skipped.
        if (err == EM_INVAL)
            return EM_INVAL;
    }
    qor::mutex_guard g(&c->lock);
    // Runs only after the ioctl has returned, so a copy fetched meanwhile is still recognised as
    // held. A negative rc passes false, and the ids are given up without counting as acknowledged.
    evt_release_held(c, n, id, count, rc >= 0);
    return rc >= 0 ? EM_SUCCESS : EM_EIO;
}

void evt_set_no_max_threshold(evt_consumer_handle_t handle)
{
    if (handle == nullptr)
        return;
    qor::mutex_guard g(&handle->lock);
    // Set under the lock, together with the broadcast, so that getters waiting on getmore_cv wake
    // to see the new value.
    __atomic_store_n(&evt_threshold_disabled, true, __ATOMIC_RELEASE);
    qor_cv_broadcast(&handle->getmore_cv);
}

} // extern "C"

// Leaves the held ids alone, which lets the getter also use it for records it never queued. *err
// is the kernel's answer only when the result is not negative.
int evt_ack_send(evt_usr_consumer *c, int n, const evt_id_t *ids, int count, int *err)
{
    qor_u32 size = static_cast<qor_u32>(sizeof(em_cl_ackevt_t) + sizeof(evt_id_t) * static_cast<size_t>(count));
    auto *m = static_cast<em_cl_ackevt_t *>(ioctl_alloc(EMCMD_ACKEVT, size));
    m->hdr.io_node = static_cast<node_t>(n);
    m->hdr.io_srctype = IO_TYPE_NOTDEFINED;
    m->c_id = c->id;
    m->cnt = count;
    memcpy(m->ids, ids, sizeof(evt_id_t) * static_cast<size_t>(count));
    int rc = ioctl_check(m);
    *err = m->err;
    ioctl_free(&m);
    return rc;
}
