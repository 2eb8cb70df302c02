/*
 * File handling of the log-file manager: the names of the generations, the
 * one way it opens files, whole writes, renames that report, and the shift
 * of a ring of generations.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "logmgr_impl.h"
#include "qor_logmgr.h"
#include "qor_print.h"

namespace logmgr {

namespace {

// lstat looks at the entry itself, so a dangling symbolic link counts as existing and is shifted
// along like a file.
bool exists(const char *p)
{
    struct stat st;
    return lstat(p, &st) == 0;
}

} // namespace

path with_suffix(const char *name, const char *suffix)
{
    path p;
    int n = snprintf(p.text, sizeof(p.text), "%s%s", name, suffix);
    // snprintf returns the length it needed without the terminator, so a result equal to the
    // buffer size already means a cut-off name.
    p.ok = n >= 0 && static_cast<size_t>(n) < sizeof(p.text);
    if (!p.ok)
        p.text[0] = '\0';
    return p;
}

path generation(const char *name, int i, bool gz)
{
    path p;
    int n = gz ? snprintf(p.text, sizeof(p.text), "%s.%d.gz", name, i)
               : snprintf(p.text, sizeof(p.text), "%s.%d", name, i);
    p.ok = n >= 0 && static_cast<size_t>(n) < sizeof(p.text);
    if (!p.ok)
        p.text[0] = '\0';
    return p;
}

int open_regular(const char *p, int flags, mode_t mode)
{
    struct stat st;
    // A missing path passes here, since O_CREAT may be about to make it.
    if (lstat(p, &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    bool truncate = (flags & O_TRUNC) != 0;
    // The path can be replaced after the lstat, so O_NOFOLLOW and the fstat below repeat the check
    // on what was really opened; truncation waits for that.
    int fd = open(p, (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    // Callers get a blocking descriptor back.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || (truncate && ftruncate(fd, 0) != 0)) {
        err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool write_text(int fd, const char *text)
{
    return qor_write_all(fd, text, strlen(text)) == 0;
}

bool rename_or_report(const char *from, const char *to)
{
    if (rename(from, to) == 0)
        return true;
    qor_print("LOGFILEMGR: Unable to rename file %s -> %sError: %s\n", from, to, strerror(errno));
    return false;
}

void shift_ring(const char *name, int hi, int lo, bool gz)
{
    // Going down empties each target below the top before it is needed: with hi 3 and lo 0, L.3
    // replaces L.4, then L.2, L.1 and L.0 move up and the name L.0 is vacant. With a single
    // generation the callers pass hi below lo and nothing moves.
    for (int i = hi; i >= lo; i--) {
        path from = generation(name, i, gz);
        path to = generation(name, i + 1, gz);
        if (from.ok && to.ok && exists(from.text))
            rename_or_report(from.text, to.text);
    }
}

int num_logs_or_kernel(int num_logs)
{
    int n = num_logs < 0 ? kern_query_num_logfiles() : num_logs;
    // Zero becomes 1, so n - 1 in the callers is at least generation 0.
    return n < 1 ? 1 : n;
}

bool format_now(char *buf, size_t len)
{
    time_t now = time(nullptr);
    struct tm tm;
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &tm) == nullptr)
        return false;
    /* qor_dtformat, spelt out so that the format is checked. */
    return strftime(buf, len, "%Y-%m-%d %T %Z", &tm) != 0;
}

} // namespace logmgr
