/*
 * Cluster membership as the kernel reports it: the cluster ioctls
 * (SCCMD_GETCINFO, SCCMD_CICHANGE, SCCMD_CLUSTERWAITCHANGE,
 * SCCMD_GETNODEPRESENT) and hooks 30 to 50. The waits (CICHANGE,
 * CLUSTERWAITCHANGE, hooks 45 and 49) are parked and woken, in the order
 * they were parked, by every membership change.
 */
#include <cstring>
#include <memory>
#include <vector>

#include "core.h"
#include "qorsim/hooks.h"
#include "qorsim/ioctl_names.h"

namespace qorsim {

namespace {

class cluster_service {
  public:
    explicit cluster_service(sim &s) : s_(s) {}
    void install();

  private:
    enum class wkind { cichange, clwait, upgrade, master };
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

    sim &s_;
    std::vector<waiter> waits_;
};

bool cluster_service::ready(const waiter &w, connection &c)
{
    const membership &ms = s_.ms();
    switch (w.kind) {
    case wkind::cichange: {
        const auto *cc = reinterpret_cast<const qorsim_cichange_t *>(c.park->ioctl->buf.data());
        return cc->cc_cur.cs_online != ms.online_mask() || cc->cc_cur.cs_master != ms.master;
    }
    case wkind::clwait: {
        const auto *cw = reinterpret_cast<const qorsim_clwait_t *>(c.park->ioctl->buf.data());
        return cw->cws_online != ms.online_mask();
    }
    case wkind::upgrade:
        return ms.upgr_state == 0;
    case wkind::master:
        return ms.master == w.node || ms.master != w.master;
    }
    return false;
}

void cluster_service::answer(const waiter &w, connection &c)
{
    const membership &ms = s_.ms();
    if (w.kind == wkind::upgrade || w.kind == wkind::master) {
        s_.answer_parked(c, [](hook_call &k) { k.result = 0; });
        return;
    }
    s_.answer_parked(c, [&w, &ms](ioctl_call &call) {
        if (w.kind == wkind::cichange) {
            auto *cc = call.at<qorsim_cichange_t>(0);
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

void cluster_service::wake()
{
    std::vector<waiter> keep;
    std::vector<waiter> now = std::move(waits_);
    waits_.clear();
    for (const waiter &w : now) {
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

outcome cluster_service::park(connection &c, wkind kind, int64_t timeout_ms)
{
    waiter w{c.id, 0, kind, c.node, s_.ms().master};
    w.token = s_.park(c, timeout_ms, [this, kind](connection &pc) {
        waiter t{pc.id, 0, kind, pc.node, 0};
        answer(t, pc);
    });
    waits_.push_back(w);
    return outcome::parked;
}

void cluster_service::install()
{
    using namespace cmd;
    s_.on_change([this] { wake(); });

    s_.on_ioctl(SCCMD_GETCINFO, [this](connection &, ioctl_call &call) {
        if (!call.need(sizeof(qorsim_cinfo_t)))
            return outcome::done;
        s_.ms().fill_cstate(call.target, call.at<qorsim_cinfo_t>(0)->ci_state);
        call.ok(sizeof(qorsim_cinfo_t));
        return outcome::done;
    });
    s_.on_ioctl(SCCMD_CICHANGE, [this](connection &c, ioctl_call &call) {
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
    });
    s_.on_ioctl(SCCMD_CLUSTERWAITCHANGE, [this](connection &c, ioctl_call &call) {
        if (!call.need(sizeof(qorsim_clwait_t)))
            return outcome::done;
        const membership &ms = s_.ms();
        auto *cw = call.at<qorsim_clwait_t>(0);
        if (cw->cws_online == ms.online_mask())
            return park(c, wkind::clwait, -1);
        cw->cws_online = ms.online_mask();
        cw->cws_master = ms.master;
        call.ok(sizeof(qorsim_clwait_t));
        return outcome::done;
    });
    s_.on_ioctl(SCCMD_GETNODEPRESENT, [this](connection &, ioctl_call &call) {
        if (!call.need(sizeof(qorsim_nodepresent_t)))
            return outcome::done;
        call.at<qorsim_nodepresent_t>(0)->nodes_present = s_.ms().present_mask();
        call.ok(sizeof(qorsim_nodepresent_t));
        return outcome::done;
    });

    auto value = [this](int h, std::function<int(connection &, hook_call &)> fn) {
        s_.on_hook(h, [fn](connection &c, hook_call &k) {
            k.result = fn(c, k);
            return outcome::done;
        });
    };
    membership &ms = s_.ms();
    auto node_of = [](connection &c) { return c.node; };
    value(hook::MY_NODE, [node_of](connection &c, hook_call &) { return node_of(c); });
    value(hook::MY_INCN, [&ms](connection &c, hook_call &) { return static_cast<int>(ms.nodes[c.node].incn); });
    value(hook::MASTER, [&ms](connection &, hook_call &) { return static_cast<int>(ms.master); });
    value(hook::PREV_MASTER, [&ms](connection &, hook_call &) { return static_cast<int>(ms.prev_master); });
    value(hook::START_TIME, [&ms](connection &, hook_call &k) {
        int64_t t = ms.start_time;
        k.put(slot::one, t);
        return 0;
    });
    value(hook::CSTATE, [&ms](connection &c, hook_call &k) {
        qorsim_cstate_t cs;
        ms.fill_cstate(c.node, cs);
        k.put(slot::one, cs);
        return 0;
    });
    value(hook::HW_UP, [&ms](connection &, hook_call &) { return static_cast<int>(ms.powered_mask()); });
    value(hook::PON, [&ms](connection &, hook_call &) { return static_cast<int>(ms.powered_mask()); });
    auto alive = [&ms](connection &, hook_call &k) {
        uint16_t m = ms.online_mask();
        int32_t count = __builtin_popcount(m);
        k.put(slot::one, count);
        return static_cast<int>(m);
    };
    value(hook::ALIVE, alive);
    value(hook::INNER_ALIVE, alive);
    value(hook::STATE, [&ms](connection &, hook_call &) { return static_cast<int>(ms.cs_state()); });
    value(hook::INCN, [this, &ms](connection &, hook_call &k) {
        qorsim_clus_t in{};
        if (const hook_call::in_block *b = k.block(slot::one))
            memcpy(&in, b->p, std::min<size_t>(b->len, sizeof(in)));
        qorsim_clus_t out{};
        out.nid = in.nid;
        out.nd_channel = static_cast<uint8_t>(k.arg[1]);
        out.nd_sysid = static_cast<uint16_t>(s_.system_id() & 0xFFFF);
        out.session = in.nid < QORSIM_MAX_NODES ? ms.nodes[in.nid].incn : 0;
        k.put(slot::one, out);
        return 0;
    });
    value(hook::RECN, [&ms](connection &, hook_call &k) {
        unsigned n = static_cast<uint8_t>(k.arg[0]);
        return n < QORSIM_MAX_NODES ? static_cast<int>(ms.nodes[n].recn) : 0;
    });
    value(hook::MANUFACTURING, [&ms](connection &, hook_call &) { return static_cast<int>(ms.manufacturing); });
    value(hook::RECN_MASK, [&ms](connection &c, hook_call &) { return static_cast<int>(ms.nodes[c.node].recn_mask); });
    value(hook::IN_UPGRADE, [&ms](connection &, hook_call &) { return ms.upgr_state ? 1 : 0; });
    value(hook::START_UPGRADE, [&ms](connection &, hook_call &k) {
        ms.upgr_state = 1;
        ms.upgr_mask = static_cast<uint16_t>(k.arg[0]);
        return 0;
    });
    value(hook::ABORT_UPGRADE, [this, &ms](connection &, hook_call &) {
        ms.upgr_state = 0;
        ms.upgr_mask = 0;
        s_.loop().after(0, [this] { wake(); });
        return 0;
    });
    value(hook::LOCKSTEP, [&ms](connection &, hook_call &k) {
        int32_t lockstep = 0;
        uint32_t up = ms.online_mask();
        k.put(slot::one, lockstep);
        k.put(slot::two, up);
        return 0;
    });
    s_.on_hook(hook::WAIT_UPGRADE, [this](connection &c, hook_call &k) {
        if (s_.ms().upgr_state == 0) {
            k.result = 0;
            return outcome::done;
        }
        return park(c, wkind::upgrade, -1);
    });
    s_.on_hook(hook::WAIT_MASTER, [this](connection &c, hook_call &k) {
        if (s_.ms().master == c.node) {
            k.result = 0;
            return outcome::done;
        }
        return park(c, wkind::master, 5000);
    });
}

} // namespace

void register_cluster(sim &s)
{
    auto svc = std::make_shared<cluster_service>(s);
    svc->install();
    s.keep(svc);
}

} // namespace qorsim
