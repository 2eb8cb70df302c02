/*
 * qorsim-init, PID 1 of a simulated node: its configuration, the root it
 * builds (init_build.cpp) and the processes it runs (init_main.cpp).
 */
#pragma once

#include <string>
#include <vector>

namespace qorsim::init {

struct config {
    int node = -1;
    std::string state;
    std::string bin_dir;                /* qorsim-init's own folder, where the node library lies */
    std::vector<std::string> read_only; /* the build tree and the --bind folders */
    std::string sysname = "qorsim";
    std::string serial;
    bool real_debsums = false;
};

config &cfg();
std::string c_state_path(const std::string &rel);

/* Mounts, first-boot files, pivot_root, host name, loopback; false with
 * err when a step fails. */
bool build_root(std::string &err);

} // namespace qorsim::init
