/*
 * Membership: booting a node, a node coming up and going down, choosing
 * the master, the masks the cluster reports, and the processes of a node
 * that go down with it.
 */
#include "core.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "json.h"

namespace qorsim {

namespace {

// Moves nodes between off, booting and online, and keeps the master, the masks and the per-node
// counters in step. boot() starts a timer whose callback brings the node online; node_down() ends
// either stage, picks a new master if needed, fails the ioctls parked on the node and kills its
// processes. Both update the shared state before they call the registered callbacks, so those see
// the new membership.
int64_t wall_s()
{
    return static_cast<int64_t>(::time(nullptr));
}

} // namespace

uint16_t membership::present_mask() const
{
    uint16_t m = 0;
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        if (nodes[n].present)
            m |= static_cast<uint16_t>(1u << n);
    return m;
}

uint16_t membership::online_mask() const
{
    uint16_t m = 0;
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        if (nodes[n].state == node_st::online)
            m |= static_cast<uint16_t>(1u << n);
    return m;
}

// Counts booting nodes too, so it differs from online_mask() while a boot is pending: node 0
// online and node 1 booting give 0x3 here and 0x1 there.
uint16_t membership::powered_mask() const
{
    uint16_t m = 0;
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        if (nodes[n].state != node_st::off)
            m |= static_cast<uint16_t>(1u << n);
    return m;
}

void membership::fill_cstate(int mynode, qorsim_cstate_t &cs) const
{
    // Clears the fields not set below, so no stale bytes reach the reader.
    memset(&cs, 0, sizeof(cs));
    cs.cs_mynode = static_cast<uint8_t>(mynode);
    cs.cs_master = master;
    cs.cs_online = online_mask();
    cs.cs_state = cs_state();
    for (int n = 0; n < QORSIM_MAX_NODES; n++) {
        cs.cs_node_incns[n] = nodes[n].incn;
        cs.cs_node_recn[n] = nodes[n].recn;
        cs.cs_recn_mask[n] = nodes[n].recn_mask;
    }
    cs.cs_start_time = start_time;
    cs.cs_cp_type = 0;
    cs.cs_upgr_state = upgr_state;
    cs.cs_upgr_group = upgr_group;
}

/* ---- nodes ---- */

void sim::boot(int n, int64_t delay_ms)
{
    // The state is not checked here: node_up() lets only a present node that is off through.
    // Booting a node twice would overwrite the id of the first timer, and node_down() could no
    // longer cancel it.
    node_info &ni = ms_.nodes[n];
    ni.state = node_st::booting;
    journal("node", nullptr, "node booting", n, 0);
    for (auto &fn : node_state_fns_)
        fn(n, node_st::booting);
    ni.boot_timer = loop_.after(delay_ms, [this, n] {
        node_info &x = ms_.nodes[n];
        // Zero means no timer is pending; the loop's ids start at 1.
        x.boot_timer = 0;
        if (x.state != node_st::booting)
            return;
        // Must be read before the state changes, or the node's own bit would hide that it is the
        // first one online and start_time would not be set.
        bool formed = ms_.online_mask() == 0;
        x.state = node_st::online;
        x.incn++;
        x.online_since_ms = event_loop::now_ms();
        x.online_since_s = wall_s();
        x.boot_wall_us = wall_us();
        if (formed)
            ms_.start_time = wall_s();
        // A joining node takes the role only when it is vacant: with node 2 as master, node 0
        // coming up changes nothing.
        if (ms_.master == QORSIM_NODE_NONE)
            ms_.master = static_cast<uint8_t>(n);
        uint16_t online = ms_.online_mask();
        for (int m = 0; m < QORSIM_MAX_NODES; m++)
            if ((online >> m) & 1) {
                ms_.nodes[m].recn++;
                ms_.nodes[m].recn_mask = online;
            }
        journal("node", nullptr, "node online", n, 0,
                json()
                    .obj()
                    .kv("incarnation", x.incn)
                    .kv("master", static_cast<int>(ms_.master))
                    .end_obj()
                    .str());
        for (auto &fn : node_state_fns_)
            fn(n, node_st::online);
        membership_changed();
        check_ready();
    });
}

void sim::node_up(int n)
{
    if (n < 0 || n >= QORSIM_MAX_NODES || !ms_.nodes[n].present || ms_.nodes[n].state != node_st::off)
        return;
    boot(n, opt_.boot_delay_ms);
}

void sim::node_down(int n, const char *why)
{
    if (n < 0 || n >= QORSIM_MAX_NODES)
        return;
    node_info &ni = ms_.nodes[n];
    if (ni.state == node_st::off)
        return;
    if (ni.boot_timer) {
        loop_.cancel(ni.boot_timer);
        ni.boot_timer = 0;
    }
    // Saved before the state is overwritten. A node that was still booting had not joined, so its
    // loss changes no counters and skips membership_changed().
    bool was_online = ni.state == node_st::online;
    ni.state = node_st::off;
    if (ms_.master == n) {
        ms_.prev_master = static_cast<uint8_t>(n);
        ms_.master = QORSIM_NODE_NONE;
        // The node is already off, so the mask leaves it out and the lowest online node takes
        // over: with 1 and 3 left, node 1. With none left the role stays vacant until the next
        // boot completes.
        uint16_t online = ms_.online_mask();
        for (int m = 0; m < QORSIM_MAX_NODES; m++)
            if ((online >> m) & 1) {
                ms_.master = static_cast<uint8_t>(m);
                break;
            }
    }
    if (was_online) {
        uint16_t online = ms_.online_mask();
        ni.recn++;
        ni.recn_mask = online;
        for (int m = 0; m < QORSIM_MAX_NODES; m++)
            if ((online >> m) & 1) {
                ms_.nodes[m].recn++;
                ms_.nodes[m].recn_mask = online;
            }
    }
    journal("node", nullptr, "node down", n, 0,
            json().obj().kv("why", why).kv("master", static_cast<int>(ms_.master)).end_obj().str());

    for (auto &fn : node_down_fns_)
        fn(n);
    // Ids are collected first and looked up again below, so the walk over conns_ does not depend
    // on what answering does to it.
    std::vector<uint64_t> aimed;
    for (auto &[id, c] : conns_)
        if (!c->closing && c->park && c->park->fail_on_down && c->park->target == n)
            aimed.push_back(id);
    for (uint64_t id : aimed) {
        connection *c = conn_by_id(id);
        if (!c || !c->park)
            continue;
        if (c->park->ioctl)
            answer_parked(
                *c, [n](ioctl_call &call) { call.fail(st::NODE_DOWN, "qorsim: node %d went down", n); });
    }
    if (!opt_.keep_procs)
        kill_node_procs(n);
    if (was_online)
        membership_changed();
}

void sim::membership_changed()
{
    for (auto &fn : change_fns_)
        fn();
}

bool sim::kill_proc(pid_t pid)
{
    auto it = procs_.find(pid);
    if (it == procs_.end() || it->second.pidfd < 0 ||
        std::find(protected_.begin(), protected_.end(), pid) != protected_.end())
        return false;
    // The pidfd names the process itself, so a reused pid cannot be hit.
    return ::syscall(SYS_pidfd_send_signal, it->second.pidfd, SIGKILL, nullptr, 0) == 0;
}

// Several connections may share a process, so each pid is listed once. Control connections, those
// without a hello and protected pids are passed over.
void sim::kill_node_procs(int n)
{
    std::vector<pid_t> victims;
    for (auto &[id, c] : conns_)
        if (!c->closing && !c->control && c->hello && c->node == n &&
            std::find(protected_.begin(), protected_.end(), c->pid) == protected_.end() &&
            std::find(victims.begin(), victims.end(), c->pid) == victims.end())
            victims.push_back(c->pid);
    for (pid_t pid : victims) {
        auto it = procs_.find(pid);
        if (it == procs_.end() || it->second.pidfd < 0)
            continue;
        int rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, it->second.pidfd, SIGKILL, nullptr, 0));
        journal("node", nullptr, "process killed", n, rc == 0 ? 0 : errno,
                json().obj().kv("pid", static_cast<int64_t>(pid)).end_obj().str());
    }
}

} // namespace qorsim
