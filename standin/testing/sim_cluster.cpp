/* The SimCluster test fixture: start, control and tear down a simulator. */
#include "qorsim/sim_cluster.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qorsim/sim.h"
#include "qorsim/util.h"

namespace qorsim {

namespace {

// Runs a simulated cluster for a test, either as a forked process or on a thread, and drives it
// with text commands on its control socket. start() makes the state directory; launch() then
// brings up the simulator, sends the settings, forks the svcd processes outside sandbox mode and
// waits for their names, and restart() repeats launch() on the same directory. Commands go through
// ctl(), whose JSON answer is checked by its prefix or picked apart by small string searches.
// running_, pid_, pidfd_ and inproc_ record which kind of simulator is alive, and stop() and
// kill() clear them.
std::string mask_list(uint16_t m)
{
    std::string s;
    for (int n = 0; n < 8; n++)
        if ((m >> n) & 1)
            s += (s.empty() ? "" : ",") + std::to_string(n);
    return s;
}

// False on timeout, on a closed pipe and on other text. A process that dies early closes its end,
// which wakes poll() and makes read() return 0, so the failure shows without waiting out the
// timeout.
bool read_ready(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    char buf[16] = {};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    return n >= 5 && strncmp(buf, "ready", 5) == 0;
}

int rm_entry(const char *path, const struct stat *, int, FTW *)
{
    return ::remove(path);
}

} // namespace

SimCluster::SimCluster(SimClusterOptions o) : opt_(std::move(o)) {}

SimCluster::~SimCluster()
{
    // Comes first, so that the processes are gone before their directory is removed.
    stop();
    if (dir_.empty())
        return;
    if (::testing::Test::HasFailure()) {
        fprintf(stderr, "qorsim: state directory kept: %s\n", dir_.c_str());
        return;
    }
    // FTW_DEPTH visits contents before their directory, as remove() needs it empty; FTW_PHYS
    // removes symbolic links rather than following them out of the tree.
    nftw(dir_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string SimCluster::bin_dir()
{
    const char *e = getenv("QORSIM_BIN_DIR");
    return e && *e ? e : QORSIM_BIN_DIR;
}

std::string SimCluster::device(int node) const
{
    return dir_ + "/sock/node" + std::to_string(node);
}

std::string SimCluster::control_path() const
{
    return dir_ + "/sock/control";
}

bool SimCluster::sandbox_available(std::string *why)
{
    static std::string reason;
    // Checked once per process: later calls repeat the first answer and its reason, even if
    // qorsim-init appears meanwhile.
    static bool ok = [] {
        if (access((bin_dir() + "/qorsim-init").c_str(), X_OK) != 0) {
            reason = "qorsim-init is not built";
            return false;
        }
        return sandbox_supported(&reason);
    }();
    if (why)
        *why = reason;
    return ok;
}

bool SimCluster::start()
{
    if (running_ || (opt_.sandbox && (opt_.in_process || !sandbox_available())))
        return false;
    const char *tmp = getenv("TMPDIR");
    // A TMPDIR of 60 or more characters is passed over, as Unix socket paths are limited to about
    // 108 bytes: 59 characters plus /qorsim-XXXXXX and /sock/control make 86. An explicit
    // parent_dir is taken at any length.
    std::string parent = !opt_.parent_dir.empty()          ? opt_.parent_dir
                         : tmp && *tmp && strlen(tmp) < 60 ? tmp
                                                           : "/tmp";
    std::string tmpl = parent + "/qorsim-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return false;
    dir_ = tmpl;
    if (opt_.sandbox && !write_services())
        return false;
    return launch() && add_disks();
}

bool SimCluster::restart()
{
    if (dir_.empty())
        return false;
    stop();
    // Sends the settings and starts the svcd nodes again, but does not repeat write_services() or
    // add_disks().
    return launch();
}

bool SimCluster::launch()
{
    if (!start_simulator())
        return false;
    // Sent before any svcd is forked here, so a role finds its settings from its first session.
    for (const std::string &line : opt_.svc_settings)
        if (!ctl_ok("svc set " + line))
            return false;
    // In sandbox mode the services file names svcd for each node, so none is forked here.
    for (int n = 0; n < 8; n++)
        if (!opt_.sandbox && ((opt_.svcd >> n) & 1) && !start_svcd(n))
            return false;
    return wait_svcd_names();
}

bool SimCluster::start_simulator()
{
    uint16_t up = opt_.up & opt_.nodes;

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;

    if (opt_.in_process) {
        sim_options so;
        so.state_dir = dir_;
        so.nodes = opt_.nodes;
        so.up = up;
        so.keep_procs = true;
        so.handle_signals = false;
        so.quiet = true;
        so.ioctl_version = opt_.ioctl_version;
        so.series = opt_.series;
        so.boot_delay_ms = opt_.boot_delay_ms;
        so.ready_fd = p[1];
        inproc_ = std::make_unique<simulator>(std::move(so));
        if (inproc_->open() != 0) {
            fprintf(stderr, "qorsim: %s\n", inproc_->error().c_str());
            close(p[0]);
            inproc_.reset();
            return false;
        }
        thread_ = std::thread([this] { inproc_->run(); });
        // Set before the wait, so that stop() still joins the thread when no ready message comes.
        running_ = true;
        bool ok = read_ready(p[0], 10000);
        close(p[0]);
        return ok;
    }

    std::vector<std::string> args = {bin_dir() + "/qorsimd",
                                     "--state",
                                     dir_,
                                     "--nodes",
                                     mask_list(opt_.nodes),
                                     opt_.sandbox ? "--sandbox" : "--no-spawn",
                                     "--quiet",
                                     "--ready-fd",
                                     "3",
                                     "--boot-delay",
                                     std::to_string(opt_.boot_delay_ms),
                                     "--series",
                                     std::to_string(opt_.series),
                                     "--ioctl-version",
                                     std::to_string(opt_.ioctl_version),
                                     "--protect-pid",
                                     std::to_string(getpid())};
    if (up) {
        args.push_back("--up");
        args.push_back(mask_list(up));
    }
    if (opt_.keep_procs)
        args.push_back("--keep-procs");
    for (const std::string &a : opt_.extra_args)
        args.push_back(a);
    // The pointers refer into args, which must not change from here on. Building the list before
    // fork() spares the child from allocating memory, which matters when other threads exist.
    std::vector<char *> av;
    for (std::string &a : args)
        av.push_back(a.data());
    av.push_back(nullptr);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return false;
    }
    if (pid == 0) {
        // Kills the child when the thread that forked it ends. A parent that died before this call
        // would send no signal, which the getppid() check catches.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        dup2(p[1], 3);
        execv(av[0], av.data());
        _exit(127);
    }
    // Without this the parent itself would hold the pipe open and read_ready() could not see the
    // child's early death.
    close(p[1]);
    pid_ = pid;
    // Is -1 where the call is not supported; kill() and stop() then work by pid alone.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    running_ = true;
    bool ok = read_ready(p[0], 10000);
    close(p[0]);
    if (!ok)
        kill();
    return ok;
}

/* The roles of node's svcd beyond the default ones; "" for the default. */
std::string SimCluster::svcd_roles(int node) const
{
    std::string roles = "pmc,sysmgr,pr,fips,netc,filter";
    if ((opt_.fsvc >> node) & 1)
        roles += ",fsvc";
    if ((opt_.tocping >> node) & 1)
        roles += ",tocping";
    return (((opt_.fsvc | opt_.tocping) >> node) & 1) ? roles : "";
}

bool SimCluster::start_svcd(int node)
{
    if (node < 0 || node > 7 || svcd_[node] > 0)
        return false;
    std::string bin = bin_dir() + "/qorsim-svcd", out = dir_ + "/svcd." + std::to_string(node) + ".out";
    std::vector<std::string> args = {bin, "--state", dir_, "--node", std::to_string(node)};
    if (std::string roles = svcd_roles(node); !roles.empty())
        args.insert(args.end(), {"--roles", roles});
    std::vector<char *> av;
    for (std::string &a : args)
        av.push_back(a.data());
    av.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nul >= 0)
            dup2(nul, 0);
        unsetenv("QOR_DEVICE");
        unsetenv("QORSIM_NODE");
        execv(av[0], av.data());
        _exit(127);
    }
    // Success means forked: a failed execv() shows up later, when launch() waits for names that
    // are not bound.
    svcd_[node] = pid;
    return true;
}

void SimCluster::stop_svcd(int node)
{
    if (node < 0 || node > 7 || svcd_[node] <= 0)
        return;
    pid_t pid = svcd_[node];
    ::kill(pid, SIGTERM); /* the supervisor kills its worker and exits */
    int st;
    // Polls for 200 * 10 ms, about 2 seconds, before SIGKILL. An error other than EINTR, such as
    // no such child, counts as gone.
    for (int i = 0; i < 200; i++) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            svcd_[node] = -1;
            return;
        }
        usleep(10000);
    }
    ::kill(pid, SIGKILL);
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    svcd_[node] = -1;
}

/* The process managers of the svcd nodes that are up, and the cluster-wide
 * names, bound. */
bool SimCluster::wait_svcd_names()
{
    // Sandbox mode starts from all eight nodes, otherwise from svcd; both are cut to nodes
    // configured and up, so svcd 0x11 with nodes 0x000F leaves 0x01.
    uint16_t running = (opt_.sandbox ? 0xFF : opt_.svcd) & opt_.up & opt_.nodes;
    if (!running)
        return true;
    for (int n = 0; n < 8; n++)
        if (((running >> n) & 1) && !wait("name " + std::to_string(n) + ".PMC", std::chrono::seconds(20)))
            return false;
    for (int n = 0; n < 8; n++)
        if (((running & opt_.fsvc) >> n & 1) &&
            !wait("name " + std::to_string(n) + ".node", std::chrono::seconds(20)))
            return false;
    // The name of the tocping role is not in this list, so start() may return before it is bound.
    for (const char *name : {"QORMCAL", "pr", "MCFIPS", "MCALL_N", "filter"})
        if (!wait(std::string("name ") + name, std::chrono::seconds(20)))
            return false;
    return true;
}

void SimCluster::kill()
{
    if (pid_ > 0) {
        // A pidfd names this very process, so the signal cannot hit another one that has taken
        // over the pid.
        if (pidfd_ >= 0)
            syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
        else
            ::kill(pid_, SIGKILL);
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (pidfd_ >= 0) {
        close(pidfd_);
        pidfd_ = -1;
    }
    // An in-process simulator has no pid to signal; running_ stays true so that stop() still joins
    // its thread.
    if (!inproc_)
        running_ = false;
}

void SimCluster::stop()
{
    // Runs before the running_ check, so svcd processes are reaped even after kill() has ended the
    // simulator.
    for (int n = 0; n < 8; n++)
        stop_svcd(n);
    if (!running_)
        return;
    if (inproc_) {
        inproc_->request_stop();
        // The thread may still be inside run(), so the object can be destroyed only after the
        // join.
        if (thread_.joinable())
            thread_.join();
        inproc_.reset();
        running_ = false;
        return;
    }
    if (pid_ > 0) {
        ctl("shutdown");
        bool gone = false;
        if (pidfd_ >= 0) {
            // A pidfd turns readable when its process ends. After 5 seconds, or without a pidfd,
            // kill() below forces the end.
            pollfd p{pidfd_, POLLIN, 0};
            gone = poll(&p, 1, 5000) > 0;
        }
        if (gone) {
            int st;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }
    kill();
}

std::string SimCluster::ctl(const std::string &command) const
{
    /* Every wait is bounded by the simulator; this is a backstop. */
    return util::control_request(control_path(), command, 120000);
}

bool SimCluster::ctl_ok(const std::string &command) const
{
    // Searching backwards from position 0 tests the prefix alone; an empty answer is a failure.
    return ctl(command).rfind("{\"ok\":true", 0) == 0;
}

bool SimCluster::wait(const std::string &what, std::chrono::seconds timeout) const
{
    return ctl_ok("wait " + what + " --timeout " + std::to_string(timeout.count()));
}

bool SimCluster::node_down(int node) const
{
    return ctl_ok("node down " + std::to_string(node)) && wait("node " + std::to_string(node) + " off");
}

bool SimCluster::node_up(int node) const
{
    return ctl_ok("node up " + std::to_string(node)) && wait("node " + std::to_string(node) + " online");
}

/* nodes/<N>/services: svcd (with the file service where asked), then the
 * test's own lines. */
bool SimCluster::write_services() const
{
    for (int n = 0; n < 8; n++) {
        if (!((opt_.nodes >> n) & 1))
            continue;
        std::string text = "svcd restart " + bin_dir() + "/qorsim-svcd";
        if (std::string roles = svcd_roles(n); !roles.empty())
            text += " --roles " + roles;
        text += "\n";
        for (const std::string &l : opt_.services)
            text += l + "\n";
        std::string d = dir_ + "/nodes", nd = d + "/" + std::to_string(n), err;
        // Results are ignored because the directories may exist already; a real failure surfaces
        // when the file is written.
        mkdir(d.c_str(), 0700);
        mkdir(nd.c_str(), 0700);
        if (!util::write_file_atomic(nd + "/services", text, false, err))
            return false;
    }
    return true;
}

namespace {

/* A word of a control line: quoted so that blanks stay inside it. */
bool quote_word(const std::string &w, std::string &out)
{
    // A newline would end the command early. A word with double quotes goes in single quotes, and
    // one with both kinds is refused.
    if (w.find('\n') != std::string::npos)
        return false;
    char q = w.find('"') == std::string::npos ? '"' : '\'';
    if (w.find(q) != std::string::npos)
        return false;
    out += ' ';
    out += q;
    out += w;
    out += q;
    return true;
}

/* The string value of "key" in a JSON answer, unescaped. */
bool json_string(const std::string &json, const std::string &key, std::string *value)
{
    // Takes the first match and sets *value only when the closing quote is found, so a cut-off
    // answer leaves it untouched.
    std::string k = "\"" + key + "\":\"";
    size_t at = json.find(k);
    if (at == std::string::npos)
        return false;
    std::string v;
    for (size_t i = at + k.size(); i < json.size(); i++) {
        char c = json[i];
        if (c == '"') {
            *value = v;
            return true;
        }
        if (c != '\\' || i + 1 >= json.size()) {
            v += c;
            continue;
        }
        char e = json[++i];
        switch (e) {
        case 'n': v += '\n'; break;
        case 't': v += '\t'; break;
        case 'r': v += '\r'; break;
        case 'u':
            if (i + 4 < json.size())
                v += static_cast<char>(strtol(json.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
            break;
        default: v += e;
        }
    }
    return false;
}

} // namespace

SimExecResult SimCluster::exec(int node, const std::vector<std::string> &argv, const SimExecOptions &o) const
{
    SimExecResult r;
    std::string line = "node exec " + std::to_string(node);
    bool ok = true;
    // The comma operator appends the option and yields the result of quote_word(); after a first
    // failure && skips the rest.
    for (const std::string &e : o.env)
        ok = ok && (line += " --env", quote_word(e, line));
    if (!o.stdin_file.empty())
        ok = ok && (line += " --stdin", quote_word(o.stdin_file, line));
    if (o.timeout_s > 0)
        line += " --timeout " + std::to_string(o.timeout_s);
    if (o.detach)
        line += " --detach";
    line += " --";
    for (const std::string &a : argv)
        ok = ok && quote_word(a, line);
    if (!ok) {
        r.error = "an argument cannot be quoted";
        return r;
    }
    std::string a = ctl(line);
    r.ok = a.rfind("{\"ok\":true", 0) == 0;
    if (!r.ok) {
        json_string(a, "error", &r.error);
        if (r.error.empty())
            r.error = a.empty() ? "no answer" : a;
        return r;
    }
    // Absent keys leave the defaults, such as status -1. Searching with the opening quote keeps
    // pid from matching inside host_pid.
    json_int(a, "pid", &r.pid);
    json_int(a, "host_pid", &r.host_pid);
    json_int(a, "status", &r.status);
    json_string(a, "output", &r.output);
    return r;
}

bool SimCluster::kill(int node, long long pid, int sig) const
{
    return ctl_ok("node kill " + std::to_string(node) + " " + std::to_string(pid) + " " +
                  std::to_string(sig));
}

bool json_int(const std::string &json, const std::string &key, long long *value)
{
    // The value must be a bare decimal number: for "status":"x" strtoll() consumes nothing and the
    // result is false with *value untouched.
    std::string k = "\"" + key + "\":";
    size_t at = json.find(k);
    if (at == std::string::npos)
        return false;
    const char *p = json.c_str() + at + k.size();
    char *end = nullptr;
    long long v = strtoll(p, &end, 10);
    if (end == p)
        return false;
    *value = v;
    return true;
}

} // namespace qorsim
