/*
 * The TOC server's locks, its I/O control record and its tunables.
 *
 * Lock order: wextor_mcall_order_mtx, then toc_mtx (the TOC lock, condition
 * toc_cv), then ti_disks_mtx or ti_pool_mtx (condition ti_pool_cv).  Code
 * under the TOC lock may take the disks lock or the pool lock, never the
 * other way round.  C++ code holds them through qor::mutex_guard.
 *
 * toc_mtx guards ti_toc, the index, ti_state and the other fields of
 * sys_tocinfo, except: ti_disks, ti_disks_end, ti_disks_by_wwn and
 * ti_disks_inuse_list (ti_disks_mtx), ti_ioctl_proc_active (ti_pool_mtx).
 * ti_online_nodes is written under toc_mtx and read without it as one
 * atomic word (wextor_online_nodes).
 *
 * Server states (ti_state), each transition made under the TOC lock:
 *
 *   from                  to                    by
 *   TS_UNINITED (zeroed)  TS_INITING            toc_info_init
 *   TS_INITING            TS_WAITING_FOR_WRITE  the TOC reader, a checkpoint is needed
 *   TS_INITING            TS_READY              the TOC reader, no checkpoint needed
 *   TS_WAITING_FOR_WRITE  TS_READY              the flusher, after its write
 *   any                   TS_READY              call 525, a fresh empty TOC
 *   any                   TS_PFAILING           a downgrade that failed to convert
 *
 * The reader, the flusher, call 525 and the downgrade come with their own
 * changes; every transition broadcasts toc_cv.
 */
#ifndef WEXTOR_STATE_H
#define WEXTOR_STATE_H

#include <stdint.h>
#include "qor_clus.h"
#include "qor_lock.h"
#include "qor_mkdef.h"
#include "toc_info.h"
#include "toc_kinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEXTOR_NODES 8

/* The TOC lock and its condition. */
extern qor_mutex_t toc_mtx;
extern qor_cv_t toc_cv;

/* Waits once on toc_cv; the caller holds toc_mtx.  A management call
 * parked here no longer counts against the calls in progress: the call
 * service sets wextor_toc_wait_park, which gives the caller's place up. */
void wextor_toc_cv_wait(void) REQUIRES(toc_mtx);
extern void (*wextor_toc_wait_park)(void);

/* Arrival order of management calls. */
extern qor_mutex_t wextor_mcall_order_mtx;
extern qor_cv_t wextor_mcall_order_cv;
extern uint32_t wextor_mcall_order_next;

struct toc_disk_list;
struct toc_desc_elem;

#define TOC_HWINV_SENT  600u      /* SCCMD_HWINV: header and count */
#define TOC_HWINV_BYTES 67108696u /* what its reply may fill */
#define TOC_HWINV_OBJ   352u      /* one inventory object */

/* The global I/O control record of the reading and writing paths. */
typedef struct toc_ctl {
    int toc_actives;
    void *toc_vioctl[WEXTOR_NODES]; /* PDCMD_VIOCTL_WR, target = index */
    struct toc_disk_list *toc_failed_list;
    uint8_t *toc_buf;
    uint32_t toc_off;
    uint32_t toc_len;
    wextor_info_t *toc_tsi[WEXTOR_NODES]; /* SCCMD_SET_TS_INFO, target = index */
    struct toc_desc_elem *toc_tocs;
    void *toc_hwinv; /* SCCMD_HWINV, TOC_HWINV_BYTES; under ti_disks_mtx */
} toc_ctl_t;

extern toc_ctl_t toc_ctl;

/* Bytes of one vector-write buffer for a disk block size. */
uint32_t toc_vioctl_size(uint32_t block_size);
/* The 16 buffers of toc_ctl, once per node. */
void toc_ctl_alloc(uint32_t block_size);
/* The process's one hardware-inventory buffer, made at the first walk and
 * reused by every later one (the TOC disks of a start, the disks' second
 * paths); the caller holds ti_disks_mtx, which orders the walks. */
void *toc_hwinv_buffer(void);

/* The cluster as this node sees it (SCCMD_GETCINFO). */
void wextor_read_cstate(cstate_t *cs);
/* ti_online_nodes read outside the TOC lock. */
uint32_t wextor_online_nodes(void);
/* ti_online_nodes written; the caller holds toc_mtx. */
void wextor_set_online_nodes(uint32_t mask);

/* Tunables served by calls 536 to 538; 12 rows and the terminator. */
#define QOR_TVAR_ROWS 13
extern mkdef_t qor_tvar_table[QOR_TVAR_ROWS];
extern qor_u32 toc_compress_level;
extern qor_u32 wextor_no_toc;
extern qor_u32 verbose_build_list_of_pds;
extern qor_u32 dar_unlocking_in_progress;
extern qor_u32 log_sleep_time;
extern qor_u32 checkpoint_sleep_time;
extern qor_u32 random_checkpoint_chance;
extern qor_u32 force_add_to_memory_log_nospace;
/* Read the TOC one block at a time, ignoring errors. */
extern int sparse_read;
status_t qor_mkvar_notoc_set(mkdef_t *def, qor_u32 value, char *erbuf);
status_t qor_mkvar_mincheckpoint_set(mkdef_t *def, qor_u32 value, char *erbuf);

#ifdef __cplusplus
}
#endif
#endif
