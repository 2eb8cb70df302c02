// The child-process runner: runs a short command without a shell, its
// standard output and error on two pipes polled every dotspeed
// milliseconds, relays every line into the wrapper log under the
// command's base name, turns the propeller while the child is silent,
// records how the child ended and returns its exit status (or the number
// of the signal that ended it).  One child at a time.
//
// After the child has ended, both pipes are read until they are empty: a
// single last read would drop what a talkative child left in the pipe.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "csu_msg.h"
#include "update.h"

namespace {

constexpr int dotspeed = 250;       /* ms per wait and per propeller step */
constexpr size_t UPD_VEC_STEP = 10; /* the vector grows by this */
constexpr size_t UPD_CMDLINE_MAX = 4095;
constexpr int UPD_LAST_FD = 255;

int propellerp; /* propeller steps taken */
int clearcount; /* marks on the current propeller line */

void upd_err_write(const char *s, size_t n)
{
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void upd_err_puts(const char *s)
{
    upd_err_write(s, strlen(s));
}

const char *upd_base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

/* The run's vector: path, base name, arguments, end mark; private copies. */
std::vector<char *> ulog_pack_args(char *const *vec)
{
    std::vector<char *> v;
    v.reserve(UPD_VEC_STEP);
    v.push_back(strdup(vec[0]));
    v.push_back(strdup(upd_base_name(vec[0])));
    for (size_t i = 1; vec[i] != nullptr; i++) {
        if (v.size() == v.capacity())
            v.reserve(v.capacity() + UPD_VEC_STEP);
        v.push_back(strdup(vec[i]));
    }
    v.push_back(nullptr);
    return v;
}

void ulog_free_args(std::vector<char *> &v)
{
    for (char *s : v)
        free(s);
    v.clear();
}

void ulog_setup_fds(int out[2], int err[2])
{
    if (pipe2(out, O_CLOEXEC) != 0) {
        upd_reported(UPD_E("ERR_CHANNELFAIL"));
        update_exit(UPD_EXIT_SYSTEM);
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        upd_reported(UPD_E("ERR_CHANNELFAIL"));
        update_exit(UPD_EXIT_SYSTEM);
    }
}

[[noreturn]] void ulog_child(ulog_exec_state_t *st, char **vec, int out_w, int err_w)
{
    const ulog_exec_opts_t &o = st->ulog_st_opts;
    if (o.ulog_prefunc != nullptr)
        o.ulog_prefunc(o.ulog_prefunc_arg);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0) {
        int e = errno;
        dup2(out_w, STDOUT_FILENO);
        upd_reported(UPD_E("ERR_OPENERROR", "/dev/null", strerror(e)));
        _exit(UPD_EXIT_SYSTEM);
    }
    dup2(null_fd, STDIN_FILENO);
    dup2(out_w, STDOUT_FILENO);
    dup2((o.ulog_exec_opts & ULOG_OPT_JOIN) ? out_w : err_w, STDERR_FILENO);
    close_extra();
    execv(vec[0], vec + 1);
    int e = errno;
    upd_reported(UPD_E("ERR_CMDSTARTFAIL", vec[1], strerror(e)));
    _exit(UPD_EXIT_FAIL);
}

/* The command line of the start line: path and arguments, each followed
 * by a blank. */
std::string ulog_cmdline(char **vec)
{
    std::string s = std::string(vec[0]) + " ";
    for (size_t i = 2; vec[i] != nullptr; i++)
        s += std::string(vec[i]) + " ";
    if (s.size() > UPD_CMDLINE_MAX)
        s.resize(UPD_CMDLINE_MAX);
    return s;
}

/* Starts the child; 0, or -1 when the fork failed (reported). */
int ulog_exec_nursery(ulog_exec_state_t *st, char **vec)
{
    int out[2], err[2];
    ulog_setup_fds(out, err);
    fflush(stdout);
    fflush(stderr);
    if (logfile != nullptr)
        fflush(logfile);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        upd_reported(UPD_E("ERR_CMDSTARTFAIL", vec[1], strerror(e)));
        return -1;
    }
    if (pid == 0)
        ulog_child(st, vec, out[1], err[1]);
    st->ulog_st_pid = pid;
    st->ulog_st_iofds[0] = out[0];
    st->ulog_st_iofds[1] = err[0];
    close(out[1]);
    close(err[1]);
    std::string cmd = ulog_cmdline(vec);
    upd_logged(UPD_D("%s *  : %s", vec[1], cmd.c_str()));
    return 0;
}

/* One read of a pipe, copied to its capture buffer and relayed line by
 * line; the bytes read, 0 at end of file or on an error. */
ssize_t ulog_consumedata(ulog_exec_state_t *st, int which, const char *name, void (*relay)(const char *))
{
    static char data[ULOG_READ_LEN];
    ssize_t n = read(st->ulog_st_iofds[which], data, sizeof data);
    if (n <= 0)
        return 0;
    char *buf = st->ulog_st_buf[which];
    qor_u32 cap = st->ulog_st_buflen[which];
    qor_u32 &cur = st->ulog_st_cursor[which];
    if (buf != nullptr && cap > 0 && cur < cap - 1) {
        size_t room = cap - 1 - cur;
        size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
        memcpy(buf + cur, data, take);
        cur += static_cast<qor_u32>(take);
        buf[cur] = '\0';
    }
    /* The lines of one read are relayed together: one write per read. */
    const char *tag = which == 0 ? "*o" : "*e";
    static std::string lines;
    lines.clear();
    const char *p = data, *end = data + n;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *stop = nl != nullptr ? nl : end;
        if (stop > p)
            lines.append(name)
                .append(" ")
                .append(tag)
                .append(" : ")
                .append(p, static_cast<size_t>(stop - p))
                .append("\n");
        p = stop + 1;
    }
    if (!lines.empty())
        relay(lines.c_str());
    return n;
}

/* Reads both pipes until neither has anything more. */
void ulog_drain(ulog_exec_state_t *st, const char *name, void (*relay)(const char *))
{
    for (int fd : st->ulog_st_iofds)
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool more = true;
    while (more) {
        more = false;
        for (int which = 0; which < 2; which++)
            if (st->ulog_st_iofds[which] >= 0 && ulog_consumedata(st, which, name, relay) > 0)
                more = true;
    }
}

void ulog_record_end(const char *name, int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        upd_logged(UPD_D("%s ***: Succeeded  : with status: %d.", name, 0));
    else if (WIFEXITED(status))
        upd_logged(UPD_E("ERR_EXECFAILEDSTS", name, WEXITSTATUS(status)));
    else
        upd_logged(UPD_E("ERR_EXECDIEDSIG", name, WTERMSIG(status)));
}

int ulog_exec_wait(ulog_exec_state_t *st, const char *name)
{
    void (*relay)(const char *) =
        (st->ulog_st_opts.ulog_exec_opts & ULOG_OPT_ECHO) ? ulog_message : ulog_message_logonly;
    int fds[2] = {st->ulog_st_iofds[0], st->ulog_st_iofds[1]};
    /* The child's end wakes the poll too, where the kernel offers it. */
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, st->ulog_st_pid, 0));
    int status = 0;
    for (;;) {
        pid_t r = waitpid(st->ulog_st_pid, &status, WNOHANG);
        if (r == st->ulog_st_pid || (r < 0 && errno != EINTR))
            break;
        pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {pidfd, POLLIN, 0}};
        int n = poll(p, 3, dotspeed);
        if (n == 0) {
            if (do_dots)
                do_dotty();
            continue;
        }
        for (int which = 0; n > 0 && which < 2; which++)
            if (p[which].revents != 0 && ulog_consumedata(st, which, name, relay) == 0)
                fds[which] = -1; /* end of file: poll it no more */
    }
    if (pidfd >= 0)
        close(pidfd);
    if (do_dots)
        upd_err_puts("\b\n");
    ulog_drain(st, name, relay);
    if (do_dots)
        clear_dotty();
    for (int &fd : st->ulog_st_iofds) {
        close(fd);
        fd = -1;
    }
    ulog_record_end(name, status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 1;
}

} // namespace

extern "C" {

void close_extra(void)
{
    for (int fd = 3; fd <= UPD_LAST_FD; fd++)
        close(fd);
}

int ulog_exec_ops(const ulog_exec_opts_t *opts)
{
    std::vector<char *> vec = ulog_pack_args(opts->ulog_exec_vec);
    ulog_exec_state_t st = {};
    st.ulog_st_opts = *opts;
    st.ulog_st_iofds[0] = st.ulog_st_iofds[1] = -1;
    st.ulog_st_buf[0] = opts->ulog_buf_stdout;
    st.ulog_st_buf[1] = opts->ulog_buf_stderr;
    st.ulog_st_buflen[0] = opts->ulog_buf_stdout_len;
    st.ulog_st_buflen[1] = opts->ulog_buf_stderr_len;
    int result = UPD_EXIT_FAIL;
    if (ulog_exec_nursery(&st, vec.data()) == 0)
        result = ulog_exec_wait(&st, vec[1]);
    ulog_free_args(vec);
    return result;
}

int ulog_execv(char *const *vec, void (*prefunc)(void *), void *prefunc_arg)
{
    ulog_exec_opts_t o = {};
    o.ulog_exec_vec = const_cast<char **>(vec);
    o.ulog_prefunc = prefunc;
    o.ulog_prefunc_arg = prefunc_arg;
    return ulog_exec_ops(&o);
}

int ulog_execl(const char *path, ...)
{
    char *vec[ULOG_MAX_ARGS + 2];
    vec[0] = const_cast<char *>(path);
    int n = 1;
    va_list ap;
    va_start(ap, path);
    for (char *a = va_arg(ap, char *); a != nullptr; a = va_arg(ap, char *)) {
        if (n > ULOG_MAX_ARGS) {
            va_end(ap);
            upd_reported(UPD_E("ERR_TOOMANYARGS", path));
            update_exit(UPD_EXIT_SYSTEM);
        }
        vec[n++] = a;
    }
    vec[n] = nullptr;
    auto prefunc = va_arg(ap, void (*)(void *));
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return ulog_execv(vec, prefunc, arg);
}

int rm_rf(const char *path)
{
    char tool[UPD_CMD_LEN];
    std::string target = upd_path(path);
    return ulog_execl(upd_tool(UPD_RM, tool, sizeof tool), "-rf", target.c_str(), nullptr, nullptr, nullptr);
}

void do_dotty(void)
{
    static const char wheel[] = "-\\|/";
    if (from_cli)
        return;
    char step[2] = {wheel[propellerp % 4], '\b'};
    upd_err_write(step, sizeof step);
    propellerp++;
    if (propellerp % 1200 == 0) {
        upd_err_puts("|\n");
        clearcount = 0;
    } else if (propellerp % 240 == 0) {
        upd_err_puts("|");
        clearcount++;
    } else if (propellerp % 120 == 0) {
        upd_err_puts(":");
        clearcount++;
    } else if (propellerp % 24 == 0) {
        upd_err_puts(".");
        clearcount++;
    }
}

void clear_dotty(void)
{
    if (from_cli || clearcount == 0)
        return;
    std::string s(static_cast<size_t>(clearcount), '\b');
    s += std::string(static_cast<size_t>(clearcount), ' ');
    s += std::string(static_cast<size_t>(clearcount), '\b');
    s += "\b\n";
    upd_err_puts(s.c_str());
    propellerp = 0;
    clearcount = 0;
}

} // extern "C"
