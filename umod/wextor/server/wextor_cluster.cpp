// The cluster monitor: registers the TOC server as the ioctl source on
// every online node, follows membership changes, hands a joining node the
// memory log, and clears a joiner's power-fail save once its drives are
// known to be unlocked.
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "qor_clus.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_thread.h"
#include "qorsim/layouts.h"
#include "wextor_daemon.h"
#include "wextor_fips.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

// Keeps the server's mask of online nodes in step with the cluster. A start routine stores the
// first mask and registers the nodes in it, then starts a monitor thread that passes each mask it
// receives to the change handler. Under toc_mtx the handler compares old and new masks; a joiner
// is registered, sent the log and given a thread of its own that clears its power-fail save after
// the unlock. Node numbers outside 0 to 31 count as absent, which also keeps the shifts valid.
bool node_in(uint32_t mask, int node)
{
    return node >= 0 && node < 32 && (mask & (1u << node)) != 0;
}

void register_ioctl_source(int node)
{
    void *buf = ioctl_alloc(SCCMD_REG_IOCTLSRC, sizeof(iohdr_t));
    static_cast<iohdr_t *>(buf)->io_node = static_cast<node_t>(node);
    ioctl_check(buf);
    ioctl_free(&buf);
}

// The whole memory log to the joining node.  Caller holds toc_mtx.
void send_memory_log(int node, uint32_t new_mask)
{
    const toc_info_t &ti = sys_tocinfo;
    void *buf = ioctl_alloc(SCCMD_TOCLOG_SETINFO, TOCLOG_INFO_HDR + ti.ti_log_size);
    auto *tli = static_cast<toclog_info_t *>(buf);
    tli->tli_node = static_cast<uint32_t>(node);
    tli->tli_last_log_offset = ti.ti_last_log_pos;
    // Reads through ti_toc, so a TOC must be loaded; node_came_online checks that before calling.
    tli->tli_generation = ti.ti_toc->th_generation;
    // Offset 0 with the full log size marks the whole log as the part to update.
    tli->tli_update_offset = 0;
    tli->tli_update_len = ti.ti_log_size;
    // The new mask is passed in because ti_online_nodes still holds the old one at this point.
    tli->tli_online_nodes = new_mask;
    memcpy(tli->tli_buf, ti.ti_mem_log, ti.ti_log_size);
    ioctl_check(buf);
    ioctl_free(&buf);
}

void node_came_online(int node, uint32_t new_mask)
{
    qor_print("Node %d online\n", node);
    register_ioctl_source(node);
    // Without a TOC there is no log to hand over and the power-fail save is left alone, but the
    // ioctl source has been registered already.
    if (sys_tocinfo.ti_toc == nullptr)
        return;
    send_memory_log(node, new_mask);
    // Waiting for the unlock can take many retries, and toc_mtx is held here, so it goes to a
    // separate thread. The node number travels in the pointer value itself and nothing has to be
    // freed.
    qor_thread_create_detached(wextor_clear_pfail_after_unlocked,
                               reinterpret_cast<void *>(static_cast<intptr_t>(node)));
}

// One MC_FIPS_NODEUNLOCKED call; true when the node is among the unlocked.
bool node_unlocked(mcall_t **call, int node)
{
    // A failed call counts as still locked, so the caller simply tries again.
    qor_u32 mask = 0;
    return wextor_fips_nodeunlocked(call, FC_WEXTOR_CLEAR, &mask) == TE_PASS && node_in(mask, node);
}

} // namespace

extern "C" {

unsigned wextor_clear_pfail_retry_secs = 10;

void wextor_init_cluster_monitor(void)
{
    cstate_t cs;
    wextor_read_cstate(&cs);
    uint32_t mask = cs.cs_online;
    {
        // The lock covers only the store and is released before the registration ioctls.
        qor::mutex_guard g(&toc_mtx);
        wextor_set_online_nodes(mask);
    }
    qor_print("Nodes 0x%02x online\n", mask);
    for (int n = 0; n < WEXTOR_NODES; n++)
        if (node_in(mask, n))
            register_ioctl_source(n);
    qor_thread_create_detached(wextor_cluster_monitor, nullptr);
}

void wextor_cluster_change(uint32_t new_mask)
{
    qor::mutex_guard g(&toc_mtx);
    uint32_t old_mask = sys_tocinfo.ti_online_nodes;
    // Only nodes whose bit differs are handled. From 0x3 to 0x5, node 0 is passed over, node 1 is
    // reported offline and node 2 is brought online.
    for (int n = 0; n < WEXTOR_NODES; n++) {
        if (node_in(old_mask, n) == node_in(new_mask, n))
            continue;
        if (node_in(new_mask, n))
            node_came_online(n, new_mask);
        else
            qor_print("Node %d offline\n", n);
    }
    wextor_set_online_nodes(new_mask);
}

int wextor_cluster_monitor(void *)
{
    // One buffer serves every round. The loop has no exit, so it is never freed, and each ioctl
    // starts from the mask that the last one left in it.
    auto *w = static_cast<qorsim_clwait_t *>(ioctl_alloc(SCCMD_CLUSTERWAITCHANGE, sizeof(qorsim_clwait_t)));
    w->cws_online = wextor_online_nodes();
    for (;;) {
        ioctl_check(w);
        wextor_cluster_change(w->cws_online);
    }
}

int wextor_clear_pfail_after_unlocked(void *arg)
{
    int node = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    (void)qoropen_sys(0);
    mcall_t *call = wextor_fips_call_alloc();
    bool told = false;
    for (;;) {
        // Checked on every pass, so the thread ends when its node leaves instead of retrying
        // forever.
        if (!node_in(wextor_online_nodes(), node)) {
            qor_print("Node %d went offline before we could clear its powerfail save\n", node);
            mcall_free(call);
            return 0;
        }
        if (node_unlocked(&call, node))
            break;
        if (!told)
            qor_print("Unable to immediately clear powerfail save of node %d; will retry periodically.\n",
                      node);
        told = true;
        // The interval is read anew each time, so a changed value applies from the next sleep.
        sleep(wextor_clear_pfail_retry_secs);
    }
    // Reached only after node_in accepted the number, so the shift is in range; node 2 gives mask
    // 0x4.
    wextor_clear_pfail(1u << node);
    mcall_free(call);
    return 0;
}

} // extern "C"
