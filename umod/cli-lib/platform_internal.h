/*
 * Shared by the platform, enclosure and utility sources of libcli: the
 * current fixed paths (replaceable through cli_seam.h) and the resets of
 * each source's cached values.
 */
#ifndef PLATFORM_INTERNAL_H
#define PLATFORM_INTERNAL_H

#include "cli_seam.h"
#include "qor_platform.h"

const char *cli_boardrev_path();
const char *cli_no_ssd_unmap_touchfile();
const char *cli_sysinfo_path();
const char *cli_max_daisy_sas_path();
const char *cli_max_daisy_fc_path();

/* The serial text of a SCCMD_GETSERNUM record into out (12 bytes). */
void platform_serial_text(const sernum_t *sn, char *out);

void platform_reset_series_cache();
void platform_reset_board_cache();
void platform_reset_sernum_cache();
void platform_reset_ticks_cache();

#endif /* PLATFORM_INTERNAL_H */
