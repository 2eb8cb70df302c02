/*
 * Interconnect IPC: endpoints, the names bound to them, and the messages
 * between them.
 *
 * Invariants:
 *  1. Each connection (so each client thread) has at most one endpoint; the
 *     endpoint dies with its connection or its node.
 *  2. A handle is never reused. A name's binding keeps the handle it was
 *     bound with; promoting a backup keeps it.
 *  3. A message id is in use from the send until the message is finished:
 *     a request and its reply share one id and one record.
 *  4. A requester is never left waiting: when the endpoint holding its
 *     request dies, it gets an error reply (sys_reason 38, or 39 when the
 *     node went down).
 *
 * Request record states and the functions that move them:
 *   queued    --deliver()-->        delivered   (listen on the server)
 *   delivered --do_reply()-->       replied     (reply queued to the requester)
 *   replied   --deliver()-->        reply_seen  (listen on the requester)
 *   reply_seen --read reply--> finished  (a read with no buffers only consumes it)
 *   a one-way message: queued --deliver()--> delivered --read request--> finished
 * Every delivered message is kept until it is read, replied to or
 * cancelled, with or without data, as the kernel keeps it.
 *   queued/delivered --destroy() of the server--> replied (error reply)
 *   any --cancel--> finished (a delivered one stays, marked cancelled, until replied)
 */
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core.h"

namespace qorsim {

class json;

class ipc_service {
public:
    explicit ipc_service(sim &s);

    bool bound(const std::string &name) const { return names_.count(name) != 0; }
    void status_json(json &j) const;
    using names_fn = std::function<void()>;
    void on_names_changed(names_fn fn) { names_fns_.push_back(std::move(fn)); }

private:
    enum class mkind { request, oneway, notice };
    enum class mstate { queued, delivered, replied, reply_seen };

    struct qitem {
        uint32_t id;
        bool reply;
    };

    struct endpoint {
        uint64_t handle = 0;
        uint32_t serial = 0;
        int node = -1;
        uint64_t conn = 0;
        pid_t pid = 0;
        uint32_t tid = 0;
        std::string name;
        std::deque<qitem> queue;
        std::unordered_set<uint32_t> received; /* delivered requests not yet replied */
        std::unordered_set<uint32_t> sent;     /* records this endpoint requested */
        uint32_t send_limit = 256;
        uint32_t recv_limit = 256;
        uint32_t outstanding = 0;
        uint64_t listen_conn = 0;
        uint64_t listen_token = 0;
        uint64_t wait_token = 0; /* parked hook 97 */
        std::string wait_name;
    };

    struct message {
        uint32_t id = 0;
        mkind kind = mkind::request;
        mstate state = mstate::queued;
        qorsim_ipc_msg_t desc{};
        std::vector<uint8_t> data;
        bool data_read = false;
        uint64_t from_ep = 0; /* requester; 0 when gone */
        pid_t from_pid = 0;
        uint64_t to_ep = 0;
        pid_t to_pid = 0;
        bool cancelled = false;
        bool counted = false; /* counts in the requester's outstanding */
        qorsim_ipc_msg_t rdesc{};
        std::vector<uint8_t> rdata;
        std::string dest_name;
    };

    struct binding {
        std::string name;
        uint64_t handle = 0;
        uint64_t primary = 0;
        std::vector<uint64_t> backups;
    };

    struct resolved {
        int status;
        endpoint *ep;
        binding *b;
    };

    /* hooks */
    outcome h_get(connection &c, hook_call &k);
    outcome h_find(connection &c, hook_call &k);
    outcome h_unbind(connection &c, hook_call &k);
    outcome h_debug(connection &c, hook_call &k);
    outcome h_info(connection &c, hook_call &k);
    outcome h_backup(connection &c, hook_call &k);
    outcome h_is(connection &c, hook_call &k, bool primary);
    outcome h_cancel(connection &c, hook_call &k);
    outcome h_register(connection &c, hook_call &k, bool wait);
    outcome h_limits(connection &c, hook_call &k);
    outcome h_send(connection &c, hook_call &k, bool oneway);
    outcome h_listen(connection &c, hook_call &k, bool on_handle);
    outcome h_read(connection &c, hook_call &k, bool reply);
    outcome h_reply(connection &c, hook_call &k);

    endpoint *ep_of(const connection &c);
    endpoint *ensure_ep(connection &c);
    endpoint *ep_by(uint64_t handle);
    resolved resolve(uint64_t handle);
    binding *binding_of_handle(uint64_t handle);
    int read_name(const hook_call &k, std::string &name, bool &present);
    int find_binding(const hook_call &k, std::string &name, binding **b);
    int read_list(const hook_call &k, uint64_t count, std::vector<uint8_t> *data, uint64_t *size8);
    uint32_t new_id();
    uint32_t word(const endpoint &e) const { return static_cast<uint32_t>(e.node & 0xFF) | (e.tid << 8); }

    void bind(endpoint &e, const std::string &name);
    void free_binding(std::string name); /* by value: it may be the binding's own */
    void drop_primary(binding &b);       /* promote a backup, or free the name */
    void promote(binding &b, endpoint &e);
    void enqueue(endpoint &e, qitem q);
    void try_deliver(endpoint &e);
    void deliver(endpoint &e, hook_call &k);
    void error_reply(message &m, int reason);
    void finish_msg(uint32_t id);
    void destroy(uint64_t handle, int reason);
    void journal_unread(const endpoint &ep);
    void end_parked(endpoint &ep, int reason);
    void answer_held(endpoint &ep, int reason);
    void forget_messages(endpoint &ep);
    void release(uint64_t handle, int reason);
    qorsim_ipc_msg_t reply_desc(const message &m, uint32_t src);
    void retire(message &m);
    void names_changed();
    /* The endpoint that has yet to read a delivered message, or 0. */
    static uint64_t unread_by(const message &m);

    sim &s_;
    std::unordered_map<uint64_t, endpoint> eps_;
    std::map<std::string, binding> names_;
    std::unordered_map<uint64_t, std::string> by_handle_;
    std::unordered_map<uint32_t, message> msgs_;
    std::unordered_set<uint32_t> notices_; /* delivered notices a server may still reply to */
    uint32_t next_serial_ = 1;
    uint32_t next_gen_ = 1;
    uint32_t next_id_ = 1;
    std::vector<names_fn> names_fns_;
};

} // namespace qorsim
