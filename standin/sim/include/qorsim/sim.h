/*
 * The simulated cluster as a library: qorsimd's main, and tests that run the
 * simulator on a thread of their own process.
 */
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qorsim {

struct sim_options {
    std::string state_dir;
    uint16_t nodes = 0x000F;        /* present (configured) nodes */
    uint16_t up = 0xFFFF;           /* of those, the ones that boot at start */
    bool keep_procs = false;        /* a node going down does not kill its host processes */
    bool sandbox = false;           /* every node in its own namespaces, under qorsim-init (root) */
    std::string services_file;      /* services of every node (sandbox); empty: nodes/<N>/services or svcd */
    std::vector<std::string> binds; /* more folders seen read-only in the sandboxes */
    bool handle_signals = true;     /* SIGTERM/SIGINT stop the loop (not in-process) */
    bool quiet = false;
    uint32_t ioctl_version = 804;
    uint32_t series = 24;
    int boot_delay_ms = 300;
    uint32_t tick_mhz = 0; /* 0: calibrate */
    /* The cluster's identity and kernel settings (also in sim.conf). */
    uint32_t serial = 1234567;
    std::string sernum_text;     /* empty: the serial in decimal */
    std::string sernum_alt_text; /* alternate serial text; empty by default */
    uint32_t sernum_alt_sysid = 0;
    uint32_t quorum = 0;
    std::string sysname = "qorsim";
    uint32_t loggens = 10;
    bool pr_server_required = false; /* table calls need a live "pr" */
    std::vector<pid_t> protect_pids; /* never killed by a node going down */
    std::string ready_file;
    int ready_fd = -1;
    /* Bounds on what clients make the simulator hold; past one, the
     * connection concerned is closed and the journal says why. */
    uint64_t max_pending_in = 1ull << 30;   /* bytes of incomplete frames, all connections */
    uint64_t max_queued_out = 320ull << 20; /* bytes of replies queued to one connection */
    uint64_t max_parked_in = 1ull << 20;    /* bytes read from a connection while its call is parked */
};

class sim;

/* Owns one simulator. open() binds the sockets; run() serves until shutdown. */
class simulator {
public:
    explicit simulator(sim_options o);
    ~simulator();
    simulator(const simulator &) = delete;
    simulator &operator=(const simulator &) = delete;

    int open();
    int run();
    void request_stop(); /* from any thread */
    const std::string &error() const;

private:
    std::unique_ptr<sim> s_;
};

/* STATE/sim.conf: written at the first start, read when no nodes are named. */
bool load_sim_conf(const std::string &state_dir, sim_options &o, std::string &err);
bool save_sim_conf(const std::string &state_dir, const sim_options &o, std::string &err);

/* Whether this process may build node sandboxes (root, and mount, UTS, PID
 * and network namespaces with an overlay over / allowed); why not in *why. */
bool sandbox_supported(std::string *why);

/* "0-3", "0,2,5", "1" → mask; false on a malformed list or a node above 7. */
bool parse_node_list(const std::string &text, uint16_t *mask);

} // namespace qorsim
