/*
 * The TOC server's node-local files and shell texts.  Every path of this
 * node (touch files, the /run marker, the developer marker) is taken
 * beneath the node root, and every shell text goes through one helper:
 * on a real node the root is "" and the text runs in the shell; on a
 * simulated node the seam names the root and the simulator takes the text.
 * Tests point wextor_host at a temporary root and a recorder.
 */
#ifndef WEXTOR_PATHS_H
#define WEXTOR_PATHS_H

#include <stddef.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* Host seams: the shell, what follows the reboot command (the daemon
 * sleeps for ever) and the root under which touch files are looked up.
 * Tests point them at a recorder and a temporary directory. */
typedef struct wextor_host {
    int (*run_command)(const char *command);
    void (*after_reboot)(void);
    const char *root;
} wextor_host_t;
extern wextor_host_t wextor_host;

#define WEXTOR_TOUCH_DIR "/var/opt/qor/touchfiles/"

/* 1 when the touch file WEXTOR_TOUCH_DIR + name exists under the root. */
int wextor_touch_file_exists(const char *name);
/* Mark the next start of every node as manual, reboot the cluster and,
 * in the daemon, sleep for ever. */
void wextor_reboot_into_manual_startup(void);

#define WEXTOR_RUN_MARKER "/run/shutdown_toc_do_not_restart_wextor"
#define WEXTOR_DEVELOPER_MARKER "/etc/vorn/DEVELOPER"

/* The root beneath which this node's files lie: wextor_host.root when a
 * test set one, else the device seam's ("" on a real node). */
const char *wextor_node_root(void);
/* The node-local path into out (len bytes); 0, or -1 when it does not fit. */
int wextor_node_path(const char *path, char *out, size_t len);
/* 1 when the node-local path exists. */
int wextor_path_exists(const char *path);
/* Points the library's developer-mode check at the node-local marker. */
void wextor_paths_init(void);

/* The shutdown marker (WEXTOR_RUN_MARKER) on every online node, outcomes
 * ignored. */
void set_toc_shutdown_flag(void);

/* Runs a shell text as the node's shell would; its exit status. */
int wextor_shell(const char *text);

#ifdef __cplusplus
}
/* The node-local path of an absolute path. */
std::string wextor_path(const char *path);
#endif
#endif
