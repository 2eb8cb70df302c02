// The event handler thread: batches of at most TS_MAX_EVENTS events taken
// under toc_mtx, each processed, then the batch's change records committed
// and its actions sent, then every node's events acknowledged with the ids
// recorded when they were fetched (a re-post rewrites the header in
// place).  The thread is the one setter of ti_initial_events_handled: the
// first time it finds no event pending once a TOC exists.
#include <cstring>

#include "em_consumer.h"
#include "em_post.h"
#include "qor_print.h"
#include "qor_thread.h"
#include "toc_events.h"
#include "toc_internal.h"
#include "toc_update.h"
#include "ulvipc.h"
#include "wextor_calls.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

struct batch {
    evt_id_t ids[WEXTOR_NODES][TS_MAX_EVENTS];
    evt_t *events[WEXTOR_NODES][TS_MAX_EVENTS];
    qor_u32 lens[WEXTOR_NODES][TS_MAX_EVENTS];
    int evt_counts[WEXTOR_NODES];
    int total;
};

batch the_batch;

void record(batch &b, evt_t *e)
{
    int store_nid = e->evt_id.nid < WEXTOR_NODES ? e->evt_id.nid : 0;
    int *evt_counts = b.evt_counts;
    int n = evt_counts[store_nid]++;
    QOR_ASSERT(evt_counts[store_nid] <= TS_MAX_EVENTS);
    b.ids[store_nid][n] = e->evt_id;
    b.events[store_nid][n] = e;
    b.lens[store_nid][n] = e->total_len;
    b.total++;
}

void ack_and_free(batch &b, evt_consumer_handle_t h)
{
    for (int n = 0; n < WEXTOR_NODES; n++) {
        if (b.evt_counts[n] == 0)
            continue;
        evt_ack_batch(h, b.ids[n], b.evt_counts[n]);
        for (int i = 0; i < b.evt_counts[n]; i++)
            evt_free(b.events[n][i], b.lens[n][i]);
        b.evt_counts[n] = 0;
    }
    b.total = 0;
}

void initial_events_handled(toc_info_t *ti)
{
    ti->ti_initial_events_handled = 1;
    qor_cv_broadcast(&toc_cv);
}

// Payload bytes each handled type needs.
uint32_t payload_need(int type)
{
    switch (type) {
    case EVT_CHSTCR_WEXTOR: return sizeof(evt_chstcr_t);
    case EVT_LDRSTCR_WEXTOR: return sizeof(evt_ldrstcr_t);
    case EVT_MEDERR: return sizeof(evt_medfail_t);
    case EVT_WEXTOR_PING: return EVT_WEXTOR_PING_COUNT + 4;
    default: return 0;
    }
}

// One batch under the TOC lock, from its first event.
void handle_batch(evt_consumer_handle_t h, evt_t *first)
{
    toc_info_t *ti = &sys_tocinfo;
    batch &b = the_batch;
    bool now_handled = false;
    qor::mutex_guard g(&toc_mtx);
    for (evt_t *e = first;;) {
        record(b, e);
        process_wextor_evt(e);
        if (b.total >= TS_MAX_EVENTS)
            break;
        int status = evt_get_next(h, 0, 0, &e);
        if (status == EM_NO_MORE_EVENTS) {
            now_handled = ti->ti_initial_events_handled == 0;
            break;
        }
        QOR_ASSERT(status == EM_SUCCESS);
    }
    flush_evt_prints();
    uint32_t online = get_online_nodes();
    process_ts_req_list(online, 1);
    process_ts_action_list(online);
    ack_and_free(b, h);
    if (now_handled)
        initial_events_handled(ti);
}

} // namespace

extern "C" {

void process_wextor_evt(evt_t *event)
{
    uint32_t need = payload_need(event->type);
    if (need == 0)
        return;
    if (event->total_len < need) {
        qor_print("wextor_evt: event type %d of %u bytes is shorter than its payload, ignoring event\n",
                  event->type, event->total_len);
        return;
    }
    switch (event->type) {
    case EVT_CHSTCR_WEXTOR: wextor_evt_chstcr(event); break;
    case EVT_LDRSTCR_WEXTOR: wextor_evt_ldrstcr(event); break;
    case EVT_MEDERR: wextor_evt_mederr(event); break;
    case EVT_WEXTOR_PING: wextor_evt_ping(event); break;
    }
}

int wextor_evt_handler(void *)
{
    toc_info_t *ti = &sys_tocinfo;
    ulvipc_phandle_t ph;
    int status = ulvipc_get_phandle(nullptr, &ph);
    QOR_ASSERT(status == ULVIPC_OK);
    evt_consumer_handle_t h = nullptr;
    status = evt_get_handle(&h, CONSUMER_WEXTOR);
    QOR_ASSERT(status == EM_SUCCESS);
    evt_set_no_max_threshold(h);
    evt_t *e = nullptr;
    {
        qor::mutex_guard g(&toc_mtx);
        while (ti->ti_toc == nullptr)
            qor_cv_wait(&toc_cv, &toc_mtx);
        status = evt_get_next(h, 0, 0, &e);
        if (status == EM_NO_MORE_EVENTS)
            initial_events_handled(ti);
    }
    if (status == EM_NO_MORE_EVENTS)
        status = evt_get_next(h, 1, 0, &e);
    for (;;) {
        QOR_ASSERT(status == EM_SUCCESS);
        handle_batch(h, e);
        status = evt_get_next(h, 1, 0, &e);
    }
}

void start_wextor_evt_handler(void)
{
    qor_thread_create_detached(wextor_evt_handler, nullptr);
}

int do_resync(void)
{
    uint32_t online = get_online_nodes();
    process_ts_req_list(online, 1);
    process_ts_action_list(online);
    return 0;
}

} // extern "C"
