/*
 * Role sessions of qorsim-svcd: binding a role's name (node-wide roles with
 * hook 81, cluster-wide ones with hook 96 so that the other nodes' daemons
 * stand by as backups), the receive loop, and the role's settings, log and
 * counters. A session is woken to look at its settings again by a one-way
 * message of code wake_code that the settings watcher sends.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "qorsim/hooks.h"
#include "qorsim/status.h"
#include "svcd.h"

namespace qorsim::svcd {

namespace {

// Runs the life of a role. run_role starts a fresh thread and session each time, waits for it to
// end, and begins again unless the role is stopped or a fatal error is set. Inside a session, run
// binds the name, registers the endpoint for wake-ups and enters serve, which passes requests to
// the role's handle. wake_sessions reaches both kinds of waiter: sessions in a listen through
// live_eps, and stopped roles through settings_gen and its condition variable.
constexpr uint32_t wake_code = 0x7FFF5157u;
// Passed to each listen, so a quiet session gets its idle call and another look at the stop
// setting even when no wake message arrives.
constexpr int listen_ms = 5000;
// In bytes and inclusive: 8388608 words of eight bytes pass, one word more is refused.
constexpr uint64_t max_request = 64ull << 20;

// Guards live_eps. It is held only to change or copy the set, not while messages are sent.
std::mutex eps_mu;
std::set<uint64_t> live_eps;

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

/* ---- role ---- */

svc::settings role::settings() const
{
    // Reads the file at every call, so an edit takes effect at the next call without a restart.
    return svc::read_settings(ctx().state, conf());
}

// Only the exact text "1" stops a role; "true" or "01" leaves it running. "stopped" applies to
// every node, while "stopped.2" applies to node 2 alone.
bool role::stopped() const
{
    svc::settings st = settings();
    auto on = [&](const std::string &k) {
        auto it = st.find(k);
        return it != st.end() && it->second == "1";
    };
    return on("stopped") || on("stopped." + std::to_string(ctx().node));
}

// fields must already be JSON members without braces, with their strings escaped; they are pasted
// in after "t" and "node". An empty string gives a line with just those two.
void role::log(const std::string &fields)
{
    std::string line = "{\"t\":" + std::to_string(now_ms()) + ",\"node\":" + std::to_string(ctx().node);
    if (!fields.empty())
        line += "," + fields;
    line += "}";
    svc::append_log(ctx().state, conf(), line);
}

// The inner block releases mu_ before write_stats, which locks the same non-recursive mutex;
// calling it with the lock held would deadlock.
void role::count(uint32_t code, bool refused)
{
    {
        std::lock_guard<std::mutex> g(mu_);
        requests_++;
        if (refused)
            refused_++;
        codes_[code]++;
    }
    write_stats();
}

void role::write_stats()
{
    std::string s;
    {
        std::lock_guard<std::mutex> g(mu_);
        s = "{\"name\":\"" + svc::json_escape(name()) + "\",\"pid\":" + std::to_string(getpid()) +
            ",\"requests\":" + std::to_string(requests_) + ",\"refused\":" + std::to_string(refused_) +
            ",\"codes\":{";
        // JSON member names must be strings, so codes are quoted: code 15 seen three times and 198
        // once give "15":3,"198":1.
        bool first = true;
        for (auto &[c, n] : codes_) {
            s += (first ? "\"" : ",\"") + std::to_string(c) + "\":" + std::to_string(n);
            first = false;
        }
        s += "}";
    }
    // The outer object is still open here and mu_ is free. Whatever the role appends needs a
    // leading comma to keep the text valid JSON.
    stats_json(s);
    s += "}";
    // The error is dropped: the counters stay in memory and the next write carries them again.
    std::string err;
    svc::write_atomic(svc::svc_dir(ctx().state) + "/" + conf() + "." + std::to_string(ctx().node) + ".stats",
                      s + "\n", false, err);
}

// The default stands in for a missing key only; a key present with an empty value returns the
// empty text.
std::string setting(const svc::settings &st, const std::string &key, const std::string &dflt)
{
    auto it = st.find(key);
    return it == st.end() ? dflt : it->second;
}

// Base 0 accepts "0x10" as 16 and "010" as 8. The whole value must be a number, so "5 ms" gives
// the default, as an empty value does.
long long setting_int(const svc::settings &st, const std::string &key, long long dflt)
{
    auto it = st.find(key);
    if (it == st.end() || it->second.empty())
        return dflt;
    char *end = nullptr;
    long long v = strtoll(it->second.c_str(), &end, 0);
    return end && *end == 0 ? v : dflt;
}

/* ---- session ---- */

int session::reply(uint32_t msg_id, int reason, const void *data, size_t len)
{
    // Replies travel in words of eight bytes: 13 bytes become 2 words, the last 3 bytes zero. An
    // empty reply still allocates one word but passes a buffer count of 0.
    size_t n8 = (len + 7) / 8;
    std::vector<uint64_t> buf(n8 ? n8 : 1, 0);
    if (len)
        memcpy(buf.data(), data, len);
    qorsim_ipc_buff_t b{reinterpret_cast<uintptr_t>(buf.data()), n8};
    return hook(qorsim::hook::IPC_REPLY, msg_id, static_cast<uint64_t>(reason),
                reinterpret_cast<uintptr_t>(&b), n8 ? 1 : 0);
}

// False means either a fatal error was set or the role was stopped meanwhile; run gives up in both
// cases and run_role tells them apart.
bool session::bind_session()
{
    ep_ = my_endpoint();
    if (!ep_) {
        set_fatal("no endpoint for " + r_.name());
        return false;
    }
    // At most seven bytes are copied, so the eighth stays NUL; names that agree in their first
    // seven characters would collide.
    char nm[8] = {};
    std::string name = r_.name();
    memcpy(nm, name.data(), std::min<size_t>(name.size(), 7));
    uint64_t h = 0;
    if (!r_.cluster_wide()) {
        for (int tries = 0; !ctx().fatal; tries++) {
            int rc =
                hook(qorsim::hook::IPC_GET, reinterpret_cast<uintptr_t>(nm), reinterpret_cast<uintptr_t>(&h));
            if (rc == 0) {
                primary_ = true;
                return true;
            }
            // Only DUP is retried, 100 times at 100 ms, so a name still held after about ten
            // seconds becomes fatal.
            if (rc != qorsim::st::DUP || tries >= 100) { /* still held by an endpoint going away */
                set_fatal("cannot bind " + name + ": " + std::to_string(rc));
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (r_.stopped())
                return false;
        }
        return false;
    }
    /* The master's daemon binds; the others wait for it and stand by. */
    if (master_node() != ctx().node)
        control("wait name " + name + " --timeout 5", 5);
    // The wait may have taken seconds, so both conditions are looked at again. Its outcome is not
    // used: registration follows either way.
    if (ctx().fatal || r_.stopped())
        return false;
    int rc =
        hook(qorsim::hook::IPC_REGISTER, reinterpret_cast<uintptr_t>(nm), reinterpret_cast<uintptr_t>(&h));
    if (rc != 0) {
        set_fatal("cannot register " + name + ": " + std::to_string(rc));
        return false;
    }
    // Any answer but 1 makes this a standby, which serve can later turn into the primary.
    primary_ = hook(qorsim::hook::IPC_IS_PRIMARY, ep_) == 1;
    return true;
}

// The stop setting is checked before every listen, so a wake message needs no content: it only has
// to make the listen return.
void session::serve()
{
    while (!ctx().fatal) {
        if (r_.stopped())
            return;
        qorsim_ipc_msg_t m{};
        int rc = hook(qorsim::hook::IPC_LISTEN, reinterpret_cast<uintptr_t>(&m), 1 | 4, listen_ms);
        if (rc == qorsim::st::BLOCKED) {
            r_.idle();
            continue;
        }
        if (rc != 0) {
            set_fatal(r_.name() + ": listen gave " + std::to_string(rc));
            return;
        }
        if (m.sys_reason == qorsim::st::PRIMARY) { /* promoted: this endpoint now holds the name */
            primary_ = true;
            r_.log("\"event\":\"promoted\"");
            r_.became_primary(*this);
            continue;
        }
        // Both tests are needed: a message with this code and a payload is handled as an ordinary
        // request.
        if (m.msg_code == wake_code && m.msg_size8 == 0) {
            hook(qorsim::hook::IPC_READ_REQ, m.msg_id, 0, 0); /* consumed */
            continue;
        }
        std::vector<uint8_t> data;
        // Checked before allocating, and the sign before the cast, which would turn a negative
        // size into a huge one.
        if (m.msg_size8 < 0 || static_cast<uint64_t>(m.msg_size8) * 8 > max_request) {
            refuse(m.msg_id);
            r_.count(m.msg_code, true);
            continue;
        }
        if (m.msg_size8 > 0) {
            data.resize(static_cast<size_t>(m.msg_size8) * 8);
            qorsim_ipc_buff_t b{reinterpret_cast<uintptr_t>(data.data()), static_cast<uint64_t>(m.msg_size8)};
            // A positive result is the byte count and trims data to it; otherwise data is left
            // empty, and handle still runs.
            int got = hook(qorsim::hook::IPC_READ_REQ, m.msg_id, reinterpret_cast<uintptr_t>(&b), 1);
            data.resize(got > 0 ? static_cast<size_t>(got) : 0);
        } else {
            hook(qorsim::hook::IPC_READ_REQ, m.msg_id, 0, 0); /* consumed */
        }
        r_.handle(*this, m, data);
        if (ending_)
            return;
    }
}

void session::run()
{
    if (!bind_session())
        return;
    // A stop set before this line is not lost, since serve reads the settings before its first
    // listen.
    register_endpoint(ep_, true);
    r_.log("\"event\":\"bound\",\"primary\":" + std::string(primary_ ? "true" : "false"));
    if (primary_)
        r_.became_primary(*this);
    r_.write_stats();
    serve();
    register_endpoint(ep_, false);
    r_.session_ended();
    r_.log("\"event\":\"session ended\"");
}

/* ---- the role's life ---- */

void register_endpoint(uint64_t ep, bool add)
{
    std::lock_guard<std::mutex> g(eps_mu);
    if (add)
        live_eps.insert(ep);
    else
        live_eps.erase(ep);
}

void wake_sessions()
{
    std::vector<uint64_t> eps;
    {
        std::lock_guard<std::mutex> g(eps_mu);
        eps.assign(live_eps.begin(), live_eps.end());
    }
    // Sends use a copy so that sessions can register or leave meanwhile. Results are ignored; the
    // listen timeout covers a wake that does not arrive.
    for (uint64_t ep : eps) {
        qorsim_ipc_msg_t m{};
        m.msg_code = wake_code;
        m.msg_ver = 1;
        hook(qorsim::hook::IPC_SEND, ep, reinterpret_cast<uintptr_t>(&m), 0, 0);
    }
    context &c = ctx();
    {
        // Changing the counter under the waiters' mutex keeps a notify from falling between their
        // check and their sleep.
        std::lock_guard<std::mutex> g(c.mu);
        c.settings_gen++;
    }
    c.cv.notify_all();
}

void run_role(role &r)
{
    context &c = ctx();
    while (!c.fatal) {
        if (r.stopped()) {
            std::unique_lock<std::mutex> lk(c.mu);
            // A change made after stopped() but before this line is already in gen and wakes
            // nobody; the five-second limit bounds that delay.
            uint64_t gen = c.settings_gen;
            c.cv.wait_for(lk, std::chrono::seconds(5), [&] { return c.fatal || c.settings_gen != gen; });
            continue;
        }
        auto t0 = std::chrono::steady_clock::now();
        std::thread t([&r] {
            session s(r);
            s.run();
        });
        t.join();
        // Keeps a session that ends at once from spinning: one that lasted 50 ms is followed by a
        // 200 ms pause.
        if (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(200))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

} // namespace qorsim::svcd
