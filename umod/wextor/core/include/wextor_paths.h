/*
 * The TOC server's node-local files: touch files, the /run marker and the
 * developer marker, beneath the node root of libcomm's qor_node_root.h
 * like every other path of this node, and its one host seam.
 */
#ifndef WEXTOR_PATHS_H
#define WEXTOR_PATHS_H

#include "qor_node_root.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Host seam: what follows the reboot command (the daemon sleeps for
 * ever).  The shell and the node root are qor_node_host's. */
typedef struct wextor_host {
    void (*after_reboot)(void);
} wextor_host_t;
extern wextor_host_t wextor_host;

#define WEXTOR_TOUCH_DIR "/var/opt/qor/touchfiles/"

/* 1 when the touch file WEXTOR_TOUCH_DIR + name exists under the root. */
int wextor_touch_file_exists(const char *name);
/* Mark the next start of every node as manual, reboot the cluster and,
 * in the daemon, sleep for ever. */
void wextor_reboot_into_manual_startup(void);

#define WEXTOR_RUN_MARKER "/run/shutdown_toc_do_not_restart_wextor"

/* The shutdown marker (WEXTOR_RUN_MARKER) on every online node, outcomes
 * ignored. */
void set_toc_shutdown_flag(void);

#ifdef __cplusplus
}
#endif
#endif
