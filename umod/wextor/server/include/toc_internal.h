/*
 * The TOC server's own changes: the request list of change records that
 * the next internal update writes, the action list of kernel commands and
 * event re-posts sent once that update is committed, and the changes of
 * chunklet-list, chunklet-status and logical-disk records that the event
 * handler and the relocation commit make.
 *
 * Every change is made twice: at once in the image and index ("early"),
 * and as a change record (special case 2 for chunklet records) queued on
 * the request list.  The thread that made it holds toc_mtx until it has
 * run process_ts_req_list and then process_ts_action_list, so no node
 * learns of a change before the TOC holds it.
 *
 * Pointers from the readers (toc_index.h) point into the image, which a
 * prepare may move (a new status record grows it): copy what they show
 * before the next prepare and look them up again after.
 */
#ifndef TOC_INTERNAL_H
#define TOC_INTERNAL_H

#include <stdint.h>
#include "qor_types.h"
#include "toc_format.h"
#include "wextor_state.h"

#ifdef __cplusplus
extern "C" {
#endif

struct evt;

#define TS_NODE_SERVER 253 /* originating node of the server's own changes */

/* tc_flags bits of a chunklet-list entry set by the server. */
#define TC_FLAG_MEDIA_FAILED 0x10u
#define TC_FLAG_PINNED_FREE  0x04u

typedef struct ts_req_list {
    void *buf; /* one mcts_updatetoc_marker_t */
    uint32_t size;
    node_t originating_node;
    struct ts_req_list *next;
} ts_req_list_t;

typedef enum ts_evt_list_type {
    TS_EVT_IOCTL = 0,
    TS_EVT_IOCTL_IGNOREERRORS = 1,
    TS_EVT_MEDERR_EVT = 2,
    TS_EVT_LDRSTCR_EVT = 3,
    TS_EVT_CHSTCR_EVT = 4
} ts_evt_list_type_t;

typedef struct ts_evt_list {
    int type;   /* ts_evt_list_type_t */
    void *data; /* an ioctl copy (owned) or an event (the caller's) */
    uint32_t nodemask;
    node_t originating_node;
    int inj_val;
    struct ts_evt_list *next;
} ts_evt_list_t;

typedef struct wextor_ioctl_proc_ctl {
    int panic_on_error;
    void *iohdr; /* owned by the job */
} wextor_ioctl_proc_ctl_t;

/* ---- the two lists (callers hold toc_mtx) ---- */

void *extend_ts_req_list(node_t originating_node, uint32_t size);
status_t process_ts_req_list(uint32_t online, int sleep_on_pfail) REQUIRES(toc_mtx);
void discard_ts_action_list(void);
void append_ioctl(void *hdr, node_t originating_node, uint32_t nodemask, int ignore_errors, int inj_val);
void append_halvex_evt(struct evt *evt, int type);
void process_ts_action_list(uint32_t online);
void wextor_ioctl_proc(void *arg);

/* Queued requests and actions, for the tests and the debug dump. */
uint32_t ts_req_list_count(void);
uint32_t ts_action_list_count(void);

/* ---- changes made by the server (callers hold toc_mtx) ---- */

void prepare_wextor_pdch_update(node_t orig, uint32_t pd, uint32_t pos, uint32_t *location,
                                toc_marker_t **marker, toc_pd_chunk_t **entry);
void prepare_wextor_pdch_status_update(node_t orig, uint32_t pd, uint32_t pos, uint32_t *location,
                                       toc_marker_t **marker, toc_pd_chunk_status_t **record);
void update_mem_toc_early(toc_marker_t *tm, uint32_t offset, uint32_t size);

void create_pdch_status_marker(uint32_t pdid, uint32_t pdpos);
void evt_ch_update_pdch(node_t originating_node, uint32_t pdid, uint32_t pdpos, int fail_media,
                        int markpinfree);
void evt_ch_update_pdch_kstate(node_t originating_node, uint32_t pdid, uint32_t pdpos, int state);
void evt_rset_update_toc(node_t originating_node, uint32_t ldid, uint32_t set, int state);
void wextor_set_ld_unavailable_cnt(uint32_t ldid, int state, int needreset);
int wextor_verify_rset_state(uint32_t ldid, uint32_t set, int state);
void rel_ch_update_toc(uint32_t pdid, uint32_t pdpos, uint32_t ldid, uint32_t ldpos, int state, int usage,
                       int initpdid, uint32_t initpdpos);

#ifdef __cplusplus
}
#endif
#endif
