/*
 * The TOC server's node-local files and shell texts.  Every path of this
 * node (touch files, the /run marker, the developer marker) is taken
 * beneath the node root, and every shell text goes through one helper:
 * on a real node the root is "" and the text runs in the shell; on a
 * simulated node the seam names the root and the simulator takes the text.
 * Tests point wextor_host (toc_read.h) at a temporary root and a recorder.
 */
#ifndef WEXTOR_PATHS_H
#define WEXTOR_PATHS_H

#include <stddef.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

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

/* Runs a shell text as the node's shell would; its exit status. */
int wextor_shell(const char *text);

#ifdef __cplusplus
}
/* The node-local path of an absolute path. */
std::string wextor_path(const char *path);
#endif
#endif
