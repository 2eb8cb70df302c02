// The requests of the service that run something on the node: ping (6),
// package queries (11) and an ioctl (12), with the command runner they
// share.  Programs lie beneath the node root and run without a shell or a
// path search; an argument from the peer that would read as an option of
// the program is refused.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs_request.h"
#include "fs_root.h"
#include "hulmad_start.h"
#include "qor_node_utils.h"
#include "qor_print.h"

extern char **environ;

using hulmad::fs_request;
using hulmad::unique_fd;

namespace {

/* The environment of a command: this one with COLUMNS=160. */
std::vector<char *> command_environment()
{
    static char columns[] = "COLUMNS=160";
    std::vector<char *> env;
    for (char **e = environ; e != nullptr && *e != nullptr; e++)
        if (strncmp(*e, "COLUMNS=", 8) != 0)
            env.push_back(*e);
    env.push_back(columns);
    env.push_back(nullptr);
    return env;
}

[[noreturn]] void run_child(char *const argv[], char *const envp[], int out, int in, int verynice)
{
    if (verynice)
        (void)!nice(19);
    close(STDIN_FILENO);
    close(in);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (out > STDERR_FILENO)
        close(out);
    execve(argv[0], argv, envp);
    dprintf(STDOUT_FILENO, "exec() of %s failed.\n", argv[0]);
    _exit(1);
}

/* Output of a command into a reply of `header` bytes then the text. */
struct command_reply {
    std::vector<char> buf;
    int len = 0;
    int status = 0;

    command_reply(size_t header) : buf(header + FS_OUTPUT_MAX, '\0') {}
    void run(const std::vector<std::string> &args, size_t header)
    {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        len = capture_output(argv.data(), buf.data() + header, FS_OUTPUT_MAX, &status, 0);
    }
};

bool reads_as_option(const char *arg)
{
    return arg[0] == '-';
}

/* Turns each of the first num_relocs words named by relocs into the
 * address of its target in data; false (nothing changed) when a word or a
 * target lies outside the len bytes. */
bool rebase(char *data, int len, int num_relocs, const qor_i32 *relocs)
{
    if (num_relocs < 0 || num_relocs > FS_MAX_RELOCS)
        return false;
    for (int i = 0; i < num_relocs; i++) {
        qor_u64 target;
        if (relocs[i] < 0 || static_cast<long long>(relocs[i]) + 8 > len)
            return false;
        memcpy(&target, data + relocs[i], sizeof(target));
        if (target >= static_cast<qor_u64>(len))
            return false;
    }
    for (int i = 0; i < num_relocs; i++) {
        qor_u64 target;
        memcpy(&target, data + relocs[i], sizeof(target));
        qor_u64 addr = reinterpret_cast<qor_u64>(data + target);
        memcpy(data + relocs[i], &addr, sizeof(addr));
    }
    return true;
}

} // namespace

extern "C" {

int capture_output(char *const argv[], char *buf, int bufsize, int *status, int verynice)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        qor_panic("pipe() failed: %s", strerror(errno));
    std::vector<char *> env = command_environment();
    pid_t pid = fork_or_evt(FFORK_WAIT);
    if (pid == 0)
        run_child(argv, env.data(), fds[1], fds[0], verynice);
    close(fds[1]);
    int got = 0;
    while (got < bufsize - 1) {
        ssize_t n = read(fds[0], buf + got, static_cast<size_t>(bufsize - 1 - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<int>(n);
    }
    buf[got] = '\0';
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (status != nullptr)
        *status = st;
    return got + 1;
}

void configure_rc_routing(qor_u32 port, const char *dst)
{
    log_message(3, "configure_rc_routing(%u, %s): no routing to prepare on this node\n", port, dst);
}

void process_os_ping(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    command_reply out(sizeof(os_ping_msg_reply_t));
    auto *rep = reinterpret_cast<os_ping_msg_reply_t *>(out.buf.data());
    const auto *m = r.as<os_ping_msg_t>();
    const char *src = r.name(offsetof(os_ping_msg_t, src), OS_PING_ADDR_LEN);
    const char *dst = r.name(offsetof(os_ping_msg_t, dst), OS_PING_ADDR_LEN);
    if (!r.holds(sizeof(*m)) || src == nullptr || dst == nullptr || reads_as_option(dst)) {
        out.len = snprintf(rep->ping_results, FS_OUTPUT_MAX, "ping refused: invalid address\n") + 1;
        rep->ping_exit_code = EINVAL << 8;
        rep->len = out.len;
        r.reply(rep, sizeof(*rep) + static_cast<size_t>(rep->len));
        return;
    }
    configure_rc_routing(m->port, dst);
    qor_u32 count = m->count == 0 ? 1 : m->count;
    qor_u32 deadline = m->timeout != 0 ? m->timeout : count + 5;
    std::vector<std::string> args = {
        hulmad::root_file("/bin/ping"), "-n", "-I", src, "-c", std::to_string(count), "-w",
        std::to_string(deadline)};
    if (m->size != 0)
        args.insert(args.end(), {"-s", std::to_string(m->size)});
    if (m->no_fragment != 0)
        args.insert(args.end(), {"-M", "do"});
    args.emplace_back(dst);
    out.run(args, sizeof(*rep));
    rep->ping_exit_code = out.status;
    rep->len = out.len;
    r.reply(rep, sizeof(*rep) + static_cast<size_t>(rep->len));
}

void process_os_get_versioninfo(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    command_reply out(sizeof(os_get_versioninfo_reply_msg_t));
    auto *rep = reinterpret_cast<os_get_versioninfo_reply_msg_t *>(out.buf.data());
    const char *pkg = r.name(offsetof(os_get_versioninfo_msg_t, pkgname), OS_PKGNAME_LEN);
    if (!r.holds(sizeof(os_get_versioninfo_msg_t)) || pkg == nullptr || reads_as_option(pkg)) {
        rep->err = EINVAL;
        r.reply(rep, sizeof(*rep));
        return;
    }
    std::vector<std::string> args;
    if (r.as<os_get_versioninfo_msg_t>()->use_altroot != 0)
        args = {hulmad::root_file("/usr/sbin/chroot"), hulmad::root_file("/altroot"), "/usr/bin/dpkg"};
    else
        args = {hulmad::root_file("/usr/bin/dpkg")};
    args.insert(args.end(), {strchr(pkg, '*') != nullptr ? "-l" : "-s", pkg});
    out.run(args, sizeof(*rep));
    rep->err = 0;
    rep->len = out.len;
    r.reply(rep, sizeof(*rep) + static_cast<size_t>(rep->len));
}

void process_fs_ioctl_file(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    const auto *m = r.as<fs_ioctl_file_msg_t>();
    const char *fname = r.name(offsetof(fs_ioctl_file_msg_t, fname), FS_NAME_LEN);
    bool ok = fname != nullptr && r.holds(sizeof(*m)) && m->len >= 0 &&
              static_cast<size_t>(m->len) <= r.size - sizeof(*m);
    std::vector<char> buf(sizeof(fs_ioctl_file_msg_reply_t) + (ok ? static_cast<size_t>(m->len) : 0));
    auto *rep = reinterpret_cast<fs_ioctl_file_msg_reply_t *>(buf.data());
    rep->err = rep->len = 0;
    if (ok) {
        memcpy(rep->data, m->data, static_cast<size_t>(m->len));
        ok = rebase(rep->data, m->len, m->num_relocs, m->relocs);
    }
    if (!ok) {
        rep->err = EINVAL;
        r.reply(rep, sizeof(*rep));
        return;
    }
    unique_fd fd(*fname != '\0' ? hulmad::root_open(fname, O_RDONLY)
                                : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        rep->err = errno;
    } else if (ioctl(fd.get(), static_cast<unsigned long>(static_cast<unsigned>(m->ioctl_num)), rep->data) !=
               0) {
        rep->err = errno;
    } else {
        rep->len = m->len;
    }
    if (fd.get() >= 0 && close(fd.release()) != 0)
        rep->err = errno;
    r.reply(rep, sizeof(*rep) + static_cast<size_t>(rep->len));
}

} // extern "C"
