/*
 * Client of the node server's file and OS service, endpoint "%d.node" on
 * every node: one call per service message, each one synchronous request
 * and reply (version 1, the message code below), plus fs_send_file, which
 * copies a local file to a node, and a background host-name setter.
 *
 * The records are the service's wire layouts (native byte order, 32-bit
 * int, 64-bit time).  Replies that a call hands back are allocated by the
 * client and freed by the caller with free(); a local failure comes back
 * in the same record shape with only err set: 11 no service on the node,
 * 5 the exchange failed, 28 a name too long for its 200-byte field (36 for
 * fs_stat).
 */
#ifndef QOR_FS_CLIENT_H
#define QOR_FS_CLIENT_H

#include <stddef.h>
#include <time.h>
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#define QOR_FS_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QOR_FS_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define FS_MSG_VERSION       1
#define FS_NAME_LEN          200  /* fixed name fields, NUL included */
#define FS_LS_TEXT_MAX       8000 /* text area of one listing reply */
#define FS_MAX_RELOCS        8
#define FS_OUTPUT_MAX        32768   /* captured output, NUL included */
#define FS_SEND_CHUNK        1048576 /* fs_send_file moves 1 MiB per request */
#define FS_ERRTXT_LEN        512
#define FS_TRANS_SUFFIX      ".trans"
#define FS_PING_NODE253_PORT 65532 /* os_ping: the port that addresses node 253 */

/* Local error numbers. */
#define FS_ERR_NO_SERVER 11
#define FS_ERR_EXCHANGE  5
#define FS_ERR_NAME_LEN  28
#define FS_ERR_STAT_NAME 36

typedef enum fs_msg_code {
    FS_MSG_LS = 0,
    FS_MSG_READ_FILE = 1,
    FS_MSG_WRITE_FILE = 2,
    FS_MSG_RENAME_FILE = 3,
    FS_MSG_RM_FILE = 4,
    OS_MSG_SET_HOSTNAME = 5,
    OS_MSG_PING = 6,
    OS_MSG_RC_STRESS_STARTSTOP = 7,
    OS_MSG_RC_STRESS_STATUS = 8,
    OS_MSG_GET_TIME = 9,
    OS_MSG_SET_TIME = 10,
    OS_MSG_GET_VERSIONINFO = 11,
    FS_MSG_IOCTL_FILE = 12,
    OS_MSG_GET_IDE_STATE = 13,
    FS_MSG_RELOAD_CONF = 14,
    FS_MSG_STAT = 15
} fs_msg_code_t;

/* ---- code 0: list a directory ---- */
typedef struct fs_ls_msg {
    qor_i32 token;  /* entries to skip */
    char dirname[]; /* NUL-terminated */
} fs_ls_msg_t;

typedef struct fs_ls_msg_reply {
    qor_i32 err;
    qor_i32 token; /* 0: complete; else where to continue */
    qor_i32 len;   /* text length + 1 */
    char data[];
} fs_ls_msg_reply_t;

/* ---- code 1: read ---- */
typedef struct fs_read_file_msg {
    char fname[FS_NAME_LEN];
    qor_i32 pos;
    qor_i32 len;
} fs_read_file_msg_t;

typedef struct fs_read_file_msg_reply {
    qor_i32 err;
    qor_i32 len; /* bytes read */
    char data[];
} fs_read_file_msg_reply_t;

/* ---- code 2: write ---- */
typedef struct fs_write_file_msg {
    char fname[FS_NAME_LEN];
    qor_i32 openflags; /* added to write-only and create */
    qor_i32 mode;
    qor_i32 pos; /* -1: at the end */
    qor_i32 len;
    char data[];
} fs_write_file_msg_t;

typedef struct fs_write_file_msg_reply {
    qor_i32 err;
    qor_i32 len; /* bytes written */
} fs_write_file_msg_reply_t;

/* ---- code 3: rename ---- */
typedef struct fs_rename_file_msg {
    char fromname[FS_NAME_LEN];
    char toname[FS_NAME_LEN];
} fs_rename_file_msg_t;

typedef struct fs_rename_file_msg_reply {
    qor_i32 err;
} fs_rename_file_msg_reply_t;

/* ---- code 4: remove ---- */
typedef struct fs_rm_file_msg {
    qor_i32 remove_directories;
    char fname[];
} fs_rm_file_msg_t;

typedef struct fs_rm_file_msg_reply {
    qor_i32 err;
} fs_rm_file_msg_reply_t;

/* ---- code 5: host name ---- */
#define OS_SERNUM_LEN 12
#define OS_ERRMSG_LEN 256

typedef struct os_set_hostname_msg {
    char sernum[OS_SERNUM_LEN];
} os_set_hostname_msg_t;

typedef struct os_set_hostname_msg_reply {
    qor_i32 err;
    char errmsg[OS_ERRMSG_LEN];
} os_set_hostname_msg_reply_t;

/* ---- code 6: ping ---- */
#define OS_PING_ADDR_LEN 32

typedef struct os_ping_msg {
    qor_u32 port; /* port position; bits 7..9 are the node */
    char src[OS_PING_ADDR_LEN];
    char dst[OS_PING_ADDR_LEN];
    qor_u32 count;
    qor_u32 timeout;
    qor_u32 size;
    qor_u32 no_fragment;
} os_ping_msg_t;

typedef struct os_ping_msg_reply {
    qor_i32 ping_exit_code; /* wait status of ping */
    qor_i32 len;            /* output length + 1 */
    char ping_results[];
} os_ping_msg_reply_t;

/* ---- codes 7 and 8: link stress test ---- */
#define OS_STRESS_DST_LEN 16

typedef struct os_rc_stress_startstop {
    char dst[OS_STRESS_DST_LEN]; /* an IPv4 address; empty: stop */
} os_rc_stress_startstop_t;

typedef struct os_rc_stress_startstop_reply {
    qor_i32 err;
    char errmsg[OS_ERRMSG_LEN];
} os_rc_stress_startstop_reply_t;

typedef struct os_rc_stress_status_reply {
    int64_t start;
    int64_t stop;
    qor_u64 bytes;
    char connection_error[OS_ERRMSG_LEN];
} os_rc_stress_status_reply_t;

/* ---- codes 9 and 10: clock ---- */
typedef struct os_time_msg {
    int64_t current_time; /* seconds since the epoch */
} os_time_msg_t;

/* ---- code 11: package versions ---- */
#define OS_PKGNAME_LEN 256

typedef struct os_get_versioninfo_msg {
    char pkgname[OS_PKGNAME_LEN];
    qor_i32 use_altroot;
} os_get_versioninfo_msg_t;

typedef struct os_get_versioninfo_reply_msg {
    qor_i32 err;
    qor_i32 len; /* output length + 1 */
    char output[];
} os_get_versioninfo_reply_msg_t;

/* ---- code 12: ioctl ---- */
typedef struct fs_ioctl_file_msg {
    char fname[FS_NAME_LEN]; /* empty: an IPv4 datagram socket */
    qor_i32 ioctl_num;
    qor_i32 len;
    qor_i32 num_relocs;            /* 0..8 */
    qor_i32 relocs[FS_MAX_RELOCS]; /* offsets in data of 64-bit offsets into data */
    char data[];
} fs_ioctl_file_msg_t;

typedef struct fs_ioctl_file_msg_reply {
    qor_i32 err;
    qor_i32 len;
    char data[];
} fs_ioctl_file_msg_reply_t;

/* ---- code 13: node settings to mirror ---- */
typedef struct os_get_ide_state_reply_msg {
    char tzfile[128];
    char qor_vvadmin[128];
    qor_i32 cli_onnode_disabled_present;
    qor_i32 cimserver_disabled_present;
    char online_flag[16];
} os_get_ide_state_reply_msg_t;

/* ---- code 15: file-system statistics ---- */
#define FS_STATFS_LEN 120

typedef struct fs_stat_msg {
    char filesys[FS_NAME_LEN];
} fs_stat_msg_t;

typedef struct fs_stat_msg_reply {
    qor_i32 err;              /* the statfs result: 0 or -1 */
    qor_i32 len;              /* 120 */
    char data[FS_STATFS_LEN]; /* struct statfs of Linux x86-64 */
} fs_stat_msg_reply_t;

/* Reply to a request of a newer version. */
typedef struct fs_invalid_version_msg {
    qor_u32 max_version;
} fs_invalid_version_msg_t;

/* Argument of the host-name setter thread. */
typedef struct os_set_hostname_retry_pass {
    node_t oshrp_nid;
    char oshrp_sernum[OS_SERNUM_LEN];
} os_set_hostname_retry_pass_t;

QOR_FS_STATIC_ASSERT(sizeof(fs_ls_msg_t) == 4, "fs_ls_msg");
QOR_FS_STATIC_ASSERT(sizeof(fs_ls_msg_reply_t) == 12, "fs_ls_msg_reply");
QOR_FS_STATIC_ASSERT(offsetof(fs_ls_msg_reply_t, data) == 12, "fs_ls_msg_reply data");
QOR_FS_STATIC_ASSERT(sizeof(fs_read_file_msg_t) == 208, "fs_read_file_msg");
QOR_FS_STATIC_ASSERT(offsetof(fs_read_file_msg_t, pos) == 200, "fs_read_file_msg pos");
QOR_FS_STATIC_ASSERT(sizeof(fs_read_file_msg_reply_t) == 8, "fs_read_file_msg_reply");
QOR_FS_STATIC_ASSERT(sizeof(fs_write_file_msg_t) == 216, "fs_write_file_msg");
QOR_FS_STATIC_ASSERT(offsetof(fs_write_file_msg_t, openflags) == 200, "openflags");
QOR_FS_STATIC_ASSERT(offsetof(fs_write_file_msg_t, pos) == 208, "fs_write_file_msg pos");
QOR_FS_STATIC_ASSERT(offsetof(fs_write_file_msg_t, data) == 216, "fs_write_file_msg data");
QOR_FS_STATIC_ASSERT(sizeof(fs_write_file_msg_reply_t) == 8, "fs_write_file_msg_reply");
QOR_FS_STATIC_ASSERT(sizeof(fs_rename_file_msg_t) == 400, "fs_rename_file_msg");
QOR_FS_STATIC_ASSERT(sizeof(fs_rename_file_msg_reply_t) == 4, "fs_rename_file_msg_reply");
QOR_FS_STATIC_ASSERT(sizeof(fs_rm_file_msg_t) == 4, "fs_rm_file_msg");
QOR_FS_STATIC_ASSERT(sizeof(os_set_hostname_msg_t) == 12, "os_set_hostname_msg");
QOR_FS_STATIC_ASSERT(sizeof(os_set_hostname_msg_reply_t) == 260, "os_set_hostname_msg_reply");
QOR_FS_STATIC_ASSERT(sizeof(os_ping_msg_t) == 84, "os_ping_msg");
QOR_FS_STATIC_ASSERT(offsetof(os_ping_msg_t, dst) == 36, "os_ping_msg dst");
QOR_FS_STATIC_ASSERT(offsetof(os_ping_msg_t, count) == 68, "os_ping_msg count");
QOR_FS_STATIC_ASSERT(offsetof(os_ping_msg_t, no_fragment) == 80, "os_ping_msg no_fragment");
QOR_FS_STATIC_ASSERT(sizeof(os_ping_msg_reply_t) == 8, "os_ping_msg_reply");
QOR_FS_STATIC_ASSERT(sizeof(os_rc_stress_startstop_t) == 16, "os_rc_stress_startstop");
QOR_FS_STATIC_ASSERT(sizeof(os_rc_stress_startstop_reply_t) == 260, "os_rc_stress_startstop_reply");
QOR_FS_STATIC_ASSERT(sizeof(os_rc_stress_status_reply_t) == 280, "os_rc_stress_status_reply");
QOR_FS_STATIC_ASSERT(offsetof(os_rc_stress_status_reply_t, connection_error) == 24, "connection_error");
QOR_FS_STATIC_ASSERT(sizeof(os_time_msg_t) == 8, "os_time_msg");
QOR_FS_STATIC_ASSERT(sizeof(os_get_versioninfo_msg_t) == 260, "os_get_versioninfo_msg");
QOR_FS_STATIC_ASSERT(sizeof(os_get_versioninfo_reply_msg_t) == 8, "os_get_versioninfo_reply_msg");
QOR_FS_STATIC_ASSERT(sizeof(fs_ioctl_file_msg_t) == 244, "fs_ioctl_file_msg");
QOR_FS_STATIC_ASSERT(offsetof(fs_ioctl_file_msg_t, relocs) == 212, "fs_ioctl_file_msg relocs");
QOR_FS_STATIC_ASSERT(offsetof(fs_ioctl_file_msg_t, data) == 244, "fs_ioctl_file_msg data");
QOR_FS_STATIC_ASSERT(sizeof(fs_ioctl_file_msg_reply_t) == 8, "fs_ioctl_file_msg_reply");
QOR_FS_STATIC_ASSERT(sizeof(os_get_ide_state_reply_msg_t) == 280, "os_get_ide_state_reply_msg");
QOR_FS_STATIC_ASSERT(offsetof(os_get_ide_state_reply_msg_t, cli_onnode_disabled_present) == 256,
                     "cli_onnode");
QOR_FS_STATIC_ASSERT(offsetof(os_get_ide_state_reply_msg_t, online_flag) == 264, "online_flag");
QOR_FS_STATIC_ASSERT(sizeof(fs_stat_msg_t) == 200, "fs_stat_msg");
QOR_FS_STATIC_ASSERT(sizeof(fs_stat_msg_reply_t) == 128, "fs_stat_msg_reply");
QOR_FS_STATIC_ASSERT(sizeof(fs_invalid_version_msg_t) == 4, "fs_invalid_version_msg");

/* ---- endpoints ---- */
void get_binding_name_for_file_server(int id, char *buf); /* buf: at least 8 bytes */
qor_u64 get_server_handle(node_t nid);                    /* 0: none */
int hulmad_available(node_t nid);

/* ---- calls returning the reply record (never NULL) ---- */
fs_ls_msg_reply_t *fs_ls(node_t nid, const char *dname, int token);
fs_read_file_msg_reply_t *fs_read_file(node_t nid, const char *fname, int pos, int len);
fs_write_file_msg_reply_t *fs_write_file(node_t nid, const char *fname, int openflags, int mode, int pos,
                                         const void *data, int len);
fs_ioctl_file_msg_reply_t *fs_ioctl_file(node_t nid, const char *fname, int ioctl_num, int num_relocs,
                                         const int *relocs, int len, const void *data);
fs_stat_msg_reply_t *fs_stat(node_t nid, const char *filesys);

/* ---- calls returning 0, the server's err or a local error ---- */
int fs_rename_file(node_t nid, const char *fromname, const char *toname);
int fs_rm_file(node_t nid, const char *fname, int remove_directories);
int os_set_hostname_work(node_t nid, const char *sernum);

/* ---- calls returning 1 for success and 0 for any failure ---- */
int os_ping(char *outbuf, int bufsize, qor_u32 port, const char *src, const char *dst, qor_u32 count,
            qor_u32 timeout, qor_u32 size, qor_u32 no_fragment, int *status);
int os_rc_stress_start(node_t nid, const char *dst);
int os_rc_stress_stop(node_t nid);
int os_rc_stress_status(node_t nid, time_t *start, time_t *stop, qor_u64 *bytes, char *err);
int os_set_time(node_t nid, time_t current_time);

/* ---- other results ---- */
time_t os_get_time(node_t nid);                                         /* 0 on failure */
char *os_get_versioninfo(node_t nid, const char *pkgname, int altroot); /* NULL on failure */
os_get_ide_state_reply_msg_t *os_get_ide_state(node_t nid);             /* NULL on failure */

/* ---- composite operations ---- */
/* 0 or an error number; errtxt (FS_ERRTXT_LEN bytes) receives the reason. */
int fs_send_file(node_t nid, const char *fromname, const char *toname, char *errtxt);
int os_set_hostname(node_t nid, const char *sernum);
int os_set_hostname_old(node_t nid, int sernum);
/* Start function of the host-name setter's detached thread. */
int os_set_hostname_retry(void *pass);

#ifdef __cplusplus
}
#endif

#endif /* QOR_FS_CLIENT_H */
