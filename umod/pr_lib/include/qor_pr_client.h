/*
 * The repository server's client: the messages to the endpoint "pr"
 * (message code = command number - PRCMD_LOOKUP_TABLE, version 1), the
 * file store reached through one queue and its worker thread, the state,
 * transition, sync and stop requests sent from the calling thread, and
 * the one-call wrappers that wait for a ready repository.
 */
#ifndef QOR_PR_CLIENT_H
#define QOR_PR_CLIENT_H

#include "qor_lock.h"
#include "qor_pr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PR_SERVER_NAME  "pr"
#define PR_MSG_VERSION  1
#define PR_VVADMIN_PATH "/dev/qor_vvadmin"

/* Repository states. */
#define PR_STATE_UNINIT       0
/* A wait for a ready state keeps polling through this one; it accepts only the internal drive or
   the admin volume state. */
#define PR_STATE_STARTING_UP  1
#define PR_STATE_ON_IDE       2
#define PR_STATE_ON_ADMIN_VOL 3
#define PR_STATE_NO_SVR       4
#define PR_STATE_IN_TROUBLE   5

#define PR_TRANSITION_ADMIN_VOL 0
#define PR_TRANSITION_IDE       1

/* It travels in the same one-byte field as a real node number, so it can mean all nodes only while
   no node is numbered 8. */
#define PR_STOP_ALL_NODES 8  /* node number of pr_stop */
/* Used when the caller passes a time below 1. With 5 second sleeps and a 6 second margin, quick
   polls fall at about 0, 5, 10, 15 and 20 seconds; at 20 only 5 seconds remain, so the wait gives
   up there. */
#define PR_WAIT_DEFAULT   25 /* seconds of pr_wait_ready_state */

/* The 255 name bytes plus one pad byte put pos at 256. pr_read_file zeroes the whole record first,
   so the pad and the name's tail carry no stack bytes to the server. */
typedef struct pr_read_file_msg {
    char fname[PR_NAME_FIELD_LEN];
    qor_u8 pad;
    qor_u32 pos;
    qor_u32 count;
} pr_read_file_msg_t;

/* The data starts right behind these 16 bytes, and count is checked against what arrived. If 100
   bytes are asked for, count is 80 and 96 bytes arrive, then 96 - 16 = 80 covers count and 80 are
   copied. */
typedef struct pr_read_file_msg_reply {
    pr_error_t error;
    qor_i32 pr_state;
    node_t nid;
    qor_u8 pad[3];
    qor_u32 count;
    /* count bytes of data follow */
} pr_read_file_msg_reply_t;

/* Record and data go out as one block of 272 + count bytes, so the data must start exactly at the
   record's end. */
typedef struct pr_write_file_msg {
    char fname[PR_NAME_FIELD_LEN];
    qor_u8 pad;
    /* pr_append_file sends 1 here with pos 0; pr_write_file sends 0 with the caller's pos. */
    qor_i32 append;
    qor_u32 pos;
    qor_u32 count;
    qor_i32 sync_when_done;
    /* count bytes of data follow */
} pr_write_file_msg_t;

typedef struct pr_write_file_msg_reply {
    /* The error has to stay first in each file-store reply: one shared routine reads it from the
       start of the buffer before the reply's type matters. */
    pr_error_t error;
    qor_u32 count;
    qor_u32 len;
} pr_write_file_msg_reply_t;

/* Three requests share this layout and are told apart by message code alone. A name may have at
   most 254 characters, which leaves room for the terminating null. */
typedef struct pr_fname_msg {
    char fname[PR_NAME_FIELD_LEN];
} pr_fname_msg_t;
typedef pr_fname_msg_t pr_fsync_file_msg_t;
typedef pr_fname_msg_t pr_remove_file_msg_t;
typedef pr_fname_msg_t pr_get_length_msg_t;

typedef struct pr_copy_file_msg {
    char old_fname[PR_NAME_FIELD_LEN];
    char new_fname[PR_NAME_FIELD_LEN];
} pr_copy_file_msg_t;
typedef pr_copy_file_msg_t pr_rename_file_msg_t;

typedef struct pr_roll_file_msg {
    char fname[PR_NAME_FIELD_LEN];
    qor_u8 pad;
    qor_i32 num_files;
} pr_roll_file_msg_t;

/* The reply of fsync, remove, copy, rename and roll. */
typedef struct pr_file_msg_reply {
    pr_error_t error;
} pr_file_msg_reply_t;

typedef struct pr_get_length_msg_reply {
    pr_error_t error;
    qor_u32 len;
} pr_get_length_msg_reply_t;

/* A successful stop brings no reply, so pr_stop_on_node takes a failed receive as PR_SUCCESS and
   an answer as PR_EIO. */
typedef struct pr_stop_msg {
    node_t nid;
} pr_stop_msg_t;

typedef struct pr_transition_msg {
    qor_i32 type;
} pr_transition_msg_t;

/* The number is cast straight to pr_error_t. If sending fails or fewer than 4 bytes come back, the
   caller gets PR_NO_SVR instead. */
typedef struct pr_transition_msg_reply {
    qor_i32 error;
} pr_transition_msg_reply_t;

/* Carries the calling node's own number, taken from cluster_my_node_id. */
typedef struct pr_sync_ide_msg {
    node_t s_nid;
} pr_sync_ide_msg_t;
typedef pr_transition_msg_reply_t pr_sync_ide_msg_reply_t;

typedef struct pr_get_state_msg_reply {
    qor_i32 state;
    node_t nid;
    qor_u8 pad[3];
} pr_get_state_msg_reply_t;

/* Sender and receiver must agree on each byte position, so a changed field or padding stops the
   build. Here 255 + 1 gives 256 for pos, 260 for count and 264 in total. */
QOR_PR_STATIC_ASSERT(sizeof(pr_read_file_msg_t) == 264, "read file size");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_file_msg_t, pos) == 256, "read file pos");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_file_msg_t, count) == 260, "read file count");
QOR_PR_STATIC_ASSERT(sizeof(pr_read_file_msg_reply_t) == 16, "read file reply size");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_file_msg_reply_t, pr_state) == 4, "read reply pr_state");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_file_msg_reply_t, nid) == 8, "read reply nid");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_file_msg_reply_t, count) == 12, "read reply count");
QOR_PR_STATIC_ASSERT(sizeof(pr_write_file_msg_t) == 272, "write file size");
QOR_PR_STATIC_ASSERT(offsetof(pr_write_file_msg_t, append) == 256, "write append");
QOR_PR_STATIC_ASSERT(offsetof(pr_write_file_msg_t, pos) == 260, "write pos");
QOR_PR_STATIC_ASSERT(offsetof(pr_write_file_msg_t, count) == 264, "write count");
QOR_PR_STATIC_ASSERT(offsetof(pr_write_file_msg_t, sync_when_done) == 268, "write sync");
QOR_PR_STATIC_ASSERT(sizeof(pr_write_file_msg_reply_t) == 12, "write reply size");
/* With only char members there is no tail padding, so the size stays 255 and the second name of a
   copy starts at 255. */
QOR_PR_STATIC_ASSERT(sizeof(pr_fname_msg_t) == 255, "fname message size");
QOR_PR_STATIC_ASSERT(sizeof(pr_copy_file_msg_t) == 510, "copy size");
QOR_PR_STATIC_ASSERT(offsetof(pr_copy_file_msg_t, new_fname) == 255, "copy new_fname");
QOR_PR_STATIC_ASSERT(sizeof(pr_roll_file_msg_t) == 260, "roll size");
QOR_PR_STATIC_ASSERT(offsetof(pr_roll_file_msg_t, num_files) == 256, "roll num_files");
QOR_PR_STATIC_ASSERT(sizeof(pr_file_msg_reply_t) == 4, "status reply size");
QOR_PR_STATIC_ASSERT(sizeof(pr_get_length_msg_reply_t) == 8, "length reply size");
QOR_PR_STATIC_ASSERT(sizeof(pr_stop_msg_t) == 1, "stop size");
QOR_PR_STATIC_ASSERT(sizeof(pr_transition_msg_t) == 4, "transition size");
QOR_PR_STATIC_ASSERT(sizeof(pr_sync_ide_msg_t) == 1, "sync size");
QOR_PR_STATIC_ASSERT(sizeof(pr_get_state_msg_reply_t) == 8, "state reply size");
QOR_PR_STATIC_ASSERT(offsetof(pr_get_state_msg_reply_t, nid) == 4, "state reply nid");

/* One queued file-store request. */
typedef struct pr_client_msg_elem {
    void *msg;
    int msglen;
    qor_u32 msgcode;
    /* The file-store calls release this buffer with free(), so it has to come from malloc and not
       from qor_alloc. */
    void *reply;
    int replylen;
    qor_mutex_t lock;
    qor_cv_t cv;
    int done;
    int err; /* 0 delivered, 1 not */
    struct pr_client_msg_elem *next;
} pr_client_msg_elem_t;

typedef struct pr_client_msgq {
    qor_mutex_t lock;
    qor_cv_t cv;
    pr_client_msg_elem_t *head;
} pr_client_msgq_t;

extern pr_client_msgq_t pr_cl_msgq;
extern int mod_init;

void pr_init(void);
/* The worker thread; exported so that it is named after this function. */
int pr_cl_message_processor(void *queue);
/* Queues one request and waits for it; 0 delivered (reply and replylen set), 1 not. */
int pr_dispatch(void *msg, int msglen, qor_u32 msgcode, void **reply, int *replylen);

/* ---- file store ---- */
pr_error_t pr_read_file(const char *filename, void *buf, qor_u32 *count, qor_u32 pos, int *pr_state,
                        node_t *nid);
/* On input count is the number of bytes to send; on success it becomes the server's count, and on
   failure it stays as it was. */
pr_error_t pr_write_file(const char *filename, const void *buf, qor_u32 *count, qor_u32 pos,
                         int sync_when_done);
/* len may be null; otherwise it receives the reply's length field, on success only. */
pr_error_t pr_append_file(const char *filename, const void *buf, qor_u32 *count, qor_u32 *len,
                          int sync_when_done);
pr_error_t pr_fsync_file(const char *filename);
pr_error_t pr_remove_file(const char *filename);
pr_error_t pr_copy_file(const char *old_fname, const char *new_fname);
pr_error_t pr_rename_file(const char *old_fname, const char *new_fname);
pr_error_t pr_roll_file(const char *filename, int num_files);
pr_error_t pr_get_length(const char *filename, qor_u32 *len);

/* ---- control, from the calling thread ---- */
pr_error_t pr_transition_to_admin_vol(void);
pr_error_t pr_transition_to_ide(void);
pr_error_t pr_sync_ide(void);
pr_error_t pr_stop(void);
pr_error_t pr_stop_on_node(node_t nid);
/* nid may be null and is written only after a full reply; without one the result is
   PR_STATE_NO_SVR. */
int pr_get_state_node(node_t *nid);
int pr_get_state(void);
/* Returns 1 once the state is reached, else 0. State 0 accepts either ready state; a state other
   than 0 or those two returns 0 at once, leaving pr_state unwritten. */
int pr_wait_ready_state(int state, int *pr_state, int time_wait);
int pr_wait_ready(int *state);
int pr_vv_setup(void);

/* ---- wrappers: 1 success, 0 failure ---- */
int pr_wrapper_read(const char *table, const char *key, int buffer_size, void *buffer, int dont_log_invalid,
                    pr_error_t *pr_err);
int pr_wrapper_write(const char *table, const char *key, int buffer_size, const void *buffer,
                     pr_error_t *pr_err);
int pr_wrapper_remove(const char *table, const char *key, int dont_log_invalid, pr_error_t *pr_err);

#ifdef __cplusplus
}
#endif

#endif /* QOR_PR_CLIENT_H */
