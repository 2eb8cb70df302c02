// Kit extraction: the kit is listed and unpacked into the work directory
// by "/bin/tar" run with argument vectors, never through a shell, so that
// neither the kit's path nor a member name from its own listing can change
// what runs.  The logs keep the shell form of each command.  Before any
// extraction the members are checked (update_kit_check.cpp).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "csu_msg.h"
#include "qor_print.h"
#include "update.h"
#include "update_kit.h"

namespace {

// Turns a kit into an unpacked tree in two calls: extract returns 0 or a failure number, and
// after_extract either ends the program on that number or tidies the work directory. A kit whose
// base name fits the pattern is listed first to find the archive it wraps; other kits are unpacked
// directly. The listing and the unpacking both go through upd_pipeline, which forks the commands,
// reads their output to its end and passes it through upd_liner to a callback. The callbacks carry
// the findings, a member name or a full disk, while the wait status carries success.
constexpr const char *UPD_KIT_PATTERN =
    "^OS-[0-9]+\\.[0-9]+\\.[0-9]+(\\.[0-9]+)?-(E?GA|E?MU|P|T|U)([0-9]{1,3})?"
    "(\\.(staged|installed|star|tar|failed|installing))?$";
constexpr size_t UPD_BASENAME_MAX = 511;
constexpr size_t UPD_INNER_MAX = 100;
constexpr unsigned long UPD_MIN_FREE_BLOCKS = 2047;
constexpr size_t UPD_ENTRY_PATH = 512;
constexpr const char *UPD_NOSPACE = "No space left on device";

/* Splits a stream into lines of at most UPD_LINE_LEN - 1 bytes. */
struct upd_liner {
    // Holds an unfinished line between feed calls, because a read can end in mid-line.
    std::string cur;
    void (*on_line)(const char *, void *);
    void *ctx;

    void feed(const char *p, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            cur.push_back(p[i]);
            // The limit leaves room for a NUL in a UPD_LINE_LEN buffer; a longer line reaches the
            // callback in several pieces.
            if (p[i] == '\n' || cur.size() == UPD_LINE_LEN - 1)
                flush();
        }
    }
    void flush()
    {
        if (!cur.empty())
            on_line(cur.c_str(), ctx);
        cur.clear();
    }
};

// Runs in the forked child and never returns. The pipe ends are close-on-exec, but the copies dup2
// makes are not, so descriptors 0 to 2 survive the execv.
[[noreturn]] void upd_pipe_child(const std::vector<std::string> &cmd, int in, int out, int err)
{
    if (in < 0)
        in = open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    if (err >= 0)
        dup2(err, STDERR_FILENO);
    close_extra();
    // The pointers borrow the strings in cmd, which stay alive until execv replaces the process;
    // execv needs the closing nullptr.
    std::vector<char *> argv;
    for (const std::string &a : cmd)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which exit would
    // run and flush a second time.
    _exit(127);
}

struct upd_list_ctx {
    std::string inner;
    bool found = false;
};

// Keeps the text before ".sig" on the first line that has it: "pkg.tgz.sig" gives "pkg.tgz". Later
// matches are ignored, and the name is cut at UPD_INNER_MAX bytes.
void upd_list_line(const char *line, void *ctx)
{
    auto *c = static_cast<upd_list_ctx *>(ctx);
    const char *sig = strstr(line, ".sig");
    if (c->found || sig == nullptr)
        return;
    size_t len = static_cast<size_t>(sig - line);
    c->inner.assign(line, len < UPD_INNER_MAX ? len : UPD_INNER_MAX);
    c->found = true;
}

void upd_nospace_line(const char *line, void *ctx)
{
    if (strstr(line, UPD_NOSPACE) != nullptr)
        *static_cast<bool *>(ctx) = true;
}

/* The debug text of a member refused: control characters shown as '?'. */
std::string upd_printable(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

/* The inner archive's name from the kit's listing ("" when none). */
std::string upd_list_inner(const char *kit_typed, const std::string &tar, const std::string &kit)
{
    upd_list_ctx ctx;
    // Standard error is left out of the pipe so that a message from tar cannot be taken for a
    // member name. Only a failure to start ends the program here; a non-zero exit of tar does not.
    int st = upd_pipeline({{tar, "tf", kit}}, false, upd_list_line, &ctx);
    if (st == -1) {
        int e = errno;
        upd_reported(UPD_E("ERR_UNREADABLE", kit_typed, strerror(e)));
        update_failed();
        update_exit(UPD_EXIT_KIT);
    }
    return ctx.inner;
}

} // namespace

// Starts every command before reading, then reads to end of file before waiting: a child blocked
// on a full pipe would otherwise never exit.
int upd_pipeline(const std::vector<std::vector<std::string>> &cmds, bool join_err,
                 void (*on_line)(const char *line, void *ctx), void *ctx)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    fflush(stdout);
    std::vector<pid_t> pids;
    int in = -1;
    bool failed = false;
    for (size_t i = 0; i < cmds.size() && !failed; i++) {
        int link[2] = {-1, -1};
        bool last = i + 1 == cmds.size();
        if (!last && pipe2(link, O_CLOEXEC) != 0) {
            failed = true;
            break;
        }
        pid_t pid = fork();
        if (pid == 0)
            upd_pipe_child(cmds[i], in, last ? out[1] : link[1], join_err ? out[1] : -1);
        if (pid < 0)
            failed = true;
        else
            pids.push_back(pid);
        // The parent drops its copies of the link ends. While it held a write end, the next
        // command would never see end of file on its input.
        if (in >= 0)
            close(in);
        if (!last) {
            close(link[1]);
            in = link[0];
        }
    }
    if (in >= 0 && failed)
        close(in);
    // Without this close the read loop would never end, as the parent itself would still hold the
    // pipe open for writing.
    close(out[1]);
    upd_liner liner{{}, on_line, ctx};
    char buf[ULOG_READ_LEN];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        liner.feed(buf, static_cast<size_t>(n));
    }
    // Delivers a last line that has no newline.
    liner.flush();
    close(out[0]);
    int status = -1;
    // Reaps every child, and leaves in status the one of the last command; the statuses of earlier
    // commands are dropped.
    for (pid_t p : pids) {
        int st;
        while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
        }
        status = st;
    }
    if (failed) {
        // Set after the closes and waits, which may have changed errno, because callers turn it
        // into text.
        errno = EAGAIN;
        return -1;
    }
    return status;
}

extern "C" {

// Gives 0 for a match, 1 for none and -1 when the pattern cannot be compiled. "OS-3.2.1-GA12.tar"
// matches; "OS-3.2-GA.tar" does not, as at least three numbers are required.
int update_kit_name_matches(const char *basename)
{
    regex_t re;
    if (regcomp(&re, UPD_KIT_PATTERN, REG_EXTENDED | REG_NOSUB) != 0)
        return -1;
    int r = regexec(&re, basename, 0, nullptr, 0);
    regfree(&re);
    return r == 0 ? 0 : 1;
}

int extract(const char *kit)
{
    upd_reported(UPD_O("OUT_EXTRACT"));
    char resolved[PATH_MAX];
    // Links are resolved first, so the pattern is tried on the real file's name. When that fails
    // the path is used as typed.
    if (realpath(kit, resolved) == nullptr)
        snprintf(resolved, sizeof resolved, "%s", kit);
    const char *slash = strrchr(resolved, '/');
    std::string base(slash != nullptr ? slash + 1 : resolved);
    if (base.size() > UPD_BASENAME_MAX)
        base.resize(UPD_BASENAME_MAX);

    char toolbuf[UPD_CMD_LEN];
    std::string tar = upd_tool(UPD_TAR, toolbuf, sizeof toolbuf);
    std::string work = upd_path(UPD_WORKDIR);
    std::string inner;
    if (update_kit_name_matches(base.c_str()) == 0)
        inner = upd_list_inner(kit, tar, resolved);

    char cmd[UPD_CMD_LEN];
    if (!inner.empty())
        snprintf(cmd, sizeof cmd, "cd %s && %s xOf %s %s | %s xf - qorpackage 2>&1", work.c_str(), UPD_TAR,
                 resolved, inner.c_str(), UPD_TAR);
    else
        snprintf(cmd, sizeof cmd, "cd %s && %s -xf %s 2>&1", work.c_str(), UPD_TAR, resolved);
    upd_logged(UPD_D("%s *  : %s", "tar", cmd));

    int result;
    upd_kit_fault fault;
    // Refused and unreadable kits both give 1, and no extraction is started for either.
    if (upd_kit_check(resolved, inner.empty() ? nullptr : inner.c_str(), &fault) != 0) {
        upd_reported(
            UPD_D("Kit member refused: %s: %s", upd_printable(fault.member).c_str(), fault.why.c_str()));
        result = 1;
    } else {
        bool nospace = false;
        std::vector<std::vector<std::string>> cmds;
        // The first tar writes the inner archive to its output and the second unpacks only
        // qorpackage from it. "--" keeps an inner name that begins with a dash from being read as
        // an option.
        if (!inner.empty())
            cmds = {{tar, "xOf", resolved, "--", inner},
                    {tar, "--no-same-owner", "-C", work, "-xf", "-", "qorpackage"}};
        else
            cmds = {{tar, "--no-same-owner", "-C", work, "-xf", resolved}};
        int st = upd_pipeline(cmds, true, upd_nospace_line, &nospace);
        if (st == -1)
            result = 1;
        else if (nospace)
            result = 28;
        else
            result = WIFEXITED(st) ? WEXITSTATUS(st) : 1;
    }

    if (result == 0)
        upd_logged(UPD_D("%s ***: Succeeded  : with status: %d.", "tar", 0));
    else
        upd_logged(UPD_E("ERR_EXECFAILEDSTS", cmd, result));
    if (result != 0) {
        rm_rf(UPD_PKGDIR);
        qor_print("Error executing tar command (%s) in update: %s\n", cmd, strerror(result));
    }
    return result;
}

void after_extract(int result)
{
    if (result != 0) {
        struct statvfs sv;
        std::string work = upd_path(UPD_WORKDIR);
        // With 2047 free blocks the failure is put down to space, with 2048 to the archive; a
        // failed statvfs also counts as the latter.
        if (statvfs(work.c_str(), &sv) == 0 && sv.f_bavail <= UPD_MIN_FREE_BLOCKS)
            upd_reported(UPD_E("ERR_INSFSPACE"));
        else
            upd_reported(UPD_E("ERR_TARCHECKFAIL"));
        update_failed();
        update_exit(UPD_EXIT_KIT);
    }
    std::string property = upd_path(UPD_PROPERTY);
    if (access(property.c_str(), F_OK) == 0)
        unlink(property.c_str());
    std::string work = upd_path(UPD_WORKDIR);
    DIR *d = opendir(work.c_str());
    if (d == nullptr)
        return;
    // Removes at most one entry, the first that readdir returns with this prefix. A path too long
    // for the buffer is left alone, since a cut one could name something else.
    while (dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "update", 6) != 0)
            continue;
        char path[UPD_ENTRY_PATH];
        if (snprintf(path, sizeof path, "%s/%s", work.c_str(), e->d_name) < static_cast<int>(sizeof path))
            remove(path);
        break;
    }
    closedir(d);
}

} // extern "C"
