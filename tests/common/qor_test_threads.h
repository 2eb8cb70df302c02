// Threads of the test process, for tests that check that a helper thread
// ended.
#pragma once

#include <dirent.h>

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

} // namespace qor_test
