/*
 * The control socket: one text command per line, one JSON line per answer.
 * Waits park the control connection and are answered by the loop when their
 * condition holds or their time-out passes.
 */
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core.h"

namespace qorsim {

class json;

/* Helpers for the services' own control commands. */
namespace ctl {
std::string error(const std::string &why);
std::string okay();
bool to_int(const std::string &s, long long &v);
bool to_node(const std::string &s, int &n);

/* Options of the form --name value after the positional words. */
struct opts {
    std::vector<std::string> pos;
    std::vector<std::pair<std::string, std::string>> kv;
    std::vector<std::string> flags;

    bool has(const std::string &k) const;
    const std::string *get(const std::string &k) const;
    /* An integer option within [lo, hi]; false when present but bad. */
    bool num(const char *k, long long &out, long long lo, long long hi) const;
};
/* Words from index `from`; names in `bare` take no value. */
opts parse(const std::vector<std::string> &a, size_t from, const std::vector<std::string> &bare);
} // namespace ctl

class control_service {
  public:
    using args = std::vector<std::string>;
    /* A command's answer (one JSON line). */
    using command_fn = std::function<std::string(const args &)>;
    /* A wait: sets cond (and may set answer) or returns an error answer. */
    using wait_fn = std::function<std::string(const args &, std::function<bool()> &cond,
                                              std::function<std::string()> &answer)>;

    explicit control_service(sim &s);
    void line(connection &c, const std::string &text);
    /* Re-evaluates the parked waits; cheap when none is parked. */
    void poke();
    /* Registers a command by its first one or two words ("event", "node uptime"). */
    void add(const std::string &words, command_fn fn) { cmds_[words] = std::move(fn); }
    /* Registers "wait WHAT …". */
    void add_wait(const std::string &what, wait_fn fn) { wait_fns_[what] = std::move(fn); }
    /* Adds members to the answer of status. */
    void add_status(std::function<void(json &)> fn) { status_fns_.push_back(std::move(fn)); }

  private:
    struct wait {
        uint64_t conn;
        uint64_t token;
        std::function<bool()> cond;
        std::function<std::string()> answer;
        /* A journal wait: sees each new entry and its line. */
        std::function<void(const journal_entry &, const std::string &)> on_entry;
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
    void journal_added(const journal_entry &e);

    sim &s_;
    std::vector<wait> waits_;
    std::map<std::string, command_fn> cmds_;
    std::map<std::string, wait_fn> wait_fns_;
    std::vector<std::function<void(json &)>> status_fns_;
};

/* Splits a control line into words; "double" and 'single' quotes group. */
std::vector<std::string> split_words(const std::string &line);

} // namespace qorsim
