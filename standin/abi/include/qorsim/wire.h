/*
 * Frames between a client of a simulated control device and the simulator.
 * Every frame is a 32-byte header and `len` body bytes; all fields
 * little-endian. A client sends one frame and reads one reply on its
 * connection; the reply has the request's kind with bit 15 set and its seq.
 */
#ifndef QORSIM_WIRE_H
#define QORSIM_WIRE_H

#include "qorsim/layouts.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QORSIM_MAGIC        0x4D495351u /* "QSIM" */
#define QORSIM_WIRE_VERSION 1u
#define QORSIM_ABI          1u

enum qorsim_frame_kind {
    QORSIM_KIND_HELLO = 1,
    QORSIM_KIND_IOCTL = 2,
    QORSIM_KIND_HOOK = 3,
    QORSIM_KIND_DEVIOCTL = 4,
    QORSIM_KIND_CONTROL = 5,
    QORSIM_KIND_SHELL = 6,
    QORSIM_KIND_REPLY = 0x8000
};

/* Largest IPC payload of one message, and largest frame bodies. */
#define QORSIM_IPC_MAX_DATA   (256ull << 20)
#define QORSIM_MAX_IOCTL_BODY (QORSIM_MAX_IOCTL_SIZE + (64u << 10))
#define QORSIM_MAX_HOOK_BODY  (QORSIM_IPC_MAX_DATA + (1ull << 20))
#define QORSIM_MAX_SMALL_BODY 4096u

typedef struct qorsim_frame_hdr {
    uint32_t magic;
    uint16_t version;
    uint16_t kind;
    uint32_t seq;
    uint32_t flags;
    uint64_t len;
    uint32_t tid;
    uint32_t pid;
} qorsim_frame_hdr_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_frame_hdr_t) == 32, "frame header size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_frame_hdr_t, len) == 16, "frame len");
QORSIM_STATIC_ASSERT(offsetof(qorsim_frame_hdr_t, tid) == 24, "frame tid");

#define QORSIM_NODE_HINT_SOCKET 0xFFu
#define QORSIM_DEVICE_CONTROL   0u

typedef struct qorsim_hello_req {
    uint32_t abi;
    uint8_t node_hint;
    uint8_t pad[3];
    char prog[32];
    uint32_t device;
} qorsim_hello_req_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_hello_req_t) == 44, "hello size");

/* status: 0, or 1 when the node is not configured. */
typedef struct qorsim_hello_rep {
    int32_t status;
    uint8_t node;
    uint8_t pad[3];
    uint32_t ioctl_version;
    uint32_t pad2;
    uint64_t conn_id;
} qorsim_hello_rep_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_hello_rep_t) == 24, "hello reply size");

/* SHELL: the body is the text (no NUL, at most QORSIM_MAX_SMALL_BODY
 * bytes); the reply is this record: 0 when every command of the text was
 * applied, 1 when the text was refused and nothing applied. */
typedef struct qorsim_shell_rep {
    int32_t status;
    uint32_t pad;
} qorsim_shell_rep_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_shell_rep_t) == 8, "shell reply size");

/* IOCTL: followed by sent_len bytes of the caller's buffer. */
typedef struct qorsim_ioctl_req {
    uint32_t request;
    uint32_t sent_len;
} qorsim_ioctl_req_t;

/* IOCTL reply: followed by reply_len bytes to copy over the buffer's start. */
typedef struct qorsim_ioctl_rep {
    int32_t rc;
    int32_t err;
    uint32_t reply_len;
    uint32_t pad;
} qorsim_ioctl_rep_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_ioctl_req_t) == 8, "ioctl request size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_ioctl_rep_t) == 16, "ioctl reply size");

/* HOOK: the raw arguments, then nblocks blocks. */
typedef struct qorsim_hook_req {
    int32_t hook;
    uint32_t nblocks;
    uint64_t arg[4];
} qorsim_hook_req_t;

typedef struct qorsim_hook_rep {
    int32_t result;
    uint32_t nblocks;
} qorsim_hook_rep_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_hook_req_t) == 40, "hook request size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_hook_rep_t) == 8, "hook reply size");

/* A block: header, then len bytes padded to a multiple of 8. */
typedef struct qorsim_block_hdr {
    uint16_t slot;
    uint16_t pad;
    uint32_t len;
} qorsim_block_hdr_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_block_hdr_t) == 8, "block header size");

#define QORSIM_PAD8(n) (((n) + 7u) & ~(uint64_t)7u)

#ifdef __cplusplus
}
#endif

#endif
