// Node-local paths of the TOC server: an absolute path of this node is
// taken beneath the node root, so that a simulated node's files land in
// its own tree and the TOC server touches no host path.  Also the marker
// that keeps a restarted server from reading the TOC after a shutdown.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli_seam.h"
#include "qor_fs_client.h"
#include "qordev.h"
#include "wextor_paths.h"
#include "wextor_state.h"

std::string wextor_path(const char *path) { return std::string(wextor_node_root()) + path; }

extern "C" {

const char *wextor_node_root(void)
{
    const char *root = wextor_host.root;
    return root != nullptr && *root != '\0' ? root : qordev_node_root();
}

int wextor_node_path(const char *path, char *out, size_t len)
{
    int n = snprintf(out, len, "%s%s", wextor_node_root(), path);
    return n >= 0 && static_cast<size_t>(n) < len ? 0 : -1;
}

int wextor_path_exists(const char *path)
{
    struct stat st;
    return stat(wextor_path(path).c_str(), &st) == 0;
}

int wextor_touch_file_exists(const char *name)
{
    return wextor_path_exists((std::string(WEXTOR_TOUCH_DIR) + name).c_str());
}

void set_toc_shutdown_flag(void)
{
    uint32_t online = wextor_online_nodes();
    for (node_t n = 0; n < WEXTOR_NODES; n++) {
        if (!((online >> n) & 1))
            continue;
        free(fs_write_file(n, WEXTOR_RUN_MARKER, O_CREAT, 0644, 0, nullptr, 0));
    }
}

void wextor_paths_init(void)
{
    if (*wextor_node_root() == '\0')
        return;
    // Kept for the life of the process: the library holds the pointer.
    static std::string marker = wextor_path(WEXTOR_DEVELOPER_MARKER);
    cli_set_developer_marker(marker.c_str());
}

}  // extern "C"
