// Node-local files of the TOC server: touch files and the developer
// marker beneath the node root, so that the TOC server touches no host path.
#include <string>

#include "cli_seam.h"
#include "toc_read.h"
#include "wextor_paths.h"

extern "C" {

int wextor_touch_file_exists(const char *name)
{
    return qor_node_path_exists((std::string(WEXTOR_TOUCH_DIR) + name).c_str());
}

void wextor_paths_init(void)
{
    if (*qor_node_root() == '\0')
        return;
    // Kept for the life of the process: the library holds the pointer.
    static std::string marker = qor_node_file(WEXTOR_DEVELOPER_MARKER);
    cli_set_developer_marker(marker.c_str());
}

}  // extern "C"
