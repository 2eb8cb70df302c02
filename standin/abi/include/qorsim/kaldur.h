/*
 * The node management device "/dev/kaldur" of a simulated node: its one
 * command ioctl and the DEVIOCTL frames that carry it.
 *
 * The command record holds pointers into the caller's memory; they never
 * leave the process.  The client sends the record (slot 1) and the
 * command text arg1 points to (slot 2, at most 255 bytes, no NUL); the
 * reply carries the new arg1 (slot 1, 8 bytes) and the reply text to put
 * at arg2 (slot 2, at most arg3 bytes).  A command the device does not
 * know leaves arg1 as it was.
 */
#ifndef QORSIM_KALDUR_H
#define QORSIM_KALDUR_H

#include "qorsim/layouts.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QORSIM_KALDUR_PATH      "/dev/kaldur"
#define QORSIM_KALDUR_CMD       0xC020F424u
#define QORSIM_KALDUR_TEXT_MAX  255u
#define QORSIM_KALDUR_REPLY_MAX 1016u
#define QORSIM_KALDUR_REPLY_AT  8u
#define QORSIM_POR_NO_READING   0x20u

typedef struct qorsim_rst {
    uint8_t ver;
    uint8_t dst_node;
    uint8_t arg0;
    uint8_t unused[5];
    uint64_t arg1;
    uint64_t arg2;
    uint64_t arg3;
} qorsim_rst_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_rst_t) == 32, "ioctl_rst_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_rst_t, arg1) == 8, "arg1");
QORSIM_STATIC_ASSERT(offsetof(qorsim_rst_t, arg3) == 24, "arg3");

/* DEVIOCTL: then nblocks blocks. */
typedef struct qorsim_devioctl_req {
    uint32_t request;
    uint32_t nblocks;
} qorsim_devioctl_req_t;

/* DEVIOCTL reply: then nblocks blocks. */
typedef struct qorsim_devioctl_rep {
    int32_t rc;
    int32_t err;
    uint32_t nblocks;
    uint32_t pad;
} qorsim_devioctl_rep_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_devioctl_req_t) == 8, "devioctl request size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_devioctl_rep_t) == 16, "devioctl reply size");

#ifdef __cplusplus
}
#endif
#endif
