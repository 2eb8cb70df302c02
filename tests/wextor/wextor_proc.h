// The wextor program as a process on a simulated node, its output in a
// file, killed with the object; and journal readers of the tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qorsim/sim_cluster.h"

namespace wx_test {

// Runs a program as a child process and reads back what it wrote. The WextorProc constructor forks
// and points the child's output at a file, and the destructor kills and reaps the child. The file
// is read afresh on each output() call, so a test can poll it while the child runs; a file that
// cannot be opened reads as empty text.
inline std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class WextorProc {
public:
    WextorProc(const qorsim::SimCluster &c, int node, const std::string &program, const std::string &out)
        : out_(out)
    {
        std::string dev = c.device(node);
        fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The close-on-exec flag covers this descriptor only: the two dup2 copies lack it and
            // stay open in the program.
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            setenv("QOR_DEVICE", dev.c_str(), 1);
            execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~WextorProc()
    {
        // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    WextorProc(const WextorProc &) = delete;
    WextorProc &operator=(const WextorProc &) = delete;
    std::string output() const { return slurp(out_); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string out_;
};

// (target, status) of each journal entry whose name matches, in order.
inline std::vector<std::pair<int, int>> journal_targets(const qorsim::SimCluster &c, const std::string &name)
{
    std::string j = c.ctl("journal --name '" + name + "'");
    std::vector<std::pair<int, int>> out;
    // Matches a status directly after its target: "target":-1,"status":0 gives (-1, 0).
    std::regex re("\"target\":(-?[0-9]+),\"status\":(-?[0-9]+)");
    for (auto it = std::sregex_iterator(j.begin(), j.end(), re); it != std::sregex_iterator(); ++it)
        out.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
    return out;
}

} // namespace wx_test
