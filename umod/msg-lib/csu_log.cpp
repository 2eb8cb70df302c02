/*
 * The upgrade log: a recorded line is rebuilt from its fields and appended
 * to "/var/log/qor/pelvane".  When that file cannot be written, the reason
 * goes (as the plain form of ERR_OPENERROR) to the wrapper log, then to
 * "/tmp/update.log", then to standard output, and the line itself is lost.
 *
 * Every write opens the file for appending and closes it again.  The
 * updater runs as root and "/tmp" is world-writable, so each file is opened
 * without following a symbolic link, without blocking on a FIFO, and
 * written only when it is a regular file of the effective user with a
 * single link; a planted link or file is refused and left as it is.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "csu_internal.h"
#include "csu_seam.h"
#include "qor_write.h"

namespace {

constexpr const char *CSU_UPGRADE_LOG = "/var/log/qor/pelvane";
constexpr const char *CSU_WRAPPER_LOG = "/var/log/qor/update_wrapper";
constexpr const char *CSU_FALLBACK_LOG = "/tmp/update.log";
constexpr mode_t CSU_LOG_MODE = 0644;      /* the mode the log roll keeps */
constexpr mode_t CSU_FALLBACK_MODE = 0600; /* in a world-writable folder */
constexpr int CSU_LOG_FIELDS = 18;         /* fields a rebuilt line keeps */

std::string csu_paths[3] = {CSU_UPGRADE_LOG, CSU_WRAPPER_LOG, CSU_FALLBACK_LOG};

/* The line rebuilt from fields 1 to 18 with the text's empty field kept. */
void csu_rebuild(char *line, size_t len, char *f[CSU_FIELDS])
{
    int last = 0;
    for (int i = 1; i <= CSU_LOG_FIELDS && f[i] != nullptr; i++)
        last = i;
    size_t used = 0;
    bool text_done = false;
    line[0] = '\0';
    for (int i = 1; i <= last; i++) {
        if (text_done && i == last)
            used = csu_put(line, len, used, ";");
        used = csu_put(line, len, used, f[i]);
        if (f[i] == f[0])
            text_done = true;
        else
            used = csu_put(line, len, used, ";");
        if (i < last && f[i + 1] == f[0])
            used = csu_put(line, len, used, ";");
    }
    if (last > 0 && f[last] != f[0] && used > 0 && line[used - 1] == ';')
        line[used - 1] = '\0';
}

/* Why the upgrade log could not be written, to the next place that takes it. */
void csu_log_open_error(const char *path, int err, int timestamp)
{
    char line[CSU_MSGLEN];
    char *f[CSU_FIELDS];
    char plain[CSU_MSGLEN];
    csu_error("ERR_OPENERROR", line, sizeof line, path, strerror(err));
    csu_parse_msg(line, f);
    csu_return_msg(plain, f, timestamp);
    size_t n = strlen(plain);
    if (n == 0 || plain[n - 1] != '\n')
        snprintf(plain + n, sizeof plain - n, "\n");
    if (csu_append_file(csu_wrapper_log_path(), CSU_LOG_MODE, plain) == 0)
        return;
    if (csu_append_file(csu_fallback_log_path(), CSU_FALLBACK_MODE, plain) == 0)
        return;
    fputs(plain, stdout);
    fflush(stdout);
}

} // namespace

int csu_append_file(const char *path, mode_t mode, const char *text)
{
    int fd = csu_open_log(path, mode);
    if (fd < 0)
        return errno;
    int err = qor_write_all(fd, text, strlen(text));
    close(fd);
    return err;
}

const char *csu_upgrade_log_path(void)
{
    return csu_paths[0].c_str();
}
const char *csu_wrapper_log_path(void)
{
    return csu_paths[1].c_str();
}
const char *csu_fallback_log_path(void)
{
    return csu_paths[2].c_str();
}

extern "C" {

int csu_open_log(const char *path, mode_t mode)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (st.st_uid != geteuid())
        err = EPERM;
    else if (st.st_nlink != 1)
        err = EMLINK;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void csu_set_log_paths(const char *upgrade, const char *wrapper, const char *fallback)
{
    csu_paths[0] = upgrade != nullptr ? upgrade : CSU_UPGRADE_LOG;
    csu_paths[1] = wrapper != nullptr ? wrapper : CSU_WRAPPER_LOG;
    csu_paths[2] = fallback != nullptr ? fallback : CSU_FALLBACK_LOG;
}

void csu_logupg_msg(char *parse_results[CSU_FIELDS], int timestamp)
{
    char line[CSU_MSGLEN];
    char clean[CSU_MSGLEN];
    csu_rebuild(line, sizeof line, parse_results);
    csu_remove_twiddly(line, clean);
    int err = csu_append_file(csu_upgrade_log_path(), CSU_LOG_MODE, clean);
    if (err != 0)
        csu_log_open_error(csu_upgrade_log_path(), err, timestamp);
}

} // extern "C"
