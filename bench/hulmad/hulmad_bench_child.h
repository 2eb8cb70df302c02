// The node server in a child process of a benchmark on a simulated
// cluster: the child acts as the given node, the parent stays node 2.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "hulmad_conf.h"
#include "hulmad_fs.h"
#include "hulmad_mcall.h"
#include "hulmad_start.h"
#include "qor_ioctl.h"
#include "qor_ipcmsg.h"
#include "qor_node_root.h"
#include "qor_node_utils.h"
#include "qor_pr_client.h"
#include "qorsim/sim_cluster.h"

namespace hulmad_bench {

inline pid_t start_child(const qorsim::SimCluster &cluster, int node, const std::function<void()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        sc_close(); // the parent's device is node 2's
        setenv("QOR_DEVICE", cluster.device(node).c_str(), 1);
        body();
        _exit(1);
    }
    return pid;
}

// Kills the server and waits until its name is free again.
inline void stop_child(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ulvipc_phandle_t ph;
    for (int i = 0; i < 500 && ulvipc_find_phandle("MCHDLR", &ph) == 0; i++)
        usleep(10000);
}

// A child's node server set up beneath root: options, device, log.
inline void configure_node_server(const std::string &root)
{
    qor_node_host.root = strdup(root.c_str());
    char arg0[] = "hulmad";
    char *argv[] = {arg0, nullptr};
    configure_hulmad(1, argv);
    sc_open();
    log_message_init();
}

// The node server's services beneath root, started as the daemon starts
// them; never returns.
inline void serve_node_server(const std::string &root)
{
    configure_node_server(root);
    pr_init();
    init_server();
    start_server(process_fs_svr_all);
}

} // namespace hulmad_bench
