/*
 * The daemon side of the TOC server: start-up after the command line, the
 * cluster monitor, the weak-battery monitor and the status dumps.
 */
#ifndef WEXTOR_DAEMON_H
#define WEXTOR_DAEMON_H

#include <stdint.h>
#include "qor_mcall.h"
#include "toc_info.h"
#include "wextor_fips.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FC_WEXTOR_CLEAR 0x10006u /* function code of MC_FIPS_NODEUNLOCKED */
#define WEXTOR_WEAK_PCT 20       /* a cache limit below this is weak */

/* Steps 6 to 14 of the daemon's start-up; never returns. */
void wextor_daemon(void);
/* Barrier to every node 0 to 7 around the drain messages. */
void wait_for_old_ioctls(void);

void wextor_init_cluster_monitor(void);
int wextor_cluster_monitor(void *arg);
/* One membership change to new_mask, under toc_mtx. */
void wextor_cluster_change(uint32_t new_mask);
int wextor_clear_pfail_after_unlocked(void *arg);
/* Seconds between the clear-pfail retries (10; tests shorten it). */
extern unsigned wextor_clear_pfail_retry_secs;

int weak_battery_monitor(void *arg);
/* A node's cache limit in percent; -1 for a node without pages. */
int weak_battery_node_limit(uint32_t cached_pgs, uint32_t total_pgs);
/* One pass over the online nodes; the worst limit, as printed. */
int weak_battery_check(void);

void dump_wextor_status(void);
void dump_wextor_disk_info(int pdid);
void dump_wextor_disk_info_list(toc_info_disk_t *head);

#ifdef __cplusplus
}
#endif
#endif
