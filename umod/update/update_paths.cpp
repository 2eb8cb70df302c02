// Node-local paths of the updater.  Every fixed path is taken beneath the
// node root that the device seam names: "" on a real node, the node's tree
// on a simulated one; never from the environment.  A device path that
// names a simulator that cannot be reached stops the run instead of
// falling back to the host's own files.  "/proc" and "/dev/null" are the
// host's in both cases and are never mapped.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "csu_seam.h"
#include "qor_ioctl.h"
#include "qordev.h"
#include "update.h"
#include "update_seam.h"

namespace {

std::string upd_root;      // the node root once known
bool upd_root_set = false; // a test named the root

/* The log files beneath the root, kept for the life of the process. */
void upd_set_logs(void)
{
    static std::string logs[3];
    logs[0] = upd_path(UPD_UPGRADE_LOG);
    logs[1] = upd_path(UPD_WRAPPER_LOG);
    logs[2] = upd_path(UPD_FALLBACK_LOG);
    csu_set_log_paths(logs[0].c_str(), logs[1].c_str(), logs[2].c_str());
}

} // namespace

std::string upd_path(const char *path)
{
    return upd_root + path;
}

extern "C" {

const char *upd_node_root(void)
{
    return upd_root.c_str();
}

int upd_node_path(const char *path, char *out, size_t len)
{
    int n = snprintf(out, len, "%s%s", upd_root.c_str(), path);
    return n >= 0 && static_cast<size_t>(n) < len ? 0 : -1;
}

const char *upd_tool(const char *path, char *out, size_t len)
{
    if (!upd_root.empty() && upd_node_path(path, out, len) == 0 && access(out, X_OK) == 0)
        return out;
    return path;
}

int upd_paths_init(void)
{
    if (!upd_root_set) {
        const char *dev = qordev_path();
        struct stat st;
        bool simulated = stat(dev, &st) == 0 ? S_ISSOCK(st.st_mode) : strcmp(dev, "/dev/qor") != 0;
        if (sc_open_try() && qordev_is_sim()) {
            upd_root = qordev_node_root();
        } else if (simulated) {
            if (errno == 0)
                errno = ENODEV;
            return -1;
        } else {
            upd_root.clear();
        }
    }
    upd_set_logs();
    return 0;
}

void upd_set_node_root(const char *root)
{
    upd_root = root != nullptr ? root : "";
    upd_root_set = root != nullptr;
    upd_set_logs();
}

} // extern "C"
