// Helpers of the updater's tests: a node tree in a temporary directory,
// files written and read whole, commands run with a time limit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qor_test_tmp.h"

namespace updtest {

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline void mkdirs(const std::string &path)
{
    std::string cur;
    std::stringstream s(path);
    std::string part;
    while (std::getline(s, part, '/')) {
        cur += part + "/";
        mkdir(cur.c_str(), 0755);
    }
}

inline std::string make_tmpdir(const char *prefix)
{
    std::string t = qor_test_tmp_template(prefix);
    char *d = mkdtemp(t.data());
    return d != nullptr ? std::string(d) : std::string();
}

/* Runs argv (no shell) with output captured; the exit status, or -1 when
 * it did not end within the limit (it is then killed). */
inline int run(const std::vector<std::string> &argv, std::string *out = nullptr,
               const std::vector<std::string> &env = {}, int limit_s = 60)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
        std::vector<char *> v;
        for (const std::string &a : argv)
            v.push_back(const_cast<char *>(a.c_str()));
        v.push_back(nullptr);
        execvp(v[0], v.data());
        _exit(127);
    }
    close(p[1]);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    std::string text;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    int status = 0;
    bool done = false;
    while (!done) {
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        if (waitpid(pid, &status, WNOHANG) == pid) {
            done = true;
            while ((n = read(p[0], buf, sizeof buf)) > 0)
                text.append(buf, static_cast<size_t>(n));
        } else if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(p[0]);
            if (out != nullptr)
                *out = text;
            return -1;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    close(p[0]);
    if (out != nullptr)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* Builds a kit: the files (relative name, content) put into a fresh
 * directory and archived with /bin/tar; members as given. */
inline bool make_tar(const std::string &tarball, const std::string &dir,
                     const std::vector<std::string> &members)
{
    std::vector<std::string> argv = {"/bin/tar", "-C", dir, "-cf", tarball};
    argv.insert(argv.end(), members.begin(), members.end());
    return run(argv) == 0;
}

} // namespace updtest
