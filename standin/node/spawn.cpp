/*
 * Starting a node process (spawn.h). The child reports an exec failure
 * through a close-on-exec pipe, so the caller tells "not started" from a
 * program that ran and failed.
 */
#include "spawn.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qorsim::node {

namespace {

/* No simulated node may reboot or set the clock of the host, load a
 * module, read physical memory, mount, make devices or trace. */
constexpr int forbidden[] = {CAP_SYS_BOOT,  CAP_SYS_TIME, CAP_SYS_MODULE, CAP_SYS_RAWIO,
                             CAP_SYS_ADMIN, CAP_MKNOD,    CAP_SYS_PTRACE};

// Runs in the forked child and never comes back: it ends in a successful exec or in fail().
// Descriptors are opened before chdir, so a relative log_path resolves against the caller's
// directory, not s.cwd.
void child(const spawn_spec &s, int report)
{
    // errno is saved first because the formatting may change it. _exit skips the exit handlers and
    // stdio buffers inherited from the parent.
    auto fail = [report](const char *what) {
        int e = errno;
        char msg[160];
        int n = snprintf(msg, sizeof(msg), "%s: %s", what, strerror(e));
        if (n > 0)
            (void)!write(report, msg, static_cast<size_t>(n));
        _exit(127);
    };
    // A blocked mask and ignored signals survive exec, so both are reset here. signal() fails for
    // SIGKILL and SIGSTOP, which needs no handling.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; sig++)
        signal(sig, SIG_DFL);
    if (setsid() < 0)
        fail("setsid");
    int in = s.stdin_fd >= 0 ? s.stdin_fd : open("/dev/null", O_RDONLY);
    int out = s.out_fd;
    if (out < 0)
        out = s.log_path.empty() ? open("/dev/null", O_WRONLY)
                                 : open(s.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
    if (in < 0 || out < 0)
        fail(in < 0 ? "stdin" : "output");
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
        fail("dup2");
    if (chdir(s.cwd.c_str()) != 0)
        fail("chdir");
    if (s.drop_powers && !drop_node_powers())
        fail("capabilities");
    std::vector<char *> av, ev;
    for (const std::string &a : s.argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (const std::string &e : s.env)
        ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    // A name with a slash is resolved after the chdir, so a relative one starts at s.cwd. A plain
    // name is searched in this process's own PATH, not the one in s.env.
    if (s.argv[0].find('/') != std::string::npos)
        execve(av[0], av.data(), ev.data());
    else
        execvpe(av[0], av.data(), ev.data());
    fail(s.argv[0].c_str());
}

} // namespace

// The permitted and effective sets stay as they are until exec recomputes them from the sets
// reduced here.
bool drop_node_powers()
{
    // EINVAL means the running kernel does not know that capability, so there is nothing to drop.
    for (int c : forbidden)
        if (prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0 && errno != EINVAL)
            return false;
    (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2] = {};
    if (syscall(SYS_capget, &h, d) != 0)
        return false;
    // Each element holds 32 capabilities: CAP_SYS_ADMIN is 21, so it is bit 21 of d[0].
    for (int c : forbidden)
        d[c / 32].inheritable &= ~(1u << (c % 32));
    return syscall(SYS_capset, &h, d) == 0;
}

pid_t spawn_process(const spawn_spec &s, std::string &err)
{
    if (s.argv.empty() || s.argv[0].empty()) {
        err = "no program";
        return -1;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        err = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        err = std::string("fork: ") + strerror(errno);
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        close(p[0]);
        child(s, p[1]);
    }
    // While the parent held this end open, the read below would never see end of file after a
    // successful exec.
    close(p[1]);
    char msg[200];
    ssize_t n;
    while ((n = read(p[0], msg, sizeof(msg) - 1)) < 0 && errno == EINTR) {
    }
    close(p[0]);
    // Bytes mean the child failed before or at exec. It is reaped here because the caller gets no
    // pid to wait for.
    if (n > 0) {
        msg[n] = 0;
        err = msg;
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

int wait_status(int wst)
{
    if (WIFEXITED(wst))
        return WEXITSTATUS(wst);
    if (WIFSIGNALED(wst))
        return 128 + WTERMSIG(wst);
    // Neither exited nor killed, for example a stopped process.
    return 255;
}

} // namespace qorsim::node
