/*
 * The simulator's core: the state directory and its sockets, accepting and
 * checking peers, reading and writing frames, dispatching typed ioctls and
 * hooks to the services, parking calls, node state changes, the journal and
 * the fault switches.
 */
#include "core.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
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

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace qorsim {

namespace {

constexpr size_t journal_cap = 200000;

uint64_t max_body(uint16_t kind)
{
    switch (kind) {
    case QORSIM_KIND_HELLO:
    case QORSIM_KIND_DEVIOCTL:
        return QORSIM_MAX_SMALL_BODY;
    case QORSIM_KIND_IOCTL:
        return QORSIM_MAX_IOCTL_BODY + sizeof(qorsim_ioctl_req_t);
    case QORSIM_KIND_HOOK:
        return QORSIM_MAX_HOOK_BODY;
    default:
        return 0;
    }
}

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
    uint32_t mhz = static_cast<uint32_t>((t1 - t0) / us + 0.5);
    return mhz ? mhz : 1000;
#else
    return 1000;
#endif
}

int64_t wall_s() { return static_cast<int64_t>(::time(nullptr)); }

} // namespace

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
    return "?";
}

/* ---- calls ---- */

bool ioctl_call::need(uint32_t n)
{
    if (io_total < n) {
        fail(8, "qorsim: %s needs a buffer of %u bytes, got %u", name, n, io_total);
        return false;
    }
    if (buf.size() < n)
        buf.resize(n, 0);
    return true;
}

void ioctl_call::ok(uint32_t len)
{
    hdr()->io_status = 0;
    rc = 0;
    err = 0;
    reply_len = std::max<uint32_t>(len, QORSIM_IOHDR_SIZE);
}

void ioctl_call::fail(int status, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    fail_errno(status, EIO, text);
}

void ioctl_call::fail_errno(int status, int err_no, const char *text)
{
    if (buf.size() < QORSIM_IOHDR_SIZE)
        buf.resize(QORSIM_IOHDR_SIZE, 0);
    qorsim_iohdr_t *h = hdr();
    h->io_status = static_cast<uint32_t>(status);
    memset(h->io_ertxt, 0, sizeof(h->io_ertxt));
    snprintf(h->io_ertxt, sizeof(h->io_ertxt), "%s", text);
    rc = -1;
    err = err_no;
    reply_len = QORSIM_IOHDR_SIZE;
}

const hook_call::in_block *hook_call::block(uint16_t slot) const
{
    for (const in_block &b : in)
        if (b.slot == slot)
            return &b;
    return nullptr;
}

void hook_call::put(uint16_t slot, const void *p, size_t n)
{
    out_block b{slot, {}};
    b.data.assign(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    out.push_back(std::move(b));
}

/* ---- membership ---- */

uint16_t membership::present_mask() const
{
    uint16_t m = 0;
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        if (nodes[n].present)
            m |= static_cast<uint16_t>(1u << n);
    return m;
}

uint16_t membership::online_mask() const
{
    uint16_t m = 0;
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        if (nodes[n].state == node_st::online)
            m |= static_cast<uint16_t>(1u << n);
    return m;
}

uint16_t membership::powered_mask() const
{
    uint16_t m = 0;
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        if (nodes[n].state != node_st::off)
            m |= static_cast<uint16_t>(1u << n);
    return m;
}

void membership::fill_cstate(int mynode, qorsim_cstate_t &cs) const
{
    memset(&cs, 0, sizeof(cs));
    cs.cs_mynode = static_cast<uint8_t>(mynode);
    cs.cs_master = master;
    cs.cs_online = online_mask();
    cs.cs_state = cs_state();
    for (int n = 0; n < QORSIM_MAX_NODES; n++) {
        cs.cs_node_incns[n] = nodes[n].incn;
        cs.cs_node_recn[n] = nodes[n].recn;
        cs.cs_recn_mask[n] = nodes[n].recn_mask;
    }
    cs.cs_start_time = start_time;
    cs.cs_cp_type = 0;
    cs.cs_upgr_state = upgr_state;
    cs.cs_upgr_group = upgr_group;
}

/* ---- set-up ---- */

sim::sim(sim_options o) : opt_(std::move(o))
{
    t0_ms_ = event_loop::now_ms();
    tick_mhz_ = opt_.tick_mhz ? opt_.tick_mhz : calibrate_mhz();
    protected_ = opt_.protect_pids;
    protected_.push_back(::getpid());
    protected_.push_back(::getppid());
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        ms_.nodes[n].present = (opt_.nodes >> n) & 1;
    ipc_ = std::make_unique<ipc_service>(*this);
    control_ = std::make_unique<control_service>(*this);
    register_cluster(*this);
    register_platform(*this);
    register_values(*this);
    register_events(*this);
    register_svc_control(*this);
    register_node_mhz(*this);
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
    for (const std::string &p : sock_paths_)
        ::unlink(p.c_str());
    if (stop_fd_ >= 0)
        ::close(stop_fd_);
    if (sig_fd_ >= 0)
        ::close(sig_fd_);
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

static bool private_dir(const std::string &path, std::string &err)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        err = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        err = path + " is not a directory";
        return false;
    }
    if (sb.st_uid != ::geteuid()) {
        err = path + " belongs to another user";
        return false;
    }
    if ((sb.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
        err = "cannot chmod " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

int sim::make_listener(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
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
    if (!private_dir(opt_.state_dir, error_))
        return -1;
    std::string lock = opt_.state_dir + "/qorsimd.lock";
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
        error_ = "cannot open " + lock + ": " + strerror(errno);
        return -1;
    }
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
    register_repository(*this);
    if (!error_.empty())
        return -1;
    std::string sock = opt_.state_dir + "/sock";
    if (!private_dir(sock, error_))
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
    loop_.add(cfd, EPOLLIN, [this, cfd](uint32_t) { accept_on(cfd, -1); });

    stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    loop_.add(stop_fd_, EPOLLIN, [this](uint32_t) {
        uint64_t v;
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

    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        if (ms_.nodes[n].present && ((opt_.up >> n) & 1))
            boot(n, opt_.boot_delay_ms);
    check_ready();
    return 0;
}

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
        opt_.ready_fd = -1;
    }
}

int sim::run()
{
    loop_.run();
    return 0;
}

void sim::request_stop()
{
    uint64_t one = 1;
    if (stop_fd_ >= 0) {
        ssize_t w = ::write(stop_fd_, &one, sizeof(one));
        (void)w;
    }
}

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

/* ---- connections ---- */

void sim::accept_on(int lfd, int node)
{
    for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ucred cr{};
        socklen_t len = sizeof(cr);
        auto c = std::make_unique<connection>();
        c->id = next_conn_++;
        c->fd = fd;
        c->control = node < 0;
        c->node = node;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 ||
            (cr.uid != 0 && cr.uid != ::geteuid())) {
            journal(c->control ? "control" : "node", nullptr, "peer refused", node, 1,
                    json().obj().kv("uid", static_cast<int64_t>(cr.uid)).kv("pid", static_cast<int64_t>(cr.pid)).end_obj().str());
            ::close(fd);
            continue;
        }
        c->pid = cr.pid;
        c->uid = cr.uid;
        c->in.resize(4096);
        uint64_t id = c->id;
        connection &ref = *c;
        conns_.emplace(id, std::move(c));
        loop_.add(fd, EPOLLIN | EPOLLRDHUP, [this, id](uint32_t ev) { on_conn_event(id, ev); });
        (void)ref;
    }
}

connection *sim::conn_by_id(uint64_t id)
{
    auto it = conns_.find(id);
    return it == conns_.end() || it->second->closing ? nullptr : it->second.get();
}

void sim::on_conn_event(uint64_t id, uint32_t events)
{
    connection *c = conn_by_id(id);
    if (!c)
        return;
    if (events & EPOLLOUT)
        write_conn(*c);
    if (!c->closing && (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)))
        read_conn(*c);
}

void sim::read_conn(connection &c)
{
    for (;;) {
        if (c.in.size() - c.in_have < 16384)
            c.in.resize(std::max(c.in.size() * 2, c.in_have + 65536));
        ssize_t n = ::recv(c.fd, c.in.data() + c.in_have, c.in.size() - c.in_have, 0);
        if (n > 0) {
            c.in_have += static_cast<size_t>(n);
            if (c.control)
                parse_control(c);
            else if (!parse_frames(c))
                return;
            if (c.closing)
                return;
            continue;
        }
        if (n == 0) {
            close_conn(c, "closed by peer");
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            close_conn(c, "read error");
        return;
    }
}

void sim::reject(connection &c, const char *why)
{
    journal("frame", &c, "frame rejected", c.node, 1, json().obj().kv("why", why).end_obj().str());
    close_conn(c, why);
}

bool sim::parse_frames(connection &c)
{
    size_t off = 0;
    while (c.in_have - off >= sizeof(qorsim_frame_hdr_t)) {
        qorsim_frame_hdr_t h;
        memcpy(&h, c.in.data() + off, sizeof(h));
        if (h.magic != QORSIM_MAGIC || h.version != QORSIM_WIRE_VERSION) {
            reject(c, "bad magic or version");
            return false;
        }
        uint64_t limit = max_body(h.kind);
        if (limit == 0 || h.len > limit) {
            reject(c, limit == 0 ? "unknown frame kind" : "frame too long");
            return false;
        }
        if (!c.hello && h.kind != QORSIM_KIND_HELLO) {
            reject(c, "frame before HELLO");
            return false;
        }
        size_t whole = sizeof(h) + h.len;
        if (c.in_have - off < whole) {
            if (c.in.size() < whole + (c.in_have - off)) {
                if (off) {
                    memmove(c.in.data(), c.in.data() + off, c.in_have - off);
                    c.in_have -= off;
                    off = 0;
                }
                c.in.resize(whole + 4096);
            }
            break;
        }
        if (c.park) {
            reject(c, "frame while a call is parked");
            return false;
        }
        std::vector<uint8_t> body(c.in.data() + off + sizeof(h), c.in.data() + off + whole);
        off += whole;
        c.tid = h.tid;
        dispatch(c, h, std::move(body));
        if (c.closing)
            return false;
    }
    if (off) {
        memmove(c.in.data(), c.in.data() + off, c.in_have - off);
        c.in_have -= off;
    }
    if (c.in_have == 0 && c.in.size() > (1u << 20)) {
        c.in.resize(4096);
        c.in.shrink_to_fit();
    }
    return true;
}

void sim::parse_control(connection &c)
{
    for (;;) {
        if (c.park)
            return; /* a wait is parked: later lines stay queued */
        auto *b = reinterpret_cast<char *>(c.in.data());
        auto *nl = static_cast<char *>(memchr(b, '\n', c.in_have));
        if (!nl) {
            if (c.in_have > 65536)
                close_conn(c, "control line too long");
            return;
        }
        std::string line(b, nl);
        size_t used = static_cast<size_t>(nl - b) + 1;
        memmove(c.in.data(), c.in.data() + used, c.in_have - used);
        c.in_have -= used;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        control_->line(c, line);
        if (c.closing)
            return;
    }
}

void sim::queue_bytes(connection &c, std::vector<uint8_t> bytes)
{
    if (c.closing || c.fd < 0)
        return;
    if (c.out.empty()) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(c.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        if (done == bytes.size())
            return;
        c.out.push_back(std::move(bytes));
        c.out_off = done;
    } else {
        c.out.push_back(std::move(bytes));
    }
    if (!c.want_out) {
        c.want_out = true;
        loop_.mod(c.fd, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
    }
}

void sim::write_conn(connection &c)
{
    while (!c.out.empty()) {
        std::vector<uint8_t> &b = c.out.front();
        ssize_t n = ::send(c.fd, b.data() + c.out_off, b.size() - c.out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            close_conn(c, "write error");
            return;
        }
        c.out_off += static_cast<size_t>(n);
        if (c.out_off == b.size()) {
            c.out.pop_front();
            c.out_off = 0;
        }
    }
    if (c.want_out) {
        c.want_out = false;
        loop_.mod(c.fd, EPOLLIN | EPOLLRDHUP);
    }
}

void sim::send_frame(connection &c, uint16_t kind, uint32_t seq, const void *a, size_t alen, const void *b,
                     size_t blen)
{
    qorsim_frame_hdr_t h{};
    h.magic = QORSIM_MAGIC;
    h.version = QORSIM_WIRE_VERSION;
    h.kind = static_cast<uint16_t>(kind | QORSIM_KIND_REPLY);
    h.seq = seq;
    h.len = alen + blen;
    h.tid = c.tid;
    h.pid = static_cast<uint32_t>(::getpid());
    std::vector<uint8_t> bytes(sizeof(h) + alen + blen);
    memcpy(bytes.data(), &h, sizeof(h));
    if (alen)
        memcpy(bytes.data() + sizeof(h), a, alen);
    if (blen)
        memcpy(bytes.data() + sizeof(h) + alen, b, blen);
    queue_bytes(c, std::move(bytes));
}

void sim::send_control_line(connection &c, const std::string &line)
{
    std::vector<uint8_t> bytes(line.begin(), line.end());
    bytes.push_back('\n');
    queue_bytes(c, std::move(bytes));
}

void sim::close_conn(connection &c, const char *why)
{
    if (c.closing)
        return;
    c.closing = true;
    if (c.park) {
        std::unique_ptr<parked_call> p = std::move(c.park);
        if (p->timer)
            loop_.cancel(p->timer);
        if (p->on_drop)
            p->on_drop();
        journal(c.control ? "control" : "ipc", &c, "parked call dropped", c.node, 0,
                json().obj().kv("why", why).end_obj().str());
    }
    if (c.hello)
        journal("conn", &c, "connection closed", c.node, 0, json().obj().kv("why", why).end_obj().str());
    for (auto &fn : conn_closed_fns_)
        fn(c);
    if (c.hello)
        untrack_proc(c);
    loop_.del(c.fd);
    ::close(c.fd);
    c.fd = -1;
    uint64_t id = c.id;
    loop_.after(0, [this, id] { conns_.erase(id); });
}

/* ---- processes of a node ---- */

void sim::track_proc(connection &c)
{
    proc &p = procs_[c.pid];
    p.nconns++;
    if (p.pidfd >= 0)
        return;
    int pfd = -1;
    socklen_t len = sizeof(pfd);
    if (::getsockopt(c.fd, SOL_SOCKET, SO_PEERPIDFD, &pfd, &len) != 0)
        pfd = static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0));
    if (pfd >= 0)
        ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    p.pidfd = pfd;
}

void sim::untrack_proc(connection &c)
{
    auto it = procs_.find(c.pid);
    if (it == procs_.end())
        return;
    if (--it->second.nconns <= 0) {
        if (it->second.pidfd >= 0)
            ::close(it->second.pidfd);
        procs_.erase(it);
    }
}

void sim::kill_node_procs(int n)
{
    std::vector<pid_t> victims;
    for (auto &[id, c] : conns_)
        if (!c->closing && !c->control && c->hello && c->node == n &&
            std::find(protected_.begin(), protected_.end(), c->pid) == protected_.end() &&
            std::find(victims.begin(), victims.end(), c->pid) == victims.end())
            victims.push_back(c->pid);
    for (pid_t pid : victims) {
        auto it = procs_.find(pid);
        if (it == procs_.end() || it->second.pidfd < 0)
            continue;
        int rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, it->second.pidfd, SIGKILL, nullptr, 0));
        journal("node", nullptr, "process killed", n, rc == 0 ? 0 : errno,
                json().obj().kv("pid", static_cast<int64_t>(pid)).end_obj().str());
    }
}

/* ---- frames ---- */

void sim::dispatch(connection &c, const qorsim_frame_hdr_t &h, std::vector<uint8_t> body)
{
    switch (h.kind) {
    case QORSIM_KIND_HELLO:
        do_hello(c, h, body);
        break;
    case QORSIM_KIND_IOCTL:
        do_ioctl(c, h, std::move(body));
        break;
    case QORSIM_KIND_HOOK:
        do_hook(c, h, std::move(body));
        break;
    case QORSIM_KIND_DEVIOCTL: {
        qorsim_ioctl_rep_t rep{-1, ENOTTY, 0, 0};
        send_frame(c, h.kind, h.seq, &rep, sizeof(rep), nullptr, 0);
        break;
    }
    default:
        reject(c, "unexpected frame kind");
    }
    control_->poke();
}

void sim::do_hello(connection &c, const qorsim_frame_hdr_t &h, const std::vector<uint8_t> &body)
{
    qorsim_hello_req_t req{};
    if (body.size() < sizeof(req) || c.hello) {
        reject(c, c.hello ? "second HELLO" : "short HELLO");
        return;
    }
    memcpy(&req, body.data(), sizeof(req));
    if (req.abi != QORSIM_ABI) {
        reject(c, "unknown abi");
        return;
    }
    req.prog[sizeof(req.prog) - 1] = 0;
    c.prog = req.prog;
    c.hello_pid = h.pid;
    c.tid = h.tid;
    qorsim_hello_rep_t rep{};
    bool configured = c.node >= 0 && ms_.nodes[c.node].present && req.device == QORSIM_DEVICE_CONTROL &&
                      (req.node_hint == QORSIM_NODE_HINT_SOCKET || req.node_hint == c.node);
    rep.status = configured ? 0 : 1;
    rep.node = static_cast<uint8_t>(c.node);
    rep.ioctl_version = opt_.ioctl_version;
    rep.conn_id = c.id;
    c.hello = configured;
    if (configured)
        track_proc(c);
    journal("hello", &c, "HELLO", c.node, rep.status);
    send_frame(c, h.kind, h.seq, &rep, sizeof(rep), nullptr, 0);
}

void sim::do_ioctl(connection &c, const qorsim_frame_hdr_t &h, std::vector<uint8_t> body)
{
    qorsim_ioctl_req_t req;
    if (body.size() < sizeof(req)) {
        reject(c, "short IOCTL");
        return;
    }
    memcpy(&req, body.data(), sizeof(req));
    if (req.sent_len != body.size() - sizeof(req) || req.sent_len < QORSIM_IOHDR_SIZE) {
        reject(c, "IOCTL length mismatch");
        return;
    }
    auto call = std::make_unique<ioctl_call>();
    call->seq = h.seq;
    call->cmd = req.request;
    call->started_ms = event_loop::now_ms();
    body.erase(body.begin(), body.begin() + sizeof(req));
    call->buf = std::move(body);
    call->io_total = call->hdr()->io_total;
    if (call->io_total < req.sent_len || call->io_total > QORSIM_MAX_IOCTL_SIZE) {
        reject(c, "io_total out of range");
        return;
    }
    const char *nm = ioctl_name(call->cmd);
    call->name = nm ? nm : "unknown";
    if (call->hdr()->io_cmd != call->cmd) {
        call->fail_errno(st::INVALID, EINVAL, "qorsim: request number differs from io_cmd");
        finish(c, *call);
        return;
    }
    unsigned node = call->hdr()->io_node;
    if (node == QORSIM_NODE_ANY)
        node = static_cast<unsigned>(c.node);
    call->target = static_cast<int>(node);
    if (node >= QORSIM_MAX_NODES) {
        call->fail(st::INVALID, "qorsim: io_node %u is not a node", node);
        finish(c, *call);
        return;
    }

    const fault *f = take_fault("ioctl", call->name, call->target, c.node);
    if (f) {
        fault fc = *f;
        auto apply = [this, fc](connection &cc, std::unique_ptr<ioctl_call> cl) {
            bool fails = fc.has_status || fc.err != 0;
            if (!fails) {
                run_ioctl(cc, std::move(cl));
                return;
            }
            if (fc.has_status || fc.err != EINTR) {
                std::string text = fc.text.empty() ? std::string("qorsim: injected failure of ") + cl->name : fc.text;
                cl->fail_errno(fc.has_status ? fc.status : 1, fc.err ? fc.err : EIO, text.c_str());
            } else {
                cl->rc = -1;
                cl->err = EINTR;
                cl->reply_len = 0;
            }
            finish(cc, *cl);
        };
        if (fc.delay_ms > 0) {
            int target = call->target;
            park(c, fc.delay_ms, [this, apply](connection &cc) { apply(cc, unpark_ioctl(cc)); });
            c.park->ioctl = std::move(call);
            c.park->target = target;
            c.park->fail_on_down = true;
            return;
        }
        apply(c, std::move(call));
        return;
    }
    run_ioctl(c, std::move(call));
}

void sim::run_ioctl(connection &c, std::unique_ptr<ioctl_call> call)
{
    auto it = ioctls_.find(call->cmd);
    if (it == ioctls_.end()) {
        call->fail(st::INVALID, "qorsim: %s is not simulated", call->name);
        finish(c, *call);
        return;
    }
    if (it->second.second && !ms_.online(call->target)) {
        call->fail(st::NODE_DOWN, "qorsim: node %d is not online", call->target);
        finish(c, *call);
        return;
    }
    if (it->second.first(c, *call) == outcome::parked) {
        c.park->ioctl = std::move(call);
        return;
    }
    finish(c, *call);
}

void sim::do_hook(connection &c, const qorsim_frame_hdr_t &h, std::vector<uint8_t> body)
{
    qorsim_hook_req_t req;
    if (body.size() < sizeof(req)) {
        reject(c, "short HOOK");
        return;
    }
    memcpy(&req, body.data(), sizeof(req));
    auto call = std::make_unique<hook_call>();
    call->seq = h.seq;
    call->hook = req.hook;
    memcpy(call->arg, req.arg, sizeof(call->arg));
    call->body = std::move(body);
    size_t off = sizeof(req);
    for (uint32_t i = 0; i < req.nblocks; i++) {
        qorsim_block_hdr_t bh;
        if (call->body.size() - off < sizeof(bh)) {
            reject(c, "HOOK block beyond the frame");
            return;
        }
        memcpy(&bh, call->body.data() + off, sizeof(bh));
        off += sizeof(bh);
        if (call->body.size() - off < QORSIM_PAD8(bh.len)) {
            reject(c, "HOOK block beyond the frame");
            return;
        }
        call->in.push_back({bh.slot, call->body.data() + off, bh.len});
        off += QORSIM_PAD8(bh.len);
    }

    if (const fault *f = take_fault("hook", std::to_string(call->hook), c.node, c.node)) {
        call->result = f->result;
        call->info = "\"fault\":" + std::to_string(f->id);
        finish(c, *call);
        return;
    }
    auto it = hooks_.find(call->hook);
    if (it == hooks_.end()) {
        call->result = st::BADARG;
        finish(c, *call);
        return;
    }
    if (it->second(c, *call) == outcome::parked) {
        c.park->hook = std::move(call);
        return;
    }
    finish(c, *call);
}

/* ---- parking ---- */

void sim::on_ioctl(uint32_t cmd, ioctl_fn fn, bool needs_online_target)
{
    ioctls_[cmd] = {std::move(fn), needs_online_target};
}

void sim::on_hook(int hook, hook_fn fn)
{
    hooks_[hook] = std::move(fn);
}

uint64_t sim::park(connection &c, int64_t timeout_ms, std::function<void(connection &)> on_timeout)
{
    auto p = std::make_unique<parked_call>();
    p->token = next_token_++;
    if (timeout_ms >= 0 && on_timeout) {
        uint64_t id = c.id, token = p->token;
        p->timer = loop_.after(timeout_ms, [this, id, token, fn = std::move(on_timeout)] {
            connection *pc = parked_conn(id, token);
            if (!pc)
                return;
            pc->park->timer = 0;
            fn(*pc);
        });
    }
    uint64_t token = p->token;
    c.park = std::move(p);
    return token;
}

connection *sim::parked_conn(uint64_t conn_id, uint64_t token)
{
    connection *c = conn_by_id(conn_id);
    return c && c->park && c->park->token == token ? c : nullptr;
}

std::unique_ptr<ioctl_call> sim::unpark_ioctl(connection &c)
{
    if (!c.park)
        return nullptr;
    std::unique_ptr<parked_call> p = std::move(c.park);
    if (p->timer)
        loop_.cancel(p->timer);
    return std::move(p->ioctl);
}

std::unique_ptr<hook_call> sim::unpark_hook(connection &c)
{
    if (!c.park)
        return nullptr;
    std::unique_ptr<parked_call> p = std::move(c.park);
    if (p->timer)
        loop_.cancel(p->timer);
    return std::move(p->hook);
}

size_t sim::parked_count() const
{
    size_t n = 0;
    for (auto &[id, c] : conns_)
        if (!c->closing && !c->control && c->park)
            n++;
    return n;
}

void sim::finish(connection &c, ioctl_call &call)
{
    if (call.reply_len > call.buf.size())
        call.buf.resize(call.reply_len, 0);
    qorsim_ioctl_rep_t rep{call.rc, call.err, call.reply_len, 0};
    int status = call.rc < 0 ? static_cast<int>(call.hdr()->io_status) : 0;
    journal("ioctl", &c, call.name, call.target, status,
            call.rc < 0 ? json().obj().kv("errno", call.err).kv("text", call.hdr()->io_ertxt).end_obj().str()
                        : std::string());
    send_frame(c, QORSIM_KIND_IOCTL, call.seq, &rep, sizeof(rep), call.buf.data(), call.reply_len);
}

void sim::finish(connection &c, hook_call &call)
{
    size_t len = sizeof(qorsim_hook_rep_t);
    for (auto &b : call.out)
        len += sizeof(qorsim_block_hdr_t) + QORSIM_PAD8(b.data.size());
    std::vector<uint8_t> body(len, 0);
    qorsim_hook_rep_t rep{call.result, static_cast<uint32_t>(call.out.size())};
    memcpy(body.data(), &rep, sizeof(rep));
    size_t off = sizeof(rep);
    for (auto &b : call.out) {
        qorsim_block_hdr_t bh{b.slot, 0, static_cast<uint32_t>(b.data.size())};
        memcpy(body.data() + off, &bh, sizeof(bh));
        off += sizeof(bh);
        if (!b.data.empty())
            memcpy(body.data() + off, b.data.data(), b.data.size());
        off += QORSIM_PAD8(b.data.size());
    }
    std::string info = "{\"hook\":" + std::to_string(call.hook);
    if (!call.info.empty())
        info += "," + call.info;
    info += "}";
    journal("hook", &c, "hook " + std::to_string(call.hook), c.node, call.result, std::move(info));
    send_frame(c, QORSIM_KIND_HOOK, call.seq, body.data(), body.size(), nullptr, 0);
}

/* ---- nodes ---- */

void sim::boot(int n, int64_t delay_ms)
{
    node_info &ni = ms_.nodes[n];
    ni.state = node_st::booting;
    journal("node", nullptr, "node booting", n, 0);
    ni.boot_timer = loop_.after(delay_ms, [this, n] {
        node_info &x = ms_.nodes[n];
        x.boot_timer = 0;
        if (x.state != node_st::booting)
            return;
        bool formed = ms_.online_mask() == 0;
        x.state = node_st::online;
        x.incn++;
        x.online_since_ms = event_loop::now_ms();
        x.online_since_s = wall_s();
        x.boot_wall_us = wall_us();
        if (formed)
            ms_.start_time = wall_s();
        if (ms_.master == QORSIM_NODE_NONE)
            ms_.master = static_cast<uint8_t>(n);
        uint16_t online = ms_.online_mask();
        for (int m = 0; m < QORSIM_MAX_NODES; m++)
            if ((online >> m) & 1) {
                ms_.nodes[m].recn++;
                ms_.nodes[m].recn_mask = online;
            }
        journal("node", nullptr, "node online", n, 0,
                json().obj().kv("incarnation", x.incn).kv("master", static_cast<int>(ms_.master)).end_obj().str());
        membership_changed();
        check_ready();
    });
}

void sim::node_up(int n)
{
    if (n < 0 || n >= QORSIM_MAX_NODES || !ms_.nodes[n].present || ms_.nodes[n].state != node_st::off)
        return;
    boot(n, opt_.boot_delay_ms);
}

void sim::node_down(int n, const char *why)
{
    if (n < 0 || n >= QORSIM_MAX_NODES)
        return;
    node_info &ni = ms_.nodes[n];
    if (ni.state == node_st::off)
        return;
    if (ni.boot_timer) {
        loop_.cancel(ni.boot_timer);
        ni.boot_timer = 0;
    }
    bool was_online = ni.state == node_st::online;
    ni.state = node_st::off;
    if (ms_.master == n) {
        ms_.prev_master = static_cast<uint8_t>(n);
        ms_.master = QORSIM_NODE_NONE;
        uint16_t online = ms_.online_mask();
        for (int m = 0; m < QORSIM_MAX_NODES; m++)
            if ((online >> m) & 1) {
                ms_.master = static_cast<uint8_t>(m);
                break;
            }
    }
    if (was_online) {
        uint16_t online = ms_.online_mask();
        ni.recn++;
        ni.recn_mask = online;
        for (int m = 0; m < QORSIM_MAX_NODES; m++)
            if ((online >> m) & 1) {
                ms_.nodes[m].recn++;
                ms_.nodes[m].recn_mask = online;
            }
    }
    journal("node", nullptr, "node down", n, 0,
            json().obj().kv("why", why).kv("master", static_cast<int>(ms_.master)).end_obj().str());

    for (auto &fn : node_down_fns_)
        fn(n);
    std::vector<uint64_t> aimed;
    for (auto &[id, c] : conns_)
        if (!c->closing && c->park && c->park->fail_on_down && c->park->target == n)
            aimed.push_back(id);
    for (uint64_t id : aimed) {
        connection *c = conn_by_id(id);
        if (!c || !c->park)
            continue;
        if (c->park->ioctl) {
            std::unique_ptr<ioctl_call> call = unpark_ioctl(*c);
            call->fail(st::NODE_DOWN, "qorsim: node %d went down", n);
            finish(*c, *call);
        }
    }
    if (!opt_.keep_procs)
        kill_node_procs(n);
    if (was_online)
        membership_changed();
}

void sim::membership_changed()
{
    for (auto &fn : change_fns_)
        fn();
}

/* ---- journal ---- */

void sim::journal(const char *kind, const connection *c, std::string_view name, int target, int status,
                  std::string info)
{
    journal_entry e;
    e.seq = ++journal_seq_;
    e.t = (event_loop::now_ms() - t0_ms_) / 1000.0;
    e.node = c ? c->node : -1;
    e.pid = c ? (c->hello_pid ? c->hello_pid : static_cast<uint32_t>(c->pid)) : 0;
    e.tid = c ? c->tid : 0;
    if (c)
        e.prog = c->prog;
    e.kind = kind;
    e.name = name;
    e.target = target;
    e.status = status;
    e.info = std::move(info);
    if (journal_.size() >= journal_cap)
        journal_.pop_front();
    journal_.push_back(std::move(e));
    for (auto &fn : journal_fns_)
        fn(journal_.back());
}

std::string sim::journal_line(const journal_entry &e)
{
    json j;
    j.obj()
        .kv("seq", e.seq)
        .kv("t", e.t)
        .kv("node", e.node)
        .kv("pid", e.pid)
        .kv("tid", e.tid)
        .kv("prog", e.prog)
        .kv("kind", e.kind)
        .kv("name", e.name)
        .kv("target", e.target)
        .kv("status", e.status);
    if (!e.info.empty())
        j.raw("info", e.info);
    j.end_obj();
    return j.str();
}

/* ---- faults ---- */

int sim::add_fault(fault f)
{
    f.id = next_fault_++;
    faults_.push_back(f);
    journal("fault", nullptr, "fault added", f.node, 0,
            json().obj().kv("id", f.id).kv("type", f.type).kv("what", f.what).end_obj().str());
    return f.id;
}

const fault *sim::take_fault(const std::string &type, const std::string &what, int target, int from_node)
{
    if (faults_.empty())
        return nullptr;
    for (size_t i = 0; i < faults_.size(); i++) {
        fault &f = faults_[i];
        if (f.type != type || (f.what != "*" && f.what != what))
            continue;
        if (f.node >= 0 && f.node != target)
            continue;
        if (f.from_node >= 0 && f.from_node != from_node)
            continue;
        if (f.count == 0)
            continue;
        if (f.count > 0)
            f.count--;
        journal("fault", nullptr, "fault fired", target, 0,
                json().obj().kv("id", f.id).kv("what", what).end_obj().str());
        return &f;
    }
    return nullptr;
}

/* ---- the library face ---- */

simulator::simulator(sim_options o) : s_(std::make_unique<sim>(std::move(o))) {}
simulator::~simulator() = default;
int simulator::open() { return s_->open_sockets(); }
int simulator::run() { return s_->run(); }
void simulator::request_stop() { s_->request_stop(); }
const std::string &simulator::error() const { return s_->error(); }

bool parse_node_list(const std::string &text, uint16_t *mask)
{
    uint16_t m = 0;
    size_t i = 0;
    if (text.empty())
        return false;
    while (i < text.size()) {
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
            if (i == text.size())
                return false;
        }
    }
    *mask = m;
    return true;
}

} // namespace qorsim
