/*
 * Cluster membership: each call is one kernel hook.  Results of node type
 * keep the low 8 bits of the hook's result, masks the low 16 bits.
 */
#include <stdint.h>

#include "qor_clus.h"
#include "qor_hook.h"

extern "C" {
// Puts typed C functions over qor_krn_hook: each passes its arguments as 64-bit values through
// hook() and shapes the int that comes back. Answers that do not fit that int are written by the
// hook to an address handed over in the call. The alive and node-up functions are built on the
// mask functions, so each one asks the kernel again, and two calls in a row may see different
// memberships. Functions returning void drop the hook's result, so it never reaches their callers.
cluster_hw_manufacturing_fn cluster_hw_manufacturing = nullptr;
}

namespace {

int hook(int h, qor_u64 a1 = 0, qor_u64 a2 = 0)
{
    return qor_krn_hook(h, a1, a2, 0, 0);
}

qor_u64 addr(const void *p)
{
    return static_cast<qor_u64>(reinterpret_cast<uintptr_t>(p));
}

node_t as_node(int r)
{
    return static_cast<node_t>(r & 0xFF);
}

cluster_t as_mask(int r)
{
    return static_cast<cluster_t>(r & 0xFFFF);
}

// The bound is tested first because a node id can exceed the 16 bits of the mask: id 200 answers 0
// instead of shifting too far. With mask 0x0005, nodes 0 and 2 give 1 and node 1 gives 0.
int has_node(cluster_t mask, node_t node)
{
    return node < 16 && ((mask >> node) & 1) != 0;
}

} // namespace

extern "C" node_t cluster_my_node_id(void)
{
    return as_node(hook(QOR_HOOK_CLUS_MY_NODE));
}

extern "C" qor_u32 cluster_my_incn(void)
{
    return static_cast<qor_u32>(hook(QOR_HOOK_CLUS_MY_INCN));
}

extern "C" node_t cluster_master_node(void)
{
    return as_node(hook(QOR_HOOK_CLUS_MASTER));
}

extern "C" node_t cluster_prev_master_node(void)
{
    return as_node(hook(QOR_HOOK_CLUS_PREV_MASTER));
}

extern "C" int64_t cluster_start_time(void)
{
    // Remains the answer if the hook stores nothing, since the hook's own result is not looked at.
    int64_t t = 0;
    hook(QOR_HOOK_CLUS_START_TIME, addr(&t), sizeof(t));
    return t;
}

extern "C" void cluster_read_node_cstate(cstate_t *cs)
{
    // No size goes along, so cstate_t must keep the layout the hook fills; the asserts in
    // qor_clus.h pin it.
    hook(QOR_HOOK_CLUS_CSTATE, addr(cs));
}

extern "C" cluster_t cluster_hw_nodes_up(void)
{
    return as_mask(hook(QOR_HOOK_CLUS_HW_UP));
}

extern "C" cluster_t cluster_num_nodes_alive(int *num)
{
    return as_mask(hook(QOR_HOOK_CLUS_ALIVE, addr(num)));
}

extern "C" cluster_t cluster_inner_num_nodes_alive(int *num)
{
    return as_mask(hook(QOR_HOOK_CLUS_INNER_ALIVE, addr(num)));
}

extern "C" qor_u32 cluster_get_state(void)
{
    return static_cast<qor_u32>(hook(QOR_HOOK_CLUS_STATE));
}

extern "C" void cluster_get_incn(qor_clus_t *target, int channel)
{
    // Only the low 8 bits of channel are sent, so 0x101 goes down as 1.
    hook(QOR_HOOK_CLUS_INCN, addr(target), static_cast<qor_u64>(channel & 0xFF));
}

extern "C" qor_u32 cluster_get_recn(node_t node)
{
    return static_cast<qor_u32>(hook(QOR_HOOK_CLUS_RECN, node & 0xFF));
}

extern "C" int clus_hw_manufacturing(void)
{
    return hook(QOR_HOOK_CLUS_MANUFACTURING);
}

extern "C" cluster_t cluster_hw_nodes_pon(void)
{
    return as_mask(hook(QOR_HOOK_CLUS_PON));
}

extern "C" cluster_t cluster_get_recn_mask(void)
{
    return as_mask(hook(QOR_HOOK_CLUS_RECN_MASK));
}

extern "C" void cluster_wait_upgrade_done(void)
{
    hook(QOR_HOOK_CLUS_WAIT_UPGRADE);
}

extern "C" int cluster_in_upgrade_mode(void)
{
    return hook(QOR_HOOK_CLUS_IN_UPGRADE);
}

extern "C" void cluster_start_upgrade(cluster_t exp_msk)
{
    hook(QOR_HOOK_CLUS_START_UPGRADE, exp_msk & 0xFFFF);
}

extern "C" int cluster_abort_upgrade(void)
{
    return hook(QOR_HOOK_CLUS_ABORT_UPGRADE);
}

/* The kernel's wait may end for any reason (a master change elsewhere, a
 * time limit): ask again until this node is the master. */
extern "C" void cluster_block_until_be_master(void)
{
    // Read once: this node's id is taken as fixed while the master may change.
    node_t me = cluster_my_node_id();
    do
        hook(QOR_HOOK_CLUS_WAIT_MASTER);
    while (cluster_master_node() != me);
}

extern "C" void cluster_wait_for_lckstep(int *lockstep, int *nodeup)
{
    hook(QOR_HOOK_CLUS_LOCKSTEP, addr(lockstep), addr(nodeup));
}

extern "C" cluster_t cluster_nodes_alive(void)
{
    // Gives the hook a place for the count, which is dropped here.
    int num;
    return cluster_num_nodes_alive(&num);
}

extern "C" cluster_t cluster_inner_nodes_alive(void)
{
    int num;
    return cluster_inner_num_nodes_alive(&num);
}

extern "C" int cluster_node_up(node_t node)
{
    return has_node(cluster_nodes_alive(), node);
}

extern "C" int cluster_inner_node_up(node_t node)
{
    return has_node(cluster_inner_nodes_alive(), node);
}

extern "C" int cluster_hw_node_up(node_t node)
{
    return has_node(cluster_hw_nodes_up(), node);
}
