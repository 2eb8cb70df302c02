/*
 * Test seams of the interconnect-ASIC code: the kernel hook it asks and a
 * fresh start of the once-only DIMM set-up.  Not part of the library's
 * interface.
 */
#ifndef ORVAN_SEAM_H
#define ORVAN_SEAM_H

#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces qor_krn_hook for hooks 11, 51 and 52; NULL restores it. */
void qor_orvan_set_hook(int (*fn)(int hook, qor_u64 arg1, qor_u64 arg2, qor_u64 arg3, qor_u64 arg4));
/* Forgets the DIMM mask and table, so that the next use builds them again. */
void qor_orvan_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVAN_SEAM_H */
