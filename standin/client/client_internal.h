/* Internals of the client transport shared by its files. */
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qorsim/layouts.h"

namespace qorsim::client {

struct conn {
    int fd = -1;
    uint32_t seq = 0;
    uint8_t node = 0xFF;
};

/* Connects to a node socket and says HELLO; returns the descriptor. */
int connect_device(const char *path, conn *c);

/* One frame out, one reply in. The reply body lands in `body`. Returns 0,
 * or -1 with errno when the connection failed (it is then dropped). */
int exchange(conn *c, uint16_t kind, const iovec *iov, int iovcnt, size_t body_len,
             std::vector<uint8_t> &body, uint64_t max_reply);

/* The calling thread's connection once a simulated device is open, else null. */
conn *current_connection();
/* The process's open device descriptor (the one every thread's calls go
 * through), or -1. */
int device_anchor();
/* True in a node sandbox (QORSIM_SANDBOX=1). */
bool in_sandbox();

/* Drops a broken connection of the calling thread. */
void connection_lost(conn *c);

int ioctl_call(conn *c, uint32_t request, void *buf);
int hook_call(conn *c, qorsim_hook_rec_t *rec);

/* Platform devices of a simulated node (platform_dev.cpp). */
bool platform_path(const char *path);
int platform_open();
bool platform_fd(int fd);
bool platform_close(int fd);
int platform_ioctl(conn *c, unsigned long request, void *arg);

} // namespace qorsim::client
