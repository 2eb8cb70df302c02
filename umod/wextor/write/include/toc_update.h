/*
 * Applying a TOC update: the change records of an update, the log record
 * built from them, the fit check against a base place, compaction and the
 * empty update; the memory log and the copies in every node's kernel; the
 * flusher and the waits for it; the generation side log.
 *
 * Everything that touches sys_tocinfo runs with toc_mtx held, except the
 * side log (its own lock) and the settings fan-out's pool work items.
 */
#ifndef TOC_UPDATE_H
#define TOC_UPDATE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include "qor_types.h"
#include "toc_format.h"
#include "toc_info.h"
#include "wextor_state.h"

#ifdef __cplusplus
extern "C" {
#define TOC_UPDATE_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TOC_UPDATE_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ---- change records ---- */

#define TOC_UPD_CARRY_STATE 1u    /* PDCH_STATUS_TYPE: keep the chunklet state */
#define TOC_UPD_KEEP_STORED 2u    /* the server changed the stored record in place */
#define TOC_UPD_PARTIAL_MAP 4u    /* PDCH_TYPE replacement: keep flagged entries */
#define TOC_UPD_KEEP_CHUNK  0x20u /* tc_flags bit of an entry kept by a partial map */
#define TOC_UPD_ERBUF_LEN   512

#ifndef PD_TS_VALID
#define PD_TS_VALID 1 /* tid_toc_state of a disk holding the TOC */
#endif

typedef struct __attribute__((packed)) mcts_updatetoc_marker {
    uint8_t type;
    uint8_t pad[3];
    uint32_t id[3];
    uint32_t special_case;
    uint32_t marker_length; /* 0: remove */
    uint8_t marker[];       /* the whole marker, its header included */
} mcts_updatetoc_marker_t;

TOC_UPDATE_STATIC_ASSERT(sizeof(mcts_updatetoc_marker_t) == 24, "mcts_updatetoc_marker_t size");
TOC_UPDATE_STATIC_ASSERT(offsetof(mcts_updatetoc_marker_t, id) == 4, "id");
TOC_UPDATE_STATIC_ASSERT(offsetof(mcts_updatetoc_marker_t, special_case) == 16, "special_case");
TOC_UPDATE_STATIC_ASSERT(offsetof(mcts_updatetoc_marker_t, marker_length) == 20, "marker_length");

/* The head of an entry copied out of the packed run. */
typedef struct toc_update_entry {
    int type;
    uint32_t id[3];
    uint32_t special_case;
    uint32_t marker_length;
} toc_update_entry_t;

static inline toc_update_entry_t toc_update_entry_at(const void *p)
{
    mcts_updatetoc_marker_t m;
    memcpy(&m, p, sizeof m);
    toc_update_entry_t e = {m.type, {m.id[0], m.id[1], m.id[2]}, m.special_case, m.marker_length};
    return e;
}

/* ---- applying an update ---- */

status_t apply_updates(void *updated_markers, uint32_t markers_length, char *erbuf) REQUIRES(toc_mtx);
status_t validate_toc_update(toc_info_t *ti, char *erbuf, const void *updated_markers,
                             uint32_t markers_length);
status_t build_toc_log(toc_info_t *ti, void *updated_markers, uint32_t markers_length, uint8_t **buf,
                       uint32_t *len, char *erbuf);
void remove_marker(toc_info_t *ti, const mcts_updatetoc_marker_t *entry, uint8_t **log_ptr, uint32_t *log_cnt,
                   uint32_t *log_len, uint32_t *removed_pdch, uint32_t *removed_vvm);
/* The new marker's offset in the image, 0 when there is no place. */
uint32_t alloc_marker_blk(toc_info_t *ti, uint32_t size, toc_header_t **th, uint32_t *old_offset);
uint32_t next_log_size(toc_info_t *ti, const void *updated_markers, uint32_t markers_length);
void build_actual_log(toc_header_t *th, uint8_t **log_ptr, uint32_t offset, uint32_t old_offset,
                      uint32_t length);
void update_ld_rset_state(toc_info_t *ti, toc_marker_t *tm, uint32_t stored_offset);
void compact_toc(toc_info_t *ti);
void create_empty_update(void);
int is_default_pdch_status_marker(const toc_marker_t *tm);
int should_skip_new_marker(const mcts_updatetoc_marker_t *entry);

/* The largest marker area that still fits a base place of a disk of
 * chunksize blocks (0: 524,288) at a compression ratio; 0xFFFFFFFF for
 * no limit that 32 bits could hold. */
uint32_t toc_fit_limit(uint32_t chunksize, float compression_ratio);

/* Flag 2 is the server's own: an update call's thread marks itself while
 * it applies a caller's update, whose flag 2 entries are then refused. */
void toc_update_from_caller(int on);

/* ---- memory log and the kernels' copies ---- */

status_t add_to_memory_log(uint8_t *log_buf, uint32_t log_len);
void update_toc_failover_info(int claim_tocs_invalid, uint32_t generation) REQUIRES(toc_mtx);
/* The same for the flusher's round, which lets toc_mtx go while the nodes
 * take the settings, as it does while it writes (the caller holds it). */
void toc_flusher_failover_info(int claim_tocs_invalid, uint32_t generation) REQUIRES(toc_mtx);
void do_ts_info_ioctl(void *buffer);
int qor_bmap_set(uint32_t *bmap, uint32_t bmap_sz, uint32_t pos);

/* ---- the flusher ---- */

void start_toc_flusher_thread(void);
int wextor_flusher(void *arg);
int wextor_nothing_to_write(void);
void sync_flusher(int current_gen_only) REQUIRES(toc_mtx);
/* Waits until no flush round is in progress (a round may release toc_mtx
 * while it writes); the caller holds toc_mtx. */
void toc_flusher_wait_round(void) REQUIRES(toc_mtx);

/* ---- the generation side log ---- */

void generation_log_init(void);
void generation_log_write(int isread, int isdisk, uint32_t generation);
int generation_log_flusher(void *data);

#ifdef __cplusplus
}
#endif
#endif
