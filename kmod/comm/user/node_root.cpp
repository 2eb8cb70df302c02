// A node's own paths and shell texts: an absolute path of this node is
// taken beneath the node root, so that a simulated node's files land in its
// own tree; a shell text goes to the simulator on a simulated node (which
// applies only the forms it knows), to the shell otherwise.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qordev.h"
#include "qor_node_root.h"
#include "qor_print.h"

namespace {

/* The simulator takes the text unless the node runs its own shell: a
 * sandbox, whose files are at "/", answers ENOTTY.  On the host a text
 * never runs in the host's shell. */
int node_shell(const char *command)
{
    if (qordev_is_sim()) {
        int rc = qordev_shell(command);
        if (rc == -1 && errno == ENOTTY && *qordev_node_root() == '\0')
            return system(command);
        if (rc != 0)
            qor_print("Shell text refused: %s\n", command);
        return rc;
    }
    return system(command);
}

} // namespace

std::string qor_node_file(const char *path)
{
    return std::string(qor_node_root()) + path;
}

extern "C" {

qor_node_host_t qor_node_host = {node_shell, ""};

const char *qor_node_root(void)
{
    const char *root = qor_node_host.root;
    return root != nullptr && *root != '\0' ? root : qordev_node_root();
}

int qor_node_path(const char *path, char *out, size_t len)
{
    int n = snprintf(out, len, "%s%s", qor_node_root(), path);
    return n >= 0 && static_cast<size_t>(n) < len ? 0 : -1;
}

int qor_node_path_exists(const char *path)
{
    struct stat st;
    return stat(qor_node_file(path).c_str(), &st) == 0;
}

int qor_node_shell(const char *text)
{
    return qor_node_host.run_command(text);
}

} // extern "C"
