/*
 * Log rollover: the check that decides it (size limit, free space of the
 * log's file system), the rollover of the file the process writes to with
 * its plain and compressed rings, the plain rotation of a file nobody
 * writes to, and the kernel's generation count.
 *
 * A rollover on log L with N generations:
 *   1. open L.rollover (the live file is kept, not truncated, when an
 *      earlier rollover left it as standard output), stamp it;
 *   2. point descriptors 1 and 2 (and, for cimserver, every descriptor that
 *      shared the old standard output) at it: from here on every printed
 *      line goes to the new file, and a line written before is in the old;
 *   3. shift L.N.gz .. L.(2N-2).gz up by one, dropping L.(2N-1).gz;
 *   4. compress L.(N-1) into L.N.gz.tmp, streaming through one 1 MiB
 *      buffer, and rename it to L.N.gz once complete: a rollover killed
 *      while it compresses leaves no truncated L.N.gz to be shifted along,
 *      only the temporary, which the next rollover removes;
 *   5. shift L.0 .. L.(N-2) up by one, replacing L.(N-1);
 *   6. rename L to L.0 and L.rollover to L.
 * A failure before step 2 leaves the old file in use; a later one leaves
 * the new file in use under whatever name the failed rename left.
 */
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zlib.h>

#include "logmgr_impl.h"
#include "logmgr_seam.h"
#include "qor_comm_memory.h"
#include "qor_logmgr.h"
#include "qor_memory.h"
#include "qor_print.h"

#ifndef QOR_SW_VERSION
#define QOR_SW_VERSION "0.1.0"
#endif
#ifndef QOR_BUILD_DESC
#define QOR_BUILD_DESC "development build"
#endif

namespace {

constexpr int compress_chunk = 1 << 20;
constexpr int default_open_limit = 100;
constexpr qor_u64 unknown_size = 0x7FFFFFFF;
constexpr char build_tail[] = "\n\n\n\n";

int (*statfs_fn)(const char *, struct statfs *) = statfs;
int (*get_vars_fn)(void *) = ioctl_call;

/* The descriptor that becomes the log, after checking that it is safe to
 * write: L.rollover is created fresh unless it is the process's standard
 * output already (a rollover whose last rename failed left it live), in
 * which case its content stays. */
int open_rollover(const char *roll, const struct stat *out)
{
    int fd = logmgr::open_regular(roll, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    bool live = out != nullptr && fstat(fd, &st) == 0 && st.st_dev == out->st_dev && st.st_ino == out->st_ino;
    if (!live && ftruncate(fd, 0) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

/* The rollover stamp at the head of the new file; a failure ends the
 * stamping, not the rollover. */
void write_stamp(int fd, const char *roll)
{
    char date[LOGMGR_TIME_LEN];
    if (!logmgr::format_now(date, sizeof(date))) {
        qor_print("LOGFILEMGR: Unable to get date %s.Not logging rollover message for\n", roll);
        return;
    }
    if (!logmgr::write_text(fd, date)) {
        qor_print("LOGFILEMGR: Unable to write date to log file %s. Not logging rollover message\n", roll);
        return;
    }
    char msg[256];
    int n = snprintf(msg, sizeof(msg),
                     " LOGFILEMGR: The program started at %s is being rolled over by pid %d\n\n",
                     logmgr_pgmstarttime, static_cast<int>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(msg)) {
        qor_print(
            "LOGFILEMGR: Unable to fit message in string. Previous date : %sNot logging rollover message\n",
            date);
        return;
    }
    if (qor_write_all(fd, msg, static_cast<size_t>(n)) != 0) {
        qor_print("LOGFILEMGR: Unable to write message to log file %s.Previous date : %sNot logging rollover "
                  "message\n",
                  roll, date);
        return;
    }
    if (!logmgr::write_text(fd, logmgr_build_ident) || !logmgr::write_text(fd, build_tail))
        qor_print("Unable to write compile string to log file %s error = %s\n", roll, strerror(errno));
}

int open_file_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        qor_print("LOGFILEMGR: getrlimit failed with %d\n", errno);
        return default_open_limit;
    }
    return rl.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(rl.rlim_cur);
}

/* Every descriptor above 2 that still refers to the old standard output
 * follows it to the new file. */
void repoint_sharers(int fd, dev_t old_dev, ino_t old_ino)
{
    if (old_dev == 0)
        qor_panic("LOGFILEMGR: panicing because of invalid fstat from stdout\n");
    int limit = open_file_limit();
    for (int i = 3; i < limit; i++) {
        struct stat st;
        if (i == fd || fstat(i, &st) != 0 || st.st_dev != old_dev || st.st_ino != old_ino)
            continue;
        qor_print("LOGFILEMGR: Duping stdout to fd %d\n", i);
        int status = dup2(fd, i);
        QOR_ASSERT(status != -1);
    }
}

void (*compress_step_fn)(void) = nullptr;

/* L.(N-1) into L.N.gz through L.N.gz.tmp; on any failure neither remains. */
void compress_oldest(const char *name, int n)
{
    logmgr::path src = logmgr::generation(name, n - 1, false);
    logmgr::path dst = logmgr::generation(name, n, true);
    logmgr::path tmp = logmgr::with_suffix(dst.text, ".tmp");
    if (!src.ok || !dst.ok || !tmp.ok)
        return;
    unlink(tmp.text); /* left by a rollover that was killed here */
    int in = logmgr::open_regular(src.text, O_RDONLY, 0);
    unlink(dst.text);
    if (in < 0)
        return;
    int out = open(tmp.text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    gzFile gz = out >= 0 ? gzdopen(out, "w") : nullptr;
    bool ok = gz != nullptr;
    if (!ok && out >= 0)
        close(out);
    char *buf = ok ? static_cast<char *>(get_memoryn(compress_chunk)) : nullptr;
    while (ok) {
        ssize_t got = read(in, buf, compress_chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = gzwrite(gz, buf, static_cast<unsigned>(got)) == static_cast<int>(got);
        if (compress_step_fn != nullptr)
            compress_step_fn();
    }
    if (gz != nullptr && gzclose(gz) != Z_OK)
        ok = false;
    if (buf != nullptr)
        qor_free(buf, compress_chunk);
    close(in);
    if (!ok || !logmgr::rename_or_report(tmp.text, dst.text))
        unlink(tmp.text);
}

/* The directory that holds the log: its file system is the one to watch. */
logmgr::path log_dir(const char *name)
{
    logmgr::path p = logmgr::with_suffix(name, "");
    if (p.ok) {
        char *d = dirname(p.text);
        if (d != p.text)
            memmove(p.text, d, strlen(d) + 1);
    }
    return p;
}

} // namespace

extern "C" {

const char cimserver_fname[] = "cimserver";
const char logmgr_build_ident[] = "Software version " QOR_SW_VERSION " (" QOR_BUILD_DESC ")";

void qor_logmgr_set_statfs(int (*fn)(const char *, struct statfs *))
{
    statfs_fn = fn != nullptr ? fn : statfs;
}

void qor_logmgr_set_compress_step(void (*fn)(void))
{
    compress_step_fn = fn;
}

void qor_logmgr_set_ioctl(int (*fn)(void *))
{
    get_vars_fn = fn != nullptr ? fn : ioctl_call;
}

int kern_query_num_logfiles(void)
{
    sc_get_vars_t *gv = static_cast<sc_get_vars_t *>(ioctl_alloc(SCCMD_GET_VARS, sizeof(sc_get_vars_t)));
    int n = LOGMGR_DEFAULT_NUM_LOGS;
    if (get_vars_fn(gv) >= 0 && gv->gv_hdr.io_status == 0 && gv->gv_num_logfiles >= LOGMGR_MIN_NUM_LOGS &&
        gv->gv_num_logfiles <= LOGMGR_MAX_NUM_LOGS)
        n = static_cast<int>(gv->gv_num_logfiles);
    ioctl_free(&gv);
    return n;
}

int logmgr_rollover_logfile(const char *name, int num_logs, int stamp)
{
    int n = logmgr::num_logs_or_kernel(num_logs);
    logmgr::path roll = logmgr::with_suffix(name, ".rollover");
    logmgr::path first = logmgr::generation(name, 0, false);
    struct stat out;
    bool out_ok = fstat(STDOUT_FILENO, &out) == 0;
    int out_err = errno;

    int fd = -1;
    if (!roll.ok || !first.ok)
        errno = ENAMETOOLONG;
    else
        fd = open_rollover(roll.text, out_ok ? &out : nullptr);
    if (fd < 0) {
        qor_print("LOGFILEMGR: Unable to open rollover file (%s).Error: (%s)Log file not rolled over\n", name,
                  strerror(errno));
        return 0;
    }
    if (stamp)
        write_stamp(fd, roll.text);
    qor_print("LOGFILEMGR: Rolling log, starting new file.\n");

    dev_t old_dev = 0;
    ino_t old_ino = 0;
    if (out_ok) {
        old_dev = out.st_dev;
        old_ino = out.st_ino;
    } else {
        qor_print("LOGFILEMGR: unable to run fstat on stdout: (%s)\n", strerror(out_err));
    }
    fflush(stdout);
    fflush(stderr);
    int status = dup2(fd, STDOUT_FILENO);
    QOR_ASSERT(status != -1);
    status = dup2(fd, STDERR_FILENO);
    QOR_ASSERT(status != -1);
    if (strstr(name, cimserver_fname) != nullptr)
        repoint_sharers(fd, old_dev, old_ino);
    close(fd);

    logmgr::shift_ring(name, 2 * n - 2, n, true);
    compress_oldest(name, n);
    logmgr::shift_ring(name, n - 2, 0, false);
    logmgr::rename_or_report(name, first.text);
    return logmgr::rename_or_report(roll.text, name) ? 1 : 0;
}

int logmgr_rollover_regfile(const char *name, int num_logs, mode_t mode)
{
    int n = logmgr::num_logs_or_kernel(num_logs);
    logmgr::path first = logmgr::generation(name, 0, false);
    logmgr::shift_ring(name, n - 2, 0, false);
    if (first.ok)
        logmgr::rename_or_report(name, first.text);
    int fd = logmgr::open_regular(name, O_WRONLY | O_CREAT, mode);
    if (fd < 0) {
        qor_print("LOGFILEMGR: Unable to open file %sError: %s\n", name, strerror(errno));
        return 0;
    }
    close(fd);
    return 1;
}

int logmgr_check_logrollover(const char *name, int stamp, qor_u32 maxsize)
{
    qor_u64 limit = maxsize;
    int num_logs = -1;
    logmgr::path dir = log_dir(name);
    struct statfs fs;
    if (!dir.ok || statfs_fn(dir.text, &fs) != 0) {
        qor_print("LOGFILEMGR: Failed to get filesystem info from %s\n", dir.ok ? dir.text : name);
    } else if (fs.f_bfree <= LOGMGR_MIN_FREE_BLOCKS) {
        limit = 0;
        num_logs = kern_query_num_logfiles();
        logmgr::path oldest = logmgr::generation(name, num_logs - 1, false);
        if (oldest.ok)
            unlink(oldest.text);
    }

    qor_u64 size;
    struct stat st;
    if (stat(name, &st) != 0) {
        qor_print("LOGFILEMGR: Failed to stat log file %s, forcing rollover\n", name);
        size = unknown_size;
    } else {
        size = static_cast<qor_u64>(st.st_size);
    }
    if (size <= limit)
        return 0;
    return logmgr_rollover_logfile(name, num_logs, stamp) ? 1 : -1;
}

} // extern "C"
