/*
 * The getter of one node: one per online node, run by the pool "emlib".
 *
 *   state             step                                    function
 *   idle          ->  waiting to start (old getter active)    become_active
 *   waiting       ->  active: EMCMD_RSTEVT, then fetches      become_active, send_rstevt
 *   active        ->  paused (node holds more than 105)       evt_pause_getter
 *   paused        ->  active (at most 100, or flow control    evt_pause_getter
 *                     off)
 *   active/paused ->  ending (node offline, or a new getter   fetch_events
 *                     waits)
 *   ending        ->  idle, waking the new getter             become_idle
 *
 * A delivered record is checked before it is queued: a record that is not
 * a sane event or claims more bytes than were delivered is logged and
 * acknowledged, never queued.
 */
#include <stdint.h>

#include "em_post.h"
#include "evt_consumer_impl.h"
#include "qor_print.h"

namespace {

enum class end_reason { offline, replaced };

bool become_active(evt_usr_consumer *c, int n)
{
    qor::mutex_guard g(&c->thr_active_lock);
    if (c->thr_waiting[n]) {
        qor_print("Not starting event thread for node %d because another one is in the process of starting up.\n",
                  n);
        return false;
    }
    __atomic_store_n(&c->thr_waiting[n], 1, __ATOMIC_RELEASE);
    while (c->thr_active[n]) {
        qor_print("Waiting for old event thread for node %d to exit.\n", n);
        qor_cv_wait(&c->thr_active_cv, &c->thr_active_lock);
    }
    c->thr_active[n] = 1;
    __atomic_store_n(&c->thr_waiting[n], 0, __ATOMIC_RELEASE);
    return true;
}

void become_idle(evt_usr_consumer *c, int n, end_reason why)
{
    if (why == end_reason::offline)
        qor_print("Stopping events thread for %d because node is offline\n", n);
    else
        qor_print("Stopping events thread for %d because another thread is waiting\n", n);
    qor::mutex_guard g(&c->thr_active_lock);
    c->thr_active[n] = 0;
    if (c->thr_waiting[n])
        qor_cv_signal(&c->thr_active_cv);
}

int consumer_pid(evt_usr_consumer *c)
{
    qor::mutex_guard g(&c->lock);
    return c->c_tid;
}

void send_rstevt(evt_usr_consumer *c, int n)
{
    auto *r = static_cast<em_cl_rstevt_t *>(ioctl_alloc(EMCMD_RSTEVT, sizeof(em_cl_rstevt_t)));
    r->hdr.io_node = static_cast<node_t>(n);
    r->hdr.io_srctype = IO_TYPE_NOTDEFINED;
    r->c_nid = c->my_node;
    r->c_pid = consumer_pid(c);
    r->c_id = c->id;
    qor_print("Calling EMCMD_RSTEVT ioctl with (%d, %d)\n", static_cast<int>(r->c_nid), r->c_pid);
    (void)ioctl_check(r);
    ioctl_free(&r);
}

/* Whether the delivered record is an event that fits what was delivered. */
bool record_fits(const em_cl_nextevt_t *m)
{
    qor_u32 end = m->hdr.io_len < m->hdr.io_total ? m->hdr.io_len : m->hdr.io_total;
    qor_u32 room = end > EM_NEXTEVT_EVT_OFF ? end - EM_NEXTEVT_EVT_OFF : 0;
    if (room < EVT_HDR_LEN)
        return false;
    const evt_t *e = &m->evt;
    return e->total_len >= EVT_HDR_LEN && e->total_len <= MAX_EVENT_LEN && e->total_len <= room &&
           sane_event(const_cast<evt_t *>(e));
}

void ack_bad_record(evt_usr_consumer *c, int n, const em_cl_nextevt_t *m)
{
    qor_print("emlib: bad event record from node %d (id %u, type %d, total_len %u, %u bytes delivered): "
              "acknowledged, not queued\n",
              n, m->evt.evt_id.id, m->evt.type, m->evt.total_len, m->hdr.io_len);
    int err = 0;
    (void)evt_ack_send(c, n, &m->evt.evt_id, 1, &err);
}

void prepare_fetch(evt_usr_consumer *c, int n, em_cl_nextevt_t *m)
{
    ioctl_reinitn(m, EMCMD_NEXTEVT, EM_NEXTEVT_SIZE);
    m->hdr.io_node = static_cast<node_t>(n);
    m->hdr.io_srctype = IO_TYPE_NOTDEFINED;
    m->c_nid = c->my_node;
    m->c_pid = consumer_pid(c);
    m->c_id = c->id;
    m->blocking = 1;
    m->num_ticks = __atomic_load_n(&em_ticks, __ATOMIC_RELAXED);
    m->err = EM_SUCCESS;
}

end_reason fetch_events(evt_usr_consumer *c, int n)
{
    auto *m = static_cast<em_cl_nextevt_t *>(ioctl_alloc(EMCMD_NEXTEVT, EM_NEXTEVT_SIZE));
    end_reason why = end_reason::offline;
    for (;;) {
        prepare_fetch(c, n, m);
        qor_u64 fetch = evt_fetch_begin(c, n);
        if (ioctl_check(m) < 0) {
            evt_fetch_end(c, n, fetch, nullptr);
            break;
        }
        if (m->err == EM_NO_MORE_EVENTS) {
            evt_fetch_end(c, n, fetch, nullptr);
            continue;
        }
        QOR_ASSERT(m->err == 0);
        bool fits = record_fits(m);
        bool over = evt_fetch_end(c, n, fetch, fits ? &m->evt : nullptr);
        if (!fits)
            ack_bad_record(c, n, m);
        if (over) {
            evt_pause_getter(c, n);
            if (__atomic_load_n(&c->thr_waiting[n], __ATOMIC_ACQUIRE)) {
                why = end_reason::replaced;
                break;
            }
        }
    }
    ioctl_free(&m);
    return why;
}

} // namespace

extern "C" void evt_getter(void *consumer, void *node, void *, void *)
{
    auto *c = static_cast<evt_usr_consumer *>(consumer);
    int n = static_cast<int>(reinterpret_cast<intptr_t>(node));
    if (!become_active(c, n))
        return;
    qor_print("Starting events thread for %d %p\n", n, consumer);
    send_rstevt(c, n);
    become_idle(c, n, fetch_events(c, n));
}
