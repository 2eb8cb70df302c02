/*
 * The device seam: the only route from the system's code to the storage
 * kernel module's control device. When the path names a Unix-domain socket
 * (a simulated node), the calls talk to the simulator; otherwise they are
 * plain open(2), ioctl(2) and close(2).
 */
#ifndef QORDEV_H
#define QORDEV_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the control device at path (normally qordev_path()). */
int qordev_open(const char *path, int flags);

/* Issues a typed ioctl (request = io_cmd), or the hook ioctl 0xC0086B00. */
int qordev_ioctl(int fd, unsigned long request, void *arg);

int qordev_close(int fd);

/* getenv("QOR_DEVICE"), or "/dev/qor". */
const char *qordev_path(void);

/* Non-zero once a simulated device has been opened by this process. */
int qordev_is_sim(void);

/* The directory beneath which this node's own files lie: "" on a real
 * node, STATE/nodes/<N>/fsroot on a simulated one (the tree of the node's
 * file service).  Valid for the life of the process. */
const char *qordev_node_root(void);

/* Runs a cluster shell text.  In sim mode the simulator journals it and
 * applies the few forms it knows; the answer is 0 when it applied them,
 * 1 when it refused the text.  Otherwise -1 with errno ENOTTY: the caller
 * runs the text itself. */
int qordev_shell(const char *text);

#ifdef __cplusplus
}
#endif

#endif
