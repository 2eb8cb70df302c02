/*
 * The event manager of every node: EMCMD_POST, EMCMD_POST_BATCHED,
 * EMCMD_NEXTEVT (parked up to its ticks), EMCMD_ACKEVT, EMCMD_RSTEVT and
 * EMCMD_GETINCN; kernel-posted events and the event listing of the control
 * interface; the em fault switches.
 *
 * Each node keeps a store of its events and, per consumer identity, a queue
 * of undelivered events and a set of delivered, unacknowledged ones.
 *
 * Invariants:
 *  1. An event is in at most one of an identity's queue and its
 *     unacknowledged set; its per-identity state says which (or acked).
 *  2. A queue is in posting order, except that redelivered events go back
 *     to its head in posting order.
 *  3. Every known identity receives every event posted after it became
 *     known; FILTER, HALVEX and WEXTOR are known from the start, any other
 *     identity from its first fetch.
 *  4. An event id is (id, eincn): ids restart at 1 with each incarnation of
 *     the node, eincn is the node's boot time of that incarnation.
 *
 * Redelivery (unacknowledged → head of the queue) happens at EMCMD_RSTEVT,
 * at a fetch from a new consumer pid, and when the node goes down.  An ack
 * of an event that was delivered and now waits for redelivery takes it off
 * the queue: an acknowledged event never comes back.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "control.h"
#include "core.h"
#include "json.h"
#include "qorsim/em.h"
#include "qorsim/ioctl_names.h"

namespace qorsim {

namespace {

// Counted per node, over all its stored events, whether acknowledged or not.
constexpr size_t store_cap = 100000;
constexpr int tick_ms = 10;

// The state of one event for one identity. It goes from queued to unacked to acked, and redelivery
// takes it from unacked back to queued. It stays none when the identity was not yet known at
// posting.
enum class est : uint8_t { none, queued, unacked, acked };

const char *est_name(est e)
{
    switch (e) {
    case est::none: return "none";
    case est::queued: return "queued";
    case est::unacked: return "unacked";
    case est::acked: return "acked";
    }
    return "?";
}

// bytes is the whole event, header included, as post() rewrote it. delivered stays set through a
// redelivery; it tells a queued event that was fetched before from one that never was, which state
// alone cannot.
struct stored_event {
    uint32_t id = 0;
    uint64_t eincn = 0;
    std::vector<uint8_t> bytes;
    std::array<est, QORSIM_CONSUMERS> state{};
    std::array<bool, QORSIM_CONSUMERS> delivered{}; /* handed out at least once */

    const qorsim_evt_t *hdr() const { return reinterpret_cast<const qorsim_evt_t *>(bytes.data()); }
};

// queue and unacked hold sequence numbers that must exist in the node's events, since they are
// looked up with at(), which throws on a missing key. A pid of 0 means no consumer has been
// recorded yet. The ordered set gives redelivery its posting order.
struct consumer {
    bool known = false;
    int32_t pid = 0;
    std::deque<uint64_t> queue; /* store sequence numbers */
    std::set<uint64_t> unacked;
};

// Names a parked fetch by connection id and park token instead of a pointer, so an entry may
// outlast the fetch; wake() drops it when parked_conn() finds nothing.
struct fetcher {
    uint64_t conn;
    uint64_t token;
    int cid;
};

struct node_store {
    std::map<uint64_t, stored_event> events; /* by store sequence */
    // Unlike next_id, this never restarts, neither on a reboot nor in reset(), so sequence numbers
    // stay unique and in posting order across incarnations.
    uint64_t next_seq = 1;
    uint32_t next_id = 1;
    uint32_t incn = 0;
    uint64_t eincn = 0;
    std::array<consumer, QORSIM_CONSUMERS> cons;
    std::deque<fetcher> fetchers;

    node_store() { reset(); }
    void reset()
    {
        events.clear();
        next_id = 1;
        for (consumer &k : cons)
            k = consumer{};
        cons[0].known = cons[1].known = cons[2].known = true; /* FILTER, HALVEX, WEXTOR */
    }
};

// Seconds go in the upper 32 bits and the remaining microseconds in the lower: 1500000 becomes 1
// and 500000, that is 4295467296.
uint64_t packed_us(int64_t us)
{
    return (static_cast<uint64_t>(us / 1000000) << 32) | static_cast<uint64_t>(us % 1000000);
}

int em_result(const std::string &s)
{
    if (s == "EM_BUSY")
        return QORSIM_EM_BUSY;
    if (s == "EM_NO_MEM")
        return QORSIM_EM_NO_MEM;
    if (s == "EM_EIO")
        return QORSIM_EM_EIO;
    long long v;
    // A plain number from 1 to 255 is taken as the result itself; "0" and "256" give -1, which the
    // caller treats as an error. Zero is left out because it means the event was accepted.
    return ctl::to_int(s, v) && v > 0 && v < 256 ? static_cast<int>(v) : -1;
}

/* An event's payload as text: printable ASCII as it is, other bytes as \xNN. */
std::string payload_text(const std::vector<uint8_t> &bytes)
{
    std::string out;
    for (size_t i = QORSIM_EVT_HDR; i < bytes.size(); i++) {
        uint8_t c = bytes[i];
        // The backslash is escaped too, so a \x in the text always starts an escape: the bytes 41
        // 0A 5C become A\x0a\x5c.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char b[8];
            snprintf(b, sizeof(b), "\\x%02x", c);
            out += b;
        }
    }
    return out;
}

// Posts from ioctls, the kernel hook and the control command all go through post(), which stores
// and queues but answers nobody; the caller then runs wake() to serve parked fetches. The
// callbacks registered in the constructor capture this, so the object must stay at its address and
// live as long as the sim can call them.
class event_service {
public:
    explicit event_service(sim &s);

private:
    node_store &store(int n);
    int post(int n, const uint8_t *evt, size_t avail, const connection *c, uint32_t *id_out);
    void drop_oldest(int n, node_store &ns);
    void deliver(node_store &ns, int cid, ioctl_call &call);
    void wake(int n);
    void redeliver(node_store &ns, int cid);
    bool ack_redelivered(node_store &ns, int cid, const qorsim_evt_id_t &id);

    outcome do_post(connection &c, ioctl_call &call);
    outcome do_batch(connection &c, ioctl_call &call);
    outcome do_next(connection &c, ioctl_call &call);
    outcome do_ack(connection &c, ioctl_call &call);
    outcome do_rst(connection &c, ioctl_call &call);

    std::string cmd_event(const std::vector<std::string> &a);
    std::string cmd_fault(const std::vector<std::string> &a);

    sim &s_;
    std::array<node_store, QORSIM_MAX_NODES> nodes_;
};

event_service::event_service(sim &s) : s_(s)
{
    using namespace cmd;
    s_.on_ioctl(EMCMD_POST, [this](connection &c, ioctl_call &k) { return do_post(c, k); });
    s_.on_ioctl(EMCMD_POST_BATCHED, [this](connection &c, ioctl_call &k) { return do_batch(c, k); });
    s_.on_ioctl(EMCMD_NEXTEVT, [this](connection &c, ioctl_call &k) { return do_next(c, k); });
    s_.on_ioctl(EMCMD_ACKEVT, [this](connection &c, ioctl_call &k) { return do_ack(c, k); });
    s_.on_ioctl(EMCMD_RSTEVT, [this](connection &c, ioctl_call &k) { return do_rst(c, k); });
    s_.on_ioctl(EMCMD_GETINCN, [this](connection &, ioctl_call &call) {
        if (!call.need(sizeof(qorsim_getincn_t)))
            return outcome::done;
        // Goes through store() so that the first request after a reboot already sees the new
        // eincn.
        call.at<qorsim_getincn_t>(0)->eincn = store(call.target).eincn;
        call.ok(sizeof(qorsim_getincn_t));
        return outcome::done;
    });
    // Events survive the node going down. Those fetched but not acknowledged are queued again, so
    // that they are handed out once more.
    s_.on_node_down([this](int n) {
        node_store &ns = store(n);
        for (int cid = 0; cid < QORSIM_CONSUMERS; cid++)
            redeliver(ns, cid);
    });
    s_.kernel_post = [this](int n, const uint8_t *evt, size_t len, uint32_t *id) {
        int r = post(n, evt, len, nullptr, id);
        // post() only queues, so the wake is needed here; it changes nothing for a parked fetch
        // whose queue is still empty.
        wake(n);
        return r;
    };
    control_service &cs = s_.control();
    cs.add("event", [this](const std::vector<std::string> &a) { return cmd_event(a); });
    cs.add("fault em", [this](const std::vector<std::string> &a) { return cmd_fault(a); });
    cs.add("node reset", [this](const std::vector<std::string> &a) {
        int n;
        ctl::opts o = ctl::parse(a, 3, {"cold"});
        if (a.size() < 3 || !ctl::to_node(a[2], n) || !o.has("cold"))
            return ctl::error("usage: node reset N --cold");
        // Drops the events and all consumer state, but keeps the parked fetches and the sequence
        // counter.
        nodes_[n].reset();
        s_.journal("node", nullptr, "node reset cold", n, 0);
        return ctl::okay();
    });
    cs.add_wait("event", [this](const std::vector<std::string> &a, std::function<bool()> &cond,
                                std::function<std::string()> &) {
        int n;
        long long cid = -1, id = -1;
        ctl::opts o = ctl::parse(a, 3, {});
        // Both start at -1, which the ranges do not allow, so a value still negative here means
        // the option was left out.
        if (!ctl::to_node(a[2], n) || !o.num("consumer", cid, 0, QORSIM_CONSUMERS - 1) ||
            !o.num("acked", id, 1, 0xFFFFFFFFll) || cid < 0 || id < 0)
            return ctl::error("usage: wait event N --consumer C --acked ID");
        // Captures by value because the condition is evaluated after this function has returned.
        // It searches from the newest event, since ids restart with each incarnation: if two
        // events have id 5, only the later one counts.
        cond = [this, n, cid, id] {
            const node_store &ns = nodes_[n];
            for (auto it = ns.events.rbegin(); it != ns.events.rend(); ++it)
                if (it->second.id == static_cast<uint32_t>(id))
                    return it->second.state[static_cast<size_t>(cid)] == est::acked;
            return false;
        };
        return std::string();
    });
}

/* The node's store, reset to a new incarnation when the node rebooted. */
node_store &event_service::store(int n)
{
    node_store &ns = nodes_[n];
    const node_info &ni = s_.ms().nodes[n];
    // Only the numbering changes with a new incarnation. Events and queues are kept, so events
    // from before the reboot can still be fetched under their old eincn. Code that reads nodes_[n]
    // directly does not trigger this step.
    if (ns.incn != ni.incn) {
        ns.incn = ni.incn;
        ns.eincn = packed_us(ni.boot_wall_us);
        ns.next_id = 1;
    }
    return ns;
}

/* Judges and stores one event; returns its EM_ result. */
int event_service::post(int n, const uint8_t *evt, size_t avail, const connection *c, uint32_t *id_out)
{
    if (avail < QORSIM_EVT_HDR)
        return QORSIM_EM_INVAL;
    qorsim_evt_t h;
    // Copied out because an event inside a batch may start at an address not aligned for the
    // structure.
    memcpy(&h, evt, sizeof(h));
    // Tested before the comparison with avail, so an oversized length is reported as too big even
    // when the bytes are not all there.
    if (h.total_len > QORSIM_EVT_MAX)
        return QORSIM_EM_TOO_BIG;
    if (h.total_len < QORSIM_EVT_HDR || h.total_len > avail || h.type <= 0 || h.type >= QORSIM_EVT_TYPE_LIMIT)
        return QORSIM_EM_INVAL;
    // Comes after the checks and before an id is taken: a malformed event does not reach the fault
    // lookup, and an event refused by a fault leaves no gap in the ids.
    if (const fault *f = s_.take_fault("em-post", "post", n, c ? c->node : -1))
        return f->result;

    node_store &ns = store(n);
    stored_event e;
    e.id = ns.next_id++;
    e.eincn = ns.eincn;
    e.bytes.assign(evt, evt + h.total_len);
    // The id, node and time in the stored copy are set here, whatever the poster put there. The
    // poster's own buffer is left as it was.
    auto *eh = reinterpret_cast<qorsim_evt_t *>(e.bytes.data());
    eh->evt_id.id = e.id;
    eh->evt_id.nid = static_cast<uint8_t>(n);
    memset(eh->evt_id.pad, 0, sizeof(eh->evt_id.pad));
    eh->evt_id.eincn = e.eincn;
    eh->evt_time = packed_us(node_wall_us(s_, n));
    uint64_t seq = ns.next_seq++;
    // An identity not known yet keeps state none for this event and will not receive it later.
    for (int cid = 0; cid < QORSIM_CONSUMERS; cid++)
        if (ns.cons[cid].known) {
            ns.cons[cid].queue.push_back(seq);
            e.state[cid] = est::queued;
        }
    if (id_out)
        *id_out = e.id;
    // Written before the emplace below, which moves e away.
    s_.journal("em", c, "event posted", n, 0,
               json().obj().kv("id", e.id).kv("type", h.type).kv("class", h.evt_class).end_obj().str());
    ns.events.emplace(seq, std::move(e));
    // One event is added per call, so dropping one is enough to return to the cap. The map is
    // ordered by sequence, so the one dropped is the oldest, not the one just stored.
    if (ns.events.size() > store_cap)
        drop_oldest(n, ns);
    return QORSIM_EM_SUCCESS;
}

// The store must not be empty. The sequence number is removed from all queues and unacknowledged
// sets before the event is erased, because later lookups through at() would throw on one left
// behind. An event can be lost this way before anybody has fetched it.
void event_service::drop_oldest(int n, node_store &ns)
{
    auto it = ns.events.begin();
    uint64_t seq = it->first;
    for (consumer &k : ns.cons) {
        k.unacked.erase(seq);
        // When the oldest event is next in line, popping it saves the scan. The scan also runs
        // when seq is not queued at all, and then removes nothing.
        if (!k.queue.empty() && k.queue.front() == seq)
            k.queue.pop_front();
        else
            k.queue.erase(std::remove(k.queue.begin(), k.queue.end(), seq), k.queue.end());
    }
    s_.journal("em", nullptr, "event dropped", n, 0, json().obj().kv("id", it->second.id).end_obj().str());
    ns.events.erase(it);
}

// The identity's queue must not be empty. The event leaves the queue and enters the unacknowledged
// set together with its state change, so the three agree. Used both for an immediate answer and
// for a parked call from wake().
void event_service::deliver(node_store &ns, int cid, ioctl_call &call)
{
    consumer &k = ns.cons[cid];
    uint64_t seq = k.queue.front();
    k.queue.pop_front();
    stored_event &e = ns.events.at(seq);
    e.state[cid] = est::unacked;
    e.delivered[cid] = true;
    k.unacked.insert(seq);
    auto *m = call.at<qorsim_nextevt_t>(0);
    m->err = QORSIM_EM_SUCCESS;
    memcpy(call.buf.data() + QORSIM_NEXTEVT_EVT_OFF, e.bytes.data(), e.bytes.size());
    // The reply ends with the event, so its length varies: the offset plus the event's own total
    // length.
    call.ok(static_cast<uint32_t>(QORSIM_NEXTEVT_EVT_OFF + e.bytes.size()));
}

/* Answers the parked fetches of node n whose queue has an event now. */
void event_service::wake(int n)
{
    node_store &ns = nodes_[n];
    std::deque<fetcher> keep;
    // The list is taken out first, so a fetch parked while answers are being sent is added to an
    // empty list and not to the one being walked.
    std::deque<fetcher> now = std::move(ns.fetchers);
    ns.fetchers.clear();
    for (const fetcher &f : now) {
        connection *c = s_.parked_conn(f.conn, f.token);
        if (!c)
            continue;
        // Checked again for each fetch because deliver() removes an event. With one event and two
        // parked fetches of the same identity, the first is answered and the second stays parked.
        if (ns.cons[f.cid].queue.empty()) {
            keep.push_back(f);
            continue;
        }
        s_.answer_parked(*c, [this, &ns, &f](ioctl_call &call) { deliver(ns, f.cid, call); });
    }
    // Fetches that were waiting before stay ahead of any that arrived during the loop.
    for (const fetcher &f : ns.fetchers)
        keep.push_back(f);
    ns.fetchers = std::move(keep);
}

void event_service::redeliver(node_store &ns, int cid)
{
    consumer &k = ns.cons[cid];
    // Walks from the newest to the oldest because each one is pushed to the front: with 3 and 5
    // unacknowledged and 7 queued, the queue becomes 5 7 and then 3 5 7. No parked fetch is
    // answered here; that is left to the caller.
    for (auto it = k.unacked.rbegin(); it != k.unacked.rend(); ++it) {
        k.queue.push_front(*it);
        ns.events.at(*it).state[cid] = est::queued;
    }
    k.unacked.clear();
}

/* Acknowledges a delivered event now queued for redelivery. */
bool event_service::ack_redelivered(node_store &ns, int cid, const qorsim_evt_id_t &id)
{
    consumer &k = ns.cons[cid];
    auto hit = std::find_if(k.queue.begin(), k.queue.end(), [&](uint64_t seq) {
        const stored_event &e = ns.events.at(seq);
        // Requires delivered, so an event still waiting for its first fetch cannot be
        // acknowledged. Both id and eincn must match, because the id alone repeats across
        // incarnations.
        return e.delivered[cid] && e.id == id.id && e.eincn == id.eincn;
    });
    if (hit == k.queue.end())
        return false;
    ns.events.at(*hit).state[cid] = est::acked;
    k.queue.erase(hit);
    return true;
}

outcome event_service::do_post(connection &c, ioctl_call &call)
{
    if (!call.need(QORSIM_POST_EVT_OFF))
        return outcome::done;
    uint32_t id = 0;
    // Counts the bytes really present, not io_total: need() grows the buffer only up to the
    // event's offset, so the event itself must have been sent in full.
    size_t avail = call.buf.size() - QORSIM_POST_EVT_OFF;
    int err = post(call.target, call.buf.data() + QORSIM_POST_EVT_OFF, avail, &c, &id);
    // A refused event is reported in err while the ioctl itself succeeds; only a buffer that is
    // too small fails the call.
    call.at<qorsim_evt_post_t>(0)->err = err;
    call.ok(QORSIM_POST_EVT_OFF);
    if (err == 0)
        wake(call.target);
    return outcome::done;
}

/* Events back to back from 600 to io_len; each is judged alone and err is
 * that of the last one refused. */
outcome event_service::do_batch(connection &c, ioctl_call &call)
{
    if (!call.need(QORSIM_POST_EVT_OFF))
        return outcome::done;
    // io_len comes from the caller and may exceed what was sent, so the smaller of the two ends
    // the walk. If it does not reach past the first offset, nothing is posted and err is 0.
    size_t end = std::min<size_t>(call.hdr()->io_len, call.buf.size());
    size_t off = QORSIM_POST_EVT_OFF;
    int err = 0;
    bool any = false;
    while (off < end) {
        if (end - off < QORSIM_EVT_HDR) {
            err = QORSIM_EM_INVAL;
            break;
        }
        uint32_t len;
        memcpy(&len, call.buf.data() + off + offsetof(qorsim_evt_t, total_len), sizeof(len));
        // The length is needed to find the next event, so one that does not fit ends the batch;
        // events already posted stay. An oversized event that lies fully within the buffer is
        // refused by post() instead, and the walk goes on after it.
        if (len < QORSIM_EVT_HDR || len > end - off) {
            err = len > QORSIM_EVT_MAX ? QORSIM_EM_TOO_BIG : QORSIM_EM_INVAL;
            break; /* the next event cannot be found */
        }
        int r = post(call.target, call.buf.data() + off, len, &c, nullptr);
        if (r != 0)
            err = r;
        else
            any = true;
        off += len;
    }
    call.at<qorsim_evt_post_t>(0)->err = err;
    call.ok(QORSIM_POST_EVT_OFF);
    // Waking waits until the whole batch is queued, and is skipped if no event was accepted.
    if (any)
        wake(call.target);
    return outcome::done;
}

outcome event_service::do_next(connection &c, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_nextevt_t)))
        return outcome::done;
    auto *m = call.at<qorsim_nextevt_t>(0);
    int n = call.target;
    node_store &ns = store(n);
    // Must precede the use of c_id as an index. The refusal goes into err and the ioctl itself
    // succeeds.
    if (m->c_id < 0 || m->c_id >= QORSIM_CONSUMERS) {
        m->err = QORSIM_EM_INVAL;
        call.ok(QORSIM_NEXTEVT_EVT_OFF);
        return outcome::done;
    }
    int cid = m->c_id;
    consumer &k = ns.cons[cid];
    k.known = true;
    // Another pid has taken over the identity, so what the former one fetched and did not
    // acknowledge goes back to the queue and may be handed out right below. The entry is journaled
    // first because redeliver() empties the set it counts.
    if (k.pid != 0 && k.pid != m->c_pid) {
        s_.journal("em", &c, "new consumer", n, 0,
                   json()
                       .obj()
                       .kv("consumer", cid)
                       .kv("pid", m->c_pid)
                       .kv("redelivered", static_cast<uint64_t>(k.unacked.size()))
                       .end_obj()
                       .str());
        redeliver(ns, cid);
    }
    k.pid = m->c_pid;
    if (!k.queue.empty()) {
        deliver(ns, cid, call);
        return outcome::done;
    }
    if (m->blocking && m->num_ticks > 0) {
        // Widened before multiplying so that a large tick count cannot overflow an int; 300 ticks
        // give 3000 ms.
        int64_t ms = static_cast<int64_t>(m->num_ticks) * tick_ms;
        // On expiry the fetch is answered with no event. Its entry in fetchers stays until the
        // next wake(), which finds no parked call for the token and drops it.
        uint64_t token = s_.park(c, ms, [this](connection &pc) {
            s_.answer_parked(pc, [](ioctl_call &pcall) {
                pcall.at<qorsim_nextevt_t>(0)->err = QORSIM_EM_NO_MORE_EVENTS;
                pcall.ok(QORSIM_NEXTEVT_EVT_OFF);
            });
        });
        // c.park is filled in after s_.park() has set it up; the call itself is moved into it by
        // run_ioctl() once parked is returned.
        c.park->target = n;
        c.park->fail_on_down = true;
        ns.fetchers.push_back({c.id, token, cid});
        return outcome::parked;
    }
    m->err = QORSIM_EM_NO_MORE_EVENTS;
    call.ok(QORSIM_NEXTEVT_EVT_OFF);
    return outcome::done;
}

/* Acknowledges every known id; one unknown id makes err EM_INVAL. */
outcome event_service::do_ack(connection &c, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_ackevt_t)))
        return outcome::done;
    auto *a = call.at<qorsim_ackevt_t>(0);
    int n = call.target;
    node_store &ns = store(n);
    // How many ids fit in the bytes that follow the structure. A cnt of 4 with room for 3 is
    // refused before any id is acknowledged.
    size_t room = (call.buf.size() - sizeof(qorsim_ackevt_t)) / sizeof(qorsim_evt_id_t);
    // The sign of cnt is tested before the cast, which would turn a negative count into a huge
    // one.
    if (a->c_id < 0 || a->c_id >= QORSIM_CONSUMERS || a->cnt < 0 || static_cast<size_t>(a->cnt) > room) {
        a->err = QORSIM_EM_INVAL;
        call.ok(sizeof(qorsim_ackevt_t));
        return outcome::done;
    }
    consumer &k = ns.cons[a->c_id];
    int err = 0, acked = 0;
    for (int i = 0; i < a->cnt; i++) {
        qorsim_evt_id_t id;
        memcpy(&id, call.buf.data() + sizeof(qorsim_ackevt_t) + i * sizeof(id), sizeof(id));
        auto hit = std::find_if(k.unacked.begin(), k.unacked.end(), [&](uint64_t seq) {
            const stored_event &e = ns.events.at(seq);
            return e.id == id.id && e.eincn == id.eincn;
        });
        // Looks among the unacknowledged events first, then among those queued for redelivery. An
        // id listed twice is acknowledged the first time and found in neither place the second,
        // which sets err; the other ids still count.
        if (hit != k.unacked.end()) {
            ns.events.at(*hit).state[a->c_id] = est::acked;
            k.unacked.erase(hit);
            acked++;
        } else if (ack_redelivered(ns, a->c_id, id)) {
            acked++;
        } else {
            err = QORSIM_EM_INVAL;
        }
    }
    a->err = err;
    call.ok(sizeof(qorsim_ackevt_t));
    s_.journal("em", &c, "events acked", n, err,
               json().obj().kv("consumer", a->c_id).kv("count", acked).end_obj().str());
    return outcome::done;
}

outcome event_service::do_rst(connection &c, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_rstevt_t)))
        return outcome::done;
    auto *r = call.at<qorsim_rstevt_t>(0);
    int n = call.target;
    node_store &ns = store(n);
    if (r->c_id < 0 || r->c_id >= QORSIM_CONSUMERS) {
        // A bad identity fails the ioctl itself here, whereas fetch and ack report it in their err
        // field.
        call.fail(st::INVALID, "qorsim: consumer identity %d out of range", r->c_id);
        return outcome::done;
    }
    consumer &k = ns.cons[r->c_id];
    k.known = true;
    // Recording the pid now keeps the next fetch from the same process from being taken for a new
    // consumer and causing a second redelivery.
    k.pid = r->c_pid;
    // Journaled before redeliver(), which clears the set being counted.
    s_.journal("em", &c, "redeliver", n, 0,
               json()
                   .obj()
                   .kv("consumer", r->c_id)
                   .kv("count", static_cast<uint64_t>(k.unacked.size()))
                   .end_obj()
                   .str());
    redeliver(ns, r->c_id);
    call.ok(sizeof(qorsim_rstevt_t));
    // Redelivered events may be just what a parked fetch of this identity is waiting for.
    wake(n);
    return outcome::done;
}

bool unhex(const std::string &hex, std::vector<uint8_t> &out)
{
    if (hex.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v;
        // Both characters are checked because sscanf with %x would also accept blanks or a sign.
        // "0aFF" gives 10 and 255. On failure out may hold the bytes converted so far.
        if (!isxdigit(static_cast<unsigned char>(hex[i])) ||
            !isxdigit(static_cast<unsigned char>(hex[i + 1])) || sscanf(hex.c_str() + i, "%2x", &v) != 1)
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

/* event post N --raw HEX [--repeat K] | event list N [--consumer C] [--since SEQ] */
std::string event_service::cmd_event(const std::vector<std::string> &a)
{
    int n;
    if (a.size() < 3 || !ctl::to_node(a[2], n))
        return ctl::error(
            "usage: event post N --raw HEX [--repeat K] | event list N [--consumer C] [--since SEQ] [--data]");
    ctl::opts o = ctl::parse(a, 3, {"data"});
    if (a[1] == "post") {
        std::vector<uint8_t> bytes;
        long long repeat = 1;
        const std::string *raw = o.get("raw");
        if (!raw || !unhex(*raw, bytes) || !o.num("repeat", repeat, 1, 100000))
            return ctl::error("usage: event post N --raw HEX [--repeat K]");
        // The ioctl path has this test in run_ioctl(); a post from the control interface does not
        // pass there, so it is made here.
        if (!s_.ms().online(n))
            return ctl::error("node " + a[2] + " is not online");
        std::vector<uint32_t> ids;
        int err = 0;
        // Stops at the first refusal. Events posted before it stay, and their ids are listed in
        // the answer next to the error.
        for (long long i = 0; i < repeat && err == 0; i++) {
            uint32_t id = 0;
            err = post(n, bytes.data(), bytes.size(), nullptr, &id);
            if (err == 0)
                ids.push_back(id);
        }
        wake(n);
        json j;
        j.obj().kv("ok", err == 0);
        if (err != 0)
            j.kv("error", "event refused with " + std::to_string(err));
        j.arr("ids");
        for (uint32_t id : ids)
            j.val(static_cast<int64_t>(id));
        j.end_arr().kv("err", err).end_obj();
        return j.str();
    }
    if (a[1] == "list") {
        long long cid = -1, since = 0;
        if (!o.num("consumer", cid, 0, QORSIM_CONSUMERS - 1) || !o.num("since", since, 0, 1ll << 62))
            return ctl::error("bad --consumer or --since");
        const node_store &ns = nodes_[n];
        json j;
        j.obj().kv("ok", true).arr("events");
        for (const auto &[seq, e] : ns.events) {
            // The bound is exclusive, so a reader can pass the last seq it saw: --since 40 starts
            // at 41.
            if (static_cast<long long>(seq) <= since)
                continue;
            // With --consumer, events posted before that identity became known are left out.
            if (cid >= 0 && e.state[static_cast<size_t>(cid)] == est::none)
                continue;
            const qorsim_evt_t *h = e.hdr();
            j.obj()
                .kv("seq", seq)
                .kv("id", e.id)
                .kv("eincn", e.eincn)
                .kv("type", h->type)
                .kv("class", static_cast<unsigned>(h->evt_class))
                .kv("severity", h->severity)
                .kv("len", h->total_len)
                .kv("time", static_cast<uint64_t>(h->evt_time >> 32));
            if (o.has("data"))
                j.kv("data", payload_text(e.bytes));
            if (cid >= 0) {
                j.kv("state", est_name(e.state[static_cast<size_t>(cid)]));
            } else {
                j.obj("states");
                for (int k = 0; k < QORSIM_CONSUMERS; k++)
                    if (e.state[k] != est::none)
                        j.kv(std::to_string(k), est_name(e.state[k]));
                j.end_obj();
            }
            j.end_obj();
        }
        j.end_arr().end_obj();
        return j.str();
    }
    return ctl::error("unknown event command: " + a[1]);
}

/* fault em post --result R [--node N] [--count K] | fault em fetch --node N --fail S [--count K] */
std::string event_service::cmd_fault(const std::vector<std::string> &a)
{
    ctl::opts o = ctl::parse(a, 3, {});
    long long node = -1, count = -1;
    if (a.size() < 3 || !o.num("node", node, 0, 7) || !o.num("count", count, 0, 1 << 30))
        return ctl::error(
            "usage: fault em post --result R [--node N] [--count K] | fault em fetch --node N --fail S");
    fault f;
    f.node = static_cast<int>(node);
    f.count = static_cast<int>(count);
    if (a[2] == "post") {
        const std::string *r = o.get("result");
        // Assigns and tests in one step: em_result() gives -1 for a name or number it does not
        // accept.
        if (!r || (f.result = em_result(*r)) < 0)
            return ctl::error("fault em post needs --result EM_BUSY|EM_NO_MEM|EM_EIO");
        f.type = "em-post";
        f.what = "post";
    } else if (a[2] == "fetch") {
        long long st = -1;
        // Both --node and --fail are required; the starting value of -1 shows that one was not
        // given.
        if (node < 0 || !o.num("fail", st, 1, 0x7FFFFFFF) || st < 0)
            return ctl::error("fault em fetch needs --node N --fail STATUS");
        // A fetch fault is stored as an ioctl fault under the request's name, which do_ioctl()
        // looks up before the handler runs, so a fetch it hits is never parked. A post fault is
        // looked up in post() and appears in err.
        f.type = "ioctl";
        f.what = "EMCMD_NEXTEVT";
        f.has_status = true;
        f.status = static_cast<int>(st);
        f.err = EIO;
    } else {
        return ctl::error("unknown em fault: " + a[2]);
    }
    return json().obj().kv("ok", true).kv("id", s_.add_fault(f)).end_obj().str();
}

} // namespace

void register_events(sim &s)
{
    // The sim shares ownership of the service, which keeps the object behind the registered
    // callbacks alive after this function returns.
    s.keep(std::make_shared<event_service>(s));
}

} // namespace qorsim
