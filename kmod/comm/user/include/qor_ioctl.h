/*
 * The control device of the storage kernel module and the typed ioctl
 * layer.  The device is opened once per process (sys_handle); every command
 * buffer begins with the 592-byte iohdr_t, and the ioctl request number is
 * the command code held in its io_cmd.  The layer allocates and initialises
 * such buffers, issues them with a slow-call report and two injection
 * points, and offers four failure policies: ioctl_call returns everything,
 * ioctl_check panics unless the call succeeded cleanly or failed with a
 * power failure or a down node, ioctl_allow panics unless the status is in
 * the caller's list, and the node-mask forms report per node.
 */
#ifndef QOR_IOCTL_H
#define QOR_IOCTL_H

#include <stddef.h>
#include "qor_types.h"
#include "qor_textxlat.h"
#include "qor_ioctl_cmds.h"

#ifdef __cplusplus
extern "C" {
#define QOR_IOCTL_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QOR_IOCTL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* Command code (SCCMD_VERSION ... VVCMD_GC_REC_DCOW of qor_ioctl_cmds.h). */
typedef qor_u32 ioctl_enum_t;

/* Kind of the process that sends a command. */
typedef enum iotype {
    IO_TYPE_NOTDEFINED = 0,
    IO_TYPE_MANGLER = 1, /* the system manager */
    IO_TYPE_WEXTOR = 2,
    IO_TYPE_PDSCRUB = 3,
    IO_TYPE_PINDOR = 4,
    IO_TYPE_COUNT = 5
} iotype_t;

#define QOR_IOCTL_VERSION        804      /* lowest interface version accepted */
#define MAX_IOCTL_SIZE           67108864 /* 64 MiB, header included */
#define IO_NODE_ANY              253      /* io_node: no particular node */
#define IO_PRIO_DEFAULT          2
#define IO_RESERVE_PATTERN       0x7777777777777777ull
#define IOCTL_ERRTEXT_LEN        1024 /* buffer of ioctl_errtext */
#define IOCTL_DEFAULT_TIMELIMIT  30   /* seconds before a call is reported slow */
#define IOCTL_ALLNODES_INJ_POINT 34

/* Header of every command buffer; the payload follows at offset 592. */
typedef struct iohdr {
    node_t io_node;   /* target node; IO_NODE_ANY: none in particular */
    qor_u8 io_srcnid; /* node of the sender */
    qor_u16 io_prio_flg;
    status_t io_status;  /* written by the kernel; TE_ACTIVE when sent */
    ioctl_enum_t io_cmd; /* also the ioctl request number */
    qor_u32 io_total;    /* buffer size, header included */
    qor_u32 io_len;      /* used length */
    iotype_t io_srctype;
    int io_srcpid;
    qor_u32 io_sysgen;
    qor_u32 io_chksum;
    qor_u32 io_padding;
    qor_u64 io_async;
    char io_ertxt[512]; /* error text written by the kernel */
    qor_u64 io_reserve[4];
} iohdr_t;

QOR_IOCTL_STATIC_ASSERT(sizeof(iotype_t) == 4, "iotype_t is 32 bits");
QOR_IOCTL_STATIC_ASSERT(sizeof(iohdr_t) == 592, "iohdr_t size");
QOR_IOCTL_STATIC_ASSERT(offsetof(iohdr_t, io_srcnid) == 1, "io_srcnid");
QOR_IOCTL_STATIC_ASSERT(offsetof(iohdr_t, io_prio_flg) == 2, "io_prio_flg");
QOR_IOCTL_STATIC_ASSERT(offsetof(iohdr_t, io_status) == 4, "io_status");
QOR_IOCTL_STATIC_ASSERT(offsetof(iohdr_t, io_cmd) == 8, "io_cmd");
QOR_IOCTL_STATIC_ASSERT(offsetof(iohdr_t, io_total) == 12, "io_total");
QOR_IOCTL_STATIC_ASSERT(offsetof(iohdr_t, io_len) == 16, "io_len");
QOR_IOCTL_STATIC_ASSERT(offsetof(iohdr_t, io_srctype) == 20, "io_srctype");
QOR_IOCTL_STATIC_ASSERT(offsetof(iohdr_t, io_srcpid) == 24, "io_srcpid");
QOR_IOCTL_STATIC_ASSERT(offsetof(iohdr_t, io_sysgen) == 28, "io_sysgen");
QOR_IOCTL_STATIC_ASSERT(offsetof(iohdr_t, io_chksum) == 32, "io_chksum");
QOR_IOCTL_STATIC_ASSERT(offsetof(iohdr_t, io_padding) == 36, "io_padding");
QOR_IOCTL_STATIC_ASSERT(offsetof(iohdr_t, io_async) == 40, "io_async");
QOR_IOCTL_STATIC_ASSERT(offsetof(iohdr_t, io_ertxt) == 48, "io_ertxt");
QOR_IOCTL_STATIC_ASSERT(offsetof(iohdr_t, io_reserve) == 560, "io_reserve");

/* The kernel's version record (SCCMD_VERSION payload, 728 bytes). */
typedef struct versn {
    int vr_major;
    int vr_minor;
    int vr_release;
    int vr_putbk;
    int vr_ioctl; /* interface version */
    int vr_mhz;
    int vr_maxnodes;
    char vr_hname[64];
    qor_u8 vr_mfg[32]; /* board record */
    char vr_stext[256];
    int vr_cpu_mem;
    int vr_ulv_mem;
    int vr_ncpus;
    qor_u64 vr_cpu_serial[8];
    int vr_bus_speed;
    int vr_cp_type;
    char vr_cpu_info[128];
    char vr_cbios_versn[128];
    int vr_cpu_expected;
    int vr_padding;
} versn_t;

typedef struct iover {
    iohdr_t iv_hdr;
    versn_t iv_versn;
} iover_t;

QOR_IOCTL_STATIC_ASSERT(sizeof(versn_t) == 728, "versn_t size");
QOR_IOCTL_STATIC_ASSERT(sizeof(iover_t) == 1320, "iover_t size");
QOR_IOCTL_STATIC_ASSERT(offsetof(iover_t, iv_versn.vr_ioctl) == 608, "vr_ioctl");
QOR_IOCTL_STATIC_ASSERT(offsetof(iover_t, iv_versn.vr_hname) == 620, "vr_hname");
QOR_IOCTL_STATIC_ASSERT(offsetof(iover_t, iv_versn.vr_cpu_serial) == 984, "vr_cpu_serial");
QOR_IOCTL_STATIC_ASSERT(offsetof(iover_t, iv_versn.vr_cpu_expected) == 1312, "vr_cpu_expected");

typedef struct {
    volatile int counter;
} atomic_t;

/* Context of injection point IOCTL_ALLNODES_INJ_POINT, fired after each node. */
typedef struct ioctl_allnodes_injctx {
    qor_u32 rmmask; /* nodes still to go */
    qor_u32 dnmask; /* nodes done */
    node_t node;    /* the node just done */
    iohdr_t *hdr;
} ioctl_allnodes_injctx_t;

/* Descriptor of the control device, -1 while closed.  Shared with the kernel
 * hook and the event library. */
extern int sys_handle;

/* Process-wide source stamped into every header (ioctl_set_source). */
extern iotype_t ioctl_src_type;
extern node_t srcnid;
extern int srcpid;

extern atomic_t qor_ioctl_ct; /* ioctls in progress */
/* ioctl_allow recognises this list by its address: every status tolerated. */
extern status_t all_ioctl_errs[1];
/* Injection points fired before and after every ioctl; 0 = none. */
extern qor_u32 iocinj_send_point_id;
extern qor_u32 iocinj_reply_point_id;

/* Command names: row n is code QOR_IOCTL_FIRST + n. */
extern const textxlat_t ioxlat[];

/* Control device.  The first open wins when threads race; the device is
 * opened read/write and close-on-exec at qordev_path(). */
int sc_open_try(void); /* 1 open, 0 the open failed (errno set) */
void sc_open(void);    /* sc_open_try, else panic; then the version check */
void sc_close(void);

/* Buffers of `total` bytes (592 to MAX_IOCTL_SIZE) with an initialised
 * header; out of memory panics.  ioctl_allocn leaves the payload as it is. */
void *ioctl_alloc(ioctl_enum_t cmd, qor_u32 total);
void *ioctl_allocn(ioctl_enum_t cmd, qor_u32 total);
void *ioctl_alloc_type(ioctl_enum_t cmd, qor_u32 total, iotype_t type, int clear);
void ioctl_reinit(void *hdr, ioctl_enum_t cmd, qor_u32 total);
void ioctl_reinitn(void *hdr, ioctl_enum_t cmd, qor_u32 total);
void ioctl_reinit_type(void *hdr, ioctl_enum_t cmd, qor_u32 total, iotype_t type, int clear);
/* ioptr: the address of the caller's buffer pointer, which is set to NULL. */
void ioctl_free(void *ioptr);
void ioctl_set_source(iotype_t type, node_t nid, int pid);

/* Issuing.  Each returns the ioctl() result: 0 or more success, -1 failure
 * with errno; the kernel's status is in io_status. */
int ioctl_call(void *ptr);
int ioctl_call_timed(void *ptr, int timelimit);
int ioctl_call_no_eintr(void *ptr);
int ioctl_check(void *ptr);
/* ok_errors: statuses ended by 0, or all_ioctl_errs. */
int ioctl_allow(void *ptr, const status_t *ok_errors);
/* Mask of the nodes whose call failed (status 22 or 37). */
qor_u32 ioctl_allnodes(void *ptr, qor_u32 mask);
/* Bit n: the call to node n failed; bit n + 8: it returned a positive value.
 * *io_status: 0, or the status of the last failed call. */
qor_u32 ioctl_allow_allnodes(void *ptr, const status_t *ok_errors, qor_u32 mask, int *io_status);
int ioctl_outstanding_count(void);

/* Texts */
const char *ioctl_cmdtext(ioctl_enum_t cmd);
/* The four-line description of a failed command into buf (IOCTL_ERRTEXT_LEN
 * bytes), each line prefixed with s; an empty io_ertxt becomes "No
 * additional information" in the header too. */
char *ioctl_errtext(void *ptr, char *buf, const char *s);
char *ioctl_errtext_errno(void *ptr, char *buf, const char *s, int errnoval);

/* Tests */
struct qor_inj;
struct inj_action;
void ioctl_size_test(node_t node_id, int size);
unsigned int mia_ioctl_test(void *context, struct qor_inj *inj, struct inj_action *action);

void atomic_inc(atomic_t *v);
void atomic_dec(atomic_t *v);

#ifdef __cplusplus
}
#endif

#endif /* QOR_IOCTL_H */
