// Helpers of the end-to-end tests of the IPC helpers, their clients and the
// servers built on them: a simulated cluster per test, this process acting
// as node 0, and child processes on other nodes whose output goes to a file.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "qor_ioctl.h"
#include "qor_node_utils.h"
#include "qorsim/sim_cluster.h"
#include "ulvipc.h"
#include "qor_test_journal.h"
#include "qor_test_threads.h"
#include "qor_test_tmp.h"
#include "qor_test_wait.h"

namespace e2e {

inline uint64_t addr(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Polls until cond() holds, for at most `limit`; the result of the last try.
inline bool eventually(const std::function<bool()> &cond,
                       std::chrono::milliseconds limit = qor_test::wait_limit)
{
    return qor_test::wait_until(cond, limit);
}

// A temporary directory, removed with its content.
class TempDir {
public:
    TempDir()
    {
        std::string t = qor_test_tmp_template("qor_comm_e2e_");
        path_ = mkdtemp(t.data());
    }
    ~TempDir() { (void)!system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// This process acts as `node`; the device opens on first use.
inline void act_as_node(const qorsim::SimCluster &c, int node)
{
    sc_close();
    setenv("QOR_DEVICE", c.device(node).c_str(), 1);
}

// A child process on another node; its standard output and error go to
// `out`. It dies with this process and is killed when the object goes.
class Child {
public:
    Child(const qorsim::SimCluster &c, int node, const std::string &out, std::function<int()> body)
        : out_(out)
    {
        fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            close(fd);
            setvbuf(stdout, nullptr, _IONBF, 0);
            act_as_node(c, node);
            _exit(body());
        }
    }
    ~Child() { kill(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    // Exit status, or 1000 + the signal.
    int reap()
    {
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    }
    std::string output() const { return slurp(out_); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string out_;
};

// Journal entries of node `node` whose name matches the regular expression.
inline int journal_count(const qorsim::SimCluster &c, int node, const std::string &name_re)
{
    return qor_test_journal_count(c, name_re, node);
}

// A fixture: a cluster of `nodes`, this process on node 0, the logger on.
class SimTest : public ::testing::Test {
protected:
    explicit SimTest(uint16_t nodes = 0xF) : c({.nodes = nodes}) {}
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        log_message_init();
        ASSERT_TRUE(c.start());
        act_as_node(c, 0);
        // The device opens on this thread: its first connection outlives
        // the thread that opened it, and threads of a test may be detached.
        ASSERT_EQ(sc_open_try(), 1);
    }
    void TearDown() override { sc_close(); }

    ulvipc_phandle_t find(const char *name)
    {
        ulvipc_phandle_t ph = 0;
        EXPECT_EQ(ulvipc_find_phandle(name, &ph), 0) << name;
        return ph;
    }

    qorsim::SimCluster c;
    TempDir tmp;
};

} // namespace e2e
