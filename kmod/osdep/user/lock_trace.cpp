/*
 * Optional steps of reader/writer acquisitions and releases: the trace
 * file shared by all traced locks of the process, and the write-hold
 * limit (a write hold released after more than rw_debug_timelimit
 * seconds, and less than rw_debug_maxpanictime, panics). Both run under
 * the process-wide lock.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>
#include "lock_internal.h"

namespace {

// Times write holds and traces lock traffic for the locks that were set up for it.
// rw_mutex_output_init gives a lock the shared trace descriptor, rw_mutex_timeout_panic_init arms
// the limit, and rw_mutex_panic_read, accepted only after that, adds a file whose contents are
// printed before the panic. In rw_mutex_output a write acquisition stores its second in
// rw_debug_start, a read acquisition or a release clears it, and a release checks the hold before
// its trace line is written.
int default_clock(struct timeval *tv)
{
    return gettimeofday(tv, nullptr);
}

int trace_fd = -1; /* under the process-wide lock */

int open_trace_file()
{
    char exe[1024];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n < 0)
        lock_panic("/proc/self/exe: %s", strerror(errno));
    exe[n] = '\0';
    const char *base = strrchr(exe, '/');
    base = base != nullptr ? base + 1 : exe;

    char path[2048], old[2100];
    snprintf(path, sizeof(path), "%s/mutex_info_%s", qor_lock_trace_dir, base);
    snprintf(old, sizeof(old), "%s.old", path);
    // The file of an earlier run becomes .old, replacing the .old before it; a failure, as when
    // there is no file yet, is passed over.
    rename(path, old);
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void read_panic_file(qor_rw_t *rw)
{
    // Offset 0 rereads the file from its start on each call; an empty or failed read leaves an
    // empty string.
    ssize_t n = pread(rw->rw_panic_read_fd, rw->rw_panic_read_buf, QOR_RW_PANIC_READ_BUFSZ - 1, 0);
    rw->rw_panic_read_buf[n > 0 ? n : 0] = '\0';
}

void check_write_hold(qor_rw_t *rw, const struct timeval &now, void *const *where)
{
    qor_u32 start = rw->rw_debug_start;
    rw->rw_debug_start = 0;
    // The last test keeps a clock that stepped back from wrapping the unsigned subtraction below.
    if (!rw->rw_lock_timeouts_active || start == 0 || static_cast<qor_u32>(now.tv_sec) <= start)
        return;
    qor_u32 held = static_cast<qor_u32>(now.tv_sec) - start;
    // Both bounds are exclusive: with a limit of 30 and a maximum of 600, holds of 31 to 599
    // seconds panic, while 30 and 600 do not.
    if (held <= rw_debug_timelimit || held >= rw_debug_maxpanictime)
        return;
    if (rw->rw_panic_read_fd >= 0) {
        // The buffer still has what was read at the write acquisition; it is read again a second
        // later so the two can be compared.
        qor_print("Old read data for mutex 0x%p:\n%s\n", static_cast<void *>(rw), rw->rw_panic_read_buf);
        sleep(1);
        read_panic_file(rw);
        qor_print("New read data for mutex 0x%p:\n%s\n", static_cast<void *>(rw), rw->rw_panic_read_buf);
    }
    char stack[1024];
    lock_stack_text(where, stack, sizeof(stack), ":");
    lock_panic("rw lock held too long (%u seconds, limit is %u): %s", held, rw_debug_timelimit, stack);
}

void write_trace_line(qor_rw_t *rw, const struct timeval &now, void *const *where)
{
    char line[1024];
    int len = snprintf(line, sizeof(line), "%ld %p %d %d", static_cast<long>(qor_gettid()),
                       static_cast<void *>(rw), static_cast<int>(now.tv_sec), static_cast<int>(now.tv_usec));
    for (int i = 0; i < QOR_MTX_WHERE && where[i] != nullptr; i++) {
        char one[32];
        int n = snprintf(one, sizeof(one), " %p", where[i]);
        // Text stops at 1022 characters, so the newline brings the line to at most 1023 of the
        // 1024 bytes.
        if (len + n > 1022)
            break;
        memcpy(line + len, one, static_cast<size_t>(n));
        len += n;
    }
    line[len++] = '\n';
    ssize_t w = write(rw->rw_debug_fd, line, static_cast<size_t>(len));
    (void)w;

    // Nonzero here only after a write acquisition, so this measures how long writing the line
    // took, whether or not the lock has timeouts active.
    if (rw->rw_debug_start != 0) {
        struct timeval after;
        lock_wallclock(&after);
        if (static_cast<qor_u32>(after.tv_sec) > rw->rw_debug_start &&
            static_cast<qor_u32>(after.tv_sec) - rw->rw_debug_start > rw_debug_timelimit)
            lock_panic("The write in rw_mutex_output is hanging");
    }
}

} // namespace

extern "C" {

int (*qor_lock_clock_hook)(struct timeval *tv) = default_clock;
const char *qor_lock_trace_dir = "/var/log/qor";

void rw_mutex_output_init(qor_rw_t *rwlck)
{
    impl_lock();
    // A failed open leaves a negative descriptor: this lock stays untraced and the next call tries
    // again.
    if (trace_fd < 0)
        trace_fd = open_trace_file();
    rwlck->rw_debug_fd = trace_fd;
    impl_unlock();
}

void rw_mutex_timeout_panic_init(qor_rw_t *rwlck)
{
    QOR_ASSERT(rwlck->rw_lock_timeouts_active == 0);
    impl_lock();
    rwlck->rw_lock_timeouts_active = 1;
    impl_unlock();
}

void rw_mutex_panic_read(qor_rw_t *rwlck, const char *filename)
{
    QOR_ASSERT(rwlck->rw_lock_timeouts_active == 1);
    QOR_ASSERT(rwlck->rw_panic_read_fd == -1);
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qor_print("rw_mutex_panic_read() open of %s: %s", filename, strerror(errno));
        return;
    }
    char *buf = static_cast<char *>(qor_alloc(QOR_RW_PANIC_READ_BUFSZ, 1, 1));
    if (buf == nullptr) {
        close(fd);
        return;
    }
    impl_lock();
    // rw_mutex_output reads into the buffer whenever the descriptor is not negative, so both are
    // set within one hold of the process-wide lock.
    rwlck->rw_panic_read_buf = buf;
    rwlck->rw_panic_read_fd = fd;
    impl_unlock();
}

} // extern "C"

void lock_wallclock(struct timeval *tv)
{
    if (qor_lock_clock_hook(tv) != 0) {
        tv->tv_sec = time(nullptr);
        tv->tv_usec = 0;
    }
}

void rw_mutex_output(qor_rw_t *rw, qor_rw_op_t op, void *const *where)
{
    /* Nothing to time or trace: no clock read on the common path. */
    if (!rw->rw_lock_timeouts_active && rw->rw_debug_fd < 0 && rw->rw_debug_start == 0)
        return;
    struct timeval now;
    lock_wallclock(&now);
    if (op == RW_WRITE) {
        rw->rw_debug_start = static_cast<qor_u32>(now.tv_sec);
        if (rw->rw_panic_read_fd >= 0)
            read_panic_file(rw);
    } else if (op == RW_READ) {
        rw->rw_debug_start = 0;
    } else {
        check_write_hold(rw, now, where);
    }
    if (rw->rw_debug_fd >= 0)
        write_trace_line(rw, now, where);
}
