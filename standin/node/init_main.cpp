/*
 * qorsim-init: PID 1 of a simulated node (sandbox mode).
 *   qorsim-init --node N --state DIR [--ro DIR]… [--sysname S] [--serial S] [--real-debsums]
 * qorsimd starts it in fresh namespaces with its channel as descriptor 3
 * (messages in qorsim/node.h). It builds the node's root, then, once the
 * simulator says the node is online, starts the services of
 * STATE/nodes/<N>/services, one a line:
 *
 *   NAME restart|once|daemon ARGV…
 *
 * restart: started again 1 s after it ends; once: never; daemon: a
 * launcher exiting 0 means started, and the service ends when the last
 * process of the launcher's session does. 20 starts within 60 s stop a
 * service as flapping. A service's descriptors 1 and 2 are its log file
 * /var/log/qor/NAME.log, named to it in QOR_LOGFNAME_ENV.
 *
 * It runs the simulator's execs (new session, the services' environment,
 * cwd /), sends their signals, reaps every orphan, and renames the node
 * when a node process asks on QORSIM_INIT_SOCKET. The services and execs
 * lose the node's forbidden powers; qorsim-init keeps its own.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "init.h"
#include "qorsim/node.h"
#include "spawn.h"

namespace qorsim::init {

// One config for the whole process, built on the first call. main fills it from the command line
// before build_root and serve read it, and it must not change after that, because paths and
// environments are put together from it again and again.
config &cfg()
{
    static config c;
    return c;
}

namespace {

constexpr int channel_fd = 3;
constexpr int64_t restart_delay_ms = 1000;
// Starts allowed within flap_window_ms. Twenty within 60 s go ahead; the twenty-first inside the
// window is refused.
constexpr size_t flap_starts = 20;
constexpr int64_t flap_window_ms = 60000;
// How often a started daemon's session is looked for in /proc. Its end is noticed up to about 250
// ms late, and the restart delay counts from that moment.
constexpr int64_t session_poll_ms = 250;

// Milliseconds on the monotonic clock, so that setting the host's or the node's wall clock neither
// fires nor delays a restart or a time-out.
int64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

enum class policy { restart, once, daemon };

// Its state lies in three fields: pid set while a process runs; pid 0 with session and next_at set
// while a daemon is watched; next_at alone while a restart waits; all 0 when nothing is due.
// timers acts only when pid is 0 and next_at is not.
struct service {
    std::string name;
    policy pol = policy::restart;
    std::vector<std::string> argv;
    pid_t pid = 0;       /* the running process (a daemon's launcher) */
    pid_t session = 0;   /* a started daemon's session */
    int64_t next_at = 0; /* restart or session check due */
    // Start times on the now_ms clock, oldest first, trimmed to the flap window at each start.
    std::deque<int64_t> starts;
    // Set when the service flaps. Nothing here clears it, so the service stays down until the node
    // is built anew.
    bool stopped = false;
};

// One command run for the simulator, kept from its start until reap collects it. A detached job
// has no output pipe and sends no exit message.
struct exec_job {
    std::string id;
    pid_t pid = 0;
    // The read end of the output pipe; -1 for a detached job and after the pipe has hung up.
    int out = -1;
    std::string output;
    bool detach = false;
    int64_t deadline = 0; /* 0: none */
};

// Filled by read_services before the event loop and never resized after, so references to its
// elements stay good.
std::vector<service> services;
int host_proc = -1; /* the host's /proc, kept from before the root moved */
// Keyed by the pid as the node sees it. The kernel cannot give that pid out again before reap has
// waited for it, so a key never stands for two jobs.
std::map<pid_t, exec_job> execs;
bool online = false;
std::string inbuf;

// Writes the whole message before it returns, going on after short writes, so that two messages
// never mix on the channel.
void send_msg(const std::vector<std::string> &fields)
{
    std::string m = node::encode(fields);
    for (size_t off = 0; off < m.size();) {
        ssize_t n = write(channel_fd, m.data() + off, m.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        // As PID 1, ending here makes the kernel kill every process left in the node's PID
        // namespace, so no node outlives its simulator.
        if (n <= 0)
            _exit(0); /* the simulator is gone */
        off += static_cast<size_t>(n);
    }
}

// The environment that services and execs share. The QORSIM_ variables are what the preloaded
// library reads to find its node; without them it leaves the host's clock and names in view.
std::vector<std::string> base_env()
{
    const config &c = cfg();
    return {"QOR_DEVICE=" + c.state + "/sock/node" + std::to_string(c.node),
            "QORSIM_STATE=" + c.state,
            "QORSIM_NODE=" + std::to_string(c.node),
            "QORSIM_SANDBOX=1",
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "LD_PRELOAD=" + c.bin_dir + "/libqorsim_node.so",
            "HOME=/root"};
}

/* Whitespace-separated words; "double quotes" group. */
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> w;
    std::string cur;
    bool in_q = false, any = false;
    for (char ch : line) {
        if (ch == '"') {
            in_q = !in_q;
            // A quote alone makes a word, so "" yields an empty argument. Quotes may also sit
            // inside a word: x"b c"d becomes xb cd.
            any = true;
        } else if (!in_q && (ch == ' ' || ch == '\t')) {
            if (any)
                w.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += ch;
            any = true;
        }
    }
    if (any)
        w.push_back(cur);
    return w;
}

// Loads the service list; a missing file means a node without services. A bad line is reported and
// skipped while the others still load. Two lines with the same name are both kept and share one
// log file.
void read_services()
{
    std::string path = cfg().state + "/nodes/" + std::to_string(cfg().node) + "/services";
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return;
    char line[4096];
    while (fgets(line, sizeof(line), f)) {
        line[strcspn(line, "\r\n")] = 0;
        std::vector<std::string> w = words(line);
        if (w.empty() || w[0][0] == '#')
            continue;
        service s;
        s.name = w[0];
        // The name becomes a file name under /var/log/qor, so a slash or a leading dot is refused.
        // Three words are the least: name, policy and program.
        bool ok = w.size() >= 3 && s.name.find('/') == std::string::npos && s.name[0] != '.';
        if (ok && w[1] == "restart")
            s.pol = policy::restart;
        else if (ok && w[1] == "once")
            s.pol = policy::once;
        else if (ok && w[1] == "daemon")
            s.pol = policy::daemon;
        else
            ok = false;
        if (!ok) {
            fprintf(stderr, "qorsim-init: bad service line: %s\n", line);
            continue;
        }
        s.argv.assign(w.begin() + 2, w.end());
        services.push_back(std::move(s));
    }
    fclose(f);
}

void start_service(service &s)
{
    int64_t now = now_ms();
    // The try is counted before it is made, so spawns that fail count towards flapping as well.
    s.starts.push_back(now);
    while (!s.starts.empty() && s.starts.front() < now - flap_window_ms)
        s.starts.pop_front();
    if (s.starts.size() > flap_starts) {
        s.stopped = true;
        send_msg({"journal", "service flapping", s.name});
        return;
    }
    node::spawn_spec sp;
    sp.argv = s.argv;
    sp.env = base_env();
    std::string log = "/var/log/qor/" + s.name + ".log";
    sp.env.push_back("QOR_LOGFNAME_ENV=" + log);
    sp.env.push_back("QOR_LOGFSIZE_ENV=4194304");
    sp.log_path = log;
    sp.drop_powers = true;
    std::string err;
    s.pid = node::spawn_process(sp, err);
    s.session = 0;
    // A failed spawn is tried again after the restart delay, unless the policy is once. pid goes
    // back to 0 because timers passes over a service whose pid is set.
    if (s.pid < 0) {
        s.pid = 0;
        fprintf(stderr, "qorsim-init: service %s: %s\n", s.name.c_str(), err.c_str());
        send_msg({"journal", "service failed", s.name + ": " + err});
        if (s.pol != policy::once)
            s.next_at = now + restart_delay_ms;
        return;
    }
    s.next_at = 0;
    send_msg({"journal", "service started", s.name + " " + std::to_string(s.pid)});
}

/* The start of a small file beneath dirfd, NUL-ended; false when empty or unreadable. */
bool read_small(int dirfd, const char *path, char *buf, size_t size)
{
    int fd = openat(dirfd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    return true;
}

// Tells whether a process of session sid still runs, by reading the stat file of each process in
// the node's own /proc. An unreadable entry is passed over, since a process may end between
// readdir and open.
bool session_alive(pid_t sid)
{
    DIR *d = opendir("/proc");
    if (!d)
        return false;
    bool alive = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        char path[300], buf[512];
        snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
        if (!read_small(AT_FDCWD, path, buf, sizeof(buf)))
            continue;
        // The command name in parentheses may itself hold spaces or ')', so parsing starts after
        // the last one: "57 (a) b) S 1 57 57" gives state S, parent 1, group 57 and session 57.
        const char *p = strrchr(buf, ')');
        char state;
        int ppid, pgrp, session;
        // A zombie does not keep the session alive, or a parent that never waits would hold off
        // the restart for good.
        if (p && sscanf(p + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) == 4 && session == sid &&
            state != 'Z') {
            alive = true;
            break;
        }
    }
    closedir(d);
    return alive;
}

// Decides what follows the end of a service's process. A daemon launcher that exits 0 hands over
// to the session watch, its pid serving as the session id; any other end, whatever the status,
// leads to a restart after the delay, except under once.
void service_ended(service &s, pid_t launcher, int status)
{
    s.pid = 0;
    if (s.stopped || s.pol == policy::once)
        return;
    if (s.pol == policy::daemon && status == 0) {
        s.session = launcher; /* watched until its last process ends */
        s.next_at = now_ms() + session_poll_ms;
        return;
    }
    s.next_at = now_ms() + restart_delay_ms;
}

// Reads until the pipe is empty or closed. This relies on the read end being non-blocking;
// otherwise the loop would hang the whole init on a quiet command.
void exec_output(exec_job &j)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(j.out, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // Past the limit room is 0 and the bytes are dropped, yet reading goes on, so that the
        // command does not block on a full pipe.
        size_t room = QORSIM_EXEC_OUTPUT_MAX - std::min<size_t>(j.output.size(), QORSIM_EXEC_OUTPUT_MAX);
        j.output.append(buf, std::min<size_t>(room, static_cast<size_t>(n)));
    }
}

void exec_ended(pid_t pid, int status)
{
    auto it = execs.find(pid);
    exec_job &j = it->second;
    // The last output may still lie in the pipe when the process is reaped, so it is drained
    // before the exit message. A background child holding the write end does not delay this; what
    // it writes later is lost.
    if (j.out >= 0) {
        exec_output(j);
        close(j.out);
    }
    if (!j.detach)
        send_msg({"exit", j.id, std::to_string(status), j.output});
    execs.erase(it);
}

// Collects all ended children in one go, because several SIGCHLDs can merge into one. Orphans that
// are neither exec nor service are only waited for, which keeps them from staying zombies.
void reap()
{
    for (;;) {
        int wst;
        pid_t pid = waitpid(-1, &wst, WNOHANG);
        if (pid <= 0)
            return;
        int status = node::wait_status(wst);
        if (execs.count(pid)) {
            exec_ended(pid, status);
            continue;
        }
        for (service &s : services)
            if (s.pid == pid)
                service_ended(s, pid, status);
    }
}

/* The host's pid of a child of this init that the node knows as pid. */
pid_t host_pid_of(pid_t pid)
{
    char self[32] = {}, path[96];
    // "self" in the host's /proc names this init by its host pid, which is needed to find its list
    // of children there.
    if (host_proc < 0 || readlinkat(host_proc, "self", self, sizeof(self) - 1) <= 0)
        return 0;
    snprintf(path, sizeof(path), "%s/task/%s/children", self, self);
    int fd = openat(host_proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::string kids;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        kids.append(buf, static_cast<size_t>(n));
    close(fd);
    for (const char *p = kids.c_str(); *p;) {
        char *end;
        long h = strtol(p, &end, 10);
        if (end == p)
            break;
        p = end;
        snprintf(path, sizeof(path), "%ld/status", h);
        char st[4096];
        if (!read_small(host_proc, path, st, sizeof(st)))
            continue;
        // NSpid lists the pid in each nested namespace, outermost first. For "NSpid: 4321 57" the
        // last number is 57, so a search for 57 returns the host pid read from the children list.
        const char *ns = strstr(st, "NSpid:");
        if (!ns)
            continue;
        long last = 0;
        for (const char *q = ns + 6; *q && *q != '\n';) {
            long v = strtol(q, &end, 10);
            if (end == q)
                break;
            last = v;
            q = end;
        }
        if (last == pid)
            return static_cast<pid_t>(h);
    }
    return 0;
}

void run_exec(const std::vector<std::string> &f)
{
    /* exec ID TIMEOUT DETACH ARGC ARGV… ENVC ENV… STDIN */
    auto fail = [&f](const std::string &why) { send_msg({"failed", f.size() > 1 ? f[1] : "?", why}); };
    if (f.size() < 7)
        return fail("short exec message");
    size_t argc = strtoul(f[4].c_str(), nullptr, 10);
    if (argc < 1 || 5 + argc >= f.size())
        return fail("bad argv");
    size_t envc = strtoul(f[5 + argc].c_str(), nullptr, 10);
    if (6 + argc + envc + 1 > f.size())
        return fail("bad environment");
    // With ARGC 2 and ENVC 1, the arguments are f[5] and f[6], ENVC is f[7], the variable f[8],
    // and stdin starts at f[9].
    std::string in = f[6 + argc + envc]; /* the rest, NULs and all */
    for (size_t i = 7 + argc + envc; i < f.size(); i++)
        in += '\0' + f[i];
    exec_job j;
    j.id = f[1];
    long timeout = strtol(f[2].c_str(), nullptr, 10);
    j.detach = f[3] == "1";
    node::spawn_spec sp;
    sp.argv.assign(f.begin() + 5, f.begin() + 5 + static_cast<long>(argc));
    sp.env = base_env();
    for (size_t i = 0; i < envc; i++) {
        const std::string &kv = f[6 + argc + i];
        // A variable from the message replaces the base one of the same name. The comparison takes
        // in the '=', so PATH=/x removes PATH=... but not PATHS=...
        size_t eq = kv.find('=');
        for (auto it = sp.env.begin(); it != sp.env.end();)
            it = it->compare(0, eq + 1, kv, 0, eq + 1) == 0 ? sp.env.erase(it) : it + 1;
        sp.env.push_back(kv);
    }
    sp.drop_powers = true;
    int infd = -1, p[2] = {-1, -1};
    if (!in.empty()) {
        // Stdin goes through a memory file, not a pipe, so init never blocks on a command that
        // does not read. The offset is set back to 0 because the child shares it and would
        // otherwise start at the end.
        infd = memfd_create("stdin", MFD_CLOEXEC);
        if (infd < 0 || write(infd, in.data(), in.size()) != static_cast<ssize_t>(in.size()) ||
            lseek(infd, 0, SEEK_SET) != 0)
            return fail("stdin");
    }
    if (!j.detach && pipe2(p, O_CLOEXEC) != 0)
        return fail("pipe");
    sp.stdin_fd = infd;
    sp.out_fd = p[1];
    std::string err;
    j.pid = node::spawn_process(sp, err);
    if (infd >= 0)
        close(infd);
    // Init must drop its copy of the write end, or the pipe would never report a hang-up.
    if (p[1] >= 0)
        close(p[1]);
    if (j.pid < 0) {
        if (p[0] >= 0)
            close(p[0]);
        return fail(err);
    }
    j.out = p[0];
    if (j.out >= 0)
        fcntl(j.out, F_SETFL, O_NONBLOCK);
    if (timeout > 0)
        j.deadline = now_ms() + timeout * 1000;
    // Sent before control returns to the loop that reaps, so "started" comes before "exit" even
    // for a command that ends at once. The host pid is 0 when it could not be found.
    send_msg({"started", j.id, std::to_string(j.pid), std::to_string(host_pid_of(j.pid))});
    execs[j.pid] = std::move(j);
}

/* Renames the node: 0 or an errno. */
int rename_node(const std::string &name)
{
    if (name.empty() || name.size() > QORSIM_HOSTNAME_MAX || name.find('\0') != std::string::npos)
        return EINVAL;
    if (sethostname(name.c_str(), name.size()) != 0)
        return errno;
    // The simulator is told of each successful rename, whether a node process or the simulator
    // itself asked for it.
    send_msg({"hostname", name});
    return 0;
}

void on_message(const std::string &body)
{
    std::vector<std::string> f = node::decode(body);
    if (f.empty())
        return;
    // Services start on the first "online" only; a repeated one must not start them twice.
    if (f[0] == "online" && !online) {
        online = true;
        for (service &s : services)
            start_service(s);
    } else if (f[0] == "exec") {
        run_exec(f);
    } else if (f[0] == "hostname" && f.size() == 2) {
        rename_node(f[1]);
    } else if (f[0] == "kill" && f.size() == 3) {
        pid_t pid = static_cast<pid_t>(strtol(f[1].c_str(), nullptr, 10));
        int sig = static_cast<int>(strtol(f[2].c_str(), nullptr, 10));
        // Pids of 1 and below are refused: 1 is this init, and 0 or a negative number would signal
        // whole groups.
        if (pid > 1)
            kill(pid, sig);
    }
}

void on_channel()
{
    char buf[65536];
    ssize_t n = read(channel_fd, buf, sizeof(buf));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
        _exit(0);
    if (n < 0)
        return;
    // inbuf outlives the call, because one read may end in the middle of a message or bring
    // several.
    inbuf.append(buf, static_cast<size_t>(n));
    std::vector<std::string> bodies;
    if (!node::take_messages(inbuf, bodies))
        _exit(1);
    for (const std::string &b : bodies)
        on_message(b);
}

/* One request on the init socket: "hostname NAME". */
void on_hostname(int lfd)
{
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // The loop serves one client at a time, so a client that connects and stays silent may hold it
    // for one second at most.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char msg[128];
    ssize_t n = recv(fd, msg, sizeof(msg), 0);
    int err = EINVAL;
    // "hostname " is 9 bytes and the name must follow, so a bare prefix keeps EINVAL. "hostname
    // node3" is 14 bytes and gives a name of 5.
    if (n > 9 && memcmp(msg, "hostname ", 9) == 0)
        err = rename_node(std::string(msg + 9, static_cast<size_t>(n) - 9));
    std::string a = std::to_string(err);
    send(fd, a.data(), a.size(), MSG_NOSIGNAL);
    close(fd);
}

// Must run after build_root, so that the socket lands in the node's own root. On failure it
// returns -1 and the node runs on without it, since poll passes over negative descriptors.
int hostname_socket()
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, QORSIM_INIT_SOCKET);
    unlink(sa.sun_path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        chmod(sa.sun_path, 0600) != 0 || listen(fd, 16) != 0) {
        perror("qorsim-init: " QORSIM_INIT_SOCKET);
        return -1;
    }
    return fd;
}

/* Due restarts, session checks and exec time-outs; the next poll timeout. */
int timers()
{
    int64_t now = now_ms(), next = -1;
    auto due = [&](int64_t at) {
        if (at > 0 && (next < 0 || at < next))
            next = at;
    };
    for (service &s : services) {
        // Nothing to do for a service that is stopped, at rest or still running; the end of a
        // running one comes through reap.
        if (s.stopped || s.next_at == 0 || s.pid)
            continue;
        if (s.next_at <= now) {
            if (s.session && session_alive(s.session)) {
                s.next_at = now + session_poll_ms;
            } else if (s.session) {
                // The daemon's last process is gone. Clearing session makes the next due time, one
                // second on, a plain start.
                s.session = 0;
                s.next_at = now + restart_delay_ms;
            } else {
                start_service(s);
            }
        }
        due(s.next_at);
    }
    for (auto &[pid, j] : execs) {
        if (j.deadline && j.deadline <= now) {
            // The group goes first, to take the command's children along, then the process itself.
            // The exit message still comes from reap, and clearing the deadline keeps the kill
            // from being repeated.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            j.deadline = 0;
        }
        due(j.deadline);
    }
    // -1 lets poll wait without limit. The floor of 1 ms matters for a service just stopped as
    // flapping, whose next_at still lies in the past.
    return next < 0 ? -1 : static_cast<int>(std::max<int64_t>(next - now, 1));
}

// The event loop of the node. Each round runs the due timers, waits, drains exec output, reaps,
// and only then takes new requests. It returns only when poll fails.
int serve()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    // SIGCHLD has to be blocked, or it would be discarded by default and never reach the signalfd.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    int hfd = hostname_socket();
    for (;;) {
        int timeout = timers();
        // The three fixed entries come first; exec pipes follow from index 3, and owners[i - 3]
        // names the job of entry i.
        std::vector<pollfd> p = {{channel_fd, POLLIN, 0}, {sfd, POLLIN, 0}, {hfd, POLLIN, 0}};
        std::vector<pid_t> owners;
        for (auto &[pid, j] : execs)
            if (j.out >= 0) {
                p.push_back({j.out, POLLIN, 0});
                owners.push_back(pid);
            }
        if (poll(p.data(), p.size(), timeout) < 0 && errno != EINTR)
            return 1;
        if (p[1].revents) {
            signalfd_siginfo si;
            while (read(sfd, &si, sizeof(si)) > 0) {
            }
        }
        for (size_t i = 3; i < p.size(); i++)
            if (p[i].revents)
                if (auto it = execs.find(owners[i - 3]); it != execs.end()) {
                    exec_output(it->second);
                    // exec_output has already read what was left. Unless the hung-up pipe is
                    // closed here, poll would return for it at once in every round.
                    if (p[i].revents & (POLLHUP | POLLERR)) {
                        close(it->second.out);
                        it->second.out = -1;
                    }
                }
        reap();
        if (hfd >= 0 && p[2].revents)
            on_hostname(hfd);
        if (p[0].revents)
            on_channel();
    }
}

void usage()
{
    fputs(
        "usage: qorsim-init --node N --state DIR [--ro DIR]... [--sysname S] [--serial S] [--real-debsums]\n",
        stderr);
}

} // namespace

} // namespace qorsim::init

int main(int argc, char **argv)
{
    using namespace qorsim::init;
    config &c = cfg();
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--node")
            c.node = atoi(val().c_str());
        else if (a == "--state")
            c.state = val();
        else if (a == "--ro")
            c.read_only.push_back(val());
        else if (a == "--sysname")
            c.sysname = val();
        else if (a == "--serial")
            c.serial = val();
        else if (a == "--real-debsums")
            c.real_debsums = true;
        else {
            usage();
            return 2;
        }
    }
    if (c.node < 0 || c.node > 7 || c.state.empty() || c.state[0] != '/') {
        usage();
        return 2;
    }
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        perror("qorsim-init: /proc/self/exe");
        return 1;
    }
    exe[n] = 0;
    // The directory part without its last slash: /x/bin/qorsim-init gives /x/bin. build_root
    // points the tool links there and base_env takes the preloaded library from it, so it must be
    // set first.
    c.bin_dir = std::string(exe, strrchr(exe, '/'));
    prctl(PR_SET_NAME, "qorsim-init");
    // Has to come before build_root, which covers the state directory with a tmpfs that does not
    // hold the services file.
    read_services();
    // Opened before the old root is detached; the descriptor keeps that mount within reach. If
    // this fails, host_pid_of returns 0.
    host_proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string err;
    if (!build_root(err)) {
        fprintf(stderr, "qorsim-init: node %d: %s\n", c.node, err.c_str());
        send_msg({"journal", "node build failed", err});
        return 1;
    }
    fprintf(stderr, "qorsim-init: node %d built\n", c.node);
    // Reports the name that build_root has set, which a node may have changed in /etc/hostname
    // during an earlier boot.
    char name[QORSIM_HOSTNAME_MAX + 1] = {};
    if (gethostname(name, sizeof(name) - 1) == 0)
        send_msg({"hostname", name});
    return serve();
}
