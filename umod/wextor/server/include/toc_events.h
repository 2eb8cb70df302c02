/*
 * The TOC server's event handler: one thread consumes the kernels'
 * requests (chunklet and RAID-set state changes, media errors) and the
 * watchdog's pings in batches of at most TS_MAX_EVENTS.  For each request
 * the logical disk's backup holds off I/O, the TOC changes early, and the
 * batch's change records are committed before the owner and backup learn
 * the new state and the system manager gets the event again; only then
 * are the batch's events acknowledged, so a restarted server sees
 * unacknowledged requests again.
 *
 * A request the TOC cannot serve (the owner or logical disk gone, a
 * chunklet or set the TOC lacks, a short payload) is dropped with a line
 * and still acknowledged: stopping on it would stop every restart again.
 */
#ifndef TOC_EVENTS_H
#define TOC_EVENTS_H

#include <stdint.h>
#include "em_evt.h"
#include "qor_types.h"
#include "wextor_ldcmd.h"
#include "wextor_state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TS_MAX_EVENTS 40
#define NONODE        253

void start_wextor_evt_handler(void);
int wextor_evt_handler(void *arg);
void process_wextor_evt(evt_t *event);
void wextor_evt_chstcr(evt_t *event);
void wextor_evt_ldrstcr(evt_t *event);
void wextor_evt_mederr(evt_t *event);
void wextor_evt_ping(evt_t *event);

int ldsk_getbackup(uint32_t ld, node_t owner, node_t *backup);
int send_synchronous_set_backup_holdoffio(node_t backup, node_t node, uint32_t ld, uint32_t ldpos,
                                          uint32_t pd, uint32_t pdpos, int state, int *is_owner,
                                          int *not_defined);
int ld_set_backup_holdoffio(node_t backup, uint32_t ld, uint32_t set, int state, int *is_owner,
                            int *not_defined);
void setup_chcmd_state_ioctl(node_t node, node_t orig, uint32_t ld, uint32_t ldpos, uint32_t pd,
                             uint32_t pdpos, int state, uint32_t logtime, uint32_t logld, int to_backup,
                             int reltgt);
void setup_clear_backupholdoffio_ioctl(node_t target, node_t node, uint32_t ld, uint32_t ldpos, uint32_t pd,
                                       uint32_t pdpos);
void ld_clear_backup_holdoffio(node_t backup, uint32_t ld, uint32_t set);
void setup_ldcmd_rsetst_ioctl(node_t targetnode, node_t node, node_t except_node, uint32_t ld, uint32_t set,
                              int state, int to_backup);
/* The fault-injection action "synctocevt": the lists sent at once; 0. */
int do_resync(void) REQUIRES(toc_mtx);

/* ---- batched printing ---- */

void print_chstcr(const evt_chstcr_t *req);
void print_ldrstcr(const evt_ldrstcr_t *req);
/* Prints the pending runs. */
void flush_evt_prints(void);
/* The texts of the runtime's chunklet-state and RAID-set-state tables. */
const char *wextor_chstate_text(uint32_t state);
const char *wextor_rsstate_text(uint32_t state);

#ifdef __cplusplus
}
#endif
#endif
