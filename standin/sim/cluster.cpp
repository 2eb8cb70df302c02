/*
 * Cluster membership as the kernel reports it: the cluster ioctls
 * (SCCMD_GETCINFO, SCCMD_CICHANGE, SCCMD_CLUSTERWAITCHANGE,
 * SCCMD_GETNODEPRESENT) and hooks 30 to 50. The waits (CICHANGE,
 * CLUSTERWAITCHANGE, hooks 45 and 49) are parked and woken, in the order
 * they were parked, by every membership change.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core.h"
#include "qorsim/hooks.h"
#include "qorsim/ioctl_names.h"

namespace qorsim {

namespace {

// Answers membership queries straight from the sim's membership and keeps a list of the calls that
// must wait for a change. A wait handler first tests its condition and parks only when it does not
// hold yet; wake() later tests the same condition through ready() and completes the call through
// answer(). The two tests must agree, or a call could park although its condition is already met.
class cluster_service {
public:
    explicit cluster_service(sim &s) : s_(s) {}
    void install();

private:
    enum class wkind { cichange, clwait, upgrade, master };
    // One parked call. The values an ioctl waits on are not copied here; ready() reads them from
    // the call's own buffer, which stays with the parked connection.
    struct waiter {
        uint64_t conn;
        uint64_t token;
        wkind kind;
        int node;       /* caller's node (hook 49) */
        uint8_t master; /* master when parked (hook 49) */
    };

    bool ready(const waiter &w, connection &c);
    void answer(const waiter &w, connection &c);
    void wake();
    outcome park(connection &c, wkind kind, int64_t timeout_ms);

    outcome getcinfo(connection &c, ioctl_call &call);
    outcome cichange(connection &c, ioctl_call &call);
    outcome clusterwaitchange(connection &c, ioctl_call &call);
    outcome getnodepresent(connection &c, ioctl_call &call);
    int my_node(connection &c, hook_call &k);
    int my_incn(connection &c, hook_call &k);
    int master(connection &c, hook_call &k);
    int prev_master(connection &c, hook_call &k);
    int start_time(connection &c, hook_call &k);
    int cstate(connection &c, hook_call &k);
    int powered(connection &c, hook_call &k);
    int alive(connection &c, hook_call &k);
    int state(connection &c, hook_call &k);
    int incn(connection &c, hook_call &k);
    int recn(connection &c, hook_call &k);
    int manufacturing(connection &c, hook_call &k);
    int recn_mask(connection &c, hook_call &k);
    int in_upgrade(connection &c, hook_call &k);
    int start_upgrade(connection &c, hook_call &k);
    int abort_upgrade(connection &c, hook_call &k);
    int lockstep(connection &c, hook_call &k);
    outcome wait_upgrade(connection &c, hook_call &k);
    outcome wait_master(connection &c, hook_call &k);

    sim &s_;
    // Oldest first. An entry whose call has ended otherwise stays until the next wake(), which
    // drops it.
    std::vector<waiter> waits_;
};

// Tells whether the wait may end now. The ioctl kinds read c.park->ioctl, so c must still be
// parked on the call that w describes.
bool cluster_service::ready(const waiter &w, connection &c)
{
    const membership &ms = s_.ms();
    switch (w.kind) {
    // Only the online mask and the master count; a change in another field of the state does not
    // end this wait.
    case wkind::cichange: {
        const auto *cc = reinterpret_cast<const qorsim_cichange_t *>(c.park->ioctl->buf.data());
        return cc->cc_cur.cs_online != ms.online_mask() || cc->cc_cur.cs_master != ms.master;
    }
    // A new master alone does not end this wait, although the answer reports the master too.
    case wkind::clwait: {
        const auto *cw = reinterpret_cast<const qorsim_clwait_t *>(c.park->ioctl->buf.data());
        return cw->cws_online != ms.online_mask();
    }
    case wkind::upgrade: return ms.upgr_state == 0;
    // Ends when the caller's node becomes master or when the master is no longer the one seen at
    // parking. Parked on node 2 under master 0, a move to 2 or to 1 ends it; a node joining under
    // master 0 does not.
    case wkind::master: return ms.master == w.node || ms.master != w.master;
    }
    return false;
}

// Completes a parked call with the membership as it is now. Of the waiter only the kind is used,
// which lets the timeout callback in park() pass a partly filled one.
void cluster_service::answer(const waiter &w, connection &c)
{
    const membership &ms = s_.ms();
    if (w.kind == wkind::upgrade || w.kind == wkind::master) {
        // The result is 0 whatever ended the wait, so a caller of hook 49 has to ask for the
        // master to learn who it is.
        s_.answer_parked(c, [](hook_call &k) { k.result = 0; });
        return;
    }
    s_.answer_parked(c, [&w, &ms](ioctl_call &call) {
        if (w.kind == wkind::cichange) {
            auto *cc = call.at<qorsim_cichange_t>(0);
            // The caller's view must be saved before fill_cstate overwrites cc_cur.
            cc->cc_old = cc->cc_cur;
            ms.fill_cstate(call.target, cc->cc_cur);
            call.ok(sizeof(qorsim_cichange_t));
        } else {
            auto *cw = call.at<qorsim_clwait_t>(0);
            cw->cws_online = ms.online_mask();
            cw->cws_master = ms.master;
            call.ok(sizeof(qorsim_clwait_t));
        }
    });
}

// Goes through the parked calls once, answering those that are ready and keeping the rest in
// order. With A, B and C parked, if B is answered and D parks meanwhile, the list becomes A, C, D.
void cluster_service::wake()
{
    std::vector<waiter> keep;
    // The list is taken out first, so a wait that parks during an answer appends to waits_ without
    // disturbing this loop.
    std::vector<waiter> now = std::move(waits_);
    waits_.clear();
    for (const waiter &w : now) {
        // No connection comes back when the call is no longer parked under this token; its entry
        // is then dropped.
        connection *c = s_.parked_conn(w.conn, w.token);
        if (!c)
            continue;
        if (ready(w, *c))
            answer(w, *c);
        else
            keep.push_back(w);
    }
    /* Waits parked while answering go after the ones kept. */
    keep.insert(keep.end(), waits_.begin(), waits_.end());
    waits_ = std::move(keep);
}

// Parks the current call and lists it for wake(). The callback gives a timed-out call the same
// answer as a change would.
outcome cluster_service::park(connection &c, wkind kind, int64_t timeout_ms)
{
    // The master is recorded now because ready() compares against it later; the token is known
    // only once s_.park returns.
    waiter w{c.id, 0, kind, c.node, s_.ms().master};
    w.token = s_.park(c, timeout_ms, [this, kind](connection &pc) {
        waiter t{pc.id, 0, kind, pc.node, 0};
        answer(t, pc);
    });
    waits_.push_back(w);
    return outcome::parked;
}

/* The handlers by command and hook number, one row each. */
void cluster_service::install()
{
    using namespace cmd;
    s_.on_change([this] { wake(); });
    const struct {
        uint32_t cmd;
        outcome (cluster_service::*fn)(connection &, ioctl_call &);
    } ioctls[] = {
        {SCCMD_GETCINFO, &cluster_service::getcinfo},
        {SCCMD_CICHANGE, &cluster_service::cichange},
        {SCCMD_CLUSTERWAITCHANGE, &cluster_service::clusterwaitchange},
        {SCCMD_GETNODEPRESENT, &cluster_service::getnodepresent},
    };
    // The member pointer is copied into the lambda because the table is gone when install()
    // returns.
    for (const auto &r : ioctls)
        s_.on_ioctl(r.cmd,
                    [this, fn = r.fn](connection &c, ioctl_call &call) { return (this->*fn)(c, call); });

    /* Hooks answered at once: the handler's value is the result. */
    const struct {
        int hook;
        int (cluster_service::*fn)(connection &, hook_call &);
    } values[] = {
        {hook::MY_NODE, &cluster_service::my_node},
        {hook::MY_INCN, &cluster_service::my_incn},
        {hook::MASTER, &cluster_service::master},
        {hook::PREV_MASTER, &cluster_service::prev_master},
        {hook::START_TIME, &cluster_service::start_time},
        {hook::CSTATE, &cluster_service::cstate},
        {hook::HW_UP, &cluster_service::powered},
        {hook::PON, &cluster_service::powered},
        {hook::ALIVE, &cluster_service::alive},
        {hook::INNER_ALIVE, &cluster_service::alive},
        {hook::STATE, &cluster_service::state},
        {hook::INCN, &cluster_service::incn},
        {hook::RECN, &cluster_service::recn},
        {hook::MANUFACTURING, &cluster_service::manufacturing},
        {hook::RECN_MASK, &cluster_service::recn_mask},
        {hook::IN_UPGRADE, &cluster_service::in_upgrade},
        {hook::START_UPGRADE, &cluster_service::start_upgrade},
        {hook::ABORT_UPGRADE, &cluster_service::abort_upgrade},
        {hook::LOCKSTEP, &cluster_service::lockstep},
    };
    for (const auto &r : values)
        s_.on_hook(r.hook, [this, fn = r.fn](connection &c, hook_call &k) {
            k.result = (this->*fn)(c, k);
            return outcome::done;
        });
    // The two waiting hooks stay out of the table because its wrapper reports outcome::done for
    // every row, while these may return outcome::parked.
    s_.on_hook(hook::WAIT_UPGRADE, [this](connection &c, hook_call &k) { return wait_upgrade(c, k); });
    s_.on_hook(hook::WAIT_MASTER, [this](connection &c, hook_call &k) { return wait_master(c, k); });
}

/* ---- ioctls ---- */

outcome cluster_service::getcinfo(connection &, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_cinfo_t)))
        return outcome::done;
    // The state is filled for call.target, whereas the cstate hook uses the caller's own node.
    s_.ms().fill_cstate(call.target, call.at<qorsim_cinfo_t>(0)->ci_state);
    call.ok(sizeof(qorsim_cinfo_t));
    return outcome::done;
}

// Returns at once if the caller's cc_cur is already out of date, otherwise parks. A caller that
// passes online 0x0007 while the mask is 0x0003 gets the new state immediately, so a change
// between two calls is not missed.
outcome cluster_service::cichange(connection &c, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_cichange_t)))
        return outcome::done;
    const membership &ms = s_.ms();
    auto *cc = call.at<qorsim_cichange_t>(0);
    if (cc->cc_cur.cs_online == ms.online_mask() && cc->cc_cur.cs_master == ms.master)
        return park(c, wkind::cichange, -1);
    cc->cc_old = cc->cc_cur;
    ms.fill_cstate(call.target, cc->cc_cur);
    call.ok(sizeof(qorsim_cichange_t));
    return outcome::done;
}

outcome cluster_service::clusterwaitchange(connection &c, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_clwait_t)))
        return outcome::done;
    const membership &ms = s_.ms();
    auto *cw = call.at<qorsim_clwait_t>(0);
    // Same test as the clwait case in ready(): only the online mask decides.
    if (cw->cws_online == ms.online_mask())
        return park(c, wkind::clwait, -1);
    cw->cws_online = ms.online_mask();
    cw->cws_master = ms.master;
    call.ok(sizeof(qorsim_clwait_t));
    return outcome::done;
}

outcome cluster_service::getnodepresent(connection &, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_nodepresent_t)))
        return outcome::done;
    call.at<qorsim_nodepresent_t>(0)->nodes_present = s_.ms().present_mask();
    call.ok(sizeof(qorsim_nodepresent_t));
    return outcome::done;
}

/* ---- hooks ---- */

int cluster_service::my_node(connection &c, hook_call &)
{
    return c.node;
}
int cluster_service::my_incn(connection &c, hook_call &)
{
    return static_cast<int>(s_.ms().nodes[c.node].incn);
}
int cluster_service::master(connection &, hook_call &)
{
    return static_cast<int>(s_.ms().master);
}
int cluster_service::prev_master(connection &, hook_call &)
{
    return static_cast<int>(s_.ms().prev_master);
}
// Serves both HW_UP and PON, which therefore give the same mask.
int cluster_service::powered(connection &, hook_call &)
{
    return static_cast<int>(s_.ms().powered_mask());
}
int cluster_service::state(connection &, hook_call &)
{
    return static_cast<int>(s_.ms().cs_state());
}
int cluster_service::manufacturing(connection &, hook_call &)
{
    return static_cast<int>(s_.ms().manufacturing);
}
int cluster_service::in_upgrade(connection &, hook_call &)
{
    return s_.ms().upgr_state ? 1 : 0;
}

int cluster_service::recn_mask(connection &c, hook_call &)
{
    return static_cast<int>(s_.ms().nodes[c.node].recn_mask);
}

int cluster_service::start_time(connection &, hook_call &k)
{
    int64_t t = s_.ms().start_time;
    // The 64-bit time goes out through the slot because the hook result is only an int.
    k.put(slot::one, t);
    return 0;
}

int cluster_service::cstate(connection &c, hook_call &k)
{
    qorsim_cstate_t cs;
    s_.ms().fill_cstate(c.node, cs);
    k.put(slot::one, cs);
    return 0;
}

// Returns the online mask as the result and the number of its set bits in slot one: mask 0x000B
// gives 3.
int cluster_service::alive(connection &, hook_call &k)
{
    uint16_t m = s_.ms().online_mask();
    int32_t count = __builtin_popcount(m);
    k.put(slot::one, count);
    return static_cast<int>(m);
}

// Looks up the incarnation of the node named in the input block and returns it as the session.
int cluster_service::incn(connection &, hook_call &k)
{
    // A short block leaves the remaining fields zero, and a missing one leaves nid 0, so node 0 is
    // looked up.
    qorsim_clus_t in{};
    if (const hook_call::in_block *b = k.block(slot::one))
        memcpy(&in, b->p, std::min<size_t>(b->len, sizeof(in)));
    qorsim_clus_t out{};
    out.nid = in.nid;
    out.nd_channel = static_cast<uint8_t>(k.arg[1]);
    // Only the low 16 bits of the system id fit: 0x12345678 becomes 0x5678.
    out.nd_sysid = static_cast<uint16_t>(s_.system_id() & 0xFFFF);
    out.session = in.nid < QORSIM_MAX_NODES ? s_.ms().nodes[in.nid].incn : 0;
    k.put(slot::one, out);
    return 0;
}

int cluster_service::recn(connection &, hook_call &k)
{
    // Only the low byte of the argument counts, so 0x103 means node 3. A number from
    // QORSIM_MAX_NODES up gives 0 instead of reading past the array.
    unsigned n = static_cast<uint8_t>(k.arg[0]);
    return n < QORSIM_MAX_NODES ? static_cast<int>(s_.ms().nodes[n].recn) : 0;
}

// From here on wait_upgrade parks its callers until upgr_state is 0 again.
int cluster_service::start_upgrade(connection &, hook_call &k)
{
    membership &ms = s_.ms();
    ms.upgr_state = 1;
    ms.upgr_mask = static_cast<uint16_t>(k.arg[0]);
    return 0;
}

int cluster_service::abort_upgrade(connection &, hook_call &)
{
    membership &ms = s_.ms();
    ms.upgr_state = 0;
    ms.upgr_mask = 0;
    // Parked upgrade waits can end now. The wake is queued on the loop, so it does not run inside
    // this hook's handler.
    s_.loop().after(0, [this] { wake(); });
    return 0;
}

// Lockstep is reported as 0 in slot one, with the online mask widened to 32 bits in slot two.
int cluster_service::lockstep(connection &, hook_call &k)
{
    int32_t lockstep = 0;
    uint32_t up = s_.ms().online_mask();
    k.put(slot::one, lockstep);
    k.put(slot::two, up);
    return 0;
}

outcome cluster_service::wait_upgrade(connection &c, hook_call &k)
{
    if (s_.ms().upgr_state == 0) {
        k.result = 0;
        return outcome::done;
    }
    return park(c, wkind::upgrade, -1);
}

// Returns at once if the caller's node is already master; otherwise the wait is bounded by 5000
// ms, and its end does not prove that this node became master.
outcome cluster_service::wait_master(connection &c, hook_call &k)
{
    if (s_.ms().master == c.node) {
        k.result = 0;
        return outcome::done;
    }
    return park(c, wkind::master, 5000);
}

} // namespace

void register_cluster(sim &s)
{
    auto svc = std::make_shared<cluster_service>(s);
    svc->install();
    // The handlers hold a plain this pointer, so the sim must keep the service alive after this
    // function returns.
    s.keep(svc);
}

} // namespace qorsim
