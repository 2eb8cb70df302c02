/*
 * Power failure as the TOC server sees it: the check that the nodes
 * report one, the immediate power-fail of the whole cluster, clearing the
 * nodes' saves of the memory log, the stuck power regulator of a missing
 * node, and the node masks the start-up code asks for.
 */
#ifndef WEXTOR_PFAIL_H
#define WEXTOR_PFAIL_H

#include <stdint.h>
#include "qor_ioctl.h"
#include "toc_format.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEXTOR_PF_REASON_TOC  2           /* pf_reason of the TOC server's power-fail */
#define WEXTOR_NO_POR_READING 0xFFFFFFFFu /* regulator state that could not be read */

#define KALDUR_DEVICE      "/dev/kaldur"
#define KALDUR_CMD_REQUEST 0xC020F424ul
#define KALDUR_REPLY_LEN   1016u
#define KALDUR_REPLY_AT    8u
#define KALDUR_STUCK_LIMIT 16u /* a state above this is no reading */

/* The node management device's command record. */
typedef struct ioctl_rst {
    uint8_t ver;
    uint8_t dst_node;
    uint8_t arg0;
    uint8_t unused[5];
    uint64_t arg1;
    uint64_t arg2;
    uint64_t arg3;
} ioctl_rst_t;

TOC_STATIC_ASSERT(sizeof(ioctl_rst_t) == 32, "ioctl_rst_t size");
TOC_STATIC_ASSERT(offsetof(ioctl_rst_t, arg1) == 8, "arg1");
TOC_STATIC_ASSERT(offsetof(ioctl_rst_t, arg2) == 16, "arg2");
TOC_STATIC_ASSERT(offsetof(ioctl_rst_t, arg3) == 24, "arg3");

/* PF_SAVE (608 bytes). */
typedef struct pf_save {
    iohdr_t pf_hdr;
    uint32_t pf_event;
    uint16_t node_mask;
    uint16_t pf_pad;
    int32_t pf_reason;
    uint32_t pf_pad2;
} pf_save_t;

TOC_STATIC_ASSERT(sizeof(pf_save_t) == 608, "pf_save_t size");
TOC_STATIC_ASSERT(offsetof(pf_save_t, node_mask) == 596, "node_mask");
TOC_STATIC_ASSERT(offsetof(pf_save_t, pf_reason) == 600, "pf_reason");

/* PF_GETSTATE and SCCMD_PS_STATE (600 bytes each). */
typedef struct pfail_state {
    iohdr_t pfs_hdr;
    uint32_t pfail_in_progress;
    uint32_t pfs_pad;
} pfail_state_t;

typedef struct node_ps_state {
    iohdr_t nps_hdr;
    uint32_t nps_state;
    uint32_t nps_pad;
} node_ps_state_t;

/* SCCMD_GETNODEPRESENT (600 bytes). */
typedef struct node_present {
    iohdr_t np_hdr;
    uint16_t nodes_present;
    uint16_t np_pad;
    uint32_t np_pad2;
} node_present_t;

TOC_STATIC_ASSERT(sizeof(pfail_state_t) == 600, "pfail_state_t size");
TOC_STATIC_ASSERT(sizeof(node_ps_state_t) == 600, "node_ps_state_t size");
TOC_STATIC_ASSERT(sizeof(node_present_t) == 600, "node_present_t size");
TOC_STATIC_ASSERT(offsetof(node_present_t, nodes_present) == 592, "nodes_present");

/* Starts the immediate power-fail when the nodes report a power failure
 * (or the state or a touch file asks for it); never returns then. */
void check_pfail_now(void);
/* The present-node mask; extrapolate_missing adds the other node of
 * every pair that has one present. */
uint32_t get_present_nodes(int extrapolate_missing);
/* The online-node mask (ti_online_nodes). */
uint32_t get_online_nodes(void);
/* Sends SCCMD_TOCLOG_CLEARPFAIL to every node of the mask. */
void wextor_clear_pfail(uint32_t mask);
/* 1 when the highest node of nodes that is not in online has read the
 * same regulator state three times in a row (state kept across calls). */
int consistent_bad_power_regulator_state(uint32_t online, uint32_t nodes);
/* The regulator state of a node, WEXTOR_NO_POR_READING when there is no
 * reading.  Replaceable: the power-fail replay supplies the real reader. */
extern uint32_t (*wextor_por_state_reader)(node_t node);
/* Saves the cluster's state and stops it; returns only when a test
 * replaced wextor_pfail_after. */
void wextor_immediate_pfail(void);
/* What follows the power-fail commands (sleeps for ever; tests return). */
extern void (*wextor_pfail_after)(void);
/* The pauses around the file-system flush (1 s; tests shorten them). */
extern unsigned wextor_pfail_pause_secs;

/* The power-regulator register of a node, 0xFFFFFFFF without a reading. */
uint32_t get_kaldur_fpga_state(node_t node);
/* The value in a device reply (reply: len + 1 bytes, terminated here);
 * 0xFFFFFFFF for a failed call, arg1 left set or a text that does not
 * match. */
uint32_t kaldur_fpga_reply_value(int rc, uint64_t arg1, char *reply, size_t len);

#ifdef __cplusplus
}
#endif
#endif
