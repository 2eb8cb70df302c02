// Node-local files of the TOC server: touch files and the developer
// marker beneath the node root, so that the TOC server touches no host path.
// Also the marker that keeps a restarted server from reading the TOC after
// a shutdown.
#include <fcntl.h>

#include <cstdlib>
#include <string>

#include "qor_fs_client.h"
#include "wextor_paths.h"
#include "wextor_state.h"

extern "C" {

int wextor_touch_file_exists(const char *name)
{
    return qor_node_path_exists((std::string(WEXTOR_TOUCH_DIR) + name).c_str());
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

} // extern "C"
