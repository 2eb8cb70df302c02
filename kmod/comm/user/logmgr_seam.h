/*
 * Test seams of the log-file manager: the free-space query, the kernel
 * query of the generation count, a step of the compression and the
 * monitor's pause.  Not part of the
 * library's interface.
 */
#ifndef LOGMGR_SEAM_H
#define LOGMGR_SEAM_H

#include <sys/vfs.h>
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces statfs(2) for the free-space check; NULL restores it. */
void qor_logmgr_set_statfs(int (*fn)(const char *path, struct statfs *buf));
/* Replaces ioctl_call for SCCMD_GET_VARS; NULL restores it. */
void qor_logmgr_set_ioctl(int (*fn)(void *buf));
/* Called after each chunk a rollover compresses; NULL: nothing. */
void qor_logmgr_set_compress_step(void (*fn)(void));
/* Replaces the monitor's sleep_check; NULL restores it. */
void qor_logmgr_set_sleep(void (*fn)(qor_u32 seconds));

#ifdef __cplusplus
}
#endif

#endif /* LOGMGR_SEAM_H */
