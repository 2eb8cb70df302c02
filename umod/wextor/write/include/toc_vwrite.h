/*
 * Writing the TOC to its disks: the vector-write record, disk lists, the
 * write engine (phases written to lists of disks through one vector ioctl
 * per node), the judgement of a log write, the clearing of stale copies,
 * and the checkpoint's compression.
 *
 * Design note: the writes of the disk area and what a crash leaves.
 *
 * Invariants (the area's own are in toc_format.h):
 *  V1. Phases are written strictly in order: a phase starts only when every
 *      node of the batch finished the one before, so a header block reaches
 *      a disk only after the log or base bytes it names are on that disk.
 *  V2. A disk whose write failed, or that was dropped as slow, is taken out
 *      of the node buffer before the next phase: it never receives a header
 *      naming bytes it may lack.
 *  V3. Only disks in PD_TS_VALID take log writes; a disk leaves that state
 *      on any failure and comes back only with a checkpoint, which writes
 *      the whole TOC to every TOC disk.
 *  V4. A base never overlaps the other place: a base longer than its place
 *      (S blocks) writes nothing and fails the attempt; and while it is
 *      written no header names its place (C0).
 *  V5. A generation is acknowledged once it is in the memory log of every
 *      node's kernel; the disks may lag.  A log write that reaches too few
 *      disks is replaced by a checkpoint of the same generation.
 *  V6. After a checkpoint the log starts behind the newest record, so the
 *      records the old header names stay intact until the new header is on
 *      enough disks.
 *
 * Write steps and the crash cases of each ("lost": the crash falls before
 * the step lands on a disk; "torn": part of its blocks land, the last one
 * garbled; "landed": it is whole and the crash follows):
 *
 *  Log round (write_log_to_log_area):
 *   L1 the record bytes at 9728 + start (two phases when they wrap).
 *      lost or torn: the disk's valid header names the older extent; the
 *      new bytes lie beyond th_log_used or fail their CRC and are not
 *      replayed.  landed: the same, the header still names the old extent.
 *      The generation survives in the kernels' memory logs (kill), in the
 *      power-fail saves (power cut) or not at all (cold: it was never
 *      acknowledged synchronously).
 *   L2 the header block at 17 + (n mod 2).
 *      lost: as L1 landed.  torn: the block fails its CRC; the other block
 *      holds the previous header, whose records are intact (V1).  landed:
 *      the disk holds the new generation.  Disks that took it and disks
 *      that did not differ by generations; the start-up choice takes the
 *      newest with a quorum.
 *   After a checkpoint the first L2 writes a copy of the header with no old
 *   base and the new log start; its crash cases are those of L2.
 *
 *  Checkpoint attempt (checkpoint_toc):
 *   C0 an empty header into the block C2 will take: that block may still
 *      name the place C1 overwrites.  lost, torn or landed: the other block
 *      holds the newest header, naming the current base.
 *   C1 the compressed base at its place (the other place, V4).
 *      lost or torn: the newest header names the current base, untouched;
 *      the other block is empty (C0).  landed: the same; the new base is
 *      unused.
 *   C2 the base's header at 17 + (n mod 2).
 *      lost: as C1 landed.  torn: the other block names the current base
 *      (V6 keeps its log).  landed: the disk holds the new base with an
 *      empty log.
 *   C3 (an image older than the current version, after a downgrade) the
 *      header once more at the other block: torn leaves C2's valid block.
 *
 *  Clearing stale copies (clear_unused_tocs):
 *   X1 two empty headers at 8704.  lost or torn: the disk keeps a stale or
 *      broken header and stays to be cleared; stale copies that could make
 *      a quorum fail the write ("engaging paranoia").
 *
 * The reader's waits (a quorum not reached, a node's save missing) are the
 * choice at start's; a restart that chooses nothing after a crash above is
 * a fault unless it names one of them.
 */
#ifndef TOC_VWRITE_H
#define TOC_VWRITE_H

#include <stddef.h>
#include <stdint.h>
#include "qor_ioctl.h"
#include "qor_types.h"
#include "toc_format.h"
#include "toc_info.h"
#include "toc_thresholds.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the vector-write ioctl (PDCMD_VIOCTL_WR) ---- */

#define MAX_VIO_DISKS   1024
#define VIO_DATA_OFFSET 41568u

typedef struct pd_vioctl {
    uint64_t pdvio_handle;  /* the node's handle, or 0 by disk id */
    uint64_t pdvio_mhandle; /* our disk entry; the kernel leaves it */
    uint64_t pdvio_khandle;
    uint32_t pdvio_pdid;   /* NODSK when by handle */
    status_t pdvio_status; /* set by the kernel */
    uint64_t pdvio_time;   /* write time in CPU ticks */
} pd_vioctl_t;

typedef struct vioctl {
    iohdr_t vio_hdr;
    pd_vioctl_t vio_pd_entries[MAX_VIO_DISKS];
    uint32_t vio_pd_entry_num;
    uint32_t vio_block_count;
    uint64_t vio_block_offset;
    uint8_t vio_data[];
} vioctl_t;

TOC_STATIC_ASSERT(sizeof(pd_vioctl_t) == 40, "pd_vioctl_t size");
TOC_STATIC_ASSERT(offsetof(pd_vioctl_t, pdvio_mhandle) == 8, "pdvio_mhandle");
TOC_STATIC_ASSERT(offsetof(pd_vioctl_t, pdvio_khandle) == 16, "pdvio_khandle");
TOC_STATIC_ASSERT(offsetof(pd_vioctl_t, pdvio_pdid) == 24, "pdvio_pdid");
TOC_STATIC_ASSERT(offsetof(pd_vioctl_t, pdvio_status) == 28, "pdvio_status");
TOC_STATIC_ASSERT(offsetof(pd_vioctl_t, pdvio_time) == 32, "pdvio_time");
TOC_STATIC_ASSERT(offsetof(vioctl_t, vio_pd_entries) == 592, "vio_pd_entries");
TOC_STATIC_ASSERT(offsetof(vioctl_t, vio_pd_entry_num) == 41552, "vio_pd_entry_num");
TOC_STATIC_ASSERT(offsetof(vioctl_t, vio_block_count) == 41556, "vio_block_count");
TOC_STATIC_ASSERT(offsetof(vioctl_t, vio_block_offset) == 41560, "vio_block_offset");
TOC_STATIC_ASSERT(offsetof(vioctl_t, vio_data) == VIO_DATA_OFFSET, "vio_data");

/* ---- disk states and types ---- */

#define PD_TS_UNKNOWN       0
#define PD_TS_VALID         1
#define PD_TS_INVALID       2
#define PD_TS_NEEDSCLEARING 3

enum {
    devtype_unknown = 0,
    devtype_fc = 1,
    devtype_nl = 2,
    devtype_fc15 = 3,
    devtype_ssd = 4,
    devtype_volume = 5,
    devtype_ssd100 = 6,
    devtype_count = 7
};

#define VIO_NEVER_SLOW 0xFFFFFFFFu
extern const uint32_t slow_thresh_default[devtype_count];
extern const uint32_t groupings[];

/* ---- disk lists, consumed and freed by the engine ---- */

typedef struct toc_disk_list {
    toc_info_disk_t *dl_disk;
    struct toc_disk_list *dl_next;
} dsklst_t;

/* Puts the disk at the front of *list. */
void dsklst_push(dsklst_t **list, toc_info_disk_t *pd);
void delete_list(dsklst_t *list);

/* ---- per-status error list (guarded by ti_pool_mtx) ---- */

#define PD_ERRLIST_MAX 4096

typedef struct pd_errlist {
    status_t status;
    uint32_t pd_count;
    uint32_t pd_list[PD_ERRLIST_MAX];
    struct pd_errlist *next;
} pd_errlist_t;

void add_pd_errlist(uint32_t id, status_t status);
void display_pd_errlist(void);

/* ---- the engine ---- */

int write_out_current_toc(dsklst_t *list, int max_at_a_time, uint8_t **bufs, const uint32_t *offs,
                          const uint32_t *lens, int phases, int initial_good_disks, int threshold_pct,
                          int total_num, int use_handles);
int write_out_current_toc_int(dsklst_t *list, int max_at_a_time, uint8_t **bufs, const uint32_t *offs,
                              const uint32_t *lens, int phases, int use_secondary_path,
                              dsklst_t **failed_list, int total_num, int use_handles);
void toc_wrt_proc(void *vioctl);
int write_to_pdvio(vioctl_t *vioctl, const uint8_t *buf, uint32_t offset, uint32_t length,
                   dsklst_t **failed_list);
int vioctl_status_check(vioctl_t *vioctl, dsklst_t **failed_list);

typedef int (*vio_criterion_fn)(const pd_vioctl_t *entry, const uint32_t *thresholds);
void discard_bad_disks(vioctl_t *vioctl, dsklst_t **failed_list, vio_criterion_fn criterion);
int criteria_vioctl_fail(const pd_vioctl_t *entry, const uint32_t *thresholds);
int skip_slow_disk(const pd_vioctl_t *entry, const uint32_t *thresholds);
void toc_calc_avg_write_time(const vioctl_t *vioctl, uint32_t *averages);
void toc_calc_slow(const uint32_t *averages, uint32_t *thresholds);
void pdvio_resize_one(vioctl_t *vioctl, uint32_t index);
void pdvio_reset(vioctl_t *vioctl);
int mark_pds_valid(vioctl_t *vioctl);
void display_long_updates(const vioctl_t *vioctl);

/* ---- write order and second paths ---- */

void checkpoint_update_list(toc_info_t *ti);
void update_pd_handles(void);
toc_info_disk_t *get_toc_pd_by_wwn(uint64_t wwn) REQUIRES(sys_tocinfo.ti_disks_mtx);
/* The disk entry a vector entry names (pdvio_mhandle). */
toc_info_disk_t *vio_entry_disk(const pd_vioctl_t *entry);

/* ---- thresholds and the judgement of a write ---- */

/* The threshold tests are in toc_thresholds.h. */
int clear_unused_tocs(int use_pd_handles);
int no_pds_defined(void);

#ifdef __cplusplus
}
#endif
#endif
