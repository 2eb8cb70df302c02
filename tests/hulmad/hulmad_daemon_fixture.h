// The hulmad program on simulated nodes, its output in a file.  As root
// the daemon runs only in node sandboxes: the cluster is started with
// them and the program through the fixture's exec; otherwise on the host,
// a child of this process.  The node file service of the outside daemons
// (fsvc) binds the same name and is refused beside it.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qor_fs_client.h"
#include "qor_test_e2e.h"

namespace hm_test {

// One run of the program, started by the constructor and killed by the destructor if it was
// detached. Both ways of starting send standard output and standard error to the file that out_
// names, so output() can be read while the program runs.
class HulmadProc {
public:
    // detach: runs on; else waits for the program's end (its status in exit_status()).
    HulmadProc(const qorsim::SimCluster &c, bool sandbox, uint16_t fsvc, int node,
               const std::string &host_dir, const std::string &name, std::vector<std::string> args,
               bool detach = true)
        : out_(sandbox ? c.state_dir() + "/nodes/" + std::to_string(node) + "/upper/var/tmp/" + name
                       : host_dir + "/" + name)
    {
        // fsvc is a bit mask of nodes: 0x5 refuses nodes 0 and 2. After a refusal nothing was
        // started, and pid_ stays -1.
        if ((fsvc >> node) & 1) {
            ADD_FAILURE() << "node " << node << " serves fsvc: no hulmad beside it";
            return;
        }
        args.insert(args.begin(), HM_TEST_HULMAD);
        if (sandbox)
            start_in_sandbox(c, node, name, args, detach);
        else
            start_on_host(c, node, args, detach);
    }
    ~HulmadProc()
    {
        // The guard matters: kill with -1 would signal every process this user may signal.
        if (pid_ > 0)
            kill(pid_, SIGKILL);
        // Only a program forked on the host is a child of this process and can be reaped here.
        if (child_)
            (void)waitpid(pid_, nullptr, 0);
    }
    // A copy would kill and reap the same process a second time.
    HulmadProc(const HulmadProc &) = delete;
    HulmadProc &operator=(const HulmadProc &) = delete;

    // Stays -1 for a detached run.
    int exit_status() const { return status_; }
    std::string output() const { return e2e::slurp(out_); }
    pid_t pid() const { return pid_; }

private:
    void start_in_sandbox(const qorsim::SimCluster &c, int node, const std::string &name,
                          const std::vector<std::string> &args, bool detach)
    {
        // With exec the shell is replaced by the program, so the pid reported for the shell is the
        // program's own. The arguments are joined unquoted and must hold no spaces or shell
        // characters.
        std::string cmd = "exec";
        for (const std::string &a : args)
            cmd += " " + a;
        qorsim::SimExecResult r =
            c.exec(node, {"/bin/sh", "-c", cmd + " > /var/tmp/" + name + " 2>&1"}, {.detach = detach});
        if (!r.ok)
            ADD_FAILURE() << "node exec: " << r.error;
        else if (detach)
            pid_ = static_cast<pid_t>(r.host_pid);
        else
            status_ = static_cast<int>(r.status);
    }
    void start_on_host(const qorsim::SimCluster &c, int node, std::vector<std::string> &args, bool detach)
    {
        std::string dev = c.device(node);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            // Kills the program even if the test process dies before the destructor runs; the
            // setting survives execv.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // O_APPEND keeps the output of an earlier run under the same name. O_CLOEXEC closes
            // this descriptor at execv, while the two copies made by dup2 stay open.
            int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            // Set in the child, so the test's own environment keeps its device.
            setenv("QOR_DEVICE", dev.c_str(), 1);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // _exit skips the exit handlers inherited from the test process; 127 is the shell's
            // status for a command that could not be run.
            _exit(127);
        }
        if (detach) {
            pid_ = pid;
            child_ = true;
            return;
        }
        int st = 0;
        // Polls instead of blocking, so a program that hangs is killed at the wait limit and
        // cannot stall the suite.
        bool ended = qor_test::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; });
        if (!ended)
            kill(pid, SIGKILL);
        // A normal exit with 3 gives 3; death by a signal or a timeout gives -1.
        status_ = ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    pid_t pid_ = -1;
    bool child_ = false;
    int status_ = -1;
    std::string out_;
};

// The kernel names of a process's threads in the order they were made.
inline std::vector<std::string> thread_names(pid_t pid)
{
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::vector<std::pair<long, std::string>> tids;
    if (DIR *d = opendir(task.c_str())) {
        for (struct dirent *e; (e = readdir(d)) != nullptr;)
            if (e->d_name[0] != '.') {
                std::string comm = e2e::slurp(task + "/" + e->d_name + "/comm");
                if (!comm.empty() && comm.back() == '\n')
                    comm.pop_back();
                // The id is stored as a number so that 999 sorts before 1000. Ascending ids follow
                // creation order as long as the kernel's id counter has not wrapped.
                tids.emplace_back(atol(e->d_name), comm);
            }
        closedir(d);
    }
    std::sort(tids.begin(), tids.end());
    std::vector<std::string> names;
    for (auto &t : tids)
        names.push_back(t.second);
    return names;
}

// A cluster of four nodes, in sandboxes as root; this process on node 0.
class HulmadNodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        sandbox_ = geteuid() == 0;
        std::vector<std::string> extra;
        if (sandbox_)
            extra = {"--sandbox"};
        c_ = std::make_unique<qorsim::SimCluster>(
            qorsim::SimClusterOptions{.nodes = 0xF, .extra_args = extra});
        ASSERT_TRUE(c_->start()) << "a simulated cluster" << (sandbox_ ? " with node sandboxes" : "");
        log_message_init();
        // Must come before the device is opened, so that the open reaches node 0 of this cluster.
        e2e::act_as_node(*c_, 0);
        ASSERT_EQ(sc_open_try(), 1);
    }
    void TearDown() override
    {
        if (c_)
            sc_close();
    }

    // The mask 0 says that no node serves fsvc. Programs of one test need different names if their
    // output on the same node is to stay apart.
    std::unique_ptr<HulmadProc> start(int node, const std::string &name,
                                      std::vector<std::string> args = {"--foreground"}, bool detach = true)
    {
        return std::make_unique<HulmadProc>(*c_, sandbox_, 0, node, tmp_.path(), name, std::move(args),
                                            detach);
    }
    // Waits for the name the program binds, such as "2.node" for node 2, so a test can tell that
    // the service is reachable.
    bool bound(int node) const
    {
        return c_->wait("name " + std::to_string(node) + ".node", qor_test::wait_limit);
    }

    e2e::TempDir tmp_;
    bool sandbox_ = false;
    // Declared last and so destroyed first, while tmp_ still exists.
    std::unique_ptr<qorsim::SimCluster> c_;
};

} // namespace hm_test
