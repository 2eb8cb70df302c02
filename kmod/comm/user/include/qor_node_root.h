/*
 * A node's own files and shell texts.  Every path of this node is taken
 * beneath the node root, and every shell text goes through one helper: on
 * a real node the root is "" and the text runs in the shell; on a
 * simulated node the seam names the root and the simulator takes the text.
 * Tests point qor_node_host at a temporary root and a recorder.
 */
#ifndef QOR_NODE_ROOT_H
#define QOR_NODE_ROOT_H

#include <stddef.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* Host seams: the shell runner and the root beneath which the node's
 * files lie ("" or NULL: the device seam's). */
typedef struct qor_node_host {
    int (*run_command)(const char *command);
    const char *root;
} qor_node_host_t;
extern qor_node_host_t qor_node_host;

/* The root beneath which this node's files lie: qor_node_host.root when a
 * test set one, else the device seam's ("" on a real node). */
const char *qor_node_root(void);
/* The node-local path into out (len bytes); 0, or -1 when it does not fit. */
int qor_node_path(const char *path, char *out, size_t len);
/* 1 when the node-local path exists. */
int qor_node_path_exists(const char *path);
/* Runs a shell text as the node's shell would; its exit status. */
int qor_node_shell(const char *text);

#ifdef __cplusplus
}
/* The node-local path of an absolute path. */
std::string qor_node_file(const char *path);
#endif
#endif
