/*
 * The consumer's queue and its per-node bookkeeping: judging a fetched
 * event against the ids the library holds, queuing it, forgetting ids once
 * acknowledged, and flow control, which pauses a node's getter while it
 * holds more than 105 events until it holds at most 100.  The invariants
 * of the held ids are in evt_consumer_impl.h; everything here runs under
 * the consumer's lock.
 */
#include <string.h>

#include "evt_consumer_impl.h"
#include "qor_comm_memory.h"
#include "qor_print.h"

namespace {

bool new_getter_waits(evt_usr_consumer *c, int n)
{
    return __atomic_load_n(&c->thr_waiting[n], __ATOMIC_ACQUIRE) != 0;
}

void count_held(evt_usr_consumer *c, int n)
{
    c->pending_evt_count[n] = static_cast<int>(c->nodes[n].held.size());
}

/* Drops the acks remembered for fetches up to and including `fetch`. */
void forget_recent(evt_node_held &h, qor_u64 fetch)
{
    for (auto it = h.recent.begin(); it != h.recent.end();)
        it = it->second <= fetch ? h.recent.erase(it) : std::next(it);
}

/* Copies the event to the back of the queue; whether the node is over its
 * limit. */
bool queue_event(evt_usr_consumer *c, int n, const evt_t *e)
{
    size_t size = offsetof(evt_usr_list_t, evt) + e->total_len;
    auto *entry = static_cast<evt_usr_list_t *>(get_memoryn(static_cast<int>(size)));
    memcpy(&entry->evt, e, e->total_len);
    dlist_add_back(&c->events, &entry->link);
    qor_print("Added %p to events list for node %d\n", static_cast<void *>(entry), n);
    c->nodes[n].held.insert(evt_key_of(e->evt_id));
    count_held(c, n);
    qor_cv_signal(&c->nextevt_cv);
    return !evt_threshold_disabled && c->pending_evt_count[n] > evt_high_threshold_node;
}

} // namespace

qor_u64 evt_fetch_begin(evt_usr_consumer *c, int n)
{
    qor::mutex_guard g(&c->lock);
    evt_node_held &h = c->nodes[n];
    h.fetching = true;
    return ++h.fetches;
}

bool evt_fetch_end(evt_usr_consumer *c, int n, qor_u64 fetch, const evt_t *e)
{
    qor::mutex_guard g(&c->lock);
    evt_node_held &h = c->nodes[n];
    bool over = false;
    if (e != nullptr) {
        evt_key k = evt_key_of(e->evt_id);
        if (h.held.count(k) == 0 && h.recent.count(k) == 0)
            over = queue_event(c, n, e);
    }
    forget_recent(h, fetch);
    if (fetch == h.fetches)
        h.fetching = false;
    return over;
}

void evt_release_held(evt_usr_consumer *c, int n, const evt_id_t *ids, int count, bool taken)
{
    evt_node_held &h = c->nodes[n];
    for (int i = 0; i < count; i++) {
        evt_key k = evt_key_of(ids[i]);
        if (h.held.erase(k) != 0 && taken && h.fetching)
            h.recent[k] = h.fetches;
    }
    count_held(c, n);
    if (!evt_threshold_disabled && c->pending_evt_count[n] < evt_low_threshold_node)
        qor_cv_broadcast(&c->getmore_cv);
}

void evt_pause_getter(evt_usr_consumer *c, int n)
{
    qor::mutex_guard g(&c->lock);
    if (evt_threshold_disabled)
        return;
    while (!evt_threshold_disabled && c->pending_evt_count[n] > evt_low_threshold_node && !new_getter_waits(c, n)) {
        qor_print("Thread for node %d sleeping because too many events\n", n);
        qor_milli_cv_wait(&c->getmore_cv, &c->lock, EVT_GETMORE_RETRY_MS);
    }
    qor_print("Thread for node %d waking up because %s\n", n,
              evt_threshold_disabled ? "threshold disabled" : "too few events");
}
