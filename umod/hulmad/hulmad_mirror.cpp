// The master's settings mirrored once after start-up: its time zone, two
// marker files and the online flags.  The master's zone name is taken
// only when it names a zone file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hulmad_health.h"
#include "hulmad_monitor.h"
#include "qor_ioctl.h"
#include "qor_node_root.h"
#include "qor_platform.h"
#include "qor_print.h"

namespace {

// Brings this node's settings into line with the master's, once. match_idefiles waits until a
// master is known, stops if that is this node, and otherwise fetches the master's state and passes
// it to mirror_master_settings. The mirror helpers compare that state with the local files and act
// only on a difference. The file helpers below them report nothing to their callers, so one failed
// step does not stop the next.
constexpr unsigned retry_wait = 5;
// The value of cs_master that match_idefiles treats as no master yet; it is also the starting
// value there.
constexpr node_t no_master = 253;
constexpr char zoneinfo_dir[] = "/usr/share/zoneinfo/";

// This node's number and the master's; false when the call fails.
bool read_cstate(node_t *me, node_t *master)
{
    auto *ci = static_cast<cinfo_t *>(ioctl_alloc(SCCMD_GETCINFO, sizeof(cinfo_t)));
    bool ok = ioctl_call(ci) >= 0 && ci->ci_hdr.io_status == 0;
    if (ok) {
        *me = ci->ci_cstate.cs_mynode;
        *master = ci->ci_cstate.cs_master;
    }
    // Reached on success and failure alike; on failure the caller's two numbers stay untouched.
    ioctl_free(&ci);
    return ok;
}

std::string node_file(const char *path)
{
    return qor_node_file(path);
}

// Acts only when the two sides differ, so a marker already in the right state is neither rewritten
// nor logged.
void mirror_marker(const char *path, int master_has)
{
    bool here = qor_node_path_exists(path) != 0;
    if (master_has && !here) {
        qor_print("Touching %s\n", path);
        do_touch(node_file(path).c_str());
    } else if (!master_has && here) {
        qor_print("Removing %s\n", path);
        (void)unlink(node_file(path).c_str());
    }
}

void mirror_zone(const char tzfile[128])
{
    // An empty name means there is nothing to mirror, and the local zone stays as it is.
    if (tzfile[0] == '\0')
        return;
    if (!tzfile_acceptable(tzfile)) {
        // The name may have been refused for lacking a terminator, so the print is limited to 127
        // characters.
        qor_print("Ignoring the master's time zone %.127s: not a zone file\n", tzfile);
        return;
    }
    std::string etc = node_file("/etc/localtime"), alt = node_file("/altroot/etc/localtime");
    // Both links must already match to skip the work; if one is stale, both links and both copies
    // are made again.
    if (symlink_match(etc.c_str(), tzfile) && symlink_match(alt.c_str(), tzfile))
        return;
    qor_print("Setting timezone to %s\n", tzfile);
    do_symlink(tzfile, etc.c_str());
    do_symlink(tzfile, alt.c_str());
    do_cp(tzfile, node_file("/opt/qor/lib/clisockroot/etc/localtime").c_str());
    do_cp(tzfile, node_file("/altroot/opt/qor/lib/clisockroot/etc/localtime").c_str());
}

void mirror_online_flags(const char flag[16])
{
    // A flag that fills all 16 bytes has no terminator, so the length is bounded before the string
    // is built.
    std::string text(flag, strnlen(flag, 16));
    bool old = qor_node_path_exists("/online_old") != 0;
    // /online_old stands for the state on this node: the files are written when the flag appears
    // and removed when it goes, with no action in between.
    if (!text.empty() && !old) {
        qor_print("Touching online flags\n");
        do_touch(node_file("/online_old").c_str());
        do_write(node_file("/altroot/online_new").c_str(), text.c_str());
    } else if (text.empty() && old) {
        qor_print("Removing online flags\n");
        (void)unlink(node_file("/online_old").c_str());
        (void)unlink(node_file("/altroot/online_new").c_str());
    }
}

} // namespace

extern "C" {

int symlink_match(const char *link, const char *target)
{
    // readlink does not terminate its result, so one byte is held back for the terminator. The
    // stored link text is compared, not the file it leads to: a relative link to the same file
    // does not match.
    char buf[PATH_MAX];
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n < 0)
        return 0;
    buf[n] = '\0';
    return strcmp(buf, target) == 0;
}

// The old name is removed first because symlink fails when the link path already exists.
void do_symlink(const char *target, const char *link)
{
    (void)unlink(link);
    if (symlink(target, link) != 0)
        qor_print("Could not link %s to %s\n", link, target);
}

void do_touch(const char *file)
{
    // Without O_TRUNC an existing file keeps its content.
    int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

// The text replaces the file's content: a longer old text leaves no tail.
void do_write(const char *file, const char *text)
{
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    size_t len = strlen(text);
    // write may take only part of the text: if 6 of 10 bytes go out, the next round sends the
    // remaining 4 from offset 6. An error or a zero result ends the loop.
    for (size_t done = 0; done < len;) {
        ssize_t n = write(fd, text + done, len - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void do_cp(const char *from, const char *to)
{
    // The source is opened first, so a missing source leaves the target as it was instead of
    // truncating it.
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
        char buf[1024];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0)
            if (write(out, buf, static_cast<size_t>(n)) != n)
                break;
        close(out);
    }
    close(in);
}

int tzfile_acceptable(const char tzfile[128])
{
    // The string calls below rely on a terminator inside the 128 bytes, so this test has to come
    // first.
    if (memchr(tzfile, '\0', 128) == nullptr)
        return 0;
    size_t dir = sizeof zoneinfo_dir - 1;
    if (strncmp(tzfile, zoneinfo_dir, dir) != 0 || tzfile[dir] == '\0')
        return 0;
    // Walks the name one component at a time after the 20-character directory prefix.
    // "Europe/Paris" gives "Europe" and "Paris" and passes, "../x" is refused, and "..x" passes
    // because its length is 3.
    for (const char *part = tzfile + dir; *part != '\0';) {
        size_t len = strcspn(part, "/");
        if (len == 2 && part[0] == '.' && part[1] == '.')
            return 0;
        part += len;
        part += *part == '/';
    }
    struct stat st;
    // stat follows links, so a link to a regular file is accepted while a directory is not.
    return stat(tzfile, &st) == 0 && S_ISREG(st.st_mode);
}

void mirror_master_settings(const os_get_ide_state_reply_msg_t *master)
{
    mirror_zone(master->tzfile);
    mirror_marker("/etc/cli_onnode_disabled", master->cli_onnode_disabled_present);
    mirror_marker("/var/opt/qor/touchfiles/etc/cimserver_disabled", master->cimserver_disabled_present);
    mirror_online_flags(master->online_flag);
}

int match_idefiles(void *)
{
    for (;;) {
        node_t me = 0, master = no_master;
        // Retries every 5 seconds while the call fails or no master is set. A zero from hm_wait
        // ends the thread's work, which lets a replaced clock stop the loop.
        while (!read_cstate(&me, &master) || master == no_master)
            if (hm_wait(retry_wait) == 0)
                return 0;
        if (me == master)
            return 0;
        os_get_ide_state_reply_msg_t *rep = os_get_ide_state(master);
        if (rep == nullptr) {
            if (hm_wait(retry_wait) == 0)
                return 0;
            // Goes back to reading the cluster state, since the master may have changed during the
            // wait.
            continue;
        }
        mirror_master_settings(rep);
        free(rep);
        return 0;
    }
}

} // extern "C"
