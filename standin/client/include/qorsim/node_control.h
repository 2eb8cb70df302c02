/*
 * A control line sent as a device frame (CONTROL) by a process of a node:
 * the few commands a node may give the simulator itself. The node's
 * qorsim-svcd may wait for names and node states, reboot nodes and make a repository transition; any
 * other process may only reboot or power off its own node.
 */
#pragma once

#include <string>

namespace qorsim {

/* The JSON answer; "" when no simulated device is open on this thread's
 * process or the simulator is gone. */
std::string node_control(const std::string &line);

} // namespace qorsim
