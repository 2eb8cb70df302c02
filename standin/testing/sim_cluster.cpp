/* The SimCluster test fixture: start, control and tear down a simulator. */
#include "qorsim/sim_cluster.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

std::string mask_list(uint16_t m)
{
    std::string s;
    for (int n = 0; n < 8; n++)
        if ((m >> n) & 1)
            s += (s.empty() ? "" : ",") + std::to_string(n);
    return s;
}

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
    stop();
    if (dir_.empty())
        return;
    if (::testing::Test::HasFailure()) {
        fprintf(stderr, "qorsim: state directory kept: %s\n", dir_.c_str());
        return;
    }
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

bool SimCluster::start()
{
    if (running_ || opt_.sandbox)
        return false;
    const char *tmp = getenv("TMPDIR");
    std::string parent = !opt_.parent_dir.empty() ? opt_.parent_dir
                         : tmp && *tmp && strlen(tmp) < 60 ? tmp
                                                           : "/tmp";
    std::string tmpl = parent + "/qorsim-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return false;
    dir_ = tmpl;
    return launch() && add_disks();
}

bool SimCluster::restart()
{
    if (dir_.empty())
        return false;
    stop();
    return launch();
}

bool SimCluster::launch()
{
    if (!start_simulator())
        return false;
    for (const std::string &line : opt_.svc_settings)
        if (!ctl_ok("svc set " + line))
            return false;
    for (int n = 0; n < 8; n++)
        if (((opt_.svcd >> n) & 1) && !start_svcd(n))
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
        running_ = true;
        bool ok = read_ready(p[0], 10000);
        close(p[0]);
        return ok;
    }

    std::vector<std::string> args = {bin_dir() + "/qorsimd", "--state", dir_, "--nodes", mask_list(opt_.nodes),
                                     "--no-spawn", "--quiet", "--ready-fd", "3",
                                     "--boot-delay", std::to_string(opt_.boot_delay_ms),
                                     "--series", std::to_string(opt_.series),
                                     "--ioctl-version", std::to_string(opt_.ioctl_version),
                                     "--protect-pid", std::to_string(getpid())};
    if (up) {
        args.push_back("--up");
        args.push_back(mask_list(up));
    }
    if (opt_.keep_procs)
        args.push_back("--keep-procs");
    for (const std::string &a : opt_.extra_args)
        args.push_back(a);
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
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        dup2(p[1], 3);
        execv(av[0], av.data());
        _exit(127);
    }
    close(p[1]);
    pid_ = pid;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    running_ = true;
    bool ok = read_ready(p[0], 10000);
    close(p[0]);
    if (!ok)
        kill();
    return ok;
}

bool SimCluster::start_svcd(int node)
{
    if (node < 0 || node > 7 || svcd_[node] > 0)
        return false;
    std::string bin = bin_dir() + "/qorsim-svcd", out = dir_ + "/svcd." + std::to_string(node) + ".out";
    std::vector<std::string> args = {bin, "--state", dir_, "--node", std::to_string(node)};
    if ((opt_.fsvc >> node) & 1)
        args.insert(args.end(), {"--roles", "pmc,sysmgr,pr,fips,netc,filter,fsvc"});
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
    uint16_t running = opt_.svcd & opt_.up & opt_.nodes;
    if (!running)
        return true;
    for (int n = 0; n < 8; n++)
        if (((running >> n) & 1) && !wait("name " + std::to_string(n) + ".PMC", std::chrono::seconds(20)))
            return false;
    for (int n = 0; n < 8; n++)
        if (((running & opt_.fsvc) >> n & 1) && !wait("name " + std::to_string(n) + ".node", std::chrono::seconds(20)))
            return false;
    for (const char *name : {"QORMCAL", "pr", "MCFIPS", "MCALL_N", "filter"})
        if (!wait(std::string("name ") + name, std::chrono::seconds(20)))
            return false;
    return true;
}

void SimCluster::kill()
{
    if (pid_ > 0) {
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
    if (!inproc_)
        running_ = false;
}

void SimCluster::stop()
{
    for (int n = 0; n < 8; n++)
        stop_svcd(n);
    if (!running_)
        return;
    if (inproc_) {
        inproc_->request_stop();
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

bool json_int(const std::string &json, const std::string &key, long long *value)
{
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
