/*
 * The in-memory TOC index beside ti_toc: per record type a map from the
 * record's key {id1, id2, id3} to its marker's byte offset in the image
 * (its location; 0 = not present), the per-disk tables of chunklet-list
 * records, the per-logical-disk chunklet maps, the removed logical disks
 * of the update being applied, and the disks by WWN.  Every added,
 * changed or removed record passes through its type's handler, which
 * keeps these and a few server fields in step.  The "old" structures hold
 * the previous generation while a checkpoint rewrites the image.
 *
 * Everything here runs under toc_mtx; the disk-record handlers take
 * ti_disks_mtx inside it.
 */
#ifndef TOC_INDEX_H
#define TOC_INDEX_H

#include <stdint.h>
#include "qor_toc.h"
#include "toc_format.h"
#include "toc_info.h"

/* Usage nibble of a chunklet-status record. */
enum { cu_avail = 0, cu_ld = 1 };

#ifdef __cplusplus
extern "C" {
#define TOC_INDEX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TOC_INDEX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define TOC_HASH_TYPE_ROWS     45 /* 44 types and the type-0 end */
#define TOC_LD_INFO_BUCKETS    101
#define TOC_LD_REMOVED_BUCKETS 64
#define TOC_WWN_BUCKETS        4096
#define TOC_NO_PDID            0xFFFFFFFFu /* pdid of a never-filled map entry */

typedef uint32_t (*toc_hash_fn_t)(void *key);

typedef struct toc_hash_type {
    int th_type;
    int th_nkeys;
    int th_buckets;
    toc_hash_fn_t th_hash;
} toc_hash_type_t;

extern const toc_hash_type_t toc_hash_types[TOC_HASH_TYPE_ROWS];

/* Hashes of the first 1, 2 or 3 key words, each word mixed into every bit
 * (in memory only: no file or peer sees them). */
uint32_t tl_1_key_hash(void *key);
uint32_t tl_2_key_hash(void *key);
uint32_t tl_3_key_hash(void *key);

int cmp_tl_1_key(void *a, void *b);
int cmp_tl_2_key(void *a, void *b);
int cmp_tl_3_key(void *a, void *b);
void *new_tl_1_key(void *key);
void *new_tl_2_key(void *key);
void *new_tl_3_key(void *key);
void delete_tl_key(void *key);
extern int (*const cmp_tl_key[4])(void *, void *);
extern void *(*const new_tl_key[4])(void *);

qor_u32 ts_pd_key_hash(void *key);
int ts_pd_key_cmp(void *a, void *b);
void *ts_pd_key_new(void *key);
void ts_pd_key_delete(void *key);

/* Chunklet states (chstate_e) come with qor_toc.h. */

typedef struct __attribute__((packed)) ld_pd_map_entry {
    uint32_t pdid; /* TOC_NO_PDID never filled; NODSK left */
    uint32_t pdpos;
    uint8_t kstate : 4;
    uint8_t mfailed : 1;
    uint8_t dostats : 1;
    uint8_t pad : 2;
} ld_pd_map_entry_t;

TOC_INDEX_STATIC_ASSERT(sizeof(ld_pd_map_entry_t) == 9, "ld_pd_map_entry_t size");

typedef struct ld_info {
    uint32_t ld_unavailcnt;
    uint32_t pdmap_allocated;
    uint32_t pdmap_used;
    node_t try_next;
    ld_pd_map_entry_t *pdmap_entries;
} ld_info_t;

/* Update and remove functions of one record type. */
typedef int (*toc_process_fn_t)(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int is_new);
typedef uint32_t (*toc_remove_fn_t)(toc_info_t *ti, toc_marker_t *tm, int type, const uint32_t *id);

typedef struct toc_process_handler {
    int type;
    toc_process_fn_t update;
    toc_remove_fn_t remove;
} toc_process_handler_t;

extern toc_process_handler_t toc_process_handlers[TI_TYPE_SLOTS];

/* The marker at a location of the instance's image. */
static inline toc_marker_t *toc_marker_at(toc_info_t *ti, uint32_t location)
{
    return (toc_marker_t *)((uint8_t *)ti->ti_toc + location);
}

void init_toc_locations(toc_info_t *ti);
/* Every structure of the index released (a scratch instance's end). */
void toc_index_free(toc_info_t *ti);
uint32_t get_toc_location(toc_info_t *ti, int type, const uint32_t *id);
uint32_t get_old_toc_location(toc_info_t *ti, int type, const uint32_t *id);
void add_toc_location(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int old_table);
uint32_t remove_toc_location(toc_info_t *ti, int type, const uint32_t *id);
void cycle_location_hashtables(toc_info_t *ti);
void realloc_pdch_table_if_needed(toc_info_t *ti, uint32_t pdid, uint32_t highest_chunklet, int old_table);
ld_info_t *get_ld_info(toc_info_t *ti, uint32_t ldid);
void remove_ld_info(toc_info_t *ti, uint32_t ldid);
int get_marker_count(int type);

void wextor_init_disks_by_wwn(toc_info_t *ti) REQUIRES(ti->ti_disks_mtx);
toc_info_disk_t *get_wextor_disk_by_wwn(toc_info_t *ti, uint64_t wwn) REQUIRES(ti->ti_disks_mtx);
void set_wextor_disk_by_wwn(toc_info_t *ti, toc_info_disk_t *pd) REQUIRES(ti->ti_disks_mtx);

int wextor_process_mrk(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int is_new);
uint32_t wextor_process_remove_mrk(toc_info_t *ti, toc_marker_t *tm, int type, const uint32_t *id);

int wextor_process_default(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int is_new);
int wextor_process_null(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int is_new);
int wextor_process_cluster(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int is_new);
int wextor_process_pd(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int is_new);
int wextor_process_pdch(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int is_new);
int wextor_process_pdch_status(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int is_new);
uint32_t wextor_process_remove_default(toc_info_t *ti, toc_marker_t *tm, int type, const uint32_t *id);
uint32_t wextor_process_remove_null(toc_info_t *ti, toc_marker_t *tm, int type, const uint32_t *id);
uint32_t wextor_process_remove_pd(toc_info_t *ti, toc_marker_t *tm, int type, const uint32_t *id);
uint32_t wextor_process_remove_ld(toc_info_t *ti, toc_marker_t *tm, int type, const uint32_t *id);
uint32_t wextor_process_remove_pdch_status(toc_info_t *ti, toc_marker_t *tm, int type, const uint32_t *id);

/* Readers of the server's own records: pointers into sys_tocinfo's image. */
struct toc_pd_chunk_v60 *wextor_read_pdch_entry(uint32_t pdid, uint32_t pdpos);
struct toc_pd_chunk_status_v178 *wextor_read_pdch_status_entry(uint32_t pdid, uint32_t pdpos);
/* The logical disk's record; a missing one stops the process. */
struct toc_ld_entry_v189 *wextor_read_ld_entry(uint32_t ldid);

int wextor_validate_marker(toc_marker_t *tm);
int wextor_validate_toc(toc_header_t *thptr);
void verify_wextor_ld_info(void);

#ifdef __cplusplus
}
#endif
#endif
