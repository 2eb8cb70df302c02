// A double of the node server's file and OS service "%d.node", built on
// the library's server loop, for the client's tests. Every name a request
// carries is taken below a root directory; the OS operations are recorded
// and answered with fixed values, never done. One line per request goes
// to the operations log, and a write to a name containing "/short/" writes
// one byte less than asked.
#pragma once

#include <string>

namespace fs_double {

// Serves "<node>.node" for ever; returns only when the name cannot be bound.
int serve(int node, const std::string &root, const std::string &ops_log);

constexpr long long fixed_time = 1234567890;

} // namespace fs_double
