// Helpers for tests that run the system's kernel interfaces against the
// simulator: a cluster per test, this process on one node, and child
// processes on other nodes.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "qor_ioctl.h"
#include "qor_test_journal.h"
#include "qorsim/sim_cluster.h"

namespace simtest {

inline uint64_t addr(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// This process acts as `node` of the cluster; the device opens on first use.
inline void act_as_node(const qorsim::SimCluster &c, int node)
{
    sc_close();
    setenv("QOR_DEVICE", c.device(node).c_str(), 1);
}

// Number of journal entries whose name matches the regular expression.
inline int journal_count(const qorsim::SimCluster &c, const std::string &name_re)
{
    return qor_test_journal_count(c, name_re);
}

// A child process on another node; its function's result is its exit status.
class Child {
public:
    Child(const qorsim::SimCluster &c, int node, std::function<int()> body)
    {
        pid_ = fork();
        if (pid_ == 0) {
            sc_close();
            setenv("QOR_DEVICE", c.device(node).c_str(), 1);
            _exit(body());
        }
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            reap();
        }
    }
    pid_t pid() const { return pid_; }
    // Exit status, or 1000 + signal.
    int reap()
    {
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    }

private:
    pid_t pid_ = -1;
};

} // namespace simtest
