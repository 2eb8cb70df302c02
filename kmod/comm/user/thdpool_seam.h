/*
 * Test seam of the thread pools: the clock that stamps workers and decides
 * when an idle worker may be reaped. Not part of the library's interface.
 */
#ifndef THDPOOL_SEAM_H
#define THDPOOL_SEAM_H

#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces qor_cputicks as the pools' clock; NULL restores it. */
void qor_thdpool_set_clock(qor_u64 (*clock)(void));

#ifdef __cplusplus
}
#endif

#endif /* THDPOOL_SEAM_H */
