/*
 * Test seam of debug memory and call access: back to the state of a
 * program that never enabled it.  Not part of the library's interface.
 */
#ifndef MCALL_DEBUG_SEAM_H
#define MCALL_DEBUG_SEAM_H

#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Off, and the registry holds the default entries alone. */
void mcall_debug_seam_reset(void);
/* The range check that mcall_debug_enable installs for the memory engine. */
status_t mcall_debug_engine_check(const void *addr, qor_u64 len, int is_write, char *ertxt);

#ifdef __cplusplus
}
#endif

#endif /* MCALL_DEBUG_SEAM_H */
