/*
 * qorsim-reboot: reboot, halt, poweroff and shutdown on a simulated node.
 * It asks the simulator, through the node's device, to reboot (reboot,
 * shutdown -r) or power off (the others) the caller's own node.
 *   reboot [--node N]     (--node: another node, which the simulator refuses)
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qordev.h"
#include "qorsim/node_control.h"

int main(int argc, char **argv)
{
    std::string prog = argv[0];
    prog = prog.substr(prog.rfind('/') + 1);
    bool reboot = prog == "reboot";
    const char *node = getenv("QORSIM_NODE");
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-r") == 0)
            reboot = true;
        else if (strcmp(argv[i], "--node") == 0 && i + 1 < argc)
            node = argv[++i];
    }
    if (!node || !*node) {
        fprintf(stderr, "%s: not on a simulated node\n", prog.c_str());
        return 1;
    }
    int fd = qordev_open(qordev_path(), O_RDWR);
    if (fd < 0 || !qordev_is_sim()) {
        fprintf(stderr, "%s: no simulated device\n", prog.c_str());
        return 1;
    }
    std::string a = qorsim::node_control(std::string("node ") + (reboot ? "reboot " : "poweroff ") + node);
    if (a.rfind("{\"ok\":true", 0) != 0) {
        fprintf(stderr, "%s: %s\n", prog.c_str(), a.empty() ? "the simulator is gone" : a.c_str());
        return 1;
    }
    return 0;
}
