// configure_hulmad from a test: the arguments after the program name.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hulmad_conf.h"

// What configure_hulmad printed on standard error.
inline std::string hm_configure(std::vector<std::string> args)
{
    args.insert(args.begin(), "hulmad");
    static std::vector<std::vector<std::string>> kept; // the options may point into them
    kept.push_back(args);
    std::vector<char *> argv;
    for (std::string &a : kept.back())
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    configure_hulmad(static_cast<int>(argv.size()) - 1, argv.data());
    return testing::internal::GetCapturedStderr();
}
