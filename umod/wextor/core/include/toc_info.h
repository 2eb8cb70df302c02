/*
 * The TOC server's state: toc_info_t (the global sys_tocinfo and the
 * scratch instances of the tool modes), its per-disk slot, the server
 * states, and the operations that set an instance up.  The image reader
 * (toc_read.h) and the describe printer (toc_describe.h) work on it.
 */
#ifndef TOC_INFO_H
#define TOC_INFO_H

#include <stdint.h>
#include "qor_hashtable.h"
#include "qor_lock.h"
#include "qor_thread_annotations.h"
#include "qor_types.h"
#include "toc_format.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TI_MAX_DISKS     4096
#define TI_TYPE_SLOTS    50
#define TI_MEM_LOG_BYTES 8388608u
#define NODSK            0xFFFFFFFEu /* tid_id of a free slot */
#define TI_NO_NODE       253         /* ti_my_node of a scratch instance */
#define TI_NO_LOOP       0xFFFCu

typedef uint32_t dskid_t;
typedef uint16_t lpid_t;
typedef int devtype_e;
struct qor_thdpool;

typedef enum wextor_state {
    TS_UNINITED = 0,
    TS_INITING = 1,
    TS_WAITING_FOR_WRITE = 2,
    TS_READY = 3,
    TS_PFAILING = 4
} wextor_state_t;

typedef struct toc_info_disk {
    dskid_t tid_id;
    uint64_t tid_wwn;
    int tid_is_toc_pd;
    int tid_toc_state; /* 1 holds the TOC, 2 must receive it, 3 clear */
    int tid_pd_mstate;
    lpid_t tid_last_known_loop;
    int tid_looks_gone;
    uint32_t tid_chunklet_size;
    uint32_t tid_mfailed;
    uint32_t tid_fake_base;
    devtype_e tid_devtype;
    uint32_t tid_consecutive_very_slow;
    struct toc_info_disk *tid_update_next;
    node_t tid_nodes[2];
    uint64_t tid_handles[2];
} toc_info_disk_t;

typedef struct toc_info {
    node_t ti_my_node;
    uint32_t ti_online_nodes;
    struct qor_thdpool *ti_pool;
    qor_mutex_t ti_pool_mtx;
    qor_cv_t ti_pool_cv;
    uint32_t ti_ioctl_proc_active GUARDED_BY(ti_pool_mtx);
    wextor_state_t ti_state;
    toc_header_t *ti_toc;
    uint32_t ti_toc_alloc_size;
    void *ti_ctoc;
    uint32_t ti_ctoc_alloc_size;
    float ti_compression_ratio;
    uint32_t ti_tocgen;
    char ti_sysname[32];
    uint32_t ti_sysid;
    uint8_t ti_quadport;
    hashtable_t *ti_locations[TI_TYPE_SLOTS];
    hashtable_t *ti_old_locations[TI_TYPE_SLOTS];
    hashtable_t *ti_ld_info;
    hashtable_t *ti_ld_removed_temporary;
    qor_mutex_t ti_disks_mtx;
    toc_info_disk_t ti_disks[TI_MAX_DISKS] GUARDED_BY(ti_disks_mtx);
    uint32_t ti_disks_end GUARDED_BY(ti_disks_mtx);
    toc_info_disk_t *ti_disks_inuse_list GUARDED_BY(ti_disks_mtx);
    hashtable_t *ti_disks_by_wwn GUARDED_BY(ti_disks_mtx);
    uint32_t *ti_pdch_table[TI_MAX_DISKS];
    uint32_t *ti_old_pdch_table[TI_MAX_DISKS];
    uint32_t ti_pdch_table_size[TI_MAX_DISKS];
    uint32_t ti_old_pdch_table_size[TI_MAX_DISKS];
    int ti_startup_pct;
    int ti_pfail_pct;
    int ti_warn_pct;
    int ti_err_pct;
    int ti_checkpoint_pct;
    int ti_toc_clear_needed;
    int ti_need_hints;
    int ti_disable_updates;
    int ti_need_checkpoint;
    int ti_get_toc_tried;
    int ti_log_all_markers;
    int ti_valid_tocs;
    uint32_t ti_min_checkpoint_size;
    int ti_shutting_down;
    int ti_initial_events_handled;
    int ti_pdch_per_marker;
    int ti_last_evt_ping;
    int ti_manual_startup;
    int ti_early_pfail_start;
    int ti_chunksize;
    int ti_disks_examined;
    int ti_invalid_labels;
    int ti_invalid_toc_headers;
    int ti_toc_disk_guess;
    int ti_any_toc;
    uint32_t ti_read_valid_toc[128];
    int ti_slow_disk_pct;
    int ti_slow_disks;
    int ti_most_disks_missing;
    uint32_t ti_log_size;
    uint32_t ti_current_pheader_num;
    uint32_t ti_current_log_start;
    uint32_t ti_next_log_offset;
    uint32_t ti_unwritten_log_start;
    uint32_t ti_unwritten_log_end;
    uint32_t ti_unwritten_log_end_prewrite;
    uint32_t ti_generation_prewrite;
    uint32_t ti_base_tocgen;
    uint32_t ti_old_base_tocgen;
    toc_header_t *ti_unwritten_last_header;
    uint32_t ti_block_until_checkpoint;
    uint32_t ti_checkpoint_in_progress;
    uint32_t ti_old_toc_size;
    uint32_t ti_old_base_toc_offset;
    uint32_t ti_reuse_base_toc_location;
    uint8_t ti_mem_log[TI_MEM_LOG_BYTES];
    uint32_t ti_last_log_pos;
    uint32_t ti_last_written_generation;
    uint32_t ti_unsafe_to_checkpoint;
    uint32_t ti_new_log_start;
    uint32_t ti_no_logs_since_checkpoint;
    uint32_t ti_first_parse_in_progress;
    qor_bool ti_tell_halvex_delayed_nm1;
    uint32_t ti_last_attempted_checkpoint_gen;
    qor_bool ti_weak_battery;
    qor_bool ti_need_all_nodes_incase_of_pf;
    qor_bool ti_need_all_nodes_incase_of_pf_passed;
    qor_bool ti_need_generation_bump;
} toc_info_t;

/* The server's own state. */
extern toc_info_t sys_tocinfo;

/* Set an instance up; full is true for the daemon's own instance only.
 * A scratch instance is allocated zeroed (toc_info_alloc) before. */
void toc_info_init(toc_info_t *ti, int full);

/* A zeroed scratch instance ready for tool use (toc_info_init with 0);
 * NULL when out of memory.  toc_info_free releases one and its image. */
toc_info_t *toc_info_alloc(void);
void toc_info_free(toc_info_t *ti);

#ifdef __cplusplus
}
#endif
#endif
