/*
 * The simulator's core: connections, frame dispatch, the membership of the
 * cluster, parked calls, the journal and the fault switches (each in a file
 * of its own: connections.cpp, dispatch.cpp, membership.cpp, parked.cpp,
 * journal.cpp, faults.cpp; the set-up in core.cpp). Each service
 * (cluster, IPC, values, events, repository; later disks) registers handlers for
 * its ioctl codes and hook numbers with the core and is told of node and
 * connection changes.
 */
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "iobuf.h"
#include "loop.h"
#include "qorsim/layouts.h"
#include "qorsim/sim.h"
#include "qorsim/status.h"
#include "qorsim/wire.h"

namespace qorsim {

class ipc_service;
class control_service;

enum class outcome { done, parked };

/* A typed ioctl in progress. */
struct ioctl_call {
    uint32_t seq = 0;
    uint32_t cmd = 0;
    const char *name = "";
    int target = -1; /* resolved node */
    uint32_t io_total = 0;
    uint32_t io_len = 0; /* the caller's io_len, as sent */
    iobuf buf;
    uint32_t reply_len = 0;
    int rc = 0;
    int err = 0;
    int64_t started_ms = 0;

    qorsim_iohdr_t *hdr() { return reinterpret_cast<qorsim_iohdr_t *>(buf.data()); }
    template <typename T>
    T *at(size_t off)
    {
        return reinterpret_cast<T *>(buf.data() + off);
    }
    /* Makes the buffer n bytes long; false (and a failure) when io_total is short. */
    bool need(uint32_t n);
    void ok(uint32_t len);
    void fail(int status, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    void fail_errno(int status, int err_no, const char *text);
};

/* A hook call in progress: its in-blocks and the out-blocks of the reply. */
struct hook_call {
    struct in_block {
        uint16_t slot;
        const uint8_t *p;
        uint32_t len;
    };
    struct out_block {
        uint16_t slot;
        std::vector<uint8_t> data;
    };

    uint32_t seq = 0;
    int hook = 0;
    uint64_t arg[4] = {};
    iobuf body;
    std::vector<in_block> in;
    int result = 0;
    std::vector<out_block> out;
    std::string info; /* JSON members for the journal */

    const in_block *block(uint16_t slot) const;
    void put(uint16_t slot, const void *p, size_t n);
    template <typename T>
    void put(uint16_t slot, const T &v)
    {
        put(slot, &v, sizeof(v));
    }
};

/* The one call that a connection has parked. */
struct parked_call {
    uint64_t token = 0;
    std::unique_ptr<ioctl_call> ioctl;
    std::unique_ptr<hook_call> hook;
    uint64_t timer = 0;
    int target = -1;               /* node the call is aimed at */
    bool fail_on_down = false;     /* fails with 37 when the target goes down */
    std::function<void()> on_drop; /* the owner's clean-up when the call is dropped */
};

struct connection {
    uint64_t id = 0;
    int fd = -1;
    bool control = false;
    int node = -1;
    pid_t pid = 0; /* peer credentials */
    uid_t uid = 0;
    bool hello = false;
    uint32_t hello_pid = 0;
    uint32_t tid = 0;
    std::string prog;

    std::vector<uint8_t> in;
    size_t in_have = 0;
    size_t in_counted = 0; /* capacity of in counted in the simulator's total */
    std::deque<iobuf> out;
    size_t out_off = 0;
    uint64_t out_bytes = 0;  /* queued, not yet sent */
    bool over_bound = false; /* its replies went over the bound: closing */
    bool want_out = false;
    bool closing = false;

    std::unique_ptr<parked_call> park;
    uint64_t endpoint = 0;   /* handle of this connection's IPC endpoint */
    std::string ctl_pending; /* control lines waiting behind a parked wait */
    uint32_t ctl_seq = 0;    /* a device connection's CONTROL frame being answered */
};

enum class node_st { off, booting, online };

struct node_info {
    bool present = false;
    node_st state = node_st::off;
    uint32_t incn = 0;
    uint32_t recn = 0;
    uint16_t recn_mask = 0;
    int64_t online_since_ms = 0;
    int64_t online_since_s = 0;
    int64_t boot_wall_us = 0; /* wall clock when the node came online */
    uint64_t boot_timer = 0;
};

struct membership {
    std::array<node_info, QORSIM_MAX_NODES> nodes;
    uint8_t master = QORSIM_NODE_NONE;
    uint8_t prev_master = QORSIM_NODE_NONE;
    int64_t start_time = 0;
    uint32_t upgr_state = 0;
    uint32_t upgr_mask = 0;
    uint32_t upgr_group = 0;
    uint32_t manufacturing = 0;

    uint16_t present_mask() const;
    uint16_t online_mask() const;
    uint16_t powered_mask() const; /* booting or online */
    bool online(int n) const { return n >= 0 && n < QORSIM_MAX_NODES && nodes[n].state == node_st::online; }
    uint32_t cs_state() const { return online_mask() ? 1u : 0u; }
    void fill_cstate(int mynode, qorsim_cstate_t &cs) const;
};

struct journal_entry {
    uint64_t seq;
    double t;
    int node;
    uint32_t pid;
    uint32_t tid;
    std::string prog;
    const char *kind;
    std::string name;
    int target;
    int status;
    std::string info; /* JSON object or empty */
};

struct fault {
    int id = 0;
    std::string type; /* ioctl | hook | ipc */
    std::string what; /* command name or "*", hook number, IPC name */
    int node = -1;
    int from_node = -1;
    bool has_status = false;
    int status = 1;
    int err = 5; /* EIO */
    std::string text;
    int count = -1; /* -1: until cleared */
    int delay_ms = 0;
    int result = 0;
    /* ipc */
    int queue_full = 0;
    int send_fail = 0;
    int drop_replies = 0;
    bool collision = false;
    /* disk crash */
    std::string mode, then;
    int64_t block = -1;
    uint32_t seed = 1;
};

class sim {
public:
    using ioctl_fn = std::function<outcome(connection &, ioctl_call &)>;
    using hook_fn = std::function<outcome(connection &, hook_call &)>;

    explicit sim(sim_options o);
    ~sim();

    int open_sockets();
    int run();
    void request_stop();
    const std::string &error() const { return error_; }
    void set_error(std::string e) { error_ = std::move(e); }

    /* Registration by the services. */
    void on_ioctl(uint32_t cmd, ioctl_fn fn, bool needs_online_target = true);
    /* The journal entry of every call of cmd carries the caller's io_len. */
    void journal_io_len(uint32_t cmd) { io_len_journaled_.insert(cmd); }
    /* A gate sees every typed ioctl to an online node before its handler;
     * returning true means it answered the call (as a failure). */
    using gate_fn = std::function<bool(connection &, ioctl_call &)>;
    void on_gate(gate_fn fn) { gates_.push_back(std::move(fn)); }
    void on_hook(int hook, hook_fn fn);

    /* Parks the call in progress on c (a handler then returns outcome::parked
     * and the core keeps the call). on_timeout runs after timeout_ms (none
     * when negative). Returns the token that names this parking. */
    uint64_t park(connection &c, int64_t timeout_ms, std::function<void(connection &)> on_timeout);
    /* The parked call of a connection with that token, or null. */
    connection *parked_conn(uint64_t conn_id, uint64_t token);
    std::unique_ptr<parked_call> unpark(connection &c);
    std::unique_ptr<ioctl_call> unpark_ioctl(connection &c);
    std::unique_ptr<hook_call> unpark_hook(connection &c);
    /* Answers the call parked on c: unparks it (its timer cancelled), lets
     * fill set its result and sends the reply. fill takes an ioctl_call &
     * or a hook_call &, whichever the parked call is. */
    template <typename F>
    void answer_parked(connection &c, F fill);
    /* The same for the call parked with token on connection conn_id; false
     * when that call is no longer parked. */
    template <typename F>
    bool answer_parked(uint64_t conn_id, uint64_t token, F fill);
    void finish(connection &c, ioctl_call &call);
    void finish(connection &c, hook_call &call);

    connection *conn_by_id(uint64_t id);
    const std::unordered_map<uint64_t, std::unique_ptr<connection>> &conns() const { return conns_; }

    /* Membership. */
    membership &ms() { return ms_; }
    void node_up(int n);
    void node_down(int n, const char *why);
    /* SIGKILLs a process known by its connections (through its pidfd)
     * unless it is protected; false when it could not be. */
    bool kill_proc(pid_t pid);
    void membership_changed(); /* wakes the cluster waits */
    using change_fn = std::function<void()>;
    void on_change(change_fn fn) { change_fns_.push_back(std::move(fn)); }
    using node_down_fn = std::function<void(int node)>;
    void on_node_down(node_down_fn fn) { node_down_fns_.push_back(std::move(fn)); }
    /* Told when a node starts booting and when it comes online. */
    using node_state_fn = std::function<void(int node, node_st state)>;
    void on_node_state(node_state_fn fn) { node_state_fns_.push_back(std::move(fn)); }
    /* Control lines sent as device frames (CONTROL): the gate answers
     * whether the caller may give that command, and why not. */
    using node_control_gate =
        std::function<bool(connection &, const std::vector<std::string> &, std::string &)>;
    void set_node_control_gate(node_control_gate fn) { node_control_gate_ = std::move(fn); }
    using conn_closed_fn = std::function<void(connection &)>;
    void on_conn_closed(conn_closed_fn fn) { conn_closed_fns_.push_back(std::move(fn)); }

    /* Journal. */
    void journal(const char *kind, const connection *c, std::string_view name, int target, int status,
                 std::string info = {});
    const std::deque<journal_entry> &journal_ring() const { return journal_; }
    static std::string journal_line(const journal_entry &e);
    using journal_fn = std::function<void(const journal_entry &)>;
    void on_journal(journal_fn fn) { journal_fns_.push_back(std::move(fn)); }

    /* Faults. */
    std::vector<fault> &faults() { return faults_; }
    int add_fault(fault f);
    /* A matching fault, its count consumed; null when none. */
    const fault *take_fault(const std::string &type, const std::string &what, int target, int from_node);

    /* Posts an event as node n's kernel (set by the event service): the
     * EM_ result, the event's id in *id. */
    std::function<int(int n, const uint8_t *evt, size_t len, uint32_t *id)> kernel_post;

    /* Node n's clock offset from the host's in microseconds (set by the
     * node service from STATE/nodes/<N>/clock). */
    std::function<int64_t(int n)> node_clock_offset_us;

    /* Services registered with the core live as long as it does. */
    void keep(std::shared_ptr<void> service) { services_.push_back(std::move(service)); }

    event_loop &loop() { return loop_; }
    const sim_options &opts() const { return opt_; }
    sim_options &opts_mut() { return opt_; }
    uint32_t tick_mhz() const { return tick_mhz_; }
    /* The serial modulo 100000, or the alternate system number when an
     * alternate serial text is set. */
    uint32_t system_id() const
    {
        return opt_.sernum_alt_text.empty() ? opt_.serial % 100000 : opt_.sernum_alt_sysid;
    }
    control_service &control() { return *control_; }
    void shutdown_now();
    void send_control_line(connection &c, const std::string &line);
    ipc_service &ipc() { return *ipc_; }
    size_t parked_count() const;

private:
    void accept_on(int lfd, int node);
    void on_conn_event(uint64_t id, uint32_t events);
    void read_conn(connection &c);
    void write_conn(connection &c);
    void close_conn(connection &c, const char *why);
    bool parse_frames(connection &c);
    void parse_control(connection &c);
    void reject(connection &c, const char *why);
    void dispatch(connection &c, const qorsim_frame_hdr_t &h, iobuf body);
    void do_hello(connection &c, const qorsim_frame_hdr_t &h, const iobuf &body);
    void do_ioctl(connection &c, const qorsim_frame_hdr_t &h, iobuf body);
    void do_hook(connection &c, const qorsim_frame_hdr_t &h, iobuf body);
    void do_shell(connection &c, const qorsim_frame_hdr_t &h, const iobuf &body);
    void do_devioctl(connection &c, const qorsim_frame_hdr_t &h, const iobuf &body);
    void do_control(connection &c, const qorsim_frame_hdr_t &h, const iobuf &body);
    void run_ioctl(connection &c, std::unique_ptr<ioctl_call> call);
    void apply_ioctl_fault(connection &c, const fault &f, std::unique_ptr<ioctl_call> call);
    void send_frame(connection &c, uint16_t kind, uint32_t seq, const void *a, size_t alen, const void *b,
                    size_t blen);
    /* The frame's header and a, then body whole (moved, not copied). */
    void send_frame_buf(connection &c, uint16_t kind, uint32_t seq, const void *a, size_t alen, iobuf body);
    /* bytes, then tail; the bound of queued replies counts both as one. */
    void queue_bytes(connection &c, iobuf bytes, iobuf tail = iobuf());
    void reuse_in(connection &c, std::vector<uint8_t> storage);
    void count_in(connection &c);
    void trim_idle_in(connection &c);
    void kill_node_procs(int n);
    void track_proc(connection &c);
    void untrack_proc(connection &c);
    void check_ready();
    void boot(int n, int64_t delay_ms);
    int make_listener(const std::string &path);
    bool read_room(connection &c);
    void consumed(connection &c, size_t n);

    sim_options opt_;
    std::string error_;
    event_loop loop_;
    membership ms_;
    std::unordered_map<uint64_t, std::unique_ptr<connection>> conns_;
    uint64_t next_conn_ = 1;
    uint64_t pending_in_ = 0;  /* bytes held in the input buffers of all connections */
    uint64_t in_capacity_ = 0; /* capacity of the large input buffers of all connections */
    uint64_t next_token_ = 1;
    std::unordered_map<uint32_t, std::pair<ioctl_fn, bool>> ioctls_;
    std::unordered_set<uint32_t> io_len_journaled_;
    std::unordered_map<int, hook_fn> hooks_;
    std::vector<gate_fn> gates_;
    std::vector<change_fn> change_fns_;
    std::vector<node_down_fn> node_down_fns_;
    std::vector<node_state_fn> node_state_fns_;
    node_control_gate node_control_gate_;
    std::vector<conn_closed_fn> conn_closed_fns_;
    std::vector<journal_fn> journal_fns_;
    std::deque<journal_entry> journal_;
    uint64_t journal_seq_ = 0;
    std::vector<fault> faults_;
    int next_fault_ = 1;
    struct proc {
        int pidfd = -1;
        int nconns = 0;
    };
    std::unordered_map<pid_t, proc> procs_;
    std::vector<pid_t> protected_;
    std::vector<int> listeners_;
    std::vector<std::string> sock_paths_;
    int lock_fd_ = -1;
    int stop_fd_ = -1;
    int sig_fd_ = -1;
    bool ready_ = false;
    uint32_t tick_mhz_ = 1000;
    int64_t t0_ms_ = 0;
    std::vector<std::shared_ptr<void>> services_;
    std::unique_ptr<ipc_service> ipc_;
    std::unique_ptr<control_service> control_;
    friend class control_service;
};

template <typename F>
void sim::answer_parked(connection &c, F fill)
{
    if constexpr (std::is_invocable_v<F, hook_call &>) {
        if (std::unique_ptr<hook_call> k = unpark_hook(c)) {
            fill(*k);
            finish(c, *k);
        }
    } else {
        if (std::unique_ptr<ioctl_call> call = unpark_ioctl(c)) {
            fill(*call);
            finish(c, *call);
        }
    }
}

template <typename F>
bool sim::answer_parked(uint64_t conn_id, uint64_t token, F fill)
{
    connection *c = token ? parked_conn(conn_id, token) : nullptr;
    if (c)
        answer_parked(*c, std::move(fill));
    return c != nullptr;
}

void register_cluster(sim &s);
void register_platform(sim &s);
void register_values(sim &s);
void register_events(sim &s);
void register_repository(sim &s);
void register_svc_control(sim &s);
void register_toc_kernel(sim &s); /* disks, TOC log copies, power fail */
void register_node_mhz(sim &s);
/* node pci N FILE | node pci N set B:D.F OFF VALUE (sim/node_pci.cpp). */
void register_node_pci(sim &s);
void register_kaldur(sim &s);
void register_nodes(sim &s); /* sandboxes, node exec, host names, clocks, /proc copies */
/* Node's vr_mhz: its `node mhz` setting, else the tick rate. */
int32_t node_tick_mhz(const sim &s, int node);
/* Wall-clock microseconds, of the host and of node n's own clock. */
int64_t wall_us();
int64_t node_wall_us(const sim &s, int n);
const char *node_state_name(node_st s);

} // namespace qorsim
