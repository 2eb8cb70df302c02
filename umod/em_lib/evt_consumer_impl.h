/*
 * The consumer record and what its three parts (the handle and its calls,
 * the cluster monitor, the per-node getter) share.
 *
 * Held events.  Per node the library keeps the ids it holds: queued, or
 * taken by the program and not yet acknowledged.  Invariants, all under
 * `lock`:
 *  1. pending_evt_count[n] is the number of ids held for node n (never
 *     reset, never below 0); flow control reads nothing else.
 *  2. An event whose id is held is never queued again: the kernel resends
 *     every unacknowledged event after a redelivery, held ones included.
 *  3. An id whose acknowledgement ended while a fetch of its node was
 *     outstanding stays in `recent`, tagged with that fetch, until that
 *     fetch's result was judged: the kernel may have handed out a copy just
 *     before it took the ack.  A fetch issued after the ack ended cannot
 *     return it.  So `recent` never holds more than the program held.
 *  4. An id stays held until its acknowledgement returned, so a copy
 *     fetched while the ack is under way meets invariant 2.
 */
#ifndef EVT_CONSUMER_IMPL_H
#define EVT_CONSUMER_IMPL_H

#include <map>
#include <set>
#include <utility>

#include "em_consumer.h"
#include "qor_lock.h"
#include "qor_thdpool.h"
#include "ulv_list.h"

#define EM_MAX_NODES 8

/* An event's identity within its node. */
using evt_key = std::pair<qor_u32, qor_time_t>;

inline evt_key evt_key_of(const evt_id_t &id)
{
    return {id.id, id.eincn};
}

struct evt_node_held {
    std::set<evt_key> held;
    std::map<evt_key, qor_u64> recent; /* acknowledged id -> fetch it waits for */
    qor_u64 fetches = 0;               /* fetches issued so far */
    bool fetching = false;             /* fetch number `fetches` is outstanding */
};

struct evt_usr_consumer {
    evt_consumers_enum id;
    ulv_dlist_t events;
    int c_tid;
    int pending_evt_count[EM_MAX_NODES];
    int thr_active[EM_MAX_NODES];
    int thr_waiting[EM_MAX_NODES];
    qor_mutex_t thr_active_lock;
    qor_cv_t thr_active_cv;
    qor_thdpool_t *thread_pool;
    qor_mutex_t lock;
    qor_cv_t nextevt_cv;
    qor_cv_t getmore_cv;
    ulv_dlist_t link;
    node_t my_node;                      /* set by the monitor before any getter */
    evt_node_held nodes[EM_MAX_NODES];   /* under lock */
};

/* One queued event: the link, then total_len bytes of the event. */
typedef struct evt_usr_list {
    ulv_dlist_t link;
    evt_t evt;
} evt_usr_list_t;

EM_STATIC_ASSERT(offsetof(evt_usr_list_t, evt) == 16, "queue entry");

#define EVT_HIGH_THRESHOLD_NODE 105
#define EVT_LOW_THRESHOLD_NODE 100
#define EVT_GETMORE_RETRY_MS 5000

extern "C" {
extern bool evt_threshold_disabled;
extern const int evt_high_threshold_node;
extern const int evt_low_threshold_node;
}

extern "C" {
/* The cluster monitor: follows the membership and dispatches the getters
 * (C names: a thread is named after its start function). */
int monitor_cluster(void *arg);

/* The getter of (consumer, node), run by the pool "emlib". */
void evt_getter(void *consumer, void *node, void *unused1, void *unused2);
}

/* Sends EMCMD_ACKEVT for count ids of node n: the ioctl's result, the
 * kernel's err in *err. */
int evt_ack_send(evt_usr_consumer *c, int n, const evt_id_t *ids, int count, int *err);

/* The bookkeeping of one fetch of node n.  evt_fetch_begin numbers it;
 * evt_fetch_end judges its event (null when none came or the record was
 * bad), queues it unless it is held or just acknowledged, drops the
 * fetch's remembered acks and answers whether the node is over its limit. */
qor_u64 evt_fetch_begin(evt_usr_consumer *c, int n);
bool evt_fetch_end(evt_usr_consumer *c, int n, qor_u64 fetch, const evt_t *e);

/* Under lock: forgets held ids of node n after their acknowledgement (or
 * its tolerated failure: taken is false) and wakes a paused getter. */
void evt_release_held(evt_usr_consumer *c, int n, const evt_id_t *ids, int count, bool taken);

/* Pauses node n's getter while it holds too many events. */
void evt_pause_getter(evt_usr_consumer *c, int n);

#endif /* EVT_CONSUMER_IMPL_H */
