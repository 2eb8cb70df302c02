/*
 * The consumer side of the event library: one handle per process under a
 * consumer identity, a getter per online node that pulls the node's events
 * from the kernel into one queue, the taking of queued events and their
 * acknowledgement per node, and flow control of a node's getter while too
 * many of its events are held unacknowledged.  Also the kernel buffers of
 * the fetch, acknowledgement, redelivery and cluster-change ioctls.
 */
#ifndef EM_CONSUMER_H
#define EM_CONSUMER_H

#include <pthread.h>

#include "em_evt.h"
#include "qor_clus.h"
#include "qor_ioctl.h"
#include "qor_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The consumer identity passed to the kernel. */
typedef enum evt_consumers_enum {
    CONSUMER_FILTER = 0,
    CONSUMER_HALVEX = 1,
    CONSUMER_WEXTOR = 2,
    CONSUMER_VESKER = 3,
    CONSUMER_ZANTER = 4,
    CONSUMER_YOLANT = 5,
    CONSUMER_PINDOR = 6,
    CONSUMER_TORLIK = 7,
    CONSUMER_ACL = 8,
    CONSUMER_SARVON = 9,
    CONSUMER_WEMBRA = 10,
    CONSUMER_LAST = 11
} evt_consumers_enum;

struct evt_usr_consumer;
typedef struct evt_usr_consumer *evt_consumer_handle_t;

/* The process's handle (null until evt_get_handle) and the blocking time
 * of one fetch, in kernel ticks. */
extern evt_consumer_handle_t em_handle;
extern int em_ticks;

/* EMCMD_RSTEVT: redeliver the consumer's unacknowledged events of io_node. */
typedef struct em_cl_rstevt {
    iohdr_t hdr;
    node_t c_nid;
    qor_u8 c_pad[3];
    qor_i32 c_pid;
    qor_i32 c_id;
    qor_i32 c_padding;
} em_cl_rstevt_t;

/* EMCMD_NEXTEVT: the next event of io_node, waiting up to num_ticks. */
typedef struct em_cl_nextevt {
    iohdr_t hdr;
    node_t c_nid;
    qor_u8 c_pad[3];
    qor_i32 c_pid;
    qor_i32 c_id;
    qor_i32 blocking;
    qor_i32 num_ticks;
    qor_i32 err;
    evt_t evt; /* total_len bytes from here */
} em_cl_nextevt_t;

#define EM_NEXTEVT_EVT_OFF 616
#define EM_NEXTEVT_SIZE (664 + MAX_EVENT_LEN)

/* EMCMD_ACKEVT: cnt ids of io_node follow the record. */
typedef struct em_cl_ackevt {
    iohdr_t hdr;
    qor_i32 c_id;
    qor_i32 err;
    qor_i32 cnt;
    qor_i32 padding;
    evt_id_t ids[];
} em_cl_ackevt_t;

/* SCCMD_GETCINFO and SCCMD_CICHANGE. */
typedef struct em_cl_cinfo {
    iohdr_t hdr;
    cstate_t cs;
} em_cl_cinfo_t;

typedef struct em_cl_cichange {
    iohdr_t hdr;
    cstate_t cc_cur;
    cstate_t cc_old;
} em_cl_cichange_t;

EM_STATIC_ASSERT(sizeof(em_cl_rstevt_t) == 608, "EMCMD_RSTEVT size");
EM_STATIC_ASSERT(offsetof(em_cl_rstevt_t, c_nid) == 592, "rst c_nid");
EM_STATIC_ASSERT(offsetof(em_cl_rstevt_t, c_pid) == 596, "rst c_pid");
EM_STATIC_ASSERT(offsetof(em_cl_rstevt_t, c_id) == 600, "rst c_id");
EM_STATIC_ASSERT(offsetof(em_cl_rstevt_t, c_padding) == 604, "rst c_padding");
EM_STATIC_ASSERT(sizeof(em_cl_nextevt_t) == EM_NEXTEVT_EVT_OFF + EVT_HDR_LEN, "nextevt record");
EM_STATIC_ASSERT(offsetof(em_cl_nextevt_t, c_nid) == 592, "next c_nid");
EM_STATIC_ASSERT(offsetof(em_cl_nextevt_t, c_pid) == 596, "next c_pid");
EM_STATIC_ASSERT(offsetof(em_cl_nextevt_t, c_id) == 600, "next c_id");
EM_STATIC_ASSERT(offsetof(em_cl_nextevt_t, blocking) == 604, "next blocking");
EM_STATIC_ASSERT(offsetof(em_cl_nextevt_t, num_ticks) == 608, "next num_ticks");
EM_STATIC_ASSERT(offsetof(em_cl_nextevt_t, err) == 612, "next err");
EM_STATIC_ASSERT(offsetof(em_cl_nextevt_t, evt) == EM_NEXTEVT_EVT_OFF, "next evt");
EM_STATIC_ASSERT(EM_NEXTEVT_SIZE == 1432, "nextevt allocation");
EM_STATIC_ASSERT(sizeof(em_cl_ackevt_t) == 608, "EMCMD_ACKEVT size");
EM_STATIC_ASSERT(offsetof(em_cl_ackevt_t, c_id) == 592, "ack c_id");
EM_STATIC_ASSERT(offsetof(em_cl_ackevt_t, err) == 596, "ack err");
EM_STATIC_ASSERT(offsetof(em_cl_ackevt_t, cnt) == 600, "ack cnt");
EM_STATIC_ASSERT(offsetof(em_cl_ackevt_t, ids) == 608, "ack ids");
EM_STATIC_ASSERT(sizeof(em_cl_cinfo_t) == 704, "SCCMD_GETCINFO size");
EM_STATIC_ASSERT(offsetof(em_cl_cinfo_t, cs) + offsetof(cstate_t, cs_online) == 594, "cs_online");
EM_STATIC_ASSERT(sizeof(em_cl_cichange_t) == 816, "SCCMD_CICHANGE size");
EM_STATIC_ASSERT(offsetof(em_cl_cichange_t, cc_cur) == 592, "cc_cur");
EM_STATIC_ASSERT(offsetof(em_cl_cichange_t, cc_old) == 704, "cc_old");

/* Creates the process's consumer; a second call stops the process. */
int evt_get_handle(evt_consumer_handle_t *handle, evt_consumers_enum cid);

/* The oldest queued event as a malloc'd copy (freed with evt_free): 0;
 * EM_NO_MORE_EVENTS with *event null when none came (at once without
 * blocking, after timeout_in_seconds when set, else never); EM_INVAL for a
 * null handle. */
int evt_get_next(evt_consumer_handle_t handle, int blocking, qor_u32 timeout_in_seconds, evt_t **event);

/* Acknowledges count ids of one node: 0; the kernel's EM_INVAL (nothing
 * changed here); EM_EIO when the ioctl failed with a tolerated status: the
 * ids are no longer held and their events come again. */
int evt_ack(evt_consumer_handle_t handle, evt_id_t *id);
int evt_ack_batch(evt_consumer_handle_t handle, evt_id_t *ids, int count);

/* Switches flow control off for good and wakes every paused getter. */
void evt_set_no_max_threshold(evt_consumer_handle_t handle);

/* Starts a detached thread; a failure stops the process. */
void must_create_th(pthread_t *tid, qor_thread_fn_t fn, void *arg, const char *what);

#ifdef __cplusplus
}
#endif

#endif /* EM_CONSUMER_H */
