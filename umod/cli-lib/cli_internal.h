/*
 * Helpers shared by the sources of libcli.
 */
#ifndef CLI_INTERNAL_H
#define CLI_INTERNAL_H

#include <stdint.h>
#include <time.h>

#include "cli_seam.h"

typedef uintptr_t qor_uintptr;

#define QOR_DEVELOPER_MARKER "/etc/vorn/DEVELOPER"

/* Developer mode: the marker file exists now. */
bool cli_developer_mode();
/* Direct mode's touch file exists now. */
bool cli_direct_touchfile_exists();
void cli_sleep(time_t seconds);

#endif /* CLI_INTERNAL_H */
