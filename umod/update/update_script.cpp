// The update script: the package directory prepared for a revert when
// there is no kit, the choice between the kit's script and the release's
// default one by their declared versions, and the run through the shell
// with every line of its output relayed on the reported route.
//
// The script's command line holds only the script's path and the
// translated options, all of them fixed texts or checked numbers; the node
// root, which the device seam names, is quoted for the shell.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "csu_msg.h"
#include "update.h"
#include "update_kit.h"

namespace {

constexpr const char *UPD_VERSION_KEY = "UPDATE_SCRIPT_VERSION=";
constexpr size_t UPD_VERSION_LINE = 1024;
constexpr mode_t UPD_DIR_MODE = 0755;
constexpr mode_t UPD_MARKER_MODE = 0644;

void upd_ignore_line(const char *, void *) {}

/* Runs a tool by argument vector; its output and result are not looked at. */
void upd_run_quiet(std::vector<std::string> cmd)
{
    char tool[UPD_CMD_LEN];
    cmd[0] = upd_tool(cmd[0].c_str(), tool, sizeof tool);
    upd_pipeline({cmd}, true, upd_ignore_line, nullptr);
}

void upd_copy_prerevert(void)
{
    std::string pre = upd_path(UPD_PREREVERT);
    if (access(pre.c_str(), F_OK) == 0)
        upd_run_quiet({UPD_CP, pre, upd_path(UPD_PKGDIR) + "/preupdate"});
}

std::string upd_shell_quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

extern "C" {

void prepare_inplace_revert(void)
{
    std::string pkg = upd_path(UPD_PKGDIR);
    mkdir(pkg.c_str(), UPD_DIR_MODE);
    upd_run_quiet({UPD_CP, "-a", upd_path(UPD_LOCALREVERT) + "/.", pkg});
    for (const char *m : {"nopivot", "noreboot", "doreset", "partial", "clean_packages_localrevert"}) {
        int fd = open((pkg + "/" + m).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, UPD_MARKER_MODE);
        if (fd >= 0)
            close(fd);
    }
    upd_copy_prerevert();
}

void prepare_revert(void)
{
    std::string dists = upd_path(UPD_PKGDIR) + "/dists";
    upd_run_quiet({"/bin/mkdir", "-p", dists});
    upd_copy_prerevert();
    setenv("IS_REVERT", "1", 1);
}

int determine_update_script_version(const char *path)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return 0;
    char line[UPD_VERSION_LINE];
    size_t keylen = strlen(UPD_VERSION_KEY);
    int version = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, UPD_VERSION_KEY, keylen) == 0 && line[keylen] >= '0' && line[keylen] <= '9') {
            version = atoi(line + keylen);
            break;
        }
    }
    fclose(f);
    return version;
}

int run_update_script(void)
{
    std::string kit = upd_path(UPD_KIT_SCRIPT);
    std::string def = upd_path(UPD_DEFAULT_SCRIPT);
    int kit_version = determine_update_script_version(kit.c_str());
    int def_version = determine_update_script_version(def.c_str());
    if (access(kit.c_str(), X_OK) != 0 || def_version > kit_version) {
        char cp[UPD_CMD_LEN];
        ulog_execl(upd_tool(UPD_CP, cp, sizeof cp), "--remove-destination", def.c_str(), kit.c_str(), nullptr,
                   nullptr, nullptr);
        upd_upglog_only(
            UPD_D("Using the default update script from the %s, version %d.", "release", def_version));
    } else {
        upd_upglog_only(
            UPD_D("Using the default update script from the %s, version %d.", "package", kit_version));
    }
    fflush(stdout);

    std::string root = upd_node_root();
    static std::string slot0; /* slot 0 keeps pointing at it */
    slot0 = (root.empty() ? "" : upd_shell_quote(root)) + UPD_KIT_SCRIPT;
    update_script_argv[0] = const_cast<char *>(slot0.c_str());
    std::string cmd;
    for (int i = 0; i < update_script_argc; i++)
        cmd += (i > 0 ? " " : "") + std::string(update_script_argv[i]);
    size_t joined = cmd.size();
    cmd += " 2>&1";
    if (cmd.size() + 1 > UPD_CMD_LEN) {
        upd_upglog_only(UPD_D("Update command will overflow the buffer, as it is already %d bytes.",
                              static_cast<int>(joined)));
        return 1;
    }

    FILE *p = popen(cmd.c_str(), "re");
    if (p == nullptr) {
        int e = errno;
        upd_reported(UPD_E("ERR_CMDSTARTFAIL", "update", strerror(e)));
        return 1;
    }
    char line[UPD_LINE_LEN];
    while (fgets(line, sizeof line, p) != nullptr) {
        memcpy(msgstring, line, strlen(line) + 1);
        upd_reported(msgstring);
    }
    int retval = pclose(p);
    int result = 1;
    if (retval != -1 && WIFEXITED(retval))
        result = WEXITSTATUS(retval);
    upd_upglog_only(UPD_D("Update script exited with retval: %d, status: %d", retval, result));
    return result;
}

} // extern "C"
