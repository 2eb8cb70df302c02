/*
 * Starting one process of a simulated node: its argv and environment, a
 * session of its own, cwd, standard descriptors, and, in a sandbox, the
 * powers it may not keep. Shared by qorsim-init (services and execs in a
 * node) and qorsimd (execs on the host).
 */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qorsim::node {

struct spawn_spec {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string cwd = "/";
    int stdin_fd = -1;        /* -1: /dev/null */
    int out_fd = -1;          /* descriptors 1 and 2; -1: log_path, else /dev/null */
    std::string log_path;     /* opened O_WRONLY|O_CREAT|O_APPEND, 0644 */
    bool drop_powers = false; /* the node's forbidden capabilities leave every set */
};

/* Forks and execs; the child's pid, or -1 with *err (an exec failure
 * included: the child reports it before it exits). */
pid_t spawn_process(const spawn_spec &s, std::string &err);

/* Removes the forbidden capabilities from this process's bounding,
 * inheritable and ambient sets; false with errno on a failure. */
bool drop_node_powers();

/* The status of a waited process: its exit code, or 128 + signal. */
int wait_status(int wst);

} // namespace qorsim::node
