// Death-test helpers: panic and assertion texts go to standard output while
// a GoogleTest death test reads stderr.  In the dying child, send stdout
// there unbuffered and skip the core dump.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdio>

inline void panic_output_to_stderr()
{
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);
}

#define EXPECT_QOR_PANIC(stmt, regex) \
    EXPECT_DEATH(                     \
        {                             \
            panic_output_to_stderr(); \
            stmt;                     \
        },                            \
        regex)

#include <cstring>
#include <string>

// A regular expression that matches the text literally.
inline std::string regex_literal(const std::string &s)
{
    std::string r;
    for (char c : s) {
        if (strchr("\\^$.|?*+()[]{}", c))
            r += '\\';
        r += c;
    }
    return r;
}
