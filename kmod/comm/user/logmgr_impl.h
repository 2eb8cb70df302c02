/*
 * Helpers shared by the files of the log-file manager.  Not part of the
 * library's interface.
 */
#ifndef LOGMGR_IMPL_H
#define LOGMGR_IMPL_H

#include <limits.h>
#include <stddef.h>
#include <sys/types.h>
#include "qor_write.h"

namespace logmgr {

/* A path built from the log's name; empty when it would not fit. */
struct path {
    char text[PATH_MAX];
    bool ok;
};

/* L + suffix, e.g. ".rollover". */
path with_suffix(const char *name, const char *suffix);
/* L.i, or L.i.gz when gz. */
path generation(const char *name, int i, bool gz);

/* Opens a regular file for the manager, which runs as root on paths that
 * come from the environment: never follows a symbolic link, never blocks
 * on a FIFO, refuses any target that is not a regular file (EINVAL) and
 * truncates only after that check.  flags: O_RDONLY or O_WRONLY with
 * O_CREAT, O_APPEND, O_TRUNC as wanted. */
int open_regular(const char *path, int flags, mode_t mode);

/* The whole text (qor_write_all); false when a write failed. */
bool write_text(int fd, const char *text);

/* Renames from to to; a failure prints the manager's message.  */
bool rename_or_report(const char *from, const char *to);
/* Renames L.i to L.(i+1) for i from hi down to lo, where L.i exists. */
void shift_ring(const char *name, int hi, int lo, bool gz);

/* num_logs, or N from the kernel when it is negative; at least 1. */
int num_logs_or_kernel(int num_logs);

/* Local time as "%Y-%m-%d %T %Z"; false when it cannot be formatted. */
bool format_now(char *buf, size_t len);

} // namespace logmgr

#endif /* LOGMGR_IMPL_H */
