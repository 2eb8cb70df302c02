/*
 * The simulator's set-up: the services, the state directory and its lock,
 * the listening sockets, readiness and shutdown; and the library face.
 * The core's other concerns each have a file: connections.cpp,
 * dispatch.cpp, parked.cpp, membership.cpp, journal.cpp and faults.cpp.
 */
#include "core.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control.h"
#include "ipc.h"
#include "json.h"
#include "qorsim/ioctl_names.h"
#include "qorsim/util.h"

namespace qorsim {

namespace {

// Measures how fast the time stamp counter runs by spinning for at least 2 ms of monotonic time.
// Ticks per microsecond equal MHz, so 6,000,000 ticks in 2,000 us give 3000. The spin blocks the
// caller; the constructor avoids it when the options name a tick rate.
uint32_t calibrate_mhz()
{
#if defined(__x86_64__)
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    uint64_t t0 = __builtin_ia32_rdtsc();
    do
        clock_gettime(CLOCK_MONOTONIC, &b);
    while ((b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec) < 2000000L);
    uint64_t t1 = __builtin_ia32_rdtsc();
    double us = ((b.tv_sec - a.tv_sec) * 1000000000.0 + (b.tv_nsec - a.tv_nsec)) / 1000.0;
    // Adding 0.5 rounds to the nearest MHz, since the cast alone would truncate.
    uint32_t mhz = static_cast<uint32_t>((t1 - t0) / us + 0.5);
    return mhz ? mhz : 1000;
#else
    return 1000;
#endif
}

} // namespace

// Follows the realtime clock, so it can jump when the host's clock is set; timings use the
// monotonic clock instead. Nanoseconds are truncated: 5 s and 1999 ns give 5000001.
int64_t wall_us()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

const char *node_state_name(node_st s)
{
    switch (s) {
    case node_st::off: return "off";
    case node_st::booting: return "booting";
    case node_st::online: return "online";
    }
    // Reached only by a value outside the enum. Leaving out a default case lets the compiler warn
    // when a new state has no name.
    return "?";
}

/* ---- set-up ---- */

namespace {

/* Every simulated disk holds its backing file open: take the hard limit of
 * open files, as a non-root user's soft limit (often 1024) is too few. */
void raise_open_files()
{
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &r);
    }
}

} // namespace

// Prepares everything that needs no state directory; locking, files and sockets wait for
// open_sockets(), which can report an error.
sim::sim(sim_options o) : opt_(std::move(o))
{
    raise_open_files();
    t0_ms_ = event_loop::now_ms();
    tick_mhz_ = opt_.tick_mhz ? opt_.tick_mhz : calibrate_mhz();
    protected_ = opt_.protect_pids;
    // This process and its parent join the caller's list, so kill_proc() spares them.
    protected_.push_back(::getpid());
    protected_.push_back(::getppid());
    // Bit n of the mask stands for node n: a mask of 0x05 makes nodes 0 and 2 present.
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        ms_.nodes[n].present = (opt_.nodes >> n) & 1;
    // Both services must exist before the registrations below, because ipc() and control()
    // dereference these pointers.
    ipc_ = std::make_unique<ipc_service>(*this);
    control_ = std::make_unique<control_service>(*this);
    register_cluster(*this);
    register_platform(*this);
    register_values(*this);
    register_events(*this);
    register_svc_control(*this);
    register_node_mhz(*this);
    register_kaldur(*this);
    register_node_pci(*this);
}

sim::~sim()
{
    for (auto &[id, c] : conns_)
        if (c->fd >= 0)
            ::close(c->fd);
    for (auto &[pid, p] : procs_)
        if (p.pidfd >= 0)
            ::close(p.pidfd);
    for (int fd : listeners_)
        ::close(fd);
    // Does nothing after shutdown_now(), which empties the list; it covers a simulator that opened
    // its sockets but was never shut down that way.
    for (const std::string &p : sock_paths_)
        ::unlink(p.c_str());
    if (stop_fd_ >= 0)
        ::close(stop_fd_);
    if (sig_fd_ >= 0)
        ::close(sig_fd_);
    // The lock goes last. Released earlier, it would let a successor create its sockets while this
    // process could still unlink the same paths.
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

// Returns the listening descriptor, or -1 with error_ set. The path and descriptor are recorded
// for clean-up only once every step has succeeded.
int sim::make_listener(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, as the terminating NUL needs a byte.
    if (path.size() >= sizeof(sa.sun_path)) {
        error_ = "socket path too long: " + path;
        return -1;
    }
    strcpy(sa.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_ = std::string("socket: ") + strerror(errno);
        return -1;
    }
    ::unlink(path.c_str());
    // bind() creates the socket file under the umask, so 0177 keeps other users out even before
    // the chmod. The umask belongs to the whole process and is put back at once.
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    ::umask(old);
    if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 256) != 0) {
        error_ = "cannot listen on " + path + ": " + strerror(errno);
        ::close(fd);
        return -1;
    }
    sock_paths_.push_back(path);
    listeners_.push_back(fd);
    return fd;
}

// Returns 0, or -1 with the reason in error_. The order matters: lock, configuration, services,
// sockets, then booting.
int sim::open_sockets()
{
    if (!loop_.ok()) {
        error_ = "epoll_create failed";
        return -1;
    }
    if (opt_.state_dir.empty()) {
        error_ = "no state directory";
        return -1;
    }
    if (!util::private_dir(opt_.state_dir, error_))
        return -1;
    // The lock must be held before anything else in the directory is touched, because
    // make_listener() unlinks existing socket paths and would cut off a running instance.
    std::string lock = opt_.state_dir + "/qorsimd.lock";
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
        error_ = "cannot open " + lock + ": " + strerror(errno);
        return -1;
    }
    // LOCK_NB makes a second instance fail at once rather than wait. The kernel drops the lock
    // when the process ends, so a leftover lock file does no harm.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        error_ = "state directory " + opt_.state_dir + " is in use by another qorsimd";
        return -1;
    }
    if (!save_sim_conf(opt_.state_dir, opt_, error_))
        return -1;
    {
        /* The cluster's identity comes from its configuration. */
        sim_options conf;
        std::string err;
        if (!load_sim_conf(opt_.state_dir, conf, err)) {
            error_ = err;
            return -1;
        }
        opt_.serial = conf.serial;
        opt_.sysname = conf.sysname;
        opt_.loggens = conf.loggens;
        opt_.pr_server_required = conf.pr_server_required;
    }
    // The registrations return nothing and report failure through error_, so it is tested after
    // each one.
    register_repository(*this);
    if (!error_.empty())
        return -1;
    register_toc_kernel(*this);
    if (!error_.empty())
        return -1;
    register_nodes(*this);
    if (!error_.empty())
        return -1;
    std::string sock = opt_.state_dir + "/sock";
    if (!util::private_dir(sock, error_))
        return -1;

    for (int n = 0; n < QORSIM_MAX_NODES; n++) {
        if (!ms_.nodes[n].present)
            continue;
        int fd = make_listener(sock + "/node" + std::to_string(n));
        if (fd < 0)
            return -1;
        loop_.add(fd, EPOLLIN, [this, fd, n](uint32_t) { accept_on(fd, n); });
    }
    int cfd = make_listener(sock + "/control");
    if (cfd < 0)
        return -1;
    // Node -1 marks the control socket, where the listeners above pass their node number.
    loop_.add(cfd, EPOLLIN, [this, cfd](uint32_t) { accept_on(cfd, -1); });

    stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    loop_.add(stop_fd_, EPOLLIN, [this](uint32_t) {
        uint64_t v;
        // The first read resets the counter and the next fails with EAGAIN, which ends the loop.
        while (::read(stop_fd_, &v, sizeof(v)) > 0) {
        }
        shutdown_now();
    });
    if (opt_.handle_signals) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        // The signals must be blocked for signalfd to receive them; otherwise their default action
        // would end the process without a shutdown.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        sig_fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        if (sig_fd_ >= 0)
            loop_.add(sig_fd_, EPOLLIN, [this](uint32_t) {
                signalfd_siginfo si;
                while (::read(sig_fd_, &si, sizeof(si)) > 0) {
                }
                journal("node", nullptr, "signal", -1, 0);
                shutdown_now();
            });
        ::signal(SIGPIPE, SIG_IGN);
    }

    // Nodes boot last, when services and sockets are in place. A node in the up mask that is not
    // present is skipped.
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        if (ms_.nodes[n].present && ((opt_.up >> n) & 1))
            boot(n, opt_.boot_delay_ms);
    // Needed when no node is to be brought up, as readiness then waits for nothing.
    check_ready();
    return 0;
}

// Announces readiness once, when every present node in the up mask is online. ready_ stays set, so
// a node that later goes down and returns causes no second announcement.
void sim::check_ready()
{
    if (ready_)
        return;
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        if (ms_.nodes[n].present && ((opt_.up >> n) & 1) && ms_.nodes[n].state != node_st::online)
            return;
    ready_ = true;
    if (!opt_.quiet) {
        fputs("qorsimd ready\n", stdout);
        fflush(stdout);
    }
    if (!opt_.ready_file.empty()) {
        int fd = ::open(opt_.ready_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ssize_t w = ::write(fd, "ready\n", 6);
            (void)w;
            ::close(fd);
        }
    }
    if (opt_.ready_fd >= 0) {
        ssize_t w = ::write(opt_.ready_fd, "ready\n", 6);
        (void)w;
        ::close(opt_.ready_fd);
        // The descriptor is closed after its one use; -1 keeps its number, which the system may
        // hand out again, from being used.
        opt_.ready_fd = -1;
    }
}

int sim::run()
{
    loop_.run();
    return 0;
}

// Only writes to the eventfd, so the shutdown itself runs inside the loop, not in the caller's
// context. Before open_sockets() has made the eventfd, the request has no effect.
void sim::request_stop()
{
    uint64_t one = 1;
    if (stop_fd_ >= 0) {
        ssize_t w = ::write(stop_fd_, &one, sizeof(one));
        (void)w;
    }
}

// Takes the nodes down first, so that replies this queues can still go out in the write pass
// below, before the loop stops.
void sim::shutdown_now()
{
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        node_down(n, "shutdown");
    for (const std::string &p : sock_paths_)
        ::unlink(p.c_str());
    sock_paths_.clear();
    for (auto &[id, c] : conns_)
        if (!c->closing && c->fd >= 0)
            write_conn(*c);
    loop_.stop();
}

/* ---- the library face ---- */

simulator::simulator(sim_options o) : s_(std::make_unique<sim>(std::move(o))) {}
// Defaulted here because deleting the sim through unique_ptr needs its complete type.
simulator::~simulator() = default;
int simulator::open()
{
    return s_->open_sockets();
}
int simulator::run()
{
    return s_->run();
}
void simulator::request_stop()
{
    s_->request_stop();
}
const std::string &simulator::error() const
{
    return s_->error();
}

// Reads single digits 0 to 7 and ascending ranges, separated by commas: "0-2,5" sets bits 0, 1, 2
// and 5, giving 0x27. Repeats are harmless. Empty text, "3-1" and spaces are refused, and *mask is
// written only on success.
bool parse_node_list(const std::string &text, uint16_t *mask)
{
    uint16_t m = 0;
    size_t i = 0;
    if (text.empty())
        return false;
    while (i < text.size()) {
        // Consumes one digit and advances i, or fails leaving i where it was.
        auto digit = [&](int &v) {
            if (i >= text.size() || text[i] < '0' || text[i] > '7')
                return false;
            v = text[i++] - '0';
            return true;
        };
        int a, b;
        if (!digit(a))
            return false;
        b = a;
        if (i < text.size() && text[i] == '-') {
            i++;
            if (!digit(b) || b < a)
                return false;
        }
        for (int n = a; n <= b; n++)
            m |= static_cast<uint16_t>(1u << n);
        if (i < text.size()) {
            if (text[i] != ',')
                return false;
            i++;
            // A trailing comma is refused here, since the loop condition would otherwise end the
            // parse as a success.
            if (i == text.size())
                return false;
        }
    }
    *mask = m;
    return true;
}

} // namespace qorsim
