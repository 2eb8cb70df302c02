/*
 * qorsim-svcd: the outside daemons of one node, as an ordinary client of
 * the node's device socket. Each role serves one interconnect name from
 * sessions on threads of their own (one endpoint per session); a session
 * ends by ending its thread, which closes its connection and so its
 * endpoint.
 *
 * Role session states and the functions that move them:
 *   stopped  --run_role(): settings allow--> binding
 *   binding  --bind_session(): name bound or backup registered--> serving
 *   serving  --serve(): stop setting, or stop request--> (thread ends) stopped
 *   serving  --a call fails (node down, endpoint gone)--> fatal: the worker
 *            exits and the supervisor starts it again once the node is online
 */
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qorsim/layouts.h"
#include "qorsim/status.h"
#include "settings.h"

namespace qorsim::svcd {

/* The process: where it runs and how to reach the simulator. */
struct context {
    std::string state;
    std::string device;
    int node = -1;
    int dev = -1;
    bool sandbox = false; /* in a node sandbox: commands run in the node */
    std::atomic<bool> fatal{false};
    std::string fatal_why;
    std::mutex mu;              /* guards fatal_why and the wake-up lists */
    std::condition_variable cv; /* settings changed */
    uint64_t settings_gen = 0;
};

context &ctx();
void set_fatal(const std::string &why);

/* ---- the device ---- */
int hook(int h, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0);
uint64_t my_endpoint();
int find_name(const std::string &name, uint64_t *handle);
/* Issues a prepared typed-ioctl buffer: 0, or the io_status of a failure. */
int issue(std::vector<uint8_t> &buf);
/* A typed ioctl of total bytes to node; the buffer on return. rc 0 or the io_status. */
int ioctl_to(uint32_t cmd, std::vector<uint8_t> &buf, uint32_t total, uint8_t node);
uint16_t online_mask();
int master_node();

/* ---- control commands (device frames) ---- */
/* One control command; its JSON answer, or "" when the simulator is gone. */
std::string control(const std::string &line, int timeout_s = 30);
bool control_ok(const std::string &line, int timeout_s = 30);

/* ---- roles ---- */
class session;

class role {
public:
    virtual ~role() = default;
    virtual const char *conf() const = 0; /* settings and log name */
    virtual std::string name() const = 0; /* interconnect name */
    virtual bool cluster_wide() const = 0;
    /* Handles one received message; must reply (or end the session). */
    virtual void handle(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data) = 0;
    virtual void became_primary(session &) {}
    virtual void session_ended() {}
    virtual void stats_json(std::string &) {}
    virtual void idle() {}

    svc::settings settings() const;
    bool stopped() const;
    void log(const std::string &json_fields);
    void count(uint32_t code, bool refused);
    void write_stats();

private:
    std::mutex mu_;
    uint64_t requests_ = 0, refused_ = 0;
    std::map<uint32_t, uint64_t> codes_;
};

class session {
public:
    explicit session(role &r) : r_(r) {}
    role &owner() { return r_; }
    bool primary() const { return primary_; }
    /* Replies with data; reason is the status (usr_reason). Any thread of
     * the process may reply, also after the session ended. */
    static int reply(uint32_t msg_id, int reason, const void *data, size_t len);
    /* The refusal of a request that cannot be accepted at all. */
    static int refuse(uint32_t msg_id) { return reply(msg_id, qorsim::st::INVALID, nullptr, 0); }
    /* The session ends after this message, without replying to it. */
    void end_after_this() { ending_ = true; }

    void run(); /* binds, then serves until stopped */

private:
    bool bind_session();
    void serve();

    role &r_;
    uint64_t ep_ = 0;
    bool primary_ = false;
    bool ending_ = false;
};

/* Runs a role for the life of the worker: sessions while not stopped. */
void run_role(role &r);
/* Wakes every session so that it looks at its settings again. */
void wake_sessions();
void register_endpoint(uint64_t ep, bool add);

role *make_pmc();
role *make_sysmgr();
role *make_pr();
role *make_fips();
role *make_netc();
role *make_filter();
role *make_mcfilt(); /* started beside "filter" */
role *make_fsvc();
role *make_tocping();

/* ---- management calls ---- */
/* Replies with the call buffer: mc_status, an optional text, mc_size = used. */
void mcall_reply(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data, int status,
                 const std::string &text, uint32_t used);
std::string setting(const svc::settings &st, const std::string &key, const std::string &dflt);
long long setting_int(const svc::settings &st, const std::string &key, long long dflt);

} // namespace qorsim::svcd
