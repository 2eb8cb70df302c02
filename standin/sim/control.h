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
    /* A command that may park its connection (parked = true) and answer
     * later with sim::send_control_line. */
    using parking_fn = std::function<std::string(connection &, const args &, bool &parked)>;
    /* A wait: sets cond (and may set answer) or returns an error answer. */
    using wait_fn = std::function<std::string(const args &, std::function<bool()> &cond,
                                              std::function<std::string()> &answer)>;

    explicit control_service(sim &s);
    void line(connection &c, const std::string &text);
    /* Re-evaluates the parked waits; cheap when none is parked. */
    void poke();
    /* A control line from a node's device connection (a CONTROL frame),
     * already let through by the sim's gate; answered as a frame. */
    void device_line(connection &c, const args &a);
    /* Registers a command by its first one or two words ("event", "node uptime"). */
    void add(const std::string &words, command_fn fn);
    void add_parking(const std::string &words, parking_fn fn) { cmds_[words] = std::move(fn); }
    /* Registers "wait WHAT …". */
    void add_wait(const std::string &what, wait_fn fn) { wait_fns_[what] = std::move(fn); }
    /* Adds members to the answer of status, and to each node's object in it. */
    void add_status(std::function<void(json &)> fn) { status_fns_.push_back(std::move(fn)); }
    void add_node_status(std::function<void(int, json &)> fn) { node_status_fns_.push_back(std::move(fn)); }

private:
    struct wait {
        uint64_t conn;
        uint64_t token;
        std::function<bool()> cond;
        std::function<std::string()> answer;
        /* A journal wait: sees each new entry and its line. */
        std::function<void(const journal_entry &, const std::string &)> on_entry;
    };

    using builtin_fn = std::string (control_service::*)(connection &, const args &, bool &);
    using fault_fn = std::string (control_service::*)(const ctl::opts &, fault &, json &);

    std::string run(connection &c, const args &a, bool &parked);
    std::string status();
    std::string cmd_ping(connection &c, const args &a, bool &parked);
    std::string cmd_status(connection &c, const args &a, bool &parked);
    std::string cmd_node(connection &c, const args &a, bool &parked);
    std::string cmd_cluster(connection &c, const args &a, bool &parked);
    std::string cmd_wait(connection &c, const args &a, bool &parked);
    std::string cmd_kernel(connection &c, const args &a, bool &parked);
    std::string cmd_fault(connection &c, const args &a, bool &parked);
    std::string cmd_journal(connection &c, const args &a, bool &parked);
    std::string cmd_shutdown(connection &c, const args &a, bool &parked);
    std::string fault_list(const args &a);
    std::string fault_clear(const args &a);
    std::string fault_ioctl(const ctl::opts &o, fault &f, json &j);
    std::string fault_hook(const ctl::opts &o, fault &f, json &j);
    std::string fault_ipc(const ctl::opts &o, fault &f, json &j);
    void resume(connection &c);
    void journal_added(const journal_entry &e);

    sim &s_;
    std::vector<wait> waits_;
    std::map<std::string, parking_fn> cmds_;
    std::map<std::string, wait_fn> wait_fns_;
    std::vector<std::function<void(json &)>> status_fns_;
    std::vector<std::function<void(int, json &)>> node_status_fns_;
};

/* Splits a control line into words; "double" and 'single' quotes group. */
std::vector<std::string> split_words(const std::string &line);

} // namespace qorsim
