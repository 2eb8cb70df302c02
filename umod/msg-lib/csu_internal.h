/*
 * Private helpers of the message library: the conversion scanner shared by
 * the argument fields and the csumsg tool, bounded appends into a line
 * buffer, the readable-string probe, and the log files' safe append.
 */
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "csu_msg.h"

/* The argument a conversion takes. */
enum class csu_arg { none, str, i32, lng, i64 };

/* One conversion of a text: '%', flags, width, length, one of s d x X. */
struct csu_conv {
    const char *start; /* the '%' */
    size_t len;        /* through the conversion letter, or what was read */
    csu_arg arg;       /* none: a bad conversion */
};

constexpr size_t CSU_CONV_MAX = 32; /* longest conversion formatted */

/* The conversion at p (p[0] == '%', not "%%"); returns the text after it. */
const char *csu_scan_conv(const char *p, csu_conv *c);

/* Appends s as far as it fits; returns the new length. */
size_t csu_put(char *buf, size_t buflen, size_t used, const char *s);

/* What an snprintf into room bytes left in the buffer (n its result). */
size_t csu_fit(int n, size_t room);

/* Nonzero unless the whole string s, terminator included, can be read. */
int csu_badstr(const char *s);

/* Appends text to path: a regular file of the effective user with one link,
 * created with mode, never through a symbolic link.  0 or an errno. */
int csu_append_file(const char *path, mode_t mode, const char *text);

/* The three log files (csu_seam.h sets them). */
const char *csu_upgrade_log_path(void);
const char *csu_wrapper_log_path(void);
const char *csu_fallback_log_path(void);
