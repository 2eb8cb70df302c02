/*
 * Helpers shared by the array and nested reply builders.
 */
#ifndef MCALL_REPLY_IMPL_H
#define MCALL_REPLY_IMPL_H

#include <stddef.h>
#include "qor_types.h"

/* realloc, or stop with "Unable to allocate %lu bytes". */
void *mcall_reply_realloc(void *buf, size_t size);
/* A buffer size as mc_bufsize holds it (32 bits). */
qor_u32 mcall_reply_bufsize(size_t size);

#endif /* MCALL_REPLY_IMPL_H */
