// Counting the simulator's journal entries, for tests that assert on what
// reached the kernel or the interconnect.
#pragma once

#include <string>

#include "qorsim/sim_cluster.h"

// Entries whose name matches the regular expression; node < 0: any node.
inline int qor_test_journal_count(const qorsim::SimCluster &c, const std::string &name_re, int node = -1)
{
    std::string cmd = "journal --name '" + name_re + "'";
    if (node >= 0)
        cmd += " --node " + std::to_string(node);
    std::string j = c.ctl(cmd);
    int n = 0;
    for (size_t at = j.find("\"seq\":"); at != std::string::npos; at = j.find("\"seq\":", at + 1))
        n++;
    return n;
}
