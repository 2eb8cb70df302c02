/*
 * Test seam of libcli: the marker files it tests and the sleep of the
 * retry helpers.  Not part of the library's interface.
 */
#ifndef CLI_SEAM_H
#define CLI_SEAM_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces "/etc/vorn/DEVELOPER"; NULL restores it.  Not copied. */
void cli_set_developer_marker(const char *path);
/* Replaces "/var/opt/qor/touchfiles/direct"; NULL restores it.  Not copied. */
void cli_set_direct_touchfile(const char *path);
/* Replaces the sleep between retries; NULL restores it. */
void cli_set_sleep(void (*fn)(time_t seconds));

#ifdef __cplusplus
}
#endif

#endif /* CLI_SEAM_H */
