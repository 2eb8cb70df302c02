/*
 * Test seam of libpr: its sleeps, the clock of the state wait and the
 * admin volume's device node.  Not part of the library's interface.
 */
#ifndef PR_SEAM_H
#define PR_SEAM_H

#include <time.h>

#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces every sleep of the library (milliseconds); NULL restores it. */
void pr_set_sleep(void (*fn)(qor_u32 ms));
/* Replaces the clock of pr_wait_ready_state (0, or -1 when it cannot be
 * read); NULL restores it. */
void pr_set_clock(int (*fn)(struct timespec *now));
/* Replaces "/dev/qor_vvadmin"; NULL restores it.  Not copied. */
void pr_set_vvadmin_path(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* PR_SEAM_H */
