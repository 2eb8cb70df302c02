/*
 * Power-fail saves at a fresh start: the check for saves of the memory log
 * in the nodes' power-fail storage, the power-fail branch of a fresh-start
 * attempt (stale saves, the replay, the enough-online rule, single-node
 * recovery) and the power-regulator reading of a missing node through the
 * node management device.
 *
 * Saves are kept per node (pfail_info) across attempts until they are
 * freed: by the discard flag file, when the node goes offline, when one is
 * adopted, and when only stale saves remain with every node online.  A
 * save is outside input: its header offset is taken modulo L and an
 * offset of L or more makes the save corrupted.
 *
 * All of it runs in the reader thread under toc_mtx.
 */
#ifndef TOC_PFAIL_H
#define TOC_PFAIL_H

#include <stdint.h>
#include "qor_types.h"
#include "toc_format.h"
#include "toc_info.h"
#include "toc_inject_points.h"
#include "toc_kinfo.h"

#ifdef __cplusplus
extern "C" {
#define TOC_PFAIL_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TOC_PFAIL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define PFAIL_STALE_GEN       0xFFFFFFFFu
#define PFAIL_SUPERBLOCK_OFF  18874368ull
#define PFAIL_REASON_OFF      76u
#define PFAIL_RECOVERY_UPTIME 1800u

/* The saves read back, one per node (NULL: none fetched). */
extern toclog_info_t *pfail_info[8];
extern int saw_nonzero_pfail_gen;
extern int saw_zero_pfail_gen;
extern int powerfail_replayed;

int wextor_check_for_pfail_save(toc_info_t *ti);
/* The power-fail branch of a fresh-start attempt: 0, or 28 to wait. */
status_t wextor_pfail_startup(toc_info_t *ti);
int found_higher_generation_on_disks(toc_info_t *ti, uint32_t generation, const uint8_t *uuid);
void update_pf_startup_toc_disk_counts(toc_info_t *ti);
int ignore_stale_pfail(toc_info_t *ti);
int wextor_replay_powerfail_save(toc_info_t *ti);
int wextor_pfail_replay_enough_online(uint32_t online, uint32_t saved_online);
int permit_single_node_recovery(uint32_t saved_online);
/* Frees every save. */
void free_pfail_info(void);

#ifdef __cplusplus
}
#endif
#endif
