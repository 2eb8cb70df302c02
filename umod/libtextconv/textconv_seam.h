/*
 * Test seam of the text-conversion library: how the system-series query
 * reaches the kernel, and a fresh start of its cache.  Not part of the
 * library's interface.
 */
#ifndef TEXTCONV_SEAM_H
#define TEXTCONV_SEAM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces ioctl_check for SCCMD_SYSSERIES; NULL restores it. */
void qor_textconv_set_ioctl(int (*fn)(void *buf));
/* Forgets the cached series. */
void qor_textconv_reset_series(void);

#ifdef __cplusplus
}
#endif

#endif /* TEXTCONV_SEAM_H */
