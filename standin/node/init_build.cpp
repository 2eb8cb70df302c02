/*
 * Building a node's root (qorsim-init, in fresh mount, UTS, PID and
 * network namespaces): an overlay of the host's / with the node's own
 * upper layer, fresh /proc, /sys, /dev, /run and /tmp, the build tree and
 * the named folders read-only at their own paths, and of the state
 * directory only the node's device socket, svc/, pr/, its clock and its
 * /proc copies. Then pivot_root into it with the old root detached, the
 * host name from /etc/hostname and loopback up.
 *
 * The upper layer is the node's boot disk: what the first boot makes there
 * stays; the tool stand-ins are written again at every boot.
 */
#include "init.h"

#include <fcntl.h>
#include <linux/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qorsim/node.h"

namespace qorsim::init {

namespace {

bool fail(std::string &err, const std::string &what)
{
    err = what + ": " + strerror(errno);
    return false;
}

bool mkdirs(const std::string &path, mode_t mode = 0755)
{
    for (size_t p = 1; p <= path.size(); p++) {
        if (p != path.size() && path[p] != '/')
            continue;
        std::string d = path.substr(0, p);
        if (mkdir(d.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

bool write_text(const std::string &path, const std::string &text, mode_t mode)
{
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && !mkdirs(path.substr(0, slash)))
        return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fchmod(fd, mode) == 0 && ok;
    close(fd);
    return ok;
}

/* An empty file or directory to bind over, like the source's kind. */
bool mount_point(const std::string &target, bool dir)
{
    if (dir)
        return mkdirs(target);
    size_t slash = target.rfind('/');
    if (!mkdirs(target.substr(0, slash)))
        return false;
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno == EEXIST;
    close(fd);
    return true;
}

bool bind(const std::string &src, const std::string &target, bool read_only, std::string &err)
{
    struct stat st;
    if (stat(src.c_str(), &st) != 0)
        return fail(err, "bind source " + src);
    if (!mount_point(target, S_ISDIR(st.st_mode)))
        return fail(err, "mount point " + target);
    if (mount(src.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail(err, "bind " + src);
    if (read_only &&
        mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID, nullptr) != 0)
        return fail(err, "read-only " + target);
    return true;
}

/* A stand-in tool: exits 0 and logs its argv as one line. */
const char tool_script[] = "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> /var/log/qor/tools.log\nexit 0\n";

/* Made once, in the upper layer, before the overlay is mounted. */
bool first_boot(const config &c, const std::string &upper, std::string &err)
{
    /* Leftovers of a run on the host never show through these. */
    for (const char *d :
         {"/var/opt/qor", "/var/log/qor", "/common", "/altroot", "/etc/vorn", "/var/core", "/opt/qor"}) {
        std::string p = upper + d;
        if (exists(p))
            continue;
        if (!mkdirs(p) || setxattr(p.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0)
            return fail(err, "opaque " + p);
    }
    for (const char *d :
         {"/altroot/etc", "/opt/qor/lib/clisockroot/etc", "/altroot/opt/qor/lib/clisockroot/etc",
          "/opt/qor/patch_descriptions", "/common/log", "/common/tmp", "/common/etc", "/common/pr_ide",
          "/var/opt/qor/touchfiles", "/var/log/qor", "/var/core/proc", "/etc"})
        if (!mkdirs(upper + d))
            return fail(err, std::string("mkdir ") + d);
    std::string hn = upper + "/etc/hostname";
    if (!exists(hn) && !write_text(hn, "node" + std::to_string(c.node) + "\n", 0644))
        return fail(err, hn);
    std::string lt = upper + "/etc/localtime";
    if (!exists(lt) && symlink("/usr/share/zoneinfo/UTC", lt.c_str()) != 0)
        return fail(err, lt);
    std::string info = upper + "/common/pr_ide/sysinfo";
    if (!exists(info) &&
        !write_text(info, "sysname:" + c.sysname + "\nserial:" + c.serial + "\nmodel:qorsim\n", 0644))
        return fail(err, info);
    std::string msgs = upper + "/var/log/messages";
    if (!exists(msgs) && !write_text(msgs, "", 0644))
        return fail(err, msgs);
    return true;
}

/* Every boot: the tool stand-ins (reboot and its kin ask the simulator;
 * pervix and pervoth run through the process managers), debsums only
 * unless the real one is asked for. */
bool tools(const config &c, const std::string &upper, std::string &err)
{
    for (const char *t : {"/etc/init.d/sysklogd", "/opt/qor/bin/gorvelstop", "/opt/qor/bin/analyze_core"})
        if (!write_text(upper + t, tool_script, 0755))
            return fail(err, t);
    const struct {
        const char *link;
        const char *program;
    } links[] = {
        {"/usr/sbin/reboot", "qorsim-reboot"},      {"/usr/sbin/halt", "qorsim-reboot"},
        {"/usr/sbin/poweroff", "qorsim-reboot"},    {"/usr/sbin/shutdown", "qorsim-reboot"},
        {"/usr/local/bin/pervix", "qorsim-pervix"}, {"/usr/local/bin/pervoth", "qorsim-pervix"},
    };
    for (const auto &l : links) {
        std::string link = upper + l.link, target = c.bin_dir + "/" + l.program;
        if (!mkdirs(link.substr(0, link.rfind('/'))) || (unlink(link.c_str()) != 0 && errno != ENOENT) ||
            symlink(target.c_str(), link.c_str()) != 0)
            return fail(err, link);
    }
    std::string debsums = upper + "/usr/bin/debsums";
    if (c.real_debsums) {
        if (unlink(debsums.c_str()) != 0 && errno != ENOENT)
            return fail(err, debsums);
    } else if (!write_text(debsums, tool_script, 0755)) {
        return fail(err, debsums);
    }
    return true;
}

bool mount_dev(const std::string &root, std::string &err)
{
    std::string dev = root + "/dev";
    if (!mkdirs(dev) || mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m") != 0)
        return fail(err, "tmpfs /dev");
    for (const char *d : {"null", "zero", "full", "random", "urandom", "tty"})
        if (!bind(std::string("/dev/") + d, dev + "/" + d, false, err))
            return false;
    std::string pts = dev + "/pts", shm = dev + "/shm";
    if (!mkdirs(pts) || mount("devpts", pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
                              "newinstance,ptmxmode=0666,mode=0620") != 0)
        return fail(err, "devpts");
    if (symlink("pts/ptmx", (dev + "/ptmx").c_str()) != 0)
        return fail(err, "ptmx");
    if (!mkdirs(shm) || mount("tmpfs", shm.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return fail(err, "/dev/shm");
    std::string pfail = c_state_path("/nodes/" + std::to_string(cfg().node) + "/pfail_storage");
    if (exists(pfail) && !bind(pfail, dev + "/pfail_storage", false, err))
        return false;
    // The node's PCI dump and physical-memory image, when `node pci` made them.
    for (const char *name : {"pci.dump", "mem"}) {
        std::string f = c_state_path("/nodes/" + std::to_string(cfg().node) + "/fsroot/dev/" + name);
        if (exists(f) && !bind(f, dev + "/" + name, false, err))
            return false;
    }
    return true;
}

bool loopback_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

} // namespace

std::string c_state_path(const std::string &rel)
{
    return cfg().state + rel;
}

bool build_root(std::string &err)
{
    const config &c = cfg();
    const std::string nd = c_state_path("/nodes/" + std::to_string(c.node));
    const std::string root = nd + "/root", upper = nd + "/upper", work = nd + "/work";
    if (c.state.find_first_of(",:\\") != std::string::npos) {
        err = "the state directory's path may not hold ',', ':' or '\\'";
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(err, "private mounts");
    for (const std::string &d : {root, upper, work})
        if (!mkdirs(d, 0755))
            return fail(err, "mkdir " + d);
    chmod(upper.c_str(), 0755);
    if (!first_boot(c, upper, err) || !tools(c, upper, err))
        return false;
    std::string opts = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", root.c_str(), "overlay", 0, opts.c_str()) != 0)
        return fail(err, "overlay over /");
    std::string proc = root + "/proc", sys = root + "/sys";
    if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return fail(err, "proc");
    if (mount("sysfs", sys.c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) != 0)
        return fail(err, "sysfs");
    for (const char *t : {"/run", "/tmp"}) {
        std::string p = root + t;
        if (!mkdirs(p) || mount("tmpfs", p.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
            return fail(err, std::string("tmpfs ") + t);
    }
    for (const std::string &d : c.read_only)
        if (!bind(d, root + d, true, err))
            return false;
    /* The state directory: a fresh tmpfs with the node's own parts bound in. */
    std::string st = root + c.state;
    if (!mkdirs(st, 0700) || mount("tmpfs", st.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
        return fail(err, "tmpfs over the state directory");
    const std::string n = "/nodes/" + std::to_string(c.node);
    for (const std::string &rel : {"/sock/node" + std::to_string(c.node), std::string("/svc"),
                                   std::string("/pr"), n + "/clock", n + "/statfs", n + "/fsroot/proc"})
        if (exists(c.state + rel) && !bind(c.state + rel, st + rel, false, err))
            return false;
    if (!mount_dev(root, err))
        return false;
    if (chdir(root.c_str()) != 0 || syscall(SYS_pivot_root, ".", ".") != 0)
        return fail(err, "pivot_root");
    if (umount2(".", MNT_DETACH) != 0 || chdir("/") != 0)
        return fail(err, "detach the old root");
    char name[QORSIM_HOSTNAME_MAX + 2] = {};
    FILE *f = fopen("/etc/hostname", "re");
    if (f) {
        if (!fgets(name, sizeof(name), f))
            name[0] = 0;
        fclose(f);
    }
    name[strcspn(name, "\r\n")] = 0;
    std::string hn = name[0] ? name : "node" + std::to_string(c.node);
    if (sethostname(hn.c_str(), hn.size()) != 0)
        return fail(err, "sethostname");
    if (!loopback_up())
        return fail(err, "loopback");
    return true;
}

} // namespace qorsim::init
