/*
 * Cluster membership: which nodes form the cluster, which one is master,
 * each node's incarnation and recovery numbers and the state of an online
 * upgrade, as the kernel's cluster layer reports them.  Each call is one
 * kernel hook; the calls keep no state and may be made from any thread.
 */
#ifndef QOR_CLUS_H
#define QOR_CLUS_H

#include <stddef.h>
#include <stdint.h>
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#define QOR_CLUS_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QOR_CLUS_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define QOR_CLUS_MAX_NODES 8

/* A node's cluster session. */
typedef struct qor_clus {
    node_t nid;
    qor_u8 nd_channel;
    qor_u16 nd_sysid;
    qor_u32 session;
} qor_clus_t;

QOR_CLUS_STATIC_ASSERT(sizeof(qor_clus_t) == 8, "qor_clus_t size");
QOR_CLUS_STATIC_ASSERT(offsetof(qor_clus_t, nd_channel) == 1, "nd_channel");
QOR_CLUS_STATIC_ASSERT(offsetof(qor_clus_t, nd_sysid) == 2, "nd_sysid");
QOR_CLUS_STATIC_ASSERT(offsetof(qor_clus_t, session) == 4, "session");

/* The cluster as one node sees it. */
typedef struct cstate {
    node_t cs_mynode;
    node_t cs_master;
    cluster_t cs_online;
    qor_u32 cs_state;
    qor_u32 cs_node_incns[QOR_CLUS_MAX_NODES];
    qor_u32 cs_node_recn[QOR_CLUS_MAX_NODES];
    cluster_t cs_recn_mask[QOR_CLUS_MAX_NODES];
    int64_t cs_start_time;
    qor_u32 cs_cp_type;
    qor_u32 cs_upgr_state;
    qor_u32 cs_upgr_group;
    qor_u32 cs_padding;
} cstate_t;

QOR_CLUS_STATIC_ASSERT(sizeof(cstate_t) == 112, "cstate_t size");
QOR_CLUS_STATIC_ASSERT(offsetof(cstate_t, cs_master) == 1, "cs_master");
QOR_CLUS_STATIC_ASSERT(offsetof(cstate_t, cs_online) == 2, "cs_online");
QOR_CLUS_STATIC_ASSERT(offsetof(cstate_t, cs_state) == 4, "cs_state");
QOR_CLUS_STATIC_ASSERT(offsetof(cstate_t, cs_node_incns) == 8, "cs_node_incns");
QOR_CLUS_STATIC_ASSERT(offsetof(cstate_t, cs_node_recn) == 40, "cs_node_recn");
QOR_CLUS_STATIC_ASSERT(offsetof(cstate_t, cs_recn_mask) == 72, "cs_recn_mask");
QOR_CLUS_STATIC_ASSERT(offsetof(cstate_t, cs_start_time) == 88, "cs_start_time");
QOR_CLUS_STATIC_ASSERT(offsetof(cstate_t, cs_cp_type) == 96, "cs_cp_type");
QOR_CLUS_STATIC_ASSERT(offsetof(cstate_t, cs_upgr_state) == 100, "cs_upgr_state");
QOR_CLUS_STATIC_ASSERT(offsetof(cstate_t, cs_upgr_group) == 104, "cs_upgr_group");
QOR_CLUS_STATIC_ASSERT(offsetof(cstate_t, cs_padding) == 108, "cs_padding");

typedef int (*cluster_hw_manufacturing_fn)(void);
/* Declared for programs that provide it; the library never sets or calls it. */
extern cluster_hw_manufacturing_fn cluster_hw_manufacturing;

node_t cluster_my_node_id(void);
qor_u32 cluster_my_incn(void);
node_t cluster_master_node(void);
node_t cluster_prev_master_node(void);
int64_t cluster_start_time(void);
void cluster_read_node_cstate(cstate_t *cs);
cluster_t cluster_hw_nodes_up(void);
/* The mask of the alive nodes; their number into *num. */
cluster_t cluster_num_nodes_alive(int *num);
cluster_t cluster_inner_num_nodes_alive(int *num);
qor_u32 cluster_get_state(void);
/* Fills the session of the node named by target->nid. */
void cluster_get_incn(qor_clus_t *target, int channel);
qor_u32 cluster_get_recn(node_t node);
int clus_hw_manufacturing(void);
cluster_t cluster_hw_nodes_pon(void);
cluster_t cluster_get_recn_mask(void);
void cluster_wait_upgrade_done(void);
int cluster_in_upgrade_mode(void);
void cluster_start_upgrade(cluster_t exp_msk);
int cluster_abort_upgrade(void);
/* Returns once this node is the master. */
void cluster_block_until_be_master(void);
void cluster_wait_for_lckstep(int *lockstep, int *nodeup);

cluster_t cluster_nodes_alive(void);
cluster_t cluster_inner_nodes_alive(void);
int cluster_node_up(node_t node);
int cluster_inner_node_up(node_t node);
int cluster_hw_node_up(node_t node);

#ifdef __cplusplus
}
#endif

#endif /* QOR_CLUS_H */
