/*
 * The TOC reader thread: it decides between a fresh start (the TOC chosen
 * from the disks) and a failover start (the kernels hold the settings,
 * the generation and the memory log of a server that ended), obtains the
 * TOC, hands the memory log back to the kernels, clears the nodes' saves
 * and ends.  It holds toc_mtx throughout, except while it sleeps.
 */
#ifndef TOC_READER_H
#define TOC_READER_H

#include "qor_types.h"
#include "toc_choose.h"
#include "toc_info.h"

#ifdef __cplusplus
extern "C" {
#endif

void start_toc_reader_thread(void);
int toc_reader_thread(void *arg);
/* 1 when some node 0 to 7 answered with settings (the first one is used). */
int retrieve_wextor_params(toc_info_t *ti);
int get_wextor_params(node_t node, toc_info_t *ti);
/* 1 when the kernels hold a usable memory log (copied into ti_mem_log). */
int retrieve_kernel_logs(toc_info_t *ti);
status_t get_toc_failover(toc_info_t *ti);
status_t scan_for_failover_toc(toc_info_t *ti);
status_t scan_for_old_failover_toc(toc_info_t *ti);
/* 0 when a usable failover TOC was read from the disk into ti_toc. */
status_t toc_lookup_proc_failover(toc_info_t *ti, trdl_t *disk);
/* What follows a failover read: the resync of the kernels' logical-disk
 * states into the TOC, which the server defines (toc_resync.cpp). */
extern void (*toc_reader_after_failover)(void);
/* Seconds between fresh-start attempts (5; tests shorten it). */
extern unsigned toc_reader_retry_secs;

#ifdef __cplusplus
}
#endif
#endif
