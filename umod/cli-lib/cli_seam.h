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

/* The fixed paths of the platform and enclosure helpers: the board
 * revision, the touch file "no_ssd_unmap", the repository's system
 * details and the two daisy-chain override files; NULL restores each.
 * Not copied. */
void cli_set_boardrev_path(const char *path);
void cli_set_no_ssd_unmap_touchfile(const char *path);
void cli_set_sysinfo_path(const char *path);
void cli_set_max_daisy_paths(const char *sas, const char *fc);
/* Forgets every cached platform value: predicates, board revision, serial
 * number and processor rates. */
void cli_reset_platform(void);

#ifdef __cplusplus
}
#endif

#endif /* CLI_SEAM_H */
