/*
 * The node's file and OS service on "<N>.node": the dispatcher of the
 * request loop, one handler per message code (records of qor_fs_client.h),
 * the command runner and the link stress test behind codes 7 and 8.  The
 * handlers run one at a time on the loop's handler thread and send exactly
 * one reply each; every name from the peer is resolved beneath the node
 * root.
 */
#ifndef HULMAD_FS_H
#define HULMAD_FS_H

#include <time.h>

#include "qor_fs_client.h"
#include "qor_ipcmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_MSG_CODE_CT       16
#define FS_READ_MAX          (1 << 20) /* code 1 reads at most 1 MiB */
#define FS_LS_ENTRY_SLACK    40        /* room beside a name in a listing */
#define FS_LS_PATH_MAX       4096
#define FS_LINK_TRIES        4
#define RC_STRESS_PORT       3492
#define RC_STRESS_BLOCK      16384
#define RC_STRESS_ROUTE_PORT 65532

typedef void (*fs_svr_handler_t)(ulvipc_msg_t *msg, void *data);

typedef struct fs_svr_cb {
    qor_u32 msg_code;
    fs_svr_handler_t handler;
} fs_svr_cb_t;

/* Row i handles code i. */
extern const fs_svr_cb_t fs_svr_cbs[FS_MSG_CODE_CT];

void process_fs_svr_all(ulvipc_msg_t *msg, void *data, void *arg);
void process_invalid_version(ulvipc_msg_t *msg);

void process_fs_ls(ulvipc_msg_t *msg, void *data);
void process_fs_read_file(ulvipc_msg_t *msg, void *data);
void process_fs_write_file(ulvipc_msg_t *msg, void *data);
void process_fs_rename_file(ulvipc_msg_t *msg, void *data);
void process_fs_rm_file(ulvipc_msg_t *msg, void *data);
void process_os_set_hostname(ulvipc_msg_t *msg, void *data);
void process_os_ping(ulvipc_msg_t *msg, void *data);
void process_os_rc_stress_startstop(ulvipc_msg_t *msg, void *data);
void process_os_rc_stress_status(ulvipc_msg_t *msg, void *data);
void process_os_get_time(ulvipc_msg_t *msg, void *data);
void process_os_set_time(ulvipc_msg_t *msg, void *data);
void process_os_get_versioninfo(ulvipc_msg_t *msg, void *data);
void process_fs_ioctl_file(ulvipc_msg_t *msg, void *data);
void process_os_get_ide_state(ulvipc_msg_t *msg, void *data);
void process_fs_reload_conf(ulvipc_msg_t *msg, void *data);
void process_fs_stat(ulvipc_msg_t *msg, void *data);

/* Runs argv[0] (no shell, no path search) with its output and errors into
 * buf, cut at bufsize - 1 and ended by a NUL; the output bytes plus one.
 * status receives the wait status when given. */
int capture_output(char *const argv[], char *buf, int bufsize, int *status, int verynice);

/* Prepares the node's routing towards dst for a remote-copy port; this
 * node has none to prepare, so the call is logged only. */
void configure_rc_routing(qor_u32 port, const char *dst);

/* Link stress test: the sender towards dst and the echo receiver, both
 * started at the first start. */
void init_rc_stress(void);
void rc_stress_start(const char *dst);
void rc_stress_stop(void);
void rc_stress_getstatus(time_t *start, time_t *stop, qor_u64 *bytes, char *err);
int rc_stress_work(void *arg);
int rc_stress_receiver(void *arg);

/* Whether this node's host name and clock are its own (a real node or a
 * sandbox); on a simulated node in host mode they are the host's, and the
 * service refuses to change them. */
int hulmad_node_owns_host(void);

#ifdef __cplusplus
}
#endif

#endif
