/*
 * Interconnect IPC in the simulator: hooks 81 to 98 (endpoints and names)
 * and 110 to 116 (messages). See ipc.h for the invariants and the request
 * states. The simulator copies a request's data when it is sent.
 */
#include "ipc.h"

#include <algorithm>
#include <cstring>

#include "json.h"
#include "qorsim/hooks.h"

namespace qorsim {

namespace {

// Serves the IPC hooks against in-memory tables: endpoints keyed by handle, names with a primary
// and its backups, and messages keyed by id. A send stores the message, then queues its id at the
// destination endpoint, where a listen takes it at once or a parked listen is answered with it. A
// request goes from queued to delivered, replied and reply_seen, and its reply travels back
// through the requester's own queue. Endpoints are made on a connection's first need and torn down
// when the connection closes or its node goes down, which answers the requests they hold and
// passes on their names.
constexpr uint64_t max_size8 = QORSIM_IPC_MAX_DATA / 8;

// Digits are produced lowest first and inserted at the front; the do-while makes 0 come out as "0"
// rather than empty. 35 gives "z" and 36 gives "10".
std::string base36(uint32_t v)
{
    std::string s;
    do {
        unsigned d = v % 36;
        s.insert(s.begin(), static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
        v /= 36;
    } while (v);
    return s;
}

} // namespace

// Connects each hook number to its handler. Hooks that differ in one respect share a handler and
// pass a flag, such as request and one-way send. The callbacks capture this, so the service must
// stay at its address for as long as the simulator may call them.
ipc_service::ipc_service(sim &s) : s_(s)
{
    using namespace hook;
    auto reg = [this](int h, outcome (ipc_service::*fn)(connection &, hook_call &)) {
        s_.on_hook(h, [this, fn](connection &c, hook_call &k) { return (this->*fn)(c, k); });
    };
    reg(IPC_GET, &ipc_service::h_get);
    reg(IPC_FIND, &ipc_service::h_find);
    reg(IPC_UNBIND, &ipc_service::h_unbind);
    reg(IPC_DEBUG, &ipc_service::h_debug);
    reg(IPC_INFO, &ipc_service::h_info);
    reg(IPC_BACKUP, &ipc_service::h_backup);
    reg(IPC_CANCEL, &ipc_service::h_cancel);
    reg(IPC_LIMITS, &ipc_service::h_limits);
    reg(IPC_REPLY, &ipc_service::h_reply);
    s_.on_hook(IPC_IS_PRIMARY, [this](connection &c, hook_call &k) { return h_is(c, k, true); });
    s_.on_hook(IPC_IS_BACKUP, [this](connection &c, hook_call &k) { return h_is(c, k, false); });
    s_.on_hook(IPC_REGISTER, [this](connection &c, hook_call &k) { return h_register(c, k, false); });
    s_.on_hook(IPC_WAIT, [this](connection &c, hook_call &k) { return h_register(c, k, true); });
    s_.on_hook(IPC_REQUEST, [this](connection &c, hook_call &k) { return h_send(c, k, false); });
    s_.on_hook(IPC_SEND, [this](connection &c, hook_call &k) { return h_send(c, k, true); });
    s_.on_hook(IPC_LISTEN, [this](connection &c, hook_call &k) { return h_listen(c, k, false); });
    s_.on_hook(IPC_LISTEN_PH, [this](connection &c, hook_call &k) { return h_listen(c, k, true); });
    s_.on_hook(IPC_READ_REQ, [this](connection &c, hook_call &k) { return h_read(c, k, false); });
    s_.on_hook(IPC_READ_REPLY, [this](connection &c, hook_call &k) { return h_read(c, k, true); });

    s_.on_conn_closed([this](connection &c) {
        if (c.endpoint)
            destroy(c.endpoint, st::PROCESS_DOWN);
    });
    // The handles are gathered first because destroy erases from eps_, which would upset a loop
    // over it. Sorting makes the teardown order follow the handles, not the map's iteration.
    s_.on_node_down([this](int n) {
        std::vector<uint64_t> doomed;
        for (auto &[h, e] : eps_)
            if (e.node == n)
                doomed.push_back(h);
        std::sort(doomed.begin(), doomed.end());
        for (uint64_t h : doomed)
            destroy(h, st::IPC_NODE_DOWN);
    });
}

/* ---- look-ups ---- */

ipc_service::endpoint *ipc_service::ep_by(uint64_t handle)
{
    // The pointer leads into eps_ and dies when that endpoint is released, so code that runs
    // later, such as a timeout, keeps the handle and looks it up again.
    auto it = eps_.find(handle);
    return it == eps_.end() ? nullptr : &it->second;
}

ipc_service::endpoint *ipc_service::ep_of(const connection &c)
{
    return c.endpoint ? ep_by(c.endpoint) : nullptr;
}

// Gives the connection its one endpoint, making it on first use. The handle carries the node in
// the top byte and the serial in the low word: node 2 with serial 5 becomes 0x0200000000000005.
ipc_service::endpoint *ipc_service::ensure_ep(connection &c)
{
    if (endpoint *e = ep_of(c))
        return e;
    endpoint e;
    // 0 and 0xFFFFFFFF are never a handle's low word: clients read all ones
    // as "no handle" and 0 as unset.
    if (next_serial_ == 0 || next_serial_ == 0xFFFFFFFFu)
        next_serial_ = 1;
    e.serial = next_serial_++;
    e.node = c.node;
    e.handle = (static_cast<uint64_t>(c.node) << 56) | e.serial;
    e.conn = c.id;
    e.pid = c.pid;
    e.tid = c.tid;
    c.endpoint = e.handle;
    auto [it, ok] = eps_.emplace(e.handle, std::move(e));
    (void)ok;
    return &it->second;
}

// Goes from handle to name to binding. A binding keeps the handle of the endpoint that first bound
// it, even after a backup takes over, so clients holding that handle still reach the name.
ipc_service::binding *ipc_service::binding_of_handle(uint64_t handle)
{
    auto it = by_handle_.find(handle);
    if (it == by_handle_.end())
        return nullptr;
    auto b = names_.find(it->second);
    return b == names_.end() ? nullptr : &b->second;
}

// A name's handle is tried before an endpoint's own, because after a promotion the two differ and
// the message must go to the present primary. The status tells a handle that has ended from one
// that was not issued.
ipc_service::resolved ipc_service::resolve(uint64_t handle)
{
    if (binding *b = binding_of_handle(handle)) {
        endpoint *e = ep_by(b->primary);
        return {e ? 0 : st::PH_GONE, e, b};
    }
    if (endpoint *e = ep_by(handle))
        return {0, e, nullptr};
    /* Not live: an ended endpoint's handle when its serial was issued
     * (serials only grow, so nothing about ended endpoints is kept). */
    uint32_t serial = static_cast<uint32_t>(handle);
    int node = static_cast<int>(handle >> 56);
    // With next_serial_ at 9, the handle 0x0200000000000005 counts as issued and gives PH_GONE, or
    // IPC_NODE_DOWN when node 2 is offline. Serial 9 was not handed out yet and gives NOPHANDLE.
    bool issued = (handle & 0x00FFFFFF00000000ull) == 0 && node < QORSIM_MAX_NODES && serial != 0 &&
                  serial < next_serial_;
    if (issued)
        return {s_.ms().online(node) ? st::PH_GONE : st::IPC_NODE_DOWN, nullptr, nullptr};
    return {st::NOPHANDLE, nullptr, nullptr};
}

// A missing block is no error: present turns false and the caller decides. An empty string is
// present but empty, which h_get takes as a wish for a generated name.
int ipc_service::read_name(const hook_call &k, std::string &name, bool &present)
{
    const hook_call::in_block *b = k.block(slot::one);
    present = b != nullptr;
    if (!b)
        return 0;
    // The block must be exactly 8 bytes with a zero among them, so a name has at most 7
    // characters. The assign below reads up to that zero and would run past the block without it.
    if (b->len != 8 || memchr(b->p, 0, 8) == nullptr)
        return st::BADARG;
    name.assign(reinterpret_cast<const char *>(b->p));
    return 0;
}

/* The binding of the name in slot 1, nullptr when none is given or bound. */
int ipc_service::find_binding(const hook_call &k, std::string &name, binding **b)
{
    bool present;
    *b = nullptr;
    // An error here means a malformed name. No name and an unbound name both return 0 with *b
    // null, so callers must test the pointer too.
    if (int err = read_name(k, name, present); err != 0)
        return err;
    auto it = present ? names_.find(name) : names_.end();
    if (it != names_.end())
        *b = &it->second;
    return 0;
}

/* The lengths (slot 2) and data (slot 3) of a send or reply list. */
int ipc_service::read_list(const hook_call &k, uint64_t count, std::vector<uint8_t> *data, uint64_t *size8)
{
    *size8 = 0;
    if (count == 0)
        return 0;
    const hook_call::in_block *lens = k.block(slot::two);
    // The count is bounded before it is multiplied by 8, so a huge count cannot wrap round to
    // match a short block.
    if (!lens || count > max_list_elems || lens->len != count * 8)
        return st::BADARG;
    uint64_t sum = 0;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t l;
        memcpy(&l, lens->p + i * 8, 8);
        // Lengths are in units of 8 bytes. Each is tested alone first, so that the addition cannot
        // overflow. Lengths 2 and 3 give a sum of 5, and slot 3 must then hold exactly 40 bytes.
        if (l > max_size8 || sum + l > max_size8)
            return st::SEND_LM;
        sum += l;
    }
    const hook_call::in_block *d = k.block(slot::three);
    if (sum > 0 && (!d || d->len != sum * 8))
        return st::BADARG;
    if (sum > 0)
        data->assign(d->p, d->p + d->len);
    *size8 = sum;
    return 0;
}

// Ids come from a counter that passes over 0 and ids still in use, whether by a stored message or
// by a delivered notice not yet acknowledged. After the counter wraps, an old id can thus not be
// given to two things at once.
uint32_t ipc_service::new_id()
{
    for (;;) {
        uint32_t id = next_id_++;
        if (next_id_ == 0)
            next_id_ = 1;
        if (id != 0 && !msgs_.count(id) && !notices_.count(id))
            return id;
    }
}

/* ---- names ---- */

void ipc_service::names_changed()
{
    for (auto &fn : names_fns_)
        fn();
}

// Makes e the primary of a name that must not be bound at this point, since an existing entry
// would be overwritten. Callers look the name up or free it first. An endpoint that already has a
// name keeps it as its own e.name.
void ipc_service::bind(endpoint &e, const std::string &name)
{
    binding b;
    b.name = name;
    b.handle = e.handle;
    b.primary = e.handle;
    by_handle_[b.handle] = name;
    names_[name] = std::move(b);
    if (e.name.empty())
        e.name = name;
    s_.journal("ipc", s_.conn_by_id(e.conn), "bind", e.node, 0,
               json().obj().kv("name", name).kv("handle", e.handle).end_obj().str());
    names_changed();
}

// The name is taken by value because drop_primary passes the binding's own string, which is
// destroyed by the erase while the journal line still needs it.
void ipc_service::free_binding(std::string name)
{
    auto it = names_.find(name);
    if (it == names_.end())
        return;
    by_handle_.erase(it->second.handle);
    names_.erase(it);
    s_.journal("ipc", nullptr, "unbind", -1, 0, json().obj().kv("name", name).end_obj().str());
    names_changed();
}

// Makes backup e the primary while b.handle stays as it was. The endpoint learns of it through a
// notice in its own queue, with PRIMARY as the system reason, and also through its name wait if
// one is parked.
void ipc_service::promote(binding &b, endpoint &e)
{
    b.primary = e.handle;
    b.backups.erase(std::remove(b.backups.begin(), b.backups.end(), e.handle), b.backups.end());
    if (e.name.empty())
        e.name = b.name;

    message m;
    m.id = new_id();
    m.kind = mkind::notice;
    m.desc.msg_id = m.id;
    m.desc.msg_des = word(e);
    m.desc.msg_src = word(e);
    m.desc.sys_reason = st::PRIMARY;
    m.to_ep = e.handle;
    // The id is copied out because m is moved into the table next and the queue entry needs the id
    // afterwards.
    uint32_t id = m.id;
    msgs_.emplace(id, std::move(m));
    s_.journal("ipc", s_.conn_by_id(e.conn), "promoted", e.node, 0,
               json().obj().kv("name", b.name).kv("handle", b.handle).end_obj().str());

    /* A backup parked in hook 97 for this name returns now. */
    if (e.wait_token && e.wait_name == b.name) {
        s_.answer_parked(e.conn, e.wait_token, [&b](hook_call &k) {
            k.put(slot::two, b.handle);
            k.result = 0;
        });
        // Clearing the token marks the wait as answered, so that neither a later promotion nor the
        // teardown answers it again.
        e.wait_token = 0;
    }
    enqueue(e, {id, false});
    names_changed();
}

// Picks the successor for a name whose primary has gone. A backup on the master node wins over
// earlier ones; otherwise the first online backup in order of registration is taken. With backups
// on nodes 1 and 3 and node 3 as master, the one on node 3 is promoted. With no online backup the
// name is freed.
void ipc_service::drop_primary(binding &b)
{
    const membership &ms = s_.ms();
    endpoint *pick = nullptr;
    for (uint64_t h : b.backups) {
        endpoint *e = ep_by(h);
        if (e && ms.online(e->node) && e->node == ms.master) {
            pick = e;
            break;
        }
    }
    for (uint64_t h : b.backups) {
        // Ends the second search both when the first loop has found a backup and right after this
        // loop finds one, so the earliest match stands.
        if (pick)
            break;
        endpoint *e = ep_by(h);
        if (e && ms.online(e->node))
            pick = e;
    }
    if (pick) {
        promote(b, *pick);
        return;
    }
    free_binding(b.name);
}

/* ---- message queues ---- */

void ipc_service::enqueue(endpoint &e, qitem q)
{
    e.queue.push_back(q);
    try_deliver(e);
}

// Answers a parked listen with one message. Later messages stay queued until the next listen. The
// token is cleared before the answer, so one listen cannot be given two messages.
void ipc_service::try_deliver(endpoint &e)
{
    if (!e.listen_token || e.queue.empty())
        return;
    uint64_t token = e.listen_token;
    e.listen_token = 0;
    s_.answer_parked(e.listen_conn, token, [this, &e](hook_call &k) { deliver(e, k); });
}

/* Hands the oldest queued message of e to the listen k. */
void ipc_service::deliver(endpoint &e, hook_call &k)
{
    // The queue must not be empty here; both callers check it first.
    qitem q = e.queue.front();
    e.queue.pop_front();
    auto it = msgs_.find(q.id);
    // The queue holds ids, not messages, so an entry can outlive its message. The listen then ends
    // as if nothing had come.
    if (it == msgs_.end()) {
        k.result = st::BLOCKED;
        return;
    }
    message &m = it->second;
    k.result = 0;
    k.info = "\"msg_id\":" + std::to_string(m.id);
    if (q.reply) {
        /* Kept, with or without data, until the requester reads or cancels it. */
        k.put(slot::one, m.rdesc);
        m.state = mstate::reply_seen;
        return;
    }
    k.put(slot::one, m.desc);
    switch (m.kind) {
    case mkind::notice:
        // The notice itself is dropped at once, but its id is remembered so that a later reply to
        // it or cancel of it succeeds. After finish_msg the reference m is dead, hence the
        // immediate return.
        notices_.insert(m.id);
        finish_msg(m.id);
        return;
    case mkind::oneway:
        m.to_pid = e.pid;
        m.state = mstate::delivered; /* until read, with or without data */
        return;
    case mkind::request:
        m.state = mstate::delivered;
        // Reading and replying are matched by process id, not by connection, so another thread of
        // the receiving process may do either.
        m.to_pid = e.pid;
        if (m.data.empty())
            m.data_read = true;
        // This set lets answer_held find the requests the endpoint took but did not answer, and
        // send error replies for them when it ends.
        e.received.insert(m.id);
        return;
    }
}

// Removes a message from everything that refers to it by set or counter, then from the table.
// References to the message are invalid afterwards. A from_ep of 0 finds no endpoint, because a
// handle's low word is not 0.
void ipc_service::finish_msg(uint32_t id)
{
    auto it = msgs_.find(id);
    if (it == msgs_.end())
        return;
    message &m = it->second;
    if (endpoint *r = ep_by(m.from_ep))
        r->sent.erase(id);
    retire(m);
    if (endpoint *t = ep_by(m.to_ep))
        t->received.erase(id);
    msgs_.erase(it);
}

/* The reply's descriptor of request m, sent from src: the request's code
 * with the reply bit, its version and tag, back to its sender. */
qorsim_ipc_msg_t ipc_service::reply_desc(const message &m, uint32_t src)
{
    qorsim_ipc_msg_t d{};
    d.msg_id = m.id;
    d.msg_code = m.desc.msg_code | ipc_reply_bit;
    d.msg_ver = m.desc.msg_ver;
    d.msg_tag = m.desc.msg_tag;
    d.msg_des = m.desc.msg_src;
    d.msg_src = src;
    return d;
}

/* m no longer counts among its requester's outstanding requests. */
void ipc_service::retire(message &m)
{
    // The counted flag makes repeated calls harmless. A request is retired when its reply is
    // queued and again when finish_msg runs after the read: with 3 outstanding, the first call
    // leaves 2 and the second changes nothing.
    if (endpoint *r = ep_by(m.from_ep); r && m.counted && r->outstanding)
        r->outstanding--;
    m.counted = false;
}

/* Answers a request whose server is gone: code | reply bit, no data. */
void ipc_service::error_reply(message &m, int reason)
{
    // With no requester to tell, or one that has cancelled, the request just goes. Otherwise it
    // stays in the table as a replied request until the requester reads or cancels it, like one
    // with a real reply.
    endpoint *r = ep_by(m.from_ep);
    if (!r || m.cancelled) {
        finish_msg(m.id);
        return;
    }
    if (endpoint *t = ep_by(m.to_ep))
        t->received.erase(m.id);
    m.rdesc = reply_desc(m, m.desc.msg_des);
    m.rdesc.sys_reason = reason;
    m.rdata.clear();
    m.state = mstate::replied;
    retire(m);
    s_.journal("ipc", s_.conn_by_id(r->conn), "error reply", r->node, reason,
               json().obj().kv("msg_id", m.id).end_obj().str());
    enqueue(*r, {m.id, true});
}

/* Ending an endpoint, in four steps. */
void ipc_service::destroy(uint64_t handle, int reason)
{
    // The order matters. Parked calls end first, so that no message queued by the later steps is
    // handed to them; messages are settled while the endpoint can still be looked up; the endpoint
    // itself goes last. A handle already gone is ignored.
    endpoint *ep = ep_by(handle);
    if (!ep)
        return;
    journal_unread(*ep);
    end_parked(*ep, reason);
    answer_held(*ep, reason);
    forget_messages(*ep);
    release(handle, reason);
}

/* 0. A process that never consumed its messages shows in the journal. */
void ipc_service::journal_unread(const endpoint &ep)
{
    // Counts what was handed over by a listen but whose data was not fetched. It runs before the
    // other steps, which would remove those messages.
    uint64_t unread = 0;
    for (auto &[id, m] : msgs_)
        if (unread_by(m) == ep.handle)
            unread++;
    if (unread)
        s_.journal("ipc", s_.conn_by_id(ep.conn), "unread messages dropped", ep.node, 0,
                   json().obj().kv("handle", ep.handle).kv("count", unread).end_obj().str());
}

/* 1. A listen or a name wait parked on the endpoint ends now. */
void ipc_service::end_parked(endpoint &ep, int reason)
{
    for (uint64_t token : {ep.listen_token, ep.wait_token})
        s_.answer_parked(ep.conn, token, [reason](hook_call &k) { k.result = reason; });
    // Zero tokens keep enqueue from answering the ended listen when an endpoint had sent a request
    // to itself and its error reply arrives during the teardown.
    ep.listen_token = ep.wait_token = 0;
}

/* 2. Requests it holds get error replies: those it had received first,
 * as they arrived before those still queued to it. */
void ipc_service::answer_held(endpoint &ep, int reason)
{
    // A copy is needed because error_reply erases from ep.received. Ids are handed out in rising
    // order, so sorting them puts older requests first, short of a counter wrap.
    std::vector<uint32_t> received(ep.received.begin(), ep.received.end());
    std::sort(received.begin(), received.end());
    for (uint32_t id : received) {
        auto it = msgs_.find(id);
        if (it != msgs_.end() && it->second.state == mstate::delivered)
            error_reply(it->second, reason);
    }
    // The queue is moved out before the walk. A request the endpoint sent to itself gets its error
    // reply queued here again, and that must not alter the list being walked; forget_messages
    // removes such a reply afterwards.
    std::deque<qitem> queue = std::move(ep.queue);
    ep.queue.clear();
    for (const qitem &q : queue) {
        auto it = msgs_.find(q.id);
        if (it == msgs_.end())
            continue;
        // Requests have someone waiting and are answered. Replies, one-way messages and notices
        // have no one left who needs an answer, so they are dropped.
        if (!q.reply && it->second.kind == mkind::request)
            error_reply(it->second, reason);
        else
            finish_msg(q.id);
    }
}

/* 3. One-way messages to it go; replies to its requests will be dropped. */
void ipc_service::forget_messages(endpoint &ep)
{
    for (auto it = msgs_.begin(); it != msgs_.end();) {
        message &m = it->second;
        // One-way messages still queued were dropped by answer_held; what this finds are those
        // delivered but not yet read.
        if (m.kind == mkind::oneway && m.to_ep == ep.handle) {
            it = msgs_.erase(it);
            continue;
        }
        ++it;
    }
    std::vector<uint32_t> sent(ep.sent.begin(), ep.sent.end());
    for (uint32_t id : sent) {
        auto it = msgs_.find(id);
        if (it == msgs_.end())
            continue;
        message &m = it->second;
        // The server may still read and answer such a request, so the message stays, cut off from
        // its requester. h_reply then finds no requester and drops the reply. Requests already
        // replied to have no reader left and are erased in the other branch.
        if (m.state == mstate::queued || m.state == mstate::delivered) {
            m.from_ep = 0; /* its reply will be dropped */
            m.counted = false;
        } else {
            msgs_.erase(it);
        }
    }
}

/* 4. The endpoint goes; it is no one's backup, and the names it held pass
 * to a backup or are freed. */
void ipc_service::release(uint64_t handle, int reason)
{
    endpoint *ep = ep_by(handle);
    connection *c = s_.conn_by_id(ep->conn);
    // Names are collected first because drop_primary may erase from names_, which must not happen
    // during the loop over it.
    std::vector<std::string> primary_of;
    for (auto &[name, b] : names_) {
        b.backups.erase(std::remove(b.backups.begin(), b.backups.end(), handle), b.backups.end());
        if (b.primary == handle)
            primary_of.push_back(name);
    }
    // The node is read before the erase, after which ep dangles. The endpoint must be gone before
    // names are passed on, so that look-ups no longer find it.
    int node = ep->node;
    eps_.erase(handle);
    if (c)
        c->endpoint = 0;
    s_.journal("ipc", c, "endpoint gone", node, reason, json().obj().kv("handle", handle).end_obj().str());
    for (const std::string &name : primary_of) {
        auto it = names_.find(name);
        if (it != names_.end()) {
            // While a successor is sought the binding has no primary, so the dead handle is not
            // taken for one.
            it->second.primary = 0;
            drop_primary(it->second);
        }
    }
}

/* ---- endpoint hooks ---- */

outcome ipc_service::h_get(connection &c, hook_call &k)
{
    // Without a name block the caller just gets its endpoint's handle. With a name it also binds
    // it, and with an empty one a name is made up. A bound name is checked before the endpoint's
    // own name, so asking again for a name one is primary of succeeds.
    if (!s_.ms().online(c.node)) {
        k.result = st::IPC_NODE_DOWN;
        return outcome::done;
    }
    std::string name;
    bool present;
    if ((k.result = read_name(k, name, present)) != 0)
        return outcome::done;
    k.info = "\"name\":\"" + name + "\"";
    if (present && !name.empty())
        if (s_.take_fault("ipc-collision", name, c.node, c.node)) {
            k.result = st::COLLISION;
            return outcome::done;
        }
    if (present && !name.empty()) {
        auto it = names_.find(name);
        if (it != names_.end()) {
            endpoint *mine = ep_of(c);
            // The present primary gets the name's handle again, which may differ from its own
            // after a promotion. Others get DUP, backups included.
            k.result = mine && it->second.primary == mine->handle ? 0 : st::DUP;
            if (k.result == 0)
                k.put(slot::two, it->second.handle);
            return outcome::done;
        }
    }
    endpoint *e = ensure_ep(c);
    if (present) {
        if (!e->name.empty()) {
            k.result = st::ASSIGNED;
            return outcome::done;
        }
        if (name.empty()) {
            // Generated names are "@", the node and a base-36 counter: node 2 with counter 37
            // gives "@211". Names in use or above 7 characters are passed over, as the result must
            // fit 8 bytes with its closing zero.
            do
                name = "@" + std::to_string(e->node) + base36(next_gen_++);
            while (names_.count(name) || name.size() > 7);
            char out[8] = {};
            memcpy(out, name.data(), name.size());
            k.put(slot::one, out, sizeof(out));
        }
        bind(*e, name);
    }
    k.put(slot::two, e->handle);
    k.result = 0;
    return outcome::done;
}

outcome ipc_service::h_find(connection &, hook_call &k)
{
    std::string name;
    binding *b;
    if ((k.result = find_binding(k, name, &b)) != 0)
        return outcome::done;
    k.info = "\"name\":\"" + name + "\"";
    if (!b) {
        k.result = st::NOPHANDLE;
        return outcome::done;
    }
    // This is the name's lasting handle, not necessarily the present primary's own, so it stays
    // valid when a backup takes over.
    k.put(slot::two, b->handle);
    k.result = 0;
    return outcome::done;
}

outcome ipc_service::h_unbind(connection &, hook_call &k)
{
    binding *b = binding_of_handle(k.arg[0]);
    // A promoted backup's own handle differs from the name's handle. It is accepted as well,
    // provided that endpoint is the primary of the name it carries.
    if (!b)
        if (endpoint *e = ep_by(k.arg[0]); e && !e->name.empty()) {
            auto it = names_.find(e->name);
            if (it != names_.end() && it->second.primary == e->handle)
                b = &it->second;
        }
    if (!b) {
        k.result = st::NOPHANDLE;
        return outcome::done;
    }
    // Without this the endpoint would still count as named, and h_get would answer ASSIGNED when
    // it asks for a new one.
    if (endpoint *e = ep_by(b->primary); e && e->name == b->name)
        e->name.clear();
    /* The name is freed; a backup parked in hook 97 for it binds it now. */
    std::string name = b->name;
    // Waiters are collected before the name is freed, since the backup list goes with the binding.
    // Backups that merely registered, without a wait in progress, are not carried over.
    std::vector<uint64_t> waiters;
    for (uint64_t h : b->backups)
        if (endpoint *w = ep_by(h); w && w->wait_token && w->wait_name == name)
            waiters.push_back(h);
    free_binding(name);
    if (!waiters.empty()) {
        endpoint *first = ep_by(waiters[0]);
        // The new binding takes the first waiter's own handle, so the name's old handle no longer
        // leads to it. The remaining waiters become its backups and stay parked.
        bind(*first, name);
        binding &nb = names_[name];
        for (size_t i = 1; i < waiters.size(); i++)
            nb.backups.push_back(waiters[i]);
        s_.answer_parked(first->conn, first->wait_token, [&nb](hook_call &pk) {
            pk.put(slot::two, nb.handle);
            pk.result = 0;
        });
        first->wait_token = 0;
    }
    k.result = 0;
    return outcome::done;
}

outcome ipc_service::h_debug(connection &c, hook_call &k)
{
    json j;
    j.obj();
    status_json(j);
    j.end_obj();
    // The tables go to the journal; the caller just gets a result of 0.
    s_.journal("ipc", &c, "tables", c.node, 0, j.str());
    k.result = 0;
    return outcome::done;
}

outcome ipc_service::h_info(connection &, hook_call &k)
{
    const hook_call::in_block *b = k.block(slot::one);
    if (!b || b->len < 8) {
        k.result = st::BADARG;
        return outcome::done;
    }
    uint64_t handle;
    memcpy(&handle, b->p, 8);
    resolved r = resolve(handle);
    if (!r.ep) {
        // The caller sees NOPHANDLE for an ended endpoint, a downed node and an unknown handle
        // alike, unlike h_send, which passes resolve's status on.
        k.result = r.status == st::PH_GONE || r.status == st::IPC_NODE_DOWN ? st::NOPHANDLE : r.status;
        return outcome::done;
    }
    endpoint *bk = nullptr;
    // A handle that belongs to an endpoint and not to a name gives no binding, so the name it is
    // primary of is searched for; the backup is found through that.
    if (!r.b)
        for (auto &[name, nb] : names_)
            if (nb.primary == r.ep->handle) {
                r.b = &nb;
                break;
            }
    if (r.b)
        for (uint64_t h : r.b->backups)
            if ((bk = ep_by(h)) != nullptr)
                break;
    uint32_t seq = r.ep->serial;
    // Packs the primary's node above the backup's, with 253 when there is no live backup. Nodes 2
    // and 1 give 0x0201; node 2 alone gives 0x02FD.
    uint32_t nodes = (static_cast<uint32_t>(r.ep->node) << 8) | (bk ? static_cast<uint32_t>(bk->node) : 253u);
    uint32_t ppid = r.ep->tid, bpid = bk ? bk->tid : 0;
    k.put(slot::one, seq);
    k.put(slot::two, nodes);
    k.put(slot::three, ppid);
    k.put(slot::four, bpid);
    k.result = 0;
    return outcome::done;
}

outcome ipc_service::h_backup(connection &, hook_call &k)
{
    std::string name;
    binding *b;
    if ((k.result = find_binding(k, name, &b)) != 0)
        return outcome::done;
    // Set beforehand to cover both an unbound name and one without a live backup.
    k.result = st::NOPHANDLE;
    if (b)
        for (uint64_t h : b->backups)
            if (ep_by(h)) {
                k.put(slot::two, h);
                k.result = 0;
                break;
            }
    return outcome::done;
}

outcome ipc_service::h_is(connection &, hook_call &k, bool primary)
{
    uint64_t h = k.arg[0];
    k.result = 0;
    binding *b = binding_of_handle(h);
    if (primary) {
        // A name's handle counts as primary while some endpoint serves it, even a promoted one.
        // The loop below also accepts a primary's own handle.
        if (b && ep_by(b->primary)) {
            k.result = 1;
            return outcome::done;
        }
        for (auto &[name, nb] : names_)
            if (nb.primary == h)
                k.result = 1;
        return outcome::done;
    }
    for (auto &[name, nb] : names_)
        if (std::find(nb.backups.begin(), nb.backups.end(), h) != nb.backups.end())
            k.result = 1;
    return outcome::done;
}

// A free name is bound at once, with the caller as primary, even for a wait. On a bound name the
// caller becomes a backup, listed once however often it registers. With wait it then parks until
// promoted, until the name is unbound, or until the time runs out.
outcome ipc_service::h_register(connection &c, hook_call &k, bool wait)
{
    if (!s_.ms().online(c.node)) {
        k.result = st::IPC_NODE_DOWN;
        return outcome::done;
    }
    std::string name;
    bool present;
    if ((k.result = read_name(k, name, present)) != 0)
        return outcome::done;
    if (!present || name.empty()) {
        k.result = st::NOPHANDLE;
        return outcome::done;
    }
    k.info = "\"name\":\"" + name + "\"";
    endpoint *e = ensure_ep(c);
    auto it = names_.find(name);
    if (it == names_.end()) {
        bind(*e, name);
        k.put(slot::two, e->handle);
        k.result = 0;
        return outcome::done;
    }
    binding &b = it->second;
    k.put(slot::two, b.handle);
    k.result = 0;
    if (b.primary == e->handle)
        return outcome::done;
    if (std::find(b.backups.begin(), b.backups.end(), e->handle) == b.backups.end())
        b.backups.push_back(e->handle);
    if (!wait)
        return outcome::done;
    // The handle put above belongs to the immediate answer. A parked call gets its output when it
    // is answered, and a timeout must not return a handle along with BLOCKED.
    k.out.clear();
    // The timeout captures the handle, not the pointer, because the endpoint may have gone by
    // then. A wait that times out leaves the caller registered as a backup.
    uint64_t h = e->handle;
    e->wait_name = name;
    e->wait_token = s_.park(c, 2000, [this, h](connection &pc) {
        if (endpoint *we = ep_by(h))
            we->wait_token = 0;
        s_.answer_parked(pc, [](hook_call &pk) { pk.result = st::BLOCKED; });
    });
    return outcome::parked;
}

outcome ipc_service::h_limits(connection &, hook_call &k)
{
    resolved r = resolve(k.arg[0]);
    if (!r.ep) {
        k.result = st::NOPHANDLE;
        return outcome::done;
    }
    // Zero and negative values leave a limit as it is. The minimum is taken in 64 bits before the
    // cast, so 5,000,000 becomes 1,048,576 and a value above 32 bits is capped, not cut to its low
    // word.
    if (static_cast<int64_t>(k.arg[1]) > 0)
        r.ep->send_limit = static_cast<uint32_t>(std::min<uint64_t>(k.arg[1], 1u << 20));
    if (static_cast<int64_t>(k.arg[2]) > 0)
        r.ep->recv_limit = static_cast<uint32_t>(std::min<uint64_t>(k.arg[2], 1u << 20));
    k.result = 0;
    return outcome::done;
}

/* ---- messages ---- */

outcome ipc_service::h_send(connection &c, hook_call &k, bool oneway)
{
    // Request and one-way send share this path. The descriptor, the list and the destination are
    // checked before ensure_ep, so a send refused by those checks leaves no new endpoint behind.
    k.result = st::IPC_NODE_DOWN;
    if (!s_.ms().online(c.node))
        return outcome::done;
    const hook_call::in_block *d = k.block(slot::one);
    if (!d || d->len != sizeof(qorsim_ipc_msg_t)) {
        k.result = st::BADARG;
        return outcome::done;
    }
    qorsim_ipc_msg_t desc;
    memcpy(&desc, d->p, sizeof(desc));
    std::vector<uint8_t> data;
    uint64_t size8;
    uint64_t count = k.arg[3];
    if ((k.result = read_list(k, count, &data, &size8)) != 0)
        return outcome::done;

    resolved r = resolve(k.arg[0]);
    if (!r.ep) {
        k.result = r.status;
        return outcome::done;
    }
    endpoint *me = ensure_ep(c);
    r = resolve(k.arg[0]); /* ensure_ep may have added an endpoint */
    endpoint *to = r.ep;
    std::string dest = r.b ? r.b->name : to->name;
    k.info = "\"dest\":\"" + dest + "\"";
    if (!s_.ms().online(to->node)) {
        k.result = st::IPC_NODE_DOWN;
        return outcome::done;
    }
    // Send faults are matched by destination name, so messages to an endpoint without a name do
    // not meet them.
    if (!dest.empty()) {
        if (s_.take_fault("ipc-queue-full", dest, to->node, c.node)) {
            k.result = st::QUEUE_FULL;
            return outcome::done;
        }
        if (const fault *f = s_.take_fault("ipc-send-fail", dest, to->node, c.node)) {
            k.result = f->status;
            return outcome::done;
        }
    }
    // Two separate bounds: the receiver's queue length, and for requests also the sender's
    // unanswered ones. With a send_limit of 4 and 4 outstanding, a fifth request is refused while
    // a one-way message may still go.
    if (to->queue.size() >= to->recv_limit || (!oneway && me->outstanding >= me->send_limit)) {
        k.result = st::QUEUE_FULL;
        return outcome::done;
    }

    message m;
    m.id = new_id();
    m.kind = oneway ? mkind::oneway : mkind::request;
    m.desc = desc;
    // The caller's code, version and tag pass through. Identity, sizes, reason and completion
    // fields are set here, whatever the caller put in them.
    m.desc.msg_id = m.id;
    m.desc.msg_src = word(*me);
    m.desc.msg_des = word(*to);
    m.desc.msg_sg_cnt = static_cast<int32_t>(count);
    m.desc.msg_size8 = static_cast<int32_t>(size8);
    m.desc.sys_reason = 0;
    m.desc.msg_cmpoff = 0;
    m.desc.msg_ncmp = 0;
    m.desc.msg_cmpsz8 = 0;
    m.desc.msg_cmps = 0;
    m.data = std::move(data);
    // A one-way message has no requester to answer, so it neither counts as outstanding nor enters
    // the sender's sent set.
    m.from_ep = oneway ? 0 : me->handle;
    m.from_pid = c.pid;
    m.to_ep = to->handle;
    m.dest_name = dest;
    if (!oneway) {
        m.counted = true;
        me->outstanding++;
        me->sent.insert(m.id);
    }
    uint32_t id = m.id;
    // The descriptor goes back to the caller, so that it learns the id, before m is moved into the
    // table.
    k.put(slot::one, m.desc);
    k.info += ",\"msg_id\":" + std::to_string(id) + ",\"size8\":" + std::to_string(size8);
    msgs_.emplace(id, std::move(m));
    k.result = 0;
    // Comes last, since a parked listen is answered within this call and deliver must find the
    // message in msgs_.
    enqueue(*to, {id, false});
    return outcome::done;
}

outcome ipc_service::h_listen(connection &c, hook_call &k, bool on_handle)
{
    if (!s_.ms().online(c.node)) {
        k.result = st::IPC_NODE_DOWN;
        return outcome::done;
    }
    endpoint *e = ensure_ep(c);
    // The variant that names a handle has its flags and timeout one argument further on.
    uint64_t flags = on_handle ? k.arg[2] : k.arg[1];
    int64_t timeout = static_cast<int64_t>(on_handle ? k.arg[3] : k.arg[2]);
    if (on_handle) {
        resolved r = resolve(k.arg[1]);
        // The handle must lead to the caller's own endpoint. A name's handle is accepted if the
        // caller is its present primary; a handle that leads nowhere fails here too.
        if (r.ep != e) {
            k.result = st::BADARG;
            return outcome::done;
        }
    }
    // A waiting message is taken whatever the flags say. A listen therefore parks just when the
    // queue is empty, and the next message enqueued answers it.
    if (!e->queue.empty()) {
        deliver(*e, k);
        return outcome::done;
    }
    if (!(flags & listen_blocked)) {
        k.result = st::BLOCKED;
        return outcome::done;
    }
    uint64_t h = e->handle;
    e->listen_conn = c.id;
    e->listen_token = s_.park(c, timeout < 0 ? -1 : timeout, [this, h](connection &pc) {
        // Without clearing the token, the next message would be used to answer a listen that has
        // already ended, instead of staying queued.
        if (endpoint *le = ep_by(h))
            le->listen_token = 0;
        s_.answer_parked(pc, [](hook_call &pk) { pk.result = st::BLOCKED; });
    });
    return outcome::parked;
}

// The result is the number of bytes copied. An unknown id, the wrong state or caller, and a bad
// capacity list all give 0, and leave the message as it was.
outcome ipc_service::h_read(connection &c, hook_call &k, bool reply)
{
    k.result = 0;
    uint32_t id = static_cast<uint32_t>(k.arg[0]);
    k.info = "\"msg_id\":" + std::to_string(id);
    auto it = msgs_.find(id);
    if (it == msgs_.end())
        return outcome::done;
    message &m = it->second;
    std::vector<uint8_t> *src;
    if (reply) {
        // A reply can be read after a listen has handed over its descriptor, and by the requesting
        // endpoint alone. The test for 0 keeps a connection without an endpoint from matching a
        // request whose from_ep was cleared.
        if (m.kind != mkind::request || m.state != mstate::reply_seen || m.from_ep != c.endpoint ||
            !c.endpoint)
            return outcome::done;
        src = &m.rdata;
    } else {
        if (m.kind == mkind::notice || m.state != mstate::delivered || m.to_pid != c.pid || m.data_read)
            return outcome::done;
        src = &m.data;
    }
    uint64_t count = k.arg[2];
    uint64_t cap = 0;
    if (count > 0) {
        const hook_call::in_block *caps = k.block(slot::two);
        if (count > max_list_elems || !caps || caps->len != count * 8) /* bounded before multiplying */
            return outcome::done;
        for (uint64_t i = 0; i < count; i++) {
            uint64_t l;
            memcpy(&l, caps->p + i * 8, 8);
            // Each capacity is limited before the multiplication and the total after each
            // addition, so large values cannot overflow.
            cap += std::min<uint64_t>(l, max_size8) * 8;
            cap = std::min<uint64_t>(cap, QORSIM_IPC_MAX_DATA);
        }
    }
    // A short buffer cuts the data and the rest is lost, as the message is used up below. With 40
    // bytes stored and capacities of 2 and 2, the caller gets 32.
    size_t n = std::min<uint64_t>(cap, src->size());
    if (n)
        k.put(slot::three, src->data(), n);
    k.result = static_cast<int>(n);
    if (reply || m.kind == mkind::oneway) {
        finish_msg(id);
    } else {
        // A request must outlive its read, because h_reply still needs its descriptor and sender.
        // Its data is freed now, and the flag makes a second read return 0.
        m.data_read = true;
        m.data.clear();
        m.data.shrink_to_fit();
    }
    return outcome::done;
}

outcome ipc_service::h_reply(connection &c, hook_call &k)
{
    uint32_t id = static_cast<uint32_t>(k.arg[0]);
    k.info = "\"msg_id\":" + std::to_string(id);
    // A notice expects no answer; replying to one merely acknowledges it and frees its id.
    if (notices_.erase(id)) {
        k.result = 0;
        return outcome::done;
    }
    auto it = msgs_.find(id);
    // The request must have been delivered to this process and not yet answered. A second reply
    // finds the state past delivered and gets NO_REQ.
    if (it == msgs_.end() || it->second.kind != mkind::request || it->second.state != mstate::delivered ||
        it->second.to_pid != c.pid) {
        k.result = st::NO_REQ;
        return outcome::done;
    }
    message &m = it->second;
    std::vector<uint8_t> data;
    uint64_t size8;
    // A malformed list returns before anything changes, so the server can still reply properly.
    if ((k.result = read_list(k, k.arg[3], &data, &size8)) != 0)
        return outcome::done;
    k.result = 0;
    endpoint *r = ep_by(m.from_ep);
    // The server is told its reply succeeded even when nobody will get it; the journal alone
    // records the drop.
    bool dropped = !r || m.cancelled;
    if (!dropped && !m.dest_name.empty() && s_.take_fault("ipc-drop-replies", m.dest_name, c.node, c.node))
        dropped = true;
    if (dropped) {
        s_.journal("ipc", &c, "reply dropped", c.node, 0, json().obj().kv("msg_id", id).end_obj().str());
        finish_msg(id);
        return outcome::done;
    }
    if (endpoint *t = ep_by(m.to_ep))
        t->received.erase(id);
    endpoint *me = ep_of(c);
    // A replying connection without an endpoint of its own gets a source word built from its node
    // and thread: node 2 and thread 300 give 0x12C02.
    m.rdesc = reply_desc(m, me ? word(*me) : static_cast<uint32_t>(c.node & 0xFF) | (c.tid << 8));
    m.rdesc.msg_sg_cnt = static_cast<int32_t>(k.arg[3]);
    m.rdesc.msg_size8 = static_cast<int32_t>(size8);
    m.rdesc.usr_reason = static_cast<int32_t>(k.arg[1]);
    m.rdata = std::move(data);
    m.state = mstate::replied;
    // The requester's slot frees as soon as the reply is queued, not when it is read. Replies are
    // queued without regard to recv_limit, so a full queue does not lose them.
    retire(m);
    enqueue(*r, {id, true});
    return outcome::done;
}

outcome ipc_service::h_cancel(connection &c, hook_call &k)
{
    uint32_t id = static_cast<uint32_t>(k.arg[0]);
    k.info = "\"msg_id\":" + std::to_string(id);
    k.result = 0;
    if (notices_.erase(id))
        return outcome::done;
    auto it = msgs_.find(id);
    if (it == msgs_.end() || it->second.kind != mkind::request) {
        k.result = st::NO_REQ;
        return outcome::done;
    }
    message &m = it->second;
    // Either side may cancel, matched by process. A process that is both requester and receiver is
    // treated as the requester.
    bool requester = m.from_pid == c.pid;
    bool receiver = m.state == mstate::delivered && m.to_pid == c.pid;
    if (!requester && !receiver) {
        k.result = st::NO_REQ;
        return outcome::done;
    }
    if (receiver && !requester) {
        /* The server withdraws a request it will not answer: the requester
         * is told at once. */
        error_reply(m, st::CANCEL);
        return outcome::done;
    }
    switch (m.state) {
    case mstate::queued:
        // The id must leave the server's queue together with the message, or a later listen would
        // pop it, find nothing and end with BLOCKED.
        if (endpoint *t = ep_by(m.to_ep)) {
            auto &q = t->queue;
            q.erase(
                std::remove_if(q.begin(), q.end(), [id](const qitem &x) { return x.id == id && !x.reply; }),
                q.end());
        }
        finish_msg(id);
        break;
    case mstate::delivered:
        // The server already holds the request, so the message stays and can still be read and
        // answered; h_reply then drops the reply.
        m.cancelled = true;
        if (endpoint *r = ep_by(m.from_ep))
            r->sent.erase(id);
        // Must precede the clearing of from_ep, through which retire finds the requester whose
        // count it lowers.
        retire(m);
        m.from_ep = 0;
        break;
    case mstate::replied:
        // The reply still waits in the requester's own queue and is taken out there, for the same
        // reason as a queued request.
        if (endpoint *r = ep_by(m.from_ep)) {
            auto &q = r->queue;
            q.erase(
                std::remove_if(q.begin(), q.end(), [id](const qitem &x) { return x.id == id && x.reply; }),
                q.end());
        }
        finish_msg(id);
        break;
    case mstate::reply_seen: finish_msg(id); break;
    }
    return outcome::done;
}

/* ---- inspection ---- */

uint64_t ipc_service::unread_by(const message &m)
{
    // Gives the endpoint that has been handed a message but not fetched its data, or 0. Messages
    // still queued do not count, nor do requests a server holds.
    if (m.state == mstate::reply_seen)
        return m.from_ep;
    if (m.kind == mkind::oneway && m.state == mstate::delivered)
        return m.to_ep;
    return 0;
}

// Writes into an object that the caller has opened and will close. Endpoints are sorted by handle,
// so that two dumps of the same state list them alike.
void ipc_service::status_json(json &j) const
{
    j.arr("endpoints");
    std::vector<uint64_t> hs;
    for (auto &[h, e] : eps_)
        hs.push_back(h);
    std::sort(hs.begin(), hs.end());
    // Unread messages are tallied in one pass over the table, instead of a scan for each endpoint.
    std::unordered_map<uint64_t, uint64_t> unread;
    for (auto &[id, m] : msgs_)
        if (uint64_t h = unread_by(m))
            unread[h]++;
    for (uint64_t h : hs) {
        const endpoint &e = eps_.at(h);
        j.obj()
            .kv("handle", e.handle)
            .kv("node", e.node)
            .kv("pid", static_cast<int64_t>(e.pid))
            .kv("tid", e.tid)
            .kv("name", e.name)
            .kv("queued", static_cast<uint64_t>(e.queue.size()))
            .kv("outstanding", e.outstanding)
            .kv("unread", unread.count(h) ? unread[h] : 0)
            .end_obj();
    }
    j.end_arr();
    j.arr("names");
    for (auto &[name, b] : names_) {
        j.obj().kv("name", name).kv("handle", b.handle).kv("primary", b.primary);
        j.arr("backups");
        for (uint64_t h : b.backups)
            j.val(static_cast<int64_t>(h));
        j.end_arr();
        j.end_obj();
    }
    j.end_arr();
    j.kv("messages", static_cast<uint64_t>(msgs_.size()));
}

} // namespace qorsim
