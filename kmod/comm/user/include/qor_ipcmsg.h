/*
 * Request/reply helpers and server loops on interconnect IPC.
 *
 * Client side: a thread sends one request (send_message and its variants)
 * and then waits for and validates its reply (get_reply,
 * alloc_and_get_reply); a thread has at most one request outstanding.
 * Payloads travel in whole 64-byte blocks on the copying paths.
 *
 * Server side: start_server_arg turns the calling thread into the receiver
 * of the endpoint it holds and starts the processor thread
 * "message_processor", which reads each request and hands it to a
 * callback, one at a time in arrival order; mcall_start_server binds a
 * name and hands each request to the pool "mcall_handler".  Neither
 * returns.  A sender check decides which peers a loop serves; without one
 * every node of the cluster is served.
 */
#ifndef QOR_IPCMSG_H
#define QOR_IPCMSG_H

#include <stdbool.h>
#include "qor_types.h"
#include "qor_lock.h"
#include "qor_thdpool.h"
#ifndef ULVIPC_H
#include "ulvipc.h"
#endif

#ifdef __cplusplus
extern "C" {
#define QOR_IPCMSG_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QOR_IPCMSG_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#ifndef ULVIPC_REPLY
#define ULVIPC_REPLY ULVIPC_REPLY_BIT /* bit 31 of a reply's msg_code */
#endif

#define QOR_IPC_BLOCK       64            /* copies are rounded up to this */
#define QOR_IPC_NO_PHANDLE  0xFFFFFFFFull /* get_ph on failure */
#define MCALL_IPC_LIMIT     2048          /* outstanding sends and receives */
#define SVR_MAX_RECV_ERRORS 20            /* consecutive receive errors survived */

/* One received message in a server loop's queue. */
typedef struct msg_elem {
    ulvipc_msg_t msg;
    struct msg_elem *next;
} msg_elem_t;

/* The receive queue of one server loop: head and tail both NULL or both set. */
typedef struct messages {
    qor_cv_t cv;
    qor_mutex_t lock;
    msg_elem_t *head;
    msg_elem_t *tail;
} messages_t;

/* Request callback of a server loop; msg and data belong to the loop and
 * are valid only during the call (data is NULL for a request without). */
typedef void (*svr_msg_cb)(ulvipc_msg_t *msg, void *data, void *arg);

typedef struct msg_processing_info {
    messages_t *msgs;
    svr_msg_cb cb;
    void *arg;
} msg_processing_info_t;

/* Handler of a management-call server: the descriptor, the arrival number,
 * the address of the data pointer (whatever it holds on return is freed
 * with the request) and the server's argument. */
typedef void (*mcall_msg_cb)(ulvipc_msg_t *msg, qor_u32 order, void **buf, void *arg);

/* One management-call request handed to the pool. */
typedef struct mcall_process_req {
    ulvipc_msg_t *msg; /* private copy of the descriptor */
    void *buf;         /* private copy of the data (msg_size8 * 8 bytes) or NULL */
    mcall_msg_cb cb;
    void *cb_arg;
    qor_thdpool_t *thdpool;
    qor_u32 order;   /* arrival number, from 0 */
    qor_u32 context; /* first word of the data; set by the pool's constructor */
} mcall_process_req_t;

typedef struct mcall_svr_ctx {
    bool msc_thdpool_ready;
} mcall_svr_ctx_t;

/* Which peers a server loop serves.  A request from a node outside
 * ssc_nodes, or one that ssc_fn refuses (returns 0), is answered with
 * TE_AUTH_ERR and no data and never reaches the callback.  ssc_nodes 0
 * stands for every node of the cluster. */
typedef int (*svr_sender_fn)(const ulvipc_msg_t *msg, void *arg);

typedef struct svr_sender_check {
    cluster_t ssc_nodes;
    svr_sender_fn ssc_fn; /* NULL: the node mask alone decides */
    void *ssc_arg;
} svr_sender_check_t;

/* Test hook: while both are non-zero, a received message with this code is
 * treated as failed with sys_reason ULV_PROCESS_DOWN, and the count drops. */
extern int inject_fail_opcode;
extern int inject_fail_opcode_count;

/* ---- client ---- */
qor_u32 send_message_msgid(ulvipc_phandle_t ph, const void *data, int datalen, qor_u32 code, qor_u32 version,
                           qor_u32 *msgid);
qor_u32 send_message(ulvipc_phandle_t ph, const void *data, int datalen, qor_u32 code, qor_u32 version);
/* The caller's buffer of datalen_64 8-byte units (> 0), not copied: it
 * must stay valid until the reply has been read. */
qor_u32 send_message_allocated(ulvipc_phandle_t ph, void *data, int datalen_64, qor_u32 code,
                               qor_u32 version);
/* 0, or 1 when no valid reply came or the read was short.  The caller
 * states the reply's exact length; a different one stops the process. */
int get_reply(void *data, int datalen_8);
/* The reply in a new buffer (qor_alloc; the caller frees it) and its length
 * in bytes; 1 with NULL and 0 when no valid reply came or it was empty. */
int alloc_and_get_reply(void **data, int *datalen);
/* The calling thread's own endpoint, or QOR_IPC_NO_PHANDLE. */
qor_u64 get_ph(void);

/* ---- server ---- */
int send_reply(qor_u32 msgid, const void *data, int datalen);
int send_reply_allocated(qor_u32 msgid, void *data, int datalen_8);

QOR_NORETURN void start_server(svr_msg_cb cb);
QOR_NORETURN void start_server_arg(svr_msg_cb cb, void *arg);
/* start_server_arg with a sender check (NULL: every node of the cluster). */
QOR_NORETURN void start_server_checked(svr_msg_cb cb, void *arg, const svr_sender_check_t *check);

QOR_NORETURN void mcall_start_server(const char *svr_name, int retry_becoming_server, int maxthreads,
                                     mcall_msg_cb cb, void *arg, qor_thdpool_t **thd_pool,
                                     mcall_svr_ctx_t *ctx);
QOR_NORETURN void mcall_start_server_checked(const char *svr_name, int retry_becoming_server, int maxthreads,
                                             mcall_msg_cb cb, void *arg, qor_thdpool_t **thd_pool,
                                             mcall_svr_ctx_t *ctx, const svr_sender_check_t *check);
bool mcall_server_is_ready(mcall_svr_ctx_t *ctx);

int return_when_primary(const char *name, ulvipc_phandle_t *phandle, int *firsttime);

/* Thread and pool functions; exported so that threads are named after them. */
int message_processor(void *info);
void mcall_process_request(void *req);
void mcall_process_request_ctor(void *req);
void mcall_process_request_dtor(void *req);

#ifdef __cplusplus
}
#endif

#endif /* QOR_IPCMSG_H */
