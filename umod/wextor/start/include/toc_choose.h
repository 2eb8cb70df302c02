/*
 * Choosing the valid TOC at a fresh start: the TOC disks found through the
 * nodes' hardware inventories, the TOC descriptions they are grouped into,
 * the quorum rule and its fallbacks, the cluster's conditions, reading and
 * parsing the chosen TOC, and the reasons kept for the status call while
 * the server waits.  All of it runs in the reader thread under toc_mtx;
 * the disk jobs run on "toc_pool" and touch the description list and the
 * counters only under ti_pool_mtx.
 */
#ifndef TOC_CHOOSE_H
#define TOC_CHOOSE_H

#include <stdint.h>
#include "qor_mcall.h"
#include "qor_print.h"
#include "toc_format.h"
#include "toc_info.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOC_REASON_GEN                 0xFFFFFFFFu /* gen of a reason description */
#define TOC_SYSID_LIMIT                0x80000u    /* a sysid from here on is invalid */
#define TOC_VERSION_LIMIT              192u        /* a version from here on is not understood */
#define TOC_UPTIME_WAIT                1800u       /* seconds of node uptime that end the waits */
#define TOC_ONLINE_WAIT                10          /* seconds shown in the node-online reason */
#define FC_WEXTOR_FRESHSTART           0x10005u    /* function code of MC_FIPS_NODEUNLOCKED */
#define TOC_PORT_POS(node, slot, port) ((uint16_t)((node)*128 + (slot)*8 + (port)))

/* One TOC found on the disks, or a reason for waiting (gen 0xFFFFFFFF). */
typedef struct toc_desc {
    qor_u32 sysid;
    char sysname[32];
    qor_u32 gen;
    qor_u32 count;
    qor_u32 total_pdcount;
    qor_u32 version;
    qor_u32 header_checksum;
    int valid;
    char reason[256];
    int64_t modified_time;
    qor_u8 uuid[16];
} toc_desc_t;

TOC_STATIC_ASSERT(sizeof(toc_desc_t) == 344, "toc_desc_t size");
TOC_STATIC_ASSERT(offsetof(toc_desc_t, gen) == 36, "gen");
TOC_STATIC_ASSERT(offsetof(toc_desc_t, valid) == 56, "valid");
TOC_STATIC_ASSERT(offsetof(toc_desc_t, reason) == 60, "reason");
TOC_STATIC_ASSERT(offsetof(toc_desc_t, modified_time) == 320, "modified_time");
TOC_STATIC_ASSERT(offsetof(toc_desc_t, uuid) == 328, "uuid");

struct toc_desc_disk_list;
typedef struct toc_desc_elem {
    toc_desc_t tde_desc;
    struct toc_desc_disk_list *tde_disks;
    struct toc_desc_elem *tde_next;
} toc_desc_elem_t;

/* The TOCs found at start-up, as call 527 reports them (empty until the
 * start-up choice fills it). */
extern toc_desc_elem_t *sys_startup_tocs;

/* A TOC disk found on a node: one per distinct WWN. */
typedef struct trdl {
    node_t trdl_node;
    uint64_t trdl_wwn;
    uint64_t trdl_handle;
    label_header_t trdl_label;
    uint16_t trdl_ports[2];
    struct trdl *trdl_next;
} trdl_t;

/* The disks of a description. */
typedef struct toc_desc_disk_list {
    trdl_t *dl_disk;
    struct toc_desc_disk_list *dl_next;
} desc_dsklst_t;

/* ---- discovery and examination ---- */

trdl_t *build_list_of_pds(void);
void free_list_of_pds(trdl_t *list);
/* The text events of a disk whose label or newest header is unusable. */
void toc_post_invalid_label(uint64_t wwn);
void toc_post_invalid_header(uint64_t wwn);
/* Block 16 of the disk; its first 60 bytes into *label.  0 or the status. */
status_t read_label(node_t node, uint64_t handle, label_header_t *label);
/* Every disk of the discovery list examined on "toc_pool" into the
 * description list of toc_ctl (toc_tocs); the list is consumed. */
void examine_all_toc_disks(toc_info_t *ti);
/* The same into a list of the caller's (found_higher_generation_on_disks). */
toc_desc_elem_t *examine_toc_disks_into(toc_info_t *ti, trdl_t *list);
void free_toc_desc_list(toc_desc_elem_t *list);

/* ---- the choice ---- */

/* The system id from the kernel's serial-number record. */
uint32_t wextor_system_sysid(void);
/* Sorts the descriptions into valid, invalid and below-quorum lists. */
void move_invalid_tocs(toc_info_t *ti, toc_desc_elem_t *all, uint32_t sysid, toc_desc_elem_t **valid,
                       toc_desc_elem_t **invalid, toc_desc_elem_t **below);
/* The choice over the sorted lists; 0 when one description is chosen (the
 * head of *valid), 1 to wait. */
int determine_toc_validity(toc_info_t *ti, toc_desc_elem_t **valid, toc_desc_elem_t **invalid,
                           toc_desc_elem_t **below);
int determine_toc_cluster_validity(toc_info_t *ti, toc_desc_elem_t *chosen);
int sufficient_online_nodes_sufficient_time(toc_info_t *ti, char *reason);
/* One node-online sample (two slots, the index flips). */
void update_node_online_times(toc_info_t *ti, uint32_t online);
/* The mask of the sample before the last one. */
uint32_t previous_online_sample(const toc_info_t *ti);
/* Frees ti_toc and resets the index (after a failed parse). */
void toc_discard_image(toc_info_t *ti);
status_t get_toc_from_dl(toc_info_t *ti, toc_desc_elem_t *chosen, toc_desc_elem_t *unchosen);
/* Indexes the image of ti_toc; chosen and disk may be NULL (a failover
 * or an image from a file), unchosen names the descriptions not taken. */
status_t wextor_analyze_toc(toc_info_t *ti, toc_desc_elem_t *chosen, toc_desc_elem_t *unchosen,
                            const trdl_t *disk);
/* The whole fresh-start attempt: 0, 1 or 28. */
status_t get_toc_freshstart(toc_info_t *ti);

/* ---- the reasons shown by call 527 ---- */

/* A reason description pushed at the head of sys_startup_tocs (and printed). */
void append_fake_toc_desc(const char *format, ...) QOR_PRINTF(1, 2);
void clear_startup_tocs(void);
void print_all_tocs(const char *label, const toc_desc_elem_t *list);
void verbosely_describe_available_tocs(const toc_desc_elem_t *chosen, const toc_desc_elem_t *unchosen,
                                       const toc_desc_elem_t *below);

/* ---- call 542 ---- */

status_t mcall_dar_wait(mcall_t **hdr);

/* The node's uptime in seconds (SCCMD_UPTIME). */
uint64_t wextor_node_uptime(void);

#ifdef __cplusplus
}
#endif
#endif
