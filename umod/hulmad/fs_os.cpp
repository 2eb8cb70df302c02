// The OS requests of the service that act on the node itself: its host
// name (5), its clock (9, 10), the settings other nodes mirror (13) and a
// reconfiguration (14).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs_request.h"
#include "fs_root.h"
#include "hulmad_conf.h"
#include "qor_clus.h"
#include "qor_node_root.h"
#include "qor_node_utils.h"
#include "qor_print.h"
#include "qordev.h"

using hulmad::fs_request;
using hulmad::unique_fd;

namespace {

constexpr int hostname_len = 1024;
// At most this many characters of the serial number go into the host name.
constexpr int sernum_max = 11;

int refuse_host_change(const char *what)
{
    log_message(1, "Not changing the %s: this node's is the host's\n", what);
    // Set after the logging, which could change errno. With -1 it makes a refusal look like a
    // failed system call, so callers handle both alike.
    errno = EPERM;
    return -1;
}

int set_hostname(const char *name)
{
    if (!hulmad_node_owns_host())
        return refuse_host_change("host name");
    return sethostname(name, strlen(name));
}

/* Host-name reply: err and errmsg; false after a failure was answered. */
bool answer_failure(const fs_request &r, os_set_hostname_msg_reply_t &rep, const char *why)
{
    // errno is saved before snprintf and the reply can overwrite it.
    rep.err = errno;
    snprintf(rep.errmsg, sizeof(rep.errmsg), "%s", why);
    r.reply(&rep, sizeof(rep));
    return false;
}

// True means the caller still has to reply; false means answer_failure already did. The steps are
// not undone: when the restart or the open fails, the new host name stays in force.
bool rename_host(const fs_request &r, const char *newname, os_set_hostname_msg_reply_t &rep)
{
    if (set_hostname(newname) != 0)
        return answer_failure(r, rep, "sethostname failed.");
    // Only -1 counts as a failure here; another result of the script lets the renaming go on.
    if (qor_node_shell("/etc/init.d/sysklogd restart > /dev/null") == -1)
        return answer_failure(r, rep, "syslogd restart failed.");
    unique_fd fd(hulmad::root_open("/etc/hostname", O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (fd.get() < 0)
        return answer_failure(r, rep, "open of /etc/hostname failed.");
    std::string line = std::string(newname) + "\n";
    (void)!write(fd.get(), line.data(), line.size());
    return true;
}

/* The target of a link beneath the root into out (size bytes), tried up
 * to FS_LINK_TRIES times 1 s apart; empty when every try fails. */
void read_link(const char *name, char *out, size_t size)
{
    out[0] = '\0';
    for (int i = 0; i < FS_LINK_TRIES; i++) {
        // The pause comes before every try but the first, so a link that is there costs no wait
        // and the last failure returns at once.
        if (i > 0)
            sleep(1);
        std::string leaf;
        unique_fd parent(hulmad::root_parent(name, leaf));
        // readlinkat writes no NUL, hence the byte held back. Going through the parent reads the
        // link itself, where root_open would follow it.
        ssize_t n = parent.get() < 0 ? -1 : readlinkat(parent.get(), leaf.c_str(), out, size - 1);
        if (n >= 0) {
            out[n] = '\0';
            return;
        }
    }
}

int name_exists(const char *name)
{
    // Links are followed, so a dangling one counts as absent, as does a name that fails to open
    // for another reason.
    unique_fd fd(hulmad::root_open(name, O_PATH));
    return fd.get() >= 0;
}

/* An argument vector whose strings stay where they are until it is
 * dropped: a reconfiguration's options point into them until the next. */
class arg_vector {
public:
    arg_vector() = default;
    // A copy would hold the same strings and free them a second time.
    arg_vector(const arg_vector &) = delete;
    arg_vector &operator=(const arg_vector &) = delete;
    ~arg_vector() { clear(); }
    void add(const char *s)
    {
        // The vector is empty or ends in a null pointer, as argv must. Each add fills that last
        // slot and appends a new null: two adds give two strings and a null, and argc 2.
        if (argv_.empty())
            argv_.push_back(nullptr);
        argv_.back() = strdup_or_die(s);
        argv_.push_back(nullptr);
    }
    // Only the buffers change owner. Neither the strings nor the pointer array moves, so pointers
    // into them stay valid.
    void swap(arg_vector &o) { argv_.swap(o.argv_); }
    int argc() const { return argv_.empty() ? 0 : static_cast<int>(argv_.size()) - 1; }
    char **argv() { return argv_.data(); }

private:
    void clear()
    {
        for (char *s : argv_)
            free(s);
        argv_.clear();
    }
    std::vector<char *> argv_;
};

// Arguments of the last reconfiguration that succeeded with a list from a request.
arg_vector kept_arguments;

/* The argument vector of a request: "hulmad-mcall" and its strings, each
 * ending within the message; false when one does not. */
bool build_arguments(const fs_request &r, int count, arg_vector &args)
{
    args.add("hulmad-mcall");
    // The strings follow the count back to back: after a 4-byte count, "-d" takes offsets 4 to 6
    // and the next string starts at 7.
    size_t off = sizeof(qor_i32);
    for (int i = 0; i < count; i++) {
        const char *s = r.tail_name(off);
        if (s == nullptr)
            return false;
        args.add(s);
        off += strlen(s) + 1;
    }
    return true;
}

} // namespace

extern "C" {

int hulmad_node_owns_host(void)
{
    // A real node owns its host; a simulated one does so only when its node root is empty.
    return !qordev_is_sim() || *qor_node_root() == '\0';
}

void process_os_set_hostname(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    os_set_hostname_msg_reply_t rep;
    memset(&rep, 0, sizeof(rep));
    const char *sernum = r.holds(sizeof(os_set_hostname_msg_t)) ? r.data : "";
    // The precision bounds the read, so the serial number needs no NUL: "ABC1234" on node 2 gives
    // "ABC1234-2".
    char newname[OS_SERNUM_LEN + 16];
    snprintf(newname, sizeof(newname), "%.*s-%d", static_cast<int>(strnlen(sernum, sernum_max)), sernum,
             static_cast<int>(cluster_my_node_id()));
    qor_print("Received message to set hostname to %s\n", newname);
    char current[hostname_len] = {};
    (void)gethostname(current, sizeof(current) - 1);
    // A current name containing "node", or one already equal to the new name, is left alone and
    // answered with err 0. rename_host stands last because it acts, and its false means the reply
    // is already out.
    if (strstr(current, "node") == nullptr && strcmp(current, newname) != 0 && !rename_host(r, newname, rep))
        return;
    r.reply(&rep, sizeof(rep));
}

void process_os_get_time(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        qor_panic("gettimeofday() shouldn't fail");
    os_time_msg_t rep = {tv.tv_sec};
    r.reply(&rep, sizeof(rep));
}

void process_os_set_time(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    if (!r.holds(sizeof(os_time_msg_t))) {
        log_message(1, "set time: short request of %zu bytes\n", r.size);
    } else {
        struct timeval tv = {static_cast<time_t>(r.as<os_time_msg_t>()->current_time), 0};
        // A refusal sets errno to EPERM, so the log below covers both ways to fail. The peer gets
        // the same empty reply in either case.
        int rc = hulmad_node_owns_host() ? settimeofday(&tv, nullptr) : refuse_host_change("clock");
        if (rc != 0)
            log_message(1, "settimeofday(%lld) failed: %s\n", static_cast<long long>(tv.tv_sec),
                        strerror(errno));
    }
    r.reply(nullptr, 0);
}

void process_os_get_ide_state(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    os_get_ide_state_reply_msg_t rep;
    // Zeroing makes a missing flag file read as an empty string, and ends online_flag after a read
    // of at most its size less one.
    memset(&rep, 0, sizeof(rep));
    // Each link that cannot be read holds up this reply by the pauses of read_link.
    read_link("/etc/localtime", rep.tzfile, sizeof(rep.tzfile));
    read_link("/dev/qor_vvadmin", rep.qor_vvadmin, sizeof(rep.qor_vvadmin));
    rep.cli_onnode_disabled_present = name_exists("/etc/cli_onnode_disabled");
    rep.cimserver_disabled_present = name_exists("/var/opt/qor/touchfiles/etc/cimserver_disabled");
    unique_fd fd(hulmad::root_open("/altroot/online_new", O_RDONLY));
    if (fd.get() >= 0) {
        ssize_t n = read(fd.get(), rep.online_flag, sizeof(rep.online_flag) - 1);
        if (n < 0)
            rep.online_flag[0] = '\0';
    }
    r.reply(&rep, sizeof(rep));
}

void process_fs_reload_conf(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    // A negative count asks for the daemon's own arguments again; 0 passes the program name alone.
    int count = r.holds(sizeof(qor_i32)) ? *r.as<qor_i32>() : 0;
    if (!r.holds(sizeof(qor_i32))) {
        log_message(1, "Reconfiguration refused: no argument count\n");
    } else if (count < 0) {
        (void)reconfigure_hulmad(hulmad_argc, hulmad_argv);
    } else {
        arg_vector args;
        // Each string takes at least its NUL, so a count above the bytes received cannot be met
        // and is refused before any copying. After a refusal or a failed reconfiguration
        // kept_arguments is untouched and args frees the new copies.
        if (static_cast<size_t>(count) > r.size || !build_arguments(r, count, args))
            log_message(1, "Reconfiguration refused: %d arguments do not end within the request\n", count);
        else if (reconfigure_hulmad(args.argc(), args.argv()) == 0)
            kept_arguments.swap(args); // the previous ones go with args
    }
    r.reply(nullptr, 0);
}

} // extern "C"
