/*
 * Allocate-or-stop helpers and sleeps that measure the wall clock.
 */
#ifndef QOR_COMM_MEMORY_H
#define QOR_COMM_MEMORY_H

#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Never NULL: panics "Unable to allocate %u bytes" instead. */
void *get_memoryn(int size);
void *get_memory(int size); /* cleared */

void usleep_check(qor_u64 usec);
void sleep_check(qor_u32 seconds);

#ifdef __cplusplus
}
#endif

#endif /* QOR_COMM_MEMORY_H */
