/*
 * The acknowledgement that the developer-mode clean-up makes: only for an
 * event that the library handed out to this process and still holds
 * unacknowledged (held, and no longer in the queue).  An event read from a
 * log, one acknowledged already or one still queued is left alone.
 */
#include "em_render_impl.h"
#include "evt_consumer_impl.h"

namespace {

bool still_queued(evt_usr_consumer *c, const evt_key &k)
{
    for (ulv_dlist_t *l = c->events.next; l != &c->events; l = l->next) {
        const auto *entry = reinterpret_cast<const evt_usr_list_t *>(l);
        if (evt_key_of(entry->evt.evt_id) == k)
            return true;
    }
    return false;
}

bool handed_out(evt_usr_consumer *c, const evt_t *e)
{
    if (e->evt_id.nid >= EM_MAX_NODES)
        return false;
    evt_key k = evt_key_of(e->evt_id);
    qor::mutex_guard g(&c->lock);
    return c->nodes[e->evt_id.nid].held.count(k) != 0 && !still_queued(c, k);
}

} // namespace

void em_render_ack(const evt_t *e)
{
    evt_consumer_handle_t c = em_handle;
    if (c == nullptr || !handed_out(c, e))
        return;
    evt_id_t id = e->evt_id;
    evt_ack(c, &id);
}
