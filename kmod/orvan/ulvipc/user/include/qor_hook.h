/*
 * The hook ioctl: the storage kernel module's one generic entry, a hook
 * number and four 64-bit arguments (values or addresses) in, an int out.
 * Interconnect IPC, cluster membership and a few platform queries use it.
 */
#ifndef QOR_HOOK_H
#define QOR_HOOK_H

#include <stddef.h>
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#define QOR_HOOK_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QOR_HOOK_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define QOR_KRN_HOOK_IOCTL 0xC0086B00ul

/* Passed to the kernel by address; result is written back. */
typedef struct qor_krn_hook {
    int result;
    int hook;
    qor_u64 arg1;
    qor_u64 arg2;
    qor_u64 arg3;
    qor_u64 arg4;
} qor_krn_hook_t;

QOR_HOOK_STATIC_ASSERT(sizeof(qor_krn_hook_t) == 40, "qor_krn_hook_t size");
QOR_HOOK_STATIC_ASSERT(offsetof(qor_krn_hook_t, hook) == 4, "hook");
QOR_HOOK_STATIC_ASSERT(offsetof(qor_krn_hook_t, arg1) == 8, "arg1");
QOR_HOOK_STATIC_ASSERT(offsetof(qor_krn_hook_t, arg2) == 16, "arg2");
QOR_HOOK_STATIC_ASSERT(offsetof(qor_krn_hook_t, arg3) == 24, "arg3");
QOR_HOOK_STATIC_ASSERT(offsetof(qor_krn_hook_t, arg4) == 32, "arg4");

/* Hook numbers the system calls. */
enum qor_hook_no {
    QOR_HOOK_ASIC_REGS = 11, /* arg1: register record */
    QOR_HOOK_CLUS_MY_NODE = 30,
    QOR_HOOK_CLUS_MY_INCN = 31,
    QOR_HOOK_CLUS_MASTER = 32,
    QOR_HOOK_CLUS_PREV_MASTER = 33,
    QOR_HOOK_CLUS_START_TIME = 34,
    QOR_HOOK_CLUS_CSTATE = 35,
    QOR_HOOK_CLUS_HW_UP = 36,
    QOR_HOOK_CLUS_ALIVE = 37,
    QOR_HOOK_CLUS_INNER_ALIVE = 38,
    QOR_HOOK_CLUS_STATE = 39,
    QOR_HOOK_CLUS_INCN = 40,
    QOR_HOOK_CLUS_RECN = 41,
    QOR_HOOK_CLUS_MANUFACTURING = 42,
    QOR_HOOK_CLUS_PON = 43,
    QOR_HOOK_CLUS_RECN_MASK = 44,
    QOR_HOOK_CLUS_WAIT_UPGRADE = 45,
    QOR_HOOK_CLUS_IN_UPGRADE = 46,
    QOR_HOOK_CLUS_START_UPGRADE = 47,
    QOR_HOOK_CLUS_ABORT_UPGRADE = 48,
    QOR_HOOK_CLUS_WAIT_MASTER = 49,
    QOR_HOOK_CLUS_LOCKSTEP = 50,
    QOR_HOOK_BIOS_INFO = 51,  /* arg1..arg3: series, revision, FPGA */
    QOR_HOOK_SYS_SERIES = 52, /* arg1: int that receives it */
    QOR_HOOK_IPC_GET = 81,
    QOR_HOOK_IPC_FIND = 82,
    QOR_HOOK_IPC_UNBIND = 83,
    QOR_HOOK_IPC_DEBUG = 85,
    QOR_HOOK_IPC_INFO = 86,
    QOR_HOOK_IPC_BACKUP = 87,
    QOR_HOOK_IPC_IS_PRIMARY = 88,
    QOR_HOOK_IPC_IS_BACKUP = 89,
    QOR_HOOK_IPC_CANCEL = 95,
    QOR_HOOK_IPC_REGISTER = 96,
    QOR_HOOK_IPC_WAIT = 97,
    QOR_HOOK_IPC_LIMITS = 98,
    QOR_HOOK_IPC_REQUEST = 110,
    QOR_HOOK_IPC_LISTEN = 111,
    QOR_HOOK_IPC_READ_REQUEST = 112,
    QOR_HOOK_IPC_REPLY = 113,
    QOR_HOOK_IPC_READ_REPLY = 114,
    QOR_HOOK_IPC_SEND = 115,
    QOR_HOOK_IPC_LISTEN_PH = 116
};

/* One hook call.  Opens the control device on first use; an unusable device
 * or a failing hook ioctl ends the process with exit status -1. */
int qor_krn_hook(int hook, qor_u64 arg1, qor_u64 arg2, qor_u64 arg3, qor_u64 arg4);

#ifdef __cplusplus
}
#endif

#endif /* QOR_HOOK_H */
