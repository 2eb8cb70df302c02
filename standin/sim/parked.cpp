/*
 * Parked calls: a call a handler cannot answer yet stays with its
 * connection (at most one per connection) until it is answered, times out,
 * fails with its node or is dropped with its connection.
 */
#include "core.h"

#include <memory>

namespace qorsim {

uint64_t sim::park(connection &c, int64_t timeout_ms, std::function<void(connection &)> on_timeout)
{
    auto p = std::make_unique<parked_call>();
    p->token = next_token_++;
    if (timeout_ms >= 0 && on_timeout) {
        uint64_t id = c.id, token = p->token;
        p->timer = loop_.after(timeout_ms, [this, id, token, fn = std::move(on_timeout)] {
            connection *pc = parked_conn(id, token);
            if (!pc)
                return;
            pc->park->timer = 0;
            fn(*pc);
        });
    }
    uint64_t token = p->token;
    c.park = std::move(p);
    return token;
}

connection *sim::parked_conn(uint64_t conn_id, uint64_t token)
{
    connection *c = conn_by_id(conn_id);
    return c && c->park && c->park->token == token ? c : nullptr;
}

/* The parking of c taken off it, its timer cancelled; null when none. */
std::unique_ptr<parked_call> sim::unpark(connection &c)
{
    std::unique_ptr<parked_call> p = std::move(c.park);
    if (p && p->timer)
        loop_.cancel(p->timer);
    return p;
}

std::unique_ptr<ioctl_call> sim::unpark_ioctl(connection &c)
{
    std::unique_ptr<parked_call> p = unpark(c);
    return p ? std::move(p->ioctl) : nullptr;
}

std::unique_ptr<hook_call> sim::unpark_hook(connection &c)
{
    std::unique_ptr<parked_call> p = unpark(c);
    return p ? std::move(p->hook) : nullptr;
}

size_t sim::parked_count() const
{
    size_t n = 0;
    for (auto &[id, c] : conns_)
        if (!c->closing && !c->control && c->park)
            n++;
    return n;
}

} // namespace qorsim
