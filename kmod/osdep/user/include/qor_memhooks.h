/*
 * Hooks for an allocation counter loaded into the process from outside
 * (looked up by name at every call; without one they do nothing), and
 * the allocate-if-null helpers of the portable interface.
 */
#ifndef QOR_MEMHOOKS_H
#define QOR_MEMHOOKS_H

#include <stddef.h>
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

extern int memcount_no_dl; /* non-zero: never look for a counter */

int get_memcount_simple_malloc_count(void);
void someone_else_frees_that(void);
void someone_else_allocated_that(void);
qor_bool qor_can_wait(void);
void *qor_alloc_if_null(void *pointer, size_t size);
void *qor_alloc_and_copy(void *target, const void *source, size_t size);
void *qor_alloc_and_set(void *pointer, int value, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* QOR_MEMHOOKS_H */
