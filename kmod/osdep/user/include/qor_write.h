/*
 * Writing a whole buffer to a descriptor: every byte, through short writes
 * and interrupted calls.
 */
#ifndef QOR_WRITE_H
#define QOR_WRITE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the LEN bytes at DATA to FD, again after EINTR and after a short
 * write; 0 when all are written, else the errno of the failed write (EIO
 * when it wrote nothing). */
int qor_write_all(int fd, const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
