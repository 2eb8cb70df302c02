// Threads of the test process, for tests that check that a helper thread
// ended.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>
#include <thread>

namespace qor_test {

// Threads of this process. The first call starts and joins one thread, so
// that the helper thread a sanitizer runtime starts with a process's first
// thread creation is counted already.
inline int thread_count()
{
    static const bool settled = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)settled;
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Threads of this process whose kernel name is name (cut, as the kernel
// cuts it, to 15 characters): a test that checks its own helpers ended is
// not misled by a thread the libraries start on their own.
inline int threads_named(const std::string &name)
{
    const std::string want = name.substr(0, 15);
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        if (std::getline(f, comm) && comm == want)
            n++;
    }
    closedir(d);
    return n;
}

} // namespace qor_test
