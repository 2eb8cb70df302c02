/*
 * The producer side of the event library: its one-time set-up, the single
 * post through one reusable EMCMD_POST buffer under em_cmd_lock, the
 * batched post through a caller's EMCMD_POST_BATCHED buffer, and the event
 * allocation helpers.
 */
#ifndef EM_POST_H
#define EM_POST_H

#include "em_evt.h"
#include "qor_ioctl.h"
#include "qor_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the kernel's event manager and of this library. */
typedef enum em_result {
    EM_SUCCESS = 0,
    EM_NO_MORE_EVENTS = 1,
    EM_INVAL = 2,
    EM_TOO_BIG = 3,
    EM_NO_MEM = 4,
    EM_BUSY = 5,
    EM_EIO = 6,
    EM_LAST = 7
} em_result_t;

#define EVT_POST_ORDER     3    /* the ordering class every post uses */
#define EVT_POST_EVT_OFF   600  /* first event byte in both post buffers */
#define EM_CMD_SIZE        1416 /* evt_post_info_t and the largest payload */
#define EVT_QUEUE_MIN_SIZE 1369 /* a batch buffer holds any event after a flush */

/* EMCMD_POST: the header, the kernel's result, the event. */
typedef struct evt_post_info {
    iohdr_t hdr;
    qor_i32 err;
    qor_i32 padding;
    evt_t evt; /* total_len bytes from here */
} evt_post_info_t;

/* EMCMD_POST_BATCHED: events back to back from offset 600 to io_len. */
typedef struct evt_post_batched_info {
    iohdr_t hdr;
    qor_i32 err;
    qor_i32 padding;
} evt_post_batched_info_t;

EM_STATIC_ASSERT(sizeof(evt_post_info_t) == 648, "evt_post_info_t size");
EM_STATIC_ASSERT(offsetof(evt_post_info_t, err) == 592, "post err");
EM_STATIC_ASSERT(offsetof(evt_post_info_t, evt) == EVT_POST_EVT_OFF, "post evt");
EM_STATIC_ASSERT(sizeof(evt_post_batched_info_t) == EVT_POST_EVT_OFF, "batch header size");
EM_STATIC_ASSERT(offsetof(evt_post_batched_info_t, err) == 592, "batch err");
EM_STATIC_ASSERT(EM_CMD_SIZE == sizeof(evt_post_info_t) + MAX_EVENT_LEN, "em_cmd size");

/* Process-wide producer state (em_producer_init). */
extern int mod_p_init;
extern evt_post_info_t *em_cmd;
extern qor_mutex_t em_cmd_lock;
extern qor_mutex_t pname_lock;
extern char pname[80];
extern qor_mutex_t evt_obj_lock;
extern qor_cv_t evt_obj_cv;
extern bool in_developer_mode;

/* Injection points of the event path (0 = none): a post (single or queued)
 * before it is sent, a delivery and an acknowledgement of the consumer. */
extern qor_u32 evtinj_post_point_id;
extern qor_u32 evtinj_deliver_point_id;
extern qor_u32 evtinj_ack_point_id;

bool em_has_inited(void);
void em_producer_init(void);
void em_init(void);

evt_t *evt_alloc(int severity, int class_, int type, qor_u32 len);
void evt_free(evt_t *e, qor_u32 len);
void evt_init_autofix(evt_t *e, int severity, int class_, int type, qor_u32 len);

/* The kernel's EM_ result, EM_TOO_BIG for a type outside 1..1048 (nothing
 * sent) and EM_EIO when the ioctl failed with a tolerated status. */
int evt_post(evt_t *e);
int evt_post_ordered(evt_t *e, int order);
int evt_post_params(evt_t *e, int severity, int class_, int type, qor_u32 len);
int evt_post_params_autofix(evt_t *e, int severity, int class_, int type, qor_u32 len);

/* Batched posting into a buffer of size bytes (at least EVT_QUEUE_MIN_SIZE
 * for any event to fit).  evt_queue refuses with EM_TOO_BIG an event whose
 * type or total_len is out of range or that no flush makes room for, and
 * returns a failed flush's result; evt_queue_flush returns the kernel's
 * err, EM_EIO when the ioctl failed, 0 for an empty queue (nothing sent). */
evt_post_batched_info_t *evt_queue_alloc(qor_u32 size);
int evt_queue(evt_t *e, evt_post_batched_info_t **queue);
int evt_queue_flush(evt_post_batched_info_t **queue);

/* The enclosure-event decoder table's self-check. */
typedef struct jdev jdev_t;
typedef int (*jbod_evt_fn_t)(jdev_t *entry, char *buf, int maxlen);
typedef struct jbod_eid_fn {
    int eid;
    jbod_evt_fn_t fn;
} jbod_eid_fn_t;
#define JBOD_EVENT_FNS 62
extern const jbod_eid_fn_t jbod_events_fns[JBOD_EVENT_FNS];
void jbod_init(void);

#ifdef __cplusplus
}
#endif

#endif /* EM_POST_H */
