/*
 * libqorsim_node.so: preloaded into every process of a simulated node, it
 * gives the node its own wall clock, host name and /proc copies without
 * touching the host's.
 *
 * Clock: STATE/nodes/<N>/clock holds a signed 64-bit offset in
 * microseconds, mapped shared so that every process of the node sees a
 * change at once. CLOCK_REALTIME reads add it, settimeofday and
 * clock_settime(CLOCK_REALTIME) store a new one, adjtimex is refused; the
 * libc waits that take an absolute CLOCK_REALTIME deadline get it moved
 * back onto the host's clock.
 *
 * Host name: in a sandbox the UTS namespace holds it; sethostname, which
 * the node may not call itself, is asked of the node's qorsim-init. On the
 * host it lives in STATE/nodes/<N>/hostname, read by gethostname and uname.
 *
 * /proc: opening /proc/NAME opens STATE/nodes/<N>/fsroot/proc/NAME instead
 * when that copy exists.
 *
 * File-system statistics: statfs of a node path ("/common", or in host mode
 * STATE/nodes/<N>/fsroot/common) takes the figures that STATE/nodes/<N>/statfs
 * sets for it, one path a line: PATH BSIZE BAVAIL FSID, "-" for the real
 * figure. "/altroot" and "/common" are file systems of their own, as on a
 * node: unless set, their fsid is the node root's with its high word
 * changed. A path set here that does not exist gives the node root's
 * figures.
 *
 * Without QORSIM_STATE and QORSIM_NODE every call passes straight through.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "qorsim/node.h"

namespace {

// What offset points at until a clock file is mapped. Readers thus need no null check, and
// set_node_time can tell by the address that there is no clock to set.
int64_t zero_offset = 0;

struct node_state {
    bool active = false;
    bool sandbox = false;
    char node_dir[512] = {};
    char proc_dir[512] = {};
    // Volatile because other processes of the node change the value behind the compiler's back;
    // each use must read memory again.
    volatile int64_t *offset = &zero_offset;
};

node_state g;
// Set once g is complete. The release store pairs with the acquire load in st(), so a thread that
// sees true also sees the finished g and the real_ pointers.
std::atomic<bool> g_ready{false};
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// Finds the next definition of name after this library, normally libc's; null when there is none.
template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using clock_gettime_fn = int (*)(clockid_t, timespec *);
using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using fopen_fn = FILE *(*)(const char *, const char *);
using statfs_fn = int (*)(const char *, struct statfs *);
using statfs64_fn = int (*)(const char *, struct statfs64 *);

// These pointers are null until init_once has run, so each wrapper calls st() before it reads one.
clock_gettime_fn real_clock_gettime;
open_fn real_open;
openat_fn real_openat;
fopen_fn real_fopen;
statfs_fn real_statfs;
statfs64_fn real_statfs64;

void resolve()
{
    real_clock_gettime = next<clock_gettime_fn>("clock_gettime");
    real_open = next<open_fn>("open");
    real_openat = next<openat_fn>("openat");
    real_fopen = next<fopen_fn>("fopen");
    real_statfs = next<statfs_fn>("statfs");
    real_statfs64 = next<statfs64_fn>("statfs64");
}

// Runs once per process, on the first wrapped call. It must use real_open: the open defined below
// calls st(), which would enter the same pthread_once again and hang.
void init_once()
{
    resolve();
    const char *state = getenv("QORSIM_STATE"), *node = getenv("QORSIM_NODE");
    const char *sb = getenv("QORSIM_SANDBOX");
    g.sandbox = sb && strcmp(sb, "1") == 0;
    // One digit from 0 to 7, the same range qorsim-init accepts: "3" passes, while "12" or an
    // empty value leaves the library inactive.
    if (state && *state && node && node[0] >= '0' && node[0] <= '7' && node[1] == 0) {
        int n = snprintf(g.node_dir, sizeof(g.node_dir), "%s/nodes/%s", state, node);
        int m = snprintf(g.proc_dir, sizeof(g.proc_dir), "%s/fsroot/proc", g.node_dir);
        // Checking the longer path covers both. "/fsroot/proc" adds 12 characters, so a node_dir
        // cut to 511 gives m = 523, over the limit of 512, and the node stays inactive.
        g.active = n > 0 && m > 0 && static_cast<size_t>(m) < sizeof(g.proc_dir);
    }
    if (g.active) {
        char path[1100];
        snprintf(path, sizeof(path), "%s/clock", g.node_dir);
        int fd = real_open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        int prot = PROT_READ | PROT_WRITE;
        // A process that may not write the clock file can still map it for reading and see the
        // node's time.
        if (fd < 0) {
            fd = real_open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            prot = PROT_READ;
        }
        struct stat st;
        // The file must hold the full 8 bytes, since reading a mapped page that lies wholly past
        // the end of a file raises SIGBUS.
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(int64_t))) {
            void *p = mmap(nullptr, sizeof(int64_t), prot, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED)
                g.offset = static_cast<volatile int64_t *>(p);
        }
        // The mapping stays valid after the descriptor is closed.
        if (fd >= 0)
            close(fd);
    }
    g_ready.store(true, std::memory_order_release);
}

// The way in to the node's state: one atomic load once set up, pthread_once before that, so
// threads racing on their first call all wait for the same setup.
inline const node_state &st()
{
    if (!g_ready.load(std::memory_order_acquire))
        pthread_once(&g_once, init_once);
    return g;
}

inline int64_t offset_us()
{
    return *st().offset;
}

bool realtime(clockid_t id)
{
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

// Adds us microseconds, of either sign, and keeps tv_nsec within 0 to 999999999. For 10.2 s and
// -500000, ns is -300000000, and the borrow below turns that into 9 s and 700000000 ns.
timespec shifted(const timespec &t, int64_t us)
{
    int64_t ns = static_cast<int64_t>(t.tv_nsec) + (us % 1000000) * 1000;
    timespec r{static_cast<time_t>(t.tv_sec + us / 1000000 + ns / 1000000000),
               static_cast<long>(ns % 1000000000)};
    // Division truncates towards zero, so a negative remainder can be left. It is above
    // -1000000000, so one borrowed second is enough.
    if (r.tv_nsec < 0) {
        r.tv_nsec += 1000000000;
        r.tv_sec--;
    }
    return r;
}

// The host's own time. It has to use real_clock_gettime, as the wrapper would add the old offset
// to the result.
int64_t host_now_us()
{
    timespec t;
    real_clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

/* Stores the offset that makes the node's clock read t. */
int set_node_time(int64_t t_us)
{
    const node_state &s = st();
    // Outside a node the request is refused, not handed to the host, so its clock stays as it is.
    if (!s.active) {
        errno = EPERM;
        return -1;
    }
    // No clock file is mapped. A store to zero_offset would move the time of this process alone.
    if (s.offset == &zero_offset) {
        errno = EROFS;
        return -1;
    }
    *s.offset = t_us - host_now_us();
    return 0;
}

/* A node deadline moved onto the host's clock; null stays null. */
const timespec *host_deadline(const timespec *node_abs, timespec &buf)
{
    if (!node_abs)
        return nullptr;
    int64_t off = offset_us();
    // Without an offset the caller's own pointer goes through. Otherwise the result lies in buf,
    // which must live until the wait returns. With the node 600 s ahead, a deadline of 1700 s
    // becomes 1100 s.
    if (off == 0)
        return node_abs;
    buf = shifted(*node_abs, -off);
    return &buf;
}

/* The copy of /proc/NAME, or false when path names none. */
bool proc_copy(const char *path, char *out, size_t size)
{
    if (!path || strncmp(path, "/proc/", 6) != 0)
        return false;
    const node_state &s = st();
    // Paths with "/.." or "//" go to the real call, since pasting them onto proc_dir could lead
    // out of it.
    if (!s.active || strstr(path, "/..") || strstr(path, "//"))
        return false;
    int n = snprintf(out, size, "%s/%s", s.proc_dir, path + 6);
    if (n <= 0 || static_cast<size_t>(n) >= size)
        return false;
    struct stat sb;
    // Only a regular file counts as a copy, so opening a directory such as /proc/net still reaches
    // the real /proc.
    return stat(out, &sb) == 0 && S_ISREG(sb.st_mode);
}

int open_with(open_fn fn, const char *path, int flags, mode_t mode)
{
    char copy[1100];
    return fn(proc_copy(path, copy, sizeof(copy)) ? copy : path, flags, mode);
}

int openat_with(openat_fn fn, int dfd, const char *path, int flags, mode_t mode)
{
    char copy[1100];
    return fn(dfd, proc_copy(path, copy, sizeof(copy)) ? copy : path, flags, mode);
}

mode_t mode_arg(int flags, va_list ap)
{
    // The mode argument is there only when a file may be created, and reading it otherwise is
    // undefined. O_TMPFILE shares bits with O_DIRECTORY, so all of its bits are compared.
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

/* ---- file-system statistics ---- */

struct fs_figures {
    // True when node_statfs has something to change; false sends the call straight to the real
    // one.
    bool any = false;
    bool has_bsize = false, has_bavail = false, has_fsid = false;
    uint64_t bsize = 0, bavail = 0, fsid = 0;
};

/* The node path of path into out ("/" for the root); false when path lies
 * outside the node's files or is not plain. */
bool node_path(const char *path, char *out, size_t size)
{
    const node_state &s = st();
    if (!s.active || !path || path[0] != '/' || strstr(path, "/.") || strstr(path, "//"))
        return false;
    // On the host the node's files lie below fsroot, and that prefix is cut off:
    // STATE/nodes/3/fsroot/common/ becomes /common. In a sandbox the path is the node's already.
    if (!s.sandbox) {
        char root[1100];
        int n = snprintf(root, sizeof(root), "%s/fsroot", s.node_dir);
        size_t len = static_cast<size_t>(n);
        // The character after the prefix must end it, so a neighbour such as fsroot2 does not
        // match.
        if (n <= 0 || len >= sizeof(root) || strncmp(path, root, len) != 0 ||
            (path[len] != '/' && path[len] != 0))
            return false;
        path += len;
    }
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/')
        len--;
    // Nothing is left when the path was fsroot itself, which is the node's root.
    if (len == 0)
        path = "/", len = 1;
    if (len >= size)
        return false;
    memcpy(out, path, len);
    out[len] = 0;
    return true;
}

bool field(const char *text, uint64_t &v)
{
    if (strcmp(text, "-") == 0)
        return false;
    // Base 0 takes decimal, 0x hexadecimal and, with a leading 0, octal.
    v = strtoull(text, nullptr, 0);
    return true;
}

/* The figures set for a node path; "/altroot" and "/common" always get some. */
fs_figures figures_of(const char *npath)
{
    fs_figures f;
    const node_state &s = st();
    char file[1100];
    snprintf(file, sizeof(file), "%s/statfs", s.node_dir);
    // Read afresh on each call, so a change to the file shows at the next statfs without
    // restarting the process.
    int fd = real_open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        char buf[8192];
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        close(fd);
        buf[n > 0 ? n : 0] = 0;
        char *save = nullptr;
        for (char *line = strtok_r(buf, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
            char p[512], b[32], a[32], i[32];
            // A line needs all four fields and exactly this path. When several lines match, the
            // last one decides.
            if (sscanf(line, "%511s %31s %31s %31s", p, b, a, i) != 4 || strcmp(p, npath) != 0)
                continue;
            f.any = true;
            f.has_bsize = field(b, f.bsize);
            f.has_bavail = field(a, f.bavail);
            f.has_fsid = field(i, f.fsid);
        }
    }
    if (strcmp(npath, "/altroot") == 0 || strcmp(npath, "/common") == 0)
        f.any = true;
    return f;
}

// Shared by statfs and statfs64, which differ only in the buffer type S. Paths outside the node,
// or without figures, go to the real call unchanged.
template <typename S>
int node_statfs(int (*real)(const char *, S *), const char *path, S *buf)
{
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    char npath[512];
    if (!node_path(path, npath, sizeof(npath)))
        return real(path, buf);
    fs_figures f = figures_of(npath);
    if (!f.any)
        return real(path, buf);
    const node_state &s = st();
    char root[1100];
    snprintf(root, sizeof(root), "%s", s.sandbox ? "/" : s.node_dir);
    if (!s.sandbox)
        strncat(root, "/fsroot", sizeof(root) - strlen(root) - 1);
    // Only ENOENT falls back to the figures of the node's root; any other error goes to the
    // caller. Everything below overwrites figures that really exist.
    if (real(path, buf) != 0 && (errno != ENOENT || real(root, buf) != 0))
        return -1;
    // Both sizes change together, so that block counts mean the same to callers that multiply by
    // either one.
    if (f.has_bsize) {
        buf->f_bsize = static_cast<decltype(buf->f_bsize)>(f.bsize);
        buf->f_frsize = static_cast<decltype(buf->f_frsize)>(f.bsize);
    }
    if (f.has_bavail) {
        buf->f_bavail = static_cast<decltype(buf->f_bavail)>(f.bavail);
        // Keeps available <= free <= total. With 1000 blocks, 400 free and 5000 set as available,
        // all three become 5000; with 100 set, the other two stay.
        buf->f_bfree = std::max(buf->f_bfree, buf->f_bavail);
        buf->f_blocks = std::max(buf->f_blocks, buf->f_bfree);
    }
    if (f.has_fsid) {
        // The type holds two ints and its members are not portable, so the bytes are copied, at
        // most as many as both sides have.
        memcpy(&buf->f_fsid, &f.fsid, std::min(sizeof(f.fsid), sizeof(buf->f_fsid)));
    } else if (strcmp(npath, "/altroot") == 0 || strcmp(npath, "/common") == 0) {
        S r;
        if (real(root, &r) != 0)
            return -1;
        buf->f_fsid = r.f_fsid;
        // Two different values keep /altroot and /common apart from the root and from each other.
        // Only these two names get here, so the first letter is enough to choose.
        buf->f_fsid.__val[1] ^= npath[1] == 'a' ? 0x51410000 : 0x51430000;
    }
    return 0;
}

/* Host mode: the node's host name, "" when none was set. */
bool host_mode_name(char *out, size_t size)
{
    const node_state &s = st();
    // In a sandbox the kernel's UTS namespace holds the name; false sends the callers to the real
    // function.
    if (!s.active || s.sandbox)
        return false;
    char path[1100];
    snprintf(path, sizeof(path), "%s/hostname", s.node_dir);
    int fd = real_open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    out[n] = 0;
    // The file ends with a newline, which is not part of the name. An empty name counts as none.
    out[strcspn(out, "\n")] = 0;
    return out[0] != 0;
}

/* Asks the node's qorsim-init to rename the node: 0 or an errno. */
int ask_init_hostname(const char *name, size_t len)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, QORSIM_INIT_SOCKET);
    char msg[80] = "hostname ";
    // len may be 71 at most, the room behind the 9-byte prefix; sethostname checks the length
    // against QORSIM_HOSTNAME_MAX first. No NUL is sent, as a message on this socket type keeps
    // its length.
    memcpy(msg + 9, name, len);
    int err = 0;
    char answer[16] = {};
    // Failing to reach init or to get an answer counts as EPERM. Otherwise the answer is the errno
    // in decimal, "0" for success.
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        send(fd, msg, 9 + len, MSG_NOSIGNAL) < 0 || recv(fd, answer, sizeof(answer) - 1, 0) <= 0)
        err = EPERM;
    else
        err = atoi(answer);
    close(fd);
    return err;
}

} // namespace

extern "C" {

/* ---- clock ---- */

int clock_gettime(clockid_t id, timespec *ts)
{
    // Must come before the next line, because the first call fills in real_clock_gettime.
    const node_state &s = st();
    int rc = real_clock_gettime(id, ts);
    if (rc == 0 && realtime(id) && *s.offset)
        *ts = shifted(*ts, *s.offset);
    return rc;
}

// Goes through the clock_gettime above to pick up the offset; libc's own version need not call it.
int gettimeofday(struct timeval *tv, void *)
{
    timespec t;
    if (clock_gettime(CLOCK_REALTIME, &t) != 0)
        return -1;
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = t.tv_nsec / 1000;
    return 0;
}

time_t time(time_t *out)
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    if (out)
        *out = t.tv_sec;
    return t.tv_sec;
}

// Only CLOCK_REALTIME can be set. Nanoseconds are cut to whole microseconds, the unit of the
// stored offset.
int clock_settime(clockid_t id, const timespec *ts)
{
    if (id != CLOCK_REALTIME) {
        errno = EINVAL;
        return -1;
    }
    if (ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000) {
        errno = EINVAL;
        return -1;
    }
    return set_node_time(static_cast<int64_t>(ts->tv_sec) * 1000000 + ts->tv_nsec / 1000);
}

int settimeofday(const struct timeval *tv, const struct timezone *)
{
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
        errno = EINVAL;
        return -1;
    }
    return set_node_time(static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec);
}

int adjtimex(struct timex *)
{
    errno = EPERM;
    return -1;
}

// The same code under its second name, so this way of tuning the clock is refused too.
int ntp_adjtime(struct timex *) __attribute__((alias("adjtimex")));

/* ---- absolute waits ---- */

int pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const timespec *abs)
{
    using fn = int (*)(pthread_cond_t *, pthread_mutex_t *, const timespec *);
    // Asks for the version by name, because glibc may carry an older pthread_cond_timedwait for
    // another layout of pthread_cond_t, and a plain dlsym could return that one.
    static fn real = reinterpret_cast<fn>(dlvsym(RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2"));
    timespec b;
    return real(c, m, host_deadline(abs, b));
}

int pthread_cond_clockwait(pthread_cond_t *c, pthread_mutex_t *m, clockid_t id, const timespec *abs)
{
    using fn = int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const timespec *);
    static fn real = next<fn>("pthread_cond_clockwait");
    timespec b;
    // Only the realtime clock carries the offset; a deadline on the monotonic clock is the host's
    // already.
    return real(c, m, id, id == CLOCK_REALTIME ? host_deadline(abs, b) : abs);
}

int pthread_mutex_timedlock(pthread_mutex_t *m, const timespec *abs)
{
    using fn = int (*)(pthread_mutex_t *, const timespec *);
    static fn real = next<fn>("pthread_mutex_timedlock");
    timespec b;
    return real(m, host_deadline(abs, b));
}

int sem_timedwait(sem_t *s, const timespec *abs)
{
    using fn = int (*)(sem_t *, const timespec *);
    static fn real = next<fn>("sem_timedwait");
    timespec b;
    // b lives in this frame until the real call returns, so the moved deadline stays valid through
    // the wait.
    return real(s, host_deadline(abs, b));
}

int clock_nanosleep(clockid_t id, int flags, const timespec *req, timespec *rem)
{
    using fn = int (*)(clockid_t, int, const timespec *, timespec *);
    static fn real = next<fn>("clock_nanosleep");
    timespec b;
    // A relative sleep is a duration and must not be shifted; only an absolute realtime deadline
    // is.
    bool shift = id == CLOCK_REALTIME && (flags & TIMER_ABSTIME);
    return real(id, flags, shift ? host_deadline(req, b) : req, rem);
}

/* ---- host name ---- */

int sethostname(const char *name, size_t len)
{
    const node_state &s = st();
    if (!s.active) {
        using fn = int (*)(const char *, size_t);
        static fn real = next<fn>("sethostname");
        return real(name, len);
    }
    // Checked here for both modes: the sandbox request has a fixed buffer, and a NUL would cut the
    // name short.
    if (len < 1 || len > QORSIM_HOSTNAME_MAX || memchr(name, 0, len)) {
        errno = EINVAL;
        return -1;
    }
    int err;
    if (s.sandbox) {
        err = ask_init_hostname(name, len);
    } else {
        char path[1100], tmp[1100];
        snprintf(path, sizeof(path), "%s/hostname", s.node_dir);
        // Written beside the real file and renamed over it, so a reader finds the old name or the
        // new one, never half of one. If a write fails, the old name stays.
        snprintf(tmp, sizeof(tmp), "%s/.hostname.tmp", s.node_dir);
        int fd = real_open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        err = fd < 0 ? errno : 0;
        if (fd >= 0) {
            if (write(fd, name, len) != static_cast<ssize_t>(len) || write(fd, "\n", 1) != 1)
                err = EIO;
            close(fd);
            if (err == 0 && rename(tmp, path) != 0)
                err = errno;
        }
    }
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

int gethostname(char *name, size_t len)
{
    char h[QORSIM_HOSTNAME_MAX + 2];
    if (host_mode_name(h, sizeof(h))) {
        size_t n = strlen(h);
        // A name that does not fit is an error and is not cut: "node3" needs a len of 6.
        if (n + 1 > len) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(name, h, n + 1);
        return 0;
    }
    using fn = int (*)(char *, size_t);
    static fn real = next<fn>("gethostname");
    return real(name, len);
}

int uname(struct utsname *u)
{
    using fn = int (*)(struct utsname *);
    static fn real = next<fn>("uname");
    int rc = real(u);
    char h[QORSIM_HOSTNAME_MAX + 2];
    if (rc == 0 && host_mode_name(h, sizeof(h))) {
        // Here the name is cut to fit nodename; the other fields remain the host's.
        size_t n = std::min(strlen(h), sizeof(u->nodename) - 1);
        memcpy(u->nodename, h, n);
        u->nodename[n] = 0;
    }
    return rc;
}

/* ---- /proc copies ---- */

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    // Needed although proc_copy calls st() as well: real_open is read as an argument on the next
    // line, before proc_copy runs, and would be null on the first call.
    st();
    return open_with(real_open, path, flags, mode);
}

int openat(int dfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    st();
    // A copy's path replaces only one that starts with /proc/, so dfd, which counts for relative
    // paths, loses no meaning.
    return openat_with(real_openat, dfd, path, flags, mode);
}

/* On 64-bit hosts the 64-bit forms are the same calls. */
int open64(const char *path, int flags, ...) __attribute__((alias("open")));
int openat64(int dfd, const char *path, int flags, ...) __attribute__((alias("openat")));
FILE *fopen64(const char *path, const char *mode) __attribute__((alias("fopen")));

// glibc's checked headers turn an open without a mode into this call. Without it, programs built
// that way would miss the /proc copies. flags must not ask for creation, as there is no mode to
// hand on.
int __open_2(const char *path, int flags)
{
    return open(path, flags);
}
int __openat_2(int dfd, const char *path, int flags)
{
    return openat(dfd, path, flags);
}
int __open64_2(const char *path, int flags) __attribute__((alias("__open_2")));
int __openat64_2(int dfd, const char *path, int flags) __attribute__((alias("__openat_2")));

// Needs its own wrapper because libc's fopen opens the file internally and does not come through
// the open above.
FILE *fopen(const char *path, const char *mode)
{
    st();
    char copy[1100];
    return real_fopen(proc_copy(path, copy, sizeof(copy)) ? copy : path, mode);
}

/* ---- file-system statistics ---- */

int statfs(const char *path, struct statfs *buf)
{
    // Fills in real_statfs before it is read as an argument below.
    st();
    return node_statfs(real_statfs, path, buf);
}

int statfs64(const char *path, struct statfs64 *buf)
{
    st();
    return node_statfs(real_statfs64, path, buf);
}

} /* extern "C" */
