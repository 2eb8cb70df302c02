/*
 * The device seam: qordev_open/ioctl/close. A path that is a Unix-domain
 * socket is a simulated node: the process keeps one anchor connection (the
 * descriptor the caller gets) and every other thread opens a connection of
 * its own on first use, so a thread parked in the simulator holds only its
 * own connection. Each connection carries one request at a time.
 *
 * fork: the child handler closes every simulator connection inherited from
 * the parent and points the anchor's descriptor number at /dev/null; the
 * child's first call connects again (a new HELLO with its own pid) and
 * dup3()s the new connection onto the anchor's number.
 *
 * Beside the device, a simulated node keeps its own files and its cluster
 * shell: the root follows from the anchor's socket path STATE/sock/node<N>
 * (STATE/nodes/<N>/fsroot, the tree the node's file service serves), and a
 * shell text travels as one SHELL frame for the simulator to judge.
 */
#include "qordev.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "client_internal.h"
#include "qorsim/layouts.h"
#include "qorsim/wire.h"

namespace qorsim::client {

namespace {

struct proc_state {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    /* Read without the lock on every call; written under it. */
    std::atomic<int> anchor_fd{-1};
    std::atomic<bool> sim{false};
    std::atomic<unsigned> gen{1}; /* bumped when every thread connection is void */
    bool stale = false;           /* anchor number points at /dev/null (after fork or loss) */
    char path[sizeof(sockaddr_un::sun_path)] = {};
    std::vector<int> *fds = nullptr; /* thread connections (not the anchor) */
};

proc_state ps;

pthread_mutex_t roots_mu = PTHREAD_MUTEX_INITIALIZER;

std::string root_of(const std::string &path)
{
    size_t at = path.rfind("/sock/node");
    if (at == std::string::npos)
        return {};
    std::string node = path.substr(at + strlen("/sock/node"));
    if (node.size() != 1 || node[0] < '0' || node[0] > '7')
        return {};
    return path.substr(0, at) + "/nodes/" + node + "/fsroot";
}

pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

struct lock_guard {
    lock_guard() { pthread_mutex_lock(&ps.mu); }
    ~lock_guard() { pthread_mutex_unlock(&ps.mu); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
};

void remove_fd_locked(int fd)
{
    auto &v = *ps.fds;
    v.erase(std::remove(v.begin(), v.end(), fd), v.end());
}

struct thread_conn {
    conn c;
    unsigned gen = 0;
    bool anchor = false;

    ~thread_conn()
    {
        if (c.fd < 0 || anchor)
            return;
        lock_guard g;
        if (gen == ps.gen) {
            remove_fd_locked(c.fd);
            ::close(c.fd);
        }
        c.fd = -1;
    }
};

thread_local thread_conn tl;

void point_at_devnull(int fd)
{
    int nfd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nfd >= 0) {
        if (nfd != fd) {
            ::dup3(nfd, fd, O_CLOEXEC);
            ::close(nfd);
        }
    }
}

void atfork_prepare()
{
    pthread_mutex_lock(&ps.mu);
}
void atfork_parent()
{
    pthread_mutex_unlock(&ps.mu);
}

void atfork_child()
{
    for (int fd : *ps.fds)
        ::close(fd);
    ps.fds->clear();
    if (ps.anchor_fd >= 0) {
        point_at_devnull(ps.anchor_fd);
        ps.stale = true;
    }
    ps.gen++;
    pthread_mutex_unlock(&ps.mu);
}

void init_once()
{
    ps.fds = new std::vector<int>();
    pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
}

/* The calling thread's connection, made on first use. */
conn *thread_connection()
{
    if (tl.c.fd >= 0 && tl.gen == ps.gen)
        return &tl.c;
    tl.c = conn{};
    tl.anchor = false;

    char path[sizeof(ps.path)];
    unsigned gen;
    {
        lock_guard g;
        if (ps.anchor_fd < 0) {
            errno = EBADF;
            return nullptr;
        }
        if (ps.stale) {
            int fd = connect_device(ps.path, &tl.c);
            if (fd < 0)
                return nullptr;
            if (fd != ps.anchor_fd) {
                if (::dup3(fd, ps.anchor_fd, O_CLOEXEC) < 0) {
                    int e = errno;
                    ::close(fd);
                    errno = e;
                    return nullptr;
                }
                ::close(fd);
            }
            ps.stale = false;
            tl.c.fd = ps.anchor_fd;
            tl.gen = ps.gen;
            tl.anchor = true;
            return &tl.c;
        }
        memcpy(path, ps.path, sizeof(path));
        gen = ps.gen;
    }

    conn fresh;
    int fd = connect_device(path, &fresh);
    if (fd < 0)
        return nullptr;
    lock_guard g;
    if (gen != ps.gen || ps.anchor_fd < 0) {
        ::close(fd);
        errno = ENODEV;
        return nullptr;
    }
    ps.fds->push_back(fd);
    tl.c = fresh;
    tl.c.fd = fd;
    tl.gen = gen;
    return &tl.c;
}

} // namespace

conn *current_connection()
{
    return ps.sim ? thread_connection() : nullptr;
}

int device_anchor()
{
    return ps.sim ? ps.anchor_fd.load() : -1;
}

/* A node sandbox runs its own shell and holds its own files at "/". */
bool in_sandbox()
{
    const char *e = getenv("QORSIM_SANDBOX");
    return e && strcmp(e, "1") == 0;
}

void connection_lost(conn *c)
{
    lock_guard g;
    if (&tl.c == c && tl.gen == ps.gen) {
        if (tl.anchor) {
            point_at_devnull(ps.anchor_fd);
            ps.stale = true;
        } else {
            remove_fd_locked(c->fd);
            ::close(c->fd);
        }
    }
    c->fd = -1;
}

} // namespace qorsim::client

using namespace qorsim::client;

extern "C" const char *qordev_path(void)
{
    const char *p = getenv("QOR_DEVICE");
    return p && *p ? p : "/dev/qor";
}

extern "C" int qordev_is_sim(void)
{
    return ps.sim ? 1 : 0;
}

extern "C" int qordev_open(const char *path, int flags)
{
    struct stat sb;
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (ps.sim && platform_path(path))
        return platform_open();
    if (::stat(path, &sb) != 0 || !S_ISSOCK(sb.st_mode))
        return ::open(path, flags | O_CLOEXEC);

    pthread_once(&atfork_once, init_once);
    if (strlen(path) >= sizeof(ps.path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    lock_guard g;
    if (ps.anchor_fd >= 0) {
        errno = EBUSY;
        return -1;
    }
    conn c;
    int fd = connect_device(path, &c);
    if (fd < 0)
        return -1;
    strcpy(ps.path, path);
    ps.anchor_fd = fd;
    ps.sim = true;
    ps.stale = false;
    ps.gen++;
    tl.c = c;
    tl.c.fd = fd;
    tl.gen = ps.gen;
    tl.anchor = true;
    return fd;
}

extern "C" int qordev_close(int fd)
{
    if (platform_fd(fd) && platform_close(fd))
        return 0;
    if (!ps.sim || fd < 0 || fd != ps.anchor_fd)
        return ::close(fd);
    lock_guard g;
    if (fd != ps.anchor_fd)
        return ::close(fd);
    for (int t : *ps.fds)
        ::close(t);
    ps.fds->clear();
    ps.anchor_fd = -1;
    ps.stale = false;
    ps.gen++;
    return ::close(fd);
}

extern "C" int qordev_ioctl(int fd, unsigned long request, void *arg)
{
    if (platform_fd(fd)) {
        conn *c = thread_connection();
        if (c == nullptr) {
            errno = ENODEV;
            return -1;
        }
        return platform_ioctl(c, request, arg);
    }
    if (!ps.sim || fd < 0 || fd != ps.anchor_fd)
        return ::ioctl(fd, request, arg);
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    bool hook = request == QORSIM_HOOK_REQUEST;
    bool typed = request >= 0xC0561234ul && request <= 0xC0561484ul;
    if (!hook && !typed) {
        errno = ENOTTY;
        return -1;
    }
    conn *c = thread_connection();
    if (c == nullptr) {
        if (typed) {
            errno = ENODEV;
            return -1;
        }
        return -1;
    }
    return hook ? hook_call(c, static_cast<qorsim_hook_rec_t *>(arg))
                : ioctl_call(c, static_cast<uint32_t>(request), arg);
}

extern "C" const char *qordev_node_root(void)
{
    if (!qordev_is_sim() || in_sandbox())
        return "";
    /* One string per device path, kept for the life of the process, so a
     * root handed out stays valid when a test opens another node. */
    static std::map<std::string, std::string> *roots = new std::map<std::string, std::string>();
    std::string path;
    {
        lock_guard g;
        path = ps.path;
    }
    pthread_mutex_lock(&roots_mu);
    auto it = roots->find(path);
    if (it == roots->end())
        it = roots->emplace(path, root_of(path)).first;
    pthread_mutex_unlock(&roots_mu);
    return it->second.c_str();
}

extern "C" int qordev_shell(const char *text)
{
    conn *c = ps.sim && !in_sandbox() ? thread_connection() : nullptr;
    if (c == nullptr || text == nullptr) {
        errno = c == nullptr ? ENOTTY : EINVAL;
        return -1;
    }
    size_t len = strlen(text);
    if (len > QORSIM_MAX_SMALL_BODY) {
        errno = E2BIG;
        return -1;
    }
    iovec iov[1] = {{const_cast<char *>(text), len}};
    std::vector<uint8_t> body;
    if (exchange(c, QORSIM_KIND_SHELL, iov, 1, len, body, sizeof(qorsim_shell_rep_t)) != 0 ||
        body.size() != sizeof(qorsim_shell_rep_t)) {
        errno = ENODEV;
        return -1;
    }
    qorsim_shell_rep_t rep;
    memcpy(&rep, body.data(), sizeof(rep));
    return rep.status;
}
