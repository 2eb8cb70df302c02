/*
 * The key service's MC_FIPS_NODEUNLOCKED call (715, 1152 bytes).
 */
#ifndef WEXTOR_FIPS_H
#define WEXTOR_FIPS_H

#include "qor_mcall.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A call MC_FIPS_NODEUNLOCKED, and one exchange with the function code fc:
 * its status, and the mask of nodes that the reply names into *mask. */
mcall_t *wextor_fips_call_alloc(void);
status_t wextor_fips_nodeunlocked(mcall_t **call, qor_u32 fc, qor_u32 *mask);

#ifdef __cplusplus
}
#endif
#endif
