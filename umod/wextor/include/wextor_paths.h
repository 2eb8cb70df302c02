/*
 * The TOC server's node-local files: the /run marker and the developer
 * marker, beneath the node root of libcomm's qor_node_root.h like every
 * other path of this node.
 */
#ifndef WEXTOR_PATHS_H
#define WEXTOR_PATHS_H

#include "qor_node_root.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEXTOR_RUN_MARKER "/run/shutdown_toc_do_not_restart_wextor"
#define WEXTOR_DEVELOPER_MARKER "/etc/vorn/DEVELOPER"

/* Points the library's developer-mode check at the node-local marker. */
void wextor_paths_init(void);

#ifdef __cplusplus
}
#endif
#endif
