/*
 * qorsim::SimCluster: a simulated cluster for one test, in its own state
 * directory, started as a qorsimd process (host mode) or on a thread of the
 * test process. It is torn down by pid in the destructor, even after a
 * failed assertion; a failed test keeps its state directory and prints it.
 */
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qorsim {

class simulator;

/* A simulated disk made at start (disk add): the WWN, its disk id (none:
 * 0xFFFFFFFE), its paths "NODE:SLOT:PORT" (none: slot 0 port 0 of every
 * node), device type, size in blocks, whether it is defined, the base write
 * latency. */
struct SimDisk {
    uint64_t wwn = 0;
    uint32_t pdid = 0xFFFFFFFEu;
    std::vector<std::string> paths = {};
    std::string type = "fc";
    uint64_t blocks = 2097152;
    bool defined = false;
    int latency_ms = 1;
};

/* A node's TOC log copy as its kernel holds it. */
struct SimToclog {
    bool ok = false;
    uint32_t generation = 0;
    uint32_t last_offset = 0;
    uint32_t online = 0;
    uint32_t crc = 0;
    std::vector<uint8_t> bytes; /* L bytes */
};

struct SimClusterOptions {
    uint16_t nodes = 0x000F; /* configured nodes */
    bool sandbox = false;    /* node sandboxes (root): svcd runs in every node */
    uint32_t series = 24;
    bool in_process = false; /* run the simulator on a thread (implies keep_procs) */
    bool keep_procs = false; /* a node going down does not kill its host processes */
    uint16_t up = 0xFFFF;    /* nodes online at start (of the configured ones) */
    uint32_t ioctl_version = 804;
    int boot_delay_ms = 0;
    std::vector<std::string> extra_args = {};   /* more qorsimd options */
    uint16_t svcd = 0;                          /* nodes that run qorsim-svcd (the outside daemons) */
    std::vector<std::string> svc_settings = {}; /* "ROLE KEY VALUE", set before svcd starts */
    std::vector<SimDisk> disks = {};            /* made at start() */
    std::string parent_dir = {}; /* where the state directory is made; empty: $TMPDIR or /tmp */
    uint16_t fsvc = 0;           /* svcd nodes that also serve the node file service "<N>.node" */
    uint16_t tocping = 0;        /* svcd nodes that also run the role tocping (no TOC server beside it) */
    std::vector<std::string> services = {}; /* sandbox: more service lines "NAME restart|once|daemon ARGV…" */
};

/* How node exec runs a program. */
struct SimExecOptions {
    std::vector<std::string> env = {}; /* "K=V" */
    std::string stdin_file = {};
    int timeout_s = 0; /* 0: none */
    bool detach = false;
};

/* What node exec answered: pid in the node and on the host, exit status
 * (128 + signal), output (stdout and stderr, at most 1 MiB). */
struct SimExecResult {
    bool ok = false;
    std::string error;
    long long pid = 0;
    long long host_pid = 0;
    long long status = -1;
    std::string output;
};

class SimCluster {
public:
    explicit SimCluster(SimClusterOptions o = {});
    ~SimCluster();
    SimCluster(const SimCluster &) = delete;
    SimCluster &operator=(const SimCluster &) = delete;

    /* Makes a temporary state directory and starts; true once ready (and,
     * with svcd nodes, once their names are bound). */
    bool start();
    /* Starts the simulator again on the same state directory (after stop()
     * or kill()), with its svcd nodes. */
    bool restart();
    /* Shuts the simulator down (by pid if it does not answer). */
    void stop();
    /* SIGKILLs the simulator process (process mode). */
    void kill();

    const std::string &state_dir() const { return dir_; }
    std::string device(int node) const;
    std::string control_path() const;
    pid_t pid() const { return pid_; }

    /* One control command; returns its JSON answer ("" when unreachable). */
    std::string ctl(const std::string &command) const;
    bool ctl_ok(const std::string &command) const;
    /* "wait WHAT --timeout S" on the control socket. */
    bool wait(const std::string &what, std::chrono::seconds timeout = std::chrono::seconds(10)) const;
    bool node_down(int node) const;
    bool node_up(int node) const; /* returns once the node is online */

    /* qorsim-svcd of a node: started (its supervisor restarts the worker
     * whenever the node comes back online) and stopped by pid. */
    bool start_svcd(int node);
    void stop_svcd(int node);
    pid_t svcd_pid(int node) const { return svcd_[node]; }

    /* Disks and power fail. */
    std::string disk_image(uint64_t wwn) const;
    std::string pfail_storage(int node) const;
    SimToclog toclog(int node) const;
    /* powerfail now on the nodes of the mask with that reason. */
    bool powerfail(uint16_t mask, uint32_t reason = 1) const;
    /* cluster power-cycle; returns once every configured node that was up
     * at start is online again. */
    bool power_cycle() const;

    /* node exec N …, and node kill N PID SIG. */
    SimExecResult exec(int node, const std::vector<std::string> &argv, const SimExecOptions &o = {}) const;
    bool kill(int node, long long pid, int sig = 15) const;

    /* Whether sandboxes can be built here; why not in *why. */
    static bool sandbox_available(std::string *why = nullptr);
    static std::string bin_dir();

private:
    bool launch();
    bool start_simulator();
    bool wait_svcd_names();
    std::string svcd_roles(int node) const;
    bool add_disks();
    bool write_services() const;

    SimClusterOptions opt_;
    pid_t svcd_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    std::string dir_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::unique_ptr<simulator> inproc_;
    std::thread thread_;
    bool running_ = false;
};

/* The integer value of "key" in a flat JSON answer; false when absent. */
bool json_int(const std::string &json, const std::string &key, long long *value);

} // namespace qorsim
