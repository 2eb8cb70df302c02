/*
 * The control socket: one text command per line, one JSON line per answer.
 * Waits park the control connection and are answered by the loop when their
 * condition holds or their time-out passes.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core.h"

namespace qorsim {

class json;

class control_service {
  public:
    explicit control_service(sim &s);
    void line(connection &c, const std::string &text);
    /* Re-evaluates the parked waits; cheap when none is parked. */
    void poke();

  private:
    using args = std::vector<std::string>;
    struct wait {
        uint64_t conn;
        uint64_t token;
        std::function<bool()> cond;
        std::function<std::string()> answer;
    };

    std::string run(connection &c, const args &a, bool &parked);
    std::string status();
    std::string cmd_node(const args &a);
    std::string cmd_cluster(const args &a);
    std::string cmd_wait(connection &c, const args &a, bool &parked);
    std::string cmd_kernel(const args &a);
    std::string cmd_fault(const args &a);
    std::string cmd_journal(const args &a);
    void resume(connection &c);

    sim &s_;
    std::vector<wait> waits_;
};

/* Splits a control line into words; "double" and 'single' quotes group. */
std::vector<std::string> split_words(const std::string &line);

} // namespace qorsim
