/*
 * qorsim-svcd: the outside daemons of one simulated node.
 *   qorsim-svcd [--state DIR] [--node N] [--device PATH] [--roles LIST] [--no-supervise]
 * The device is PATH, else $QOR_DEVICE, else STATE/sock/node<N>; STATE is
 * DIR, else $QORSIM_STATE, else the device's state directory; N is the
 * node of the device's name. Roles (default all): pmc, sysmgr, pr, fips,
 * netc, filter; fsvc (the node file service) and tocping (the TOC
 * server's ping answer, never beside it) only when named.
 *
 * A supervisor process, attached to no node, runs the worker once the node
 * is online and again after the worker ended (a node going down kills the
 * worker, as it kills every process of the node), until the simulator is
 * gone. --no-supervise runs the worker alone, as it always runs in a node
 * sandbox (QORSIM_SANDBOX=1), where qorsim-init restarts it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "qordev.h"
#include "qorsim/util.h"
#include "svcd.h"

using namespace qorsim::svcd;

namespace {

volatile sig_atomic_t worker_pid = 0;

void usage()
{
    fputs("usage: qorsim-svcd [--state DIR] [--node N] [--device PATH] [--roles LIST] [--no-supervise]\n",
          stderr);
}

void on_term(int)
{
    if (worker_pid > 0)
        ::kill(worker_pid, SIGKILL);
    _exit(0);
}

/* Wakes the sessions whenever a role's settings file is rewritten. */
void watch_settings()
{
    std::string dir = qorsim::svc::svc_dir(ctx().state);
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE) < 0) {
        fprintf(stderr, "qorsim-svcd: cannot watch %s: %s\n", dir.c_str(), strerror(errno));
        return;
    }
    alignas(inotify_event) char buf[8192];
    while (!ctx().fatal) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bool conf = false;
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<inotify_event *>(p);
            std::string name = ev->len ? ev->name : "";
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0 && name[0] != '.')
                conf = true;
            p += sizeof(inotify_event) + ev->len;
        }
        if (conf)
            wake_sessions();
    }
}

int worker(const std::vector<std::string> &roles)
{
    signal(SIGPIPE, SIG_IGN);
    context &c = ctx();
    c.dev = qordev_open(c.device.c_str(), O_RDWR);
    if (c.dev < 0 || !qordev_is_sim()) {
        fprintf(stderr, "qorsim-svcd: cannot open %s: %s\n", c.device.c_str(), strerror(errno));
        return 2;
    }
    std::string err;
    if (!qorsim::svc::ensure_svc_dir(c.state, err)) {
        fprintf(stderr, "qorsim-svcd: %s\n", err.c_str());
        return 2;
    }
    std::vector<std::unique_ptr<role>> rs;
    for (const std::string &r : roles) {
        role *p = r == "pmc"       ? make_pmc()
                  : r == "sysmgr"  ? make_sysmgr()
                  : r == "pr"      ? make_pr()
                  : r == "fips"    ? make_fips()
                  : r == "netc"    ? make_netc()
                  : r == "filter"  ? make_filter()
                  : r == "fsvc"    ? make_fsvc()
                  : r == "tocping" ? make_tocping()
                                   : nullptr;
        if (!p) {
            fprintf(stderr, "qorsim-svcd: unknown role %s\n", r.c_str());
            return 2;
        }
        rs.emplace_back(p);
        if (r == "filter")
            rs.emplace_back(make_mcfilt());
    }
    std::thread(watch_settings).detach();
    for (auto &r : rs) {
        role *p = r.get();
        std::thread([p] { run_role(*p); }).detach();
    }
    std::unique_lock<std::mutex> lk(c.mu);
    c.cv.wait(lk, [&] { return c.fatal.load(); });
    fprintf(stderr, "qorsim-svcd: node %d: %s\n", c.node, c.fatal_why.c_str());
    fflush(stderr);
    _exit(3);
}

int supervise(const std::vector<std::string> &roles)
{
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::string node = std::to_string(ctx().node);
    for (;;) {
        std::string a = qorsim::util::control_request(
            ctx().state + "/sock/control", "wait node " + node + " online --timeout 3600", 3605000);
        if (a.empty())
            return 0; /* the simulator is gone */
        if (a.rfind("{\"ok\":true", 0) != 0)
            continue;
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            perror("qorsim-svcd: fork");
            return 1;
        }
        if (pid == 0) {
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(1);
            _exit(worker(roles));
        }
        worker_pid = pid;
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        worker_pid = 0;
        if (WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 2))
            return WEXITSTATUS(st);
        usleep(100000);
    }
}

} // namespace

int main(int argc, char **argv)
{
    context &c = ctx();
    std::string roles_arg = "pmc,sysmgr,pr,fips,netc,filter";
    bool supervised = true;
    const char *env;
    if ((env = getenv("QORSIM_STATE")) && *env)
        c.state = env;
    if ((env = getenv("QOR_DEVICE")) && *env)
        c.device = env;
    if ((env = getenv("QORSIM_NODE")) && *env)
        c.node = atoi(env);
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--state")
            c.state = val();
        else if (a == "--node")
            c.node = atoi(val().c_str());
        else if (a == "--device")
            c.device = val();
        else if (a == "--roles")
            roles_arg = val();
        else if (a == "--no-supervise")
            supervised = false;
        else {
            usage();
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    /* Fill in what follows from the others: STATE/sock/node<N>. */
    const std::string tail = "/sock/node";
    size_t at = c.device.rfind(tail);
    if (c.state.empty() && at != std::string::npos)
        c.state = c.device.substr(0, at);
    if (c.node < 0 && at != std::string::npos)
        c.node = atoi(c.device.c_str() + at + tail.size());
    if (c.device.empty() && !c.state.empty() && c.node >= 0)
        c.device = c.state + tail + std::to_string(c.node);
    if (c.state.empty() || c.device.empty() || c.node < 0 || c.node >= QORSIM_MAX_NODES) {
        fputs("qorsim-svcd: needs a node device (--device, QOR_DEVICE, or --state and --node)\n", stderr);
        return 2;
    }
    std::vector<std::string> roles;
    for (size_t p = 0; p <= roles_arg.size();) {
        size_t comma = roles_arg.find(',', p);
        std::string r = roles_arg.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
        if (!r.empty())
            roles.push_back(r);
        if (comma == std::string::npos)
            break;
        p = comma + 1;
    }
    setenv("QORSIM_STATE", c.state.c_str(), 1);
    setenv("QORSIM_NODE", std::to_string(c.node).c_str(), 1);
    setenv("QOR_DEVICE", c.device.c_str(), 1);
    const char *sandbox = getenv("QORSIM_SANDBOX");
    if (sandbox && strcmp(sandbox, "1") == 0) {
        c.sandbox = true;
        supervised = false;
    }
    return supervised ? supervise(roles) : worker(roles);
}
