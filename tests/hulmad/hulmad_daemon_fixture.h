// The hulmad program on simulated nodes, its output in a file.  As root
// the daemon runs only in node sandboxes, which this stand-in's fixture
// does not start yet: a test skips there.  The node file service of the
// outside daemons (fsvc) binds the same name and is refused beside it.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qor_fs_client.h"
#include "qor_test_e2e.h"

namespace hm_test {

inline bool daemon_runs_here() { return geteuid() != 0; }

class HulmadProc {
  public:
    HulmadProc(const qorsim::SimCluster &c, uint16_t fsvc, int node, const std::string &out,
               std::vector<std::string> args = {"--foreground"})
        : out_(out)
    {
        if ((fsvc >> node) & 1) {
            ADD_FAILURE() << "node " << node << " serves fsvc: no hulmad beside it";
            return;
        }
        args.insert(args.begin(), HM_TEST_HULMAD);
        std::string dev = c.device(node), log = out + ".log";
        fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            setenv("QOR_DEVICE", dev.c_str(), 1);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~HulmadProc()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_exit();
        }
    }
    HulmadProc(const HulmadProc &) = delete;
    HulmadProc &operator=(const HulmadProc &) = delete;

    // Exit status once the process has ended (or -1 after the time limit).
    int wait_exit()
    {
        int st = 0;
        bool ended = qor_test::wait_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; });
        pid_ = -1;
        return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string output() const { return e2e::slurp(out_); }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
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

}  // namespace hm_test
