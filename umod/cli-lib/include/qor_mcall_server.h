/*
 * Management calls, server side: the checks of a received request against
 * its IPC descriptor, the verified origin of a request, and the builders
 * that turn the request buffer into a reply made of a fixed part and a
 * counted array (reply_data_t) or a nested tree of arrays
 * (nested_reply_data_t).
 *
 * A handler receives the address of its request buffer (void **buf of
 * mcall_msg_cb); the builders replace the buffer through that address, so
 * whatever it holds when the handler returns is the buffer that is freed.
 *
 * Trust: mc_callerid and mc_domain_info are the client's claim and are
 * only printed.  Permission decisions rest on mcall_request_origin (the
 * interconnect fills the descriptor; only root opens the control device)
 * and on the server loop's sender check.
 */
#ifndef QOR_MCALL_SERVER_H
#define QOR_MCALL_SERVER_H

#include <stdbool.h>
#include <stddef.h>
#include "qor_mcall.h"
#include "ulvipc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MCALL_REPLY_ROOM       10       /* elements of a new array reply */
#define MCALL_REPLY_DOUBLE_MAX 1000000u /* bytes up to which the room doubles */

/* ---- checks ---- */

/* 0: the request may be handled; 1: refused and already answered (status
 * 8 without data, or the header alone with the "Invalid mcall" text).
 * start and end are the server range's marker opcodes. */
bool mcall_check_inputs(ulvipc_msg_t *msg, mcall_t *hdr, qor_u32 start_opcode, qor_u32 end_opcode);
/* 0 when exactly length bytes are in use and the buffer holds at least
 * length; else 1 with the "Internal error: ..." text in mc_ertxt. */
qor_u32 mcall_invlen(mcall_t *hdr, qor_u32 length);
/* "This call is not supported." and 8. */
status_t mcall_unsupported(mcall_t **inout_hdr);
/* Replies with the call buffer: mc_size rounded up to whole 64-byte
 * blocks, cut to the `held` bytes of the server's buffer (the bytes
 * received, or the size of the buffer a builder made; a last unit that
 * the buffer ends inside goes zero-padded). */
int mcall_send_reply(const ulvipc_msg_t *msg, mcall_t *hdr, status_t status, size_t held);
/* The developer marker file exists (a server stops on a missing error text). */
bool mcall_developer_marker_exists(void);
/* A failed handler that left mc_ertxt empty: in developer mode the process
 * stops with "Error string was not set for mcall with opcode %u, error
 * code is %d\n"; otherwise that line is logged at level 1 and mc_ertxt
 * becomes "Error code %d\n". */
void mcall_fill_missing_ertxt(mcall_t *hdr, status_t status);

/* Where a request verifiably comes from: the interconnect writes the
 * source node and pid into the descriptor, and only privileged processes
 * reach it, so the origin is a privileged process of that node. */
typedef struct mcall_origin {
    node_t mo_node;
    qor_u32 mo_pid;     /* the sending thread as the interconnect names it */
    bool mo_privileged; /* a privileged process of a cluster node */
} mcall_origin_t;

/* 0 with the origin filled; 1 (TE_FAIL) for a descriptor that names no
 * cluster node (the origin is then unprivileged). */
status_t mcall_request_origin(const ulvipc_msg_t *msg, mcall_origin_t *origin);
/* A server loop's sender function (svr_sender_fn): 1 for a request of a
 * privileged origin, else 0. */
int mcall_origin_sender_check(const ulvipc_msg_t *msg, void *arg);

/* ---- array replies ---- */

typedef struct reply_data {
    qor_u32 capacity;    /* elements the buffer has room for */
    qor_u32 count;       /* elements stored */
    size_t request_size; /* fixed part, header included */
    size_t element_size;
    void *buffer; /* the reply buffer; the fixed part's start */
} reply_data_t;

void realloc_reply_n(mcall_t **hdr, size_t bufsize, size_t request_size);
size_t realloc_reply(mcall_t **hdr, size_t request_size, qor_u32 count, size_t element_size);
void init_reply_data_t(reply_data_t *p, size_t request_size, size_t element_size);
void init_reply(mcall_t **hdr, reply_data_t *p, size_t request_size, size_t element_size);
void increase_capacity(reply_data_t *p);
void grow_reply(mcall_t **hdr, reply_data_t *p);
qor_u32 get_reply_count(reply_data_t *p);
size_t get_reply_size(reply_data_t *p);
status_t data(status_t status, qor_u32 *count, mcall_t *hdr, reply_data_t *p);

/* ---- nested replies ---- */

typedef struct nested_reply_data {
    reply_data_t *reply_data; /* one entry per level, the caller's */
    int levels;
    size_t bufsize;
    void *next_loc; /* where the next element of any level goes */
} nested_reply_data_t;

void init_nested_reply(mcall_t **hdr, nested_reply_data_t *p, size_t request_size, size_t *element_size);
void grow_nested_reply(mcall_t **hdr, nested_reply_data_t *p, int n);
void *fill_nested_element(mcall_t **hdr, nested_reply_data_t *p, int n);
void *get_nested_element(mcall_t **hdr, nested_reply_data_t *p, int n, int lastentrycnt, int idx);
void *outer_struct(nested_reply_data_t *p, int n);
status_t nested_data(status_t status, qor_u32 *count, mcall_t *hdr, nested_reply_data_t *p);

#ifdef __cplusplus
}
#endif

#endif /* QOR_MCALL_SERVER_H */
