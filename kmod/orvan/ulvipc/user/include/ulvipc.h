/*
 * Interconnect IPC: request/reply messages between processes on any node,
 * through endpoints (phandles) bound to cluster-wide names of at most 7
 * characters; longer names are cut.  Payloads are lists of buffers counted
 * in 8-byte units.  Every call is one kernel hook (qor_hook.h).
 *
 * An endpoint belongs to the thread that obtained it: a thread's listen
 * returns only the messages for its own endpoint, so a reply reaches only
 * the thread that sent the request, and one process may serve several
 * names from several threads.  Any thread of the process may read and
 * reply to a request that one of its threads received.
 */
#ifndef ULVIPC_H
#define ULVIPC_H

#include <stddef.h>
#include "qor_types.h"
#include "qor_status.h"

#ifdef __cplusplus
extern "C" {
#define ULVIPC_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ULVIPC_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define ULVIPC_OK        0
#define ULVIPC_NAME_LEN  8   /* 7 characters and a NUL */
#define SYS_RSVD_CHAR    '@' /* first character of generated names */
#define ULVIPC_REPLY_BIT 0x80000000u

/* Listen flags; ULVIPC_FLAG_USER_LAND is always added by the library. */
#define ULVIPC_FLAG_BLOCKED   1
#define ULVIPC_FLAG_NOBLOCKED 2
#define ULVIPC_FLAG_USER_LAND 4

/* Largest reply: lengths are in 8-byte units. */
#define XCBT_ADDR_LEN_SHIFT  3
#define ULV_TOTAL_BIG_SG_MAX 0x3FFFFFC0ull

typedef qor_u64 ulvipc_phandle_t;

/* Message descriptor, filled by the sender for a request and by the kernel
 * when a message arrives. */
typedef struct ulvipc_msg {
    qor_u32 msg_id;   /* the kernel's id: read, reply, cancel */
    qor_u32 msg_code; /* a reply: the request's code | ULVIPC_REPLY_BIT */
    qor_u32 msg_ver;
    qor_u32 msg_des_nid : 8; /* destination node */
    qor_u32 msg_des_pid : 24;
    qor_u32 msg_src_nid : 8; /* source node */
    qor_u32 msg_src_pid : 24;
    qor_u32 msg_cmpoff;
    int msg_sg_cnt; /* number of data buffers */
    int msg_ncmp;
    int msg_size8; /* payload in 8-byte units */
    int msg_cmpsz8;
    int usr_reason;  /* request: the sender's; reply: the replier's status */
    int sys_reason;  /* the transport's result for this message */
    qor_u64 msg_tag; /* sender's cookie, echoed in the reply */
    qor_u64 msg_cmps;
} ulvipc_msg_t;

ULVIPC_STATIC_ASSERT(sizeof(ulvipc_msg_t) == 64, "ulvipc_msg_t size");
ULVIPC_STATIC_ASSERT(offsetof(ulvipc_msg_t, msg_ver) == 8, "msg_ver");
ULVIPC_STATIC_ASSERT(offsetof(ulvipc_msg_t, msg_cmpoff) == 20, "msg_cmpoff");
ULVIPC_STATIC_ASSERT(offsetof(ulvipc_msg_t, msg_sg_cnt) == 24, "msg_sg_cnt");
ULVIPC_STATIC_ASSERT(offsetof(ulvipc_msg_t, msg_size8) == 32, "msg_size8");
ULVIPC_STATIC_ASSERT(offsetof(ulvipc_msg_t, usr_reason) == 40, "usr_reason");
ULVIPC_STATIC_ASSERT(offsetof(ulvipc_msg_t, sys_reason) == 44, "sys_reason");
ULVIPC_STATIC_ASSERT(offsetof(ulvipc_msg_t, msg_tag) == 48, "msg_tag");
ULVIPC_STATIC_ASSERT(offsetof(ulvipc_msg_t, msg_cmps) == 56, "msg_cmps");

/* One data buffer. */
typedef struct ulvipc_buff {
    qor_u64 msg_buff; /* address */
    qor_u64 msg_len8; /* length in 8-byte units */
} ulvipc_buff_t;

ULVIPC_STATIC_ASSERT(sizeof(ulvipc_buff_t) == 16, "ulvipc_buff_t size");
ULVIPC_STATIC_ASSERT(offsetof(ulvipc_buff_t, msg_len8) == 8, "msg_len8");

/* First argument of the endpoint-information hook. */
typedef struct ulvipc_phinfo_arg {
    qor_u64 handle;
    qor_u64 lookup;
    qor_u64 seq_addr; /* address of the u32 sequence number */
} ulvipc_phinfo_arg_t;

ULVIPC_STATIC_ASSERT(sizeof(ulvipc_phinfo_arg_t) == 24, "ulvipc_phinfo_arg_t size");

/* Endpoints.  A NULL name gives the calling thread's anonymous endpoint;
 * an empty name binds a generated one, copied back into n (which must then
 * be a writable buffer of ULVIPC_NAME_LEN bytes). */
int ulvipc_get_phandle(const char *n, ulvipc_phandle_t *phandle);
/* Waits until this endpoint holds the name; NULL or a generated name: 129. */
int ulvipc_get_phandle_wait(const char *n, ulvipc_phandle_t *phandle);
int ulvipc_find_phandle(const char *n, ulvipc_phandle_t *phandle);
int ulvipc_phandle_backup(const char *n, ulvipc_phandle_t *phandle);
int ulvipc_register_phandle(const char *n, ulvipc_phandle_t *phandle);
int ulvipc_unbind_phandle(ulvipc_phandle_t phandle);
int ulvipc_set_limit(ulvipc_phandle_t phandle, int snd_limit, int rcv_limit);
int ulvipc_debug(void);
int ulvipc_is_primary(ulvipc_phandle_t phandle);
int ulvipc_is_backup(ulvipc_phandle_t phandle);
/* pri and bk receive the primary's and the backup's node. */
int ulvipc_phandle_info(ulvipc_phandle_t phandle, qor_u32 *seq, int lookup, node_t *pri, node_t *bk,
                        int *pri_pid, int *bk_pid);

/* Messages */
int ulvipc_request(ulvipc_phandle_t req_ph, ulvipc_msg_t *msg, ulvipc_buff_t *req, int req_cnt);
int ulvipc_send_msg(ulvipc_phandle_t req_ph, qor_u32 msg_code, qor_u32 msg_ver, ulvipc_buff_t *req,
                    int req_cnt, int do_cpy);
/* timeout in milliseconds, -1 for ever; with ULVIPC_FLAG_BLOCKED never
 * returns ULVIPC_BLOCKED. */
int ulvipc_listen(ulvipc_msg_t *msg, int flag, int timeout);
int ulvipc_listen_phandle(ulvipc_msg_t *msg, ulvipc_phandle_t ph, int flag, int timeout);
/* Bytes copied; the data is complete when that is msg_size8 * 8. */
int ulvipc_read_request(qor_u32 msgid, ulvipc_buff_t *req, int req_cnt);
int ulvipc_read_reply(qor_u32 msgid, ulvipc_buff_t *reply, int reply_cnt);
int ulvipc_reply(qor_u32 msgid, int reason, ulvipc_buff_t *data, int cnt);
int ulvipc_cancel_request(qor_u32 msgid);

#ifdef __cplusplus
}
#endif

#endif /* ULVIPC_H */
