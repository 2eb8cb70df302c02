/*
 * The system manager "QORMCAL" (master): the management calls the system
 * sends it, answered from the role's settings, and the manager's life as
 * an event consumer (identity HALVEX) on every online node while it holds
 * the name: it fetches and acknowledges, counts the ping events (type 264)
 * and keeps the last 1000 events in STATE/svc/sysmgr.events.
 *
 * Settings: ping_version (1220), refuse_all, count_pings (1), sysname (the
 * cluster's), nodeshutdown_fail, nodeshutdown_delay (s, 1), pshow_count,
 * pshow_status, active_tasks ("name:type, …"); the spare-part lookups'
 * spn_fixture and their per-opcode settings (spn_inventory.cpp).
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include "consumer.h"
#include "mcall_role.h"
#include "qorsim/em.h"
#include "spn_inventory.h"
#include "qorsim/ioctl_names.h"

namespace qorsim::svcd {

namespace {

// Answers management calls and follows system events for one manager role. serve() switches on the
// message code, fills the call buffer at fixed offsets and hands it to mcall_reply(); codes
// without a case go to spn_answer() and then to not_simulated(). Events take a separate path:
// became_primary() starts consumer_, whose callbacks run keep() and flush_events() until
// session_ended() stops it. The two paths meet in the atomic pings_, which keep() raises and the
// ping-count call reads.
constexpr int halvex = 1;
constexpr int ping_type = 264;
constexpr size_t kept_events = 1000;

// Reads the file on each call and takes the first line whose key matches. The split is at the
// first '=', so sysname=a=b gives a=b. A missing file or key gives qorsim.
std::string cluster_sysname()
{
    std::ifstream f(ctx().state + "/sim.conf");
    std::string line;
    while (std::getline(f, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && svc::trim(line.substr(0, eq)) == "sysname")
            return svc::trim(line.substr(eq + 1));
    }
    return "qorsim";
}

// Falls back twice: a failed ioctl gives 0, and an empty text gives the number word without its
// low three bits, so a word of 80 becomes 10. strnlen keeps the read inside the field when the
// text has no terminator.
std::string serial_text()
{
    std::vector<uint8_t> b;
    if (ioctl_to(cmd::SCCMD_GETSERNUM, b, QORSIM_SERNUM_SIZE, QORSIM_NODE_ANY) != 0)
        return "0";
    auto *sn = reinterpret_cast<qorsim_sernum_t *>(b.data());
    std::string t(sn->sernum_text, strnlen(sn->sernum_text, sizeof(sn->sernum_text)));
    return t.empty() ? std::to_string(sn->sernum_word >> 3) : t;
}

class sysmgr_role : public mcall_role {
public:
    sysmgr_role() : mcall_role("sysmgr", "QORMCAL", 2, 462) {}
    void became_primary(session &) override;
    void session_ended() override { consumer_.stop(); }
    void stats_json(std::string &s) override
    {
        s += ",\"pings\":" + std::to_string(pings_.load()) + ",\"events\":" + std::to_string(events_.load());
    }

protected:
    int serve(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data,
              const svc::settings &st) override;

private:
    int nodeshutdown(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data,
                     const svc::settings &st);
    int read_active(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data,
                    const svc::settings &st);
    void keep(const qorsim_evt_t &e, int node);
    void flush_events(bool force);

    // Atomic because serve() and stats_json() read them without taking ev_mu_, which guards
    // recent_, dirty_ and flushed_.
    std::atomic<uint64_t> pings_{0}, events_{0};
    std::mutex ev_mu_;
    std::deque<std::string> recent_;
    bool dirty_ = false;
    std::chrono::steady_clock::time_point flushed_{};
    // Declared last so that it is built after, and destroyed before, the mutex and the list that
    // its callbacks use.
    event_consumer consumer_{halvex, [this](const qorsim_evt_t &e, int node) { keep(e, node); },
                             [this](bool ending) { flush_events(ending); }};
};

int sysmgr_role::serve(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data,
                       const svc::settings &st)
{
    switch (m.msg_code) {
    case QORSIM_MC_PING:
        put32(data, QORSIM_MP_VERSION_OFF,
              static_cast<uint32_t>(setting_int(st, "ping_version", QORSIM_MCALL_VERSION)));
        mcall_reply(s, m, data, 0, "", used_at_least(data, QORSIM_MP_VERSION_OFF + 4));
        return 0;
    case QORSIM_MC_SYSINFO: {
        uint32_t used = used_at_least(data, QORSIM_SYSINFO_SIZE);
        // Grows the buffer with zeros but does not shrink it, so that the fixed-offset writes
        // below stay inside it after a short message.
        data.resize(std::max<size_t>(data.size(), used), 0);
        std::string name = setting(st, "sysname", cluster_sysname()), serial = serial_text();
        memset(data.data() + QORSIM_SI_SYSNAME_OFF, 0, 32);
        // At most 31 of the 32 cleared bytes are filled, which leaves a terminating zero; a name
        // of 40 characters loses its last 9. The serial gets 11 of 12 the same way.
        memcpy(data.data() + QORSIM_SI_SYSNAME_OFF, name.data(), std::min<size_t>(name.size(), 31));
        memset(data.data() + QORSIM_SI_SERNUM_OFF, 0, 12);
        memcpy(data.data() + QORSIM_SI_SERNUM_OFF, serial.data(), std::min<size_t>(serial.size(), 11));
        mcall_reply(s, m, data, 0, "", used);
        return 0;
    }
    case QORSIM_MC_NODESHUTDOWN: return nodeshutdown(s, m, data, st);
    case QORSIM_MC_GETEVTPING:
        put32(data, QORSIM_EVTPING_OFF, static_cast<uint32_t>(pings_.load()));
        mcall_reply(s, m, data, 0, "", used_at_least(data, QORSIM_EVTPING_OFF + 4));
        return 0;
    case QORSIM_MCLD_PSHOW: {
        int status = static_cast<int>(setting_int(st, "pshow_status", 0));
        put32(data, QORSIM_PSHOW_COUNT_OFF, static_cast<uint32_t>(setting_int(st, "pshow_count", 0)));
        mcall_reply(s, m, data, status, status ? "qorsim: pshow_status" : "", used_at_least(data, 1152));
        return status;
    }
    case QORSIM_MCTSK_READACTIVE: return read_active(s, m, data, st);
    default: {
        int status = 0;
        // On true the reply has already gone out, so another reply here would answer the message
        // twice.
        if (spn_answer(s, m, data, st, &status)) /* 15, 156, 198, 213, 362, 363, 390 */
            return status;
        return not_simulated(s, m, data);
    }
    }
}

/* Answers, then reboots node ndid (255: every node) after the delay. */
int sysmgr_role::nodeshutdown(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data,
                              const svc::settings &st)
{
    // A message shorter than the structure is padded with zeros, so its missing fields read as 0
    // and the copy stays within the buffer.
    data.resize(std::max<size_t>(data.size(), sizeof(qorsim_nodedown_t)), 0);
    qorsim_nodedown_t nd;
    memcpy(&nd, data.data(), sizeof(nd));
    log("\"nodeshutdown\":{\"ndid\":" + std::to_string(nd.ndid) + ",\"type\":" + std::to_string(nd.type) +
        ",\"toc_ver\":" + std::to_string(nd.toc_ver) + ",\"is_update\":" + std::to_string(nd.is_update) +
        ",\"nd_switch_root\":" + std::to_string(nd.nd_switch_root) + "}");
    std::string fail = setting(st, "nodeshutdown_fail", "");
    if (!fail.empty()) {
        mcall_reply(s, m, data, 1, fail, hdr_of(data)->mc_size);
        return 1;
    }
    // The answer goes out before the thread starts, so even with a delay of 0 it precedes the
    // reboot command.
    mcall_reply(s, m, data, 0, "", hdr_of(data)->mc_size);
    long long delay = setting_int(st, "nodeshutdown_delay", 1);
    uint32_t ndid = nd.ndid;
    // Detached so that the session need not wait out the delay. It captures copies, since the
    // message buffer and settings belong to the caller and may be gone when it wakes.
    std::thread([delay, ndid] {
        // Negative delays count as none: 2 waits 2000 ms, -5 waits 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max<long long>(delay, 0) * 1000));
        if (ndid < QORSIM_MAX_NODES) {
            control("node reboot " + std::to_string(ndid));
            return;
        }
        /* The whole system; this node last, since it goes down with it. */
        for (int n = 0; n < QORSIM_MAX_NODES; n++)
            if (n != ctx().node)
                control("node reboot " + std::to_string(n));
        control("node reboot " + std::to_string(ctx().node));
    }).detach();
    return 0;
}

/* tsk_list: count, period 0, then 824-byte elements with name and type. */
int sysmgr_role::read_active(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data,
                             const svc::settings &st)
{
    std::string spec = setting(st, "active_tasks", "");
    std::vector<std::pair<std::string, uint32_t>> tasks;
    size_t at = 0;
    while (at < spec.size()) {
        size_t comma = spec.find(',', at);
        std::string item =
            svc::trim(spec.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        at = comma == std::string::npos ? spec.size() : comma + 1;
        // Splits at the last colon so that a name may contain colons: a:b:0x10 is name a:b with
        // type 16, as base 0 accepts hex. Items without a colon are skipped.
        size_t colon = item.rfind(':');
        if (item.empty() || colon == std::string::npos)
            continue;
        tasks.emplace_back(item.substr(0, colon),
                           static_cast<uint32_t>(strtoul(item.c_str() + colon + 1, nullptr, 0)));
    }
    // Two tasks need the data offset plus 2 * 824 bytes; an empty setting gives a count of 0 and
    // no elements.
    uint32_t used = QORSIM_TSK_DATA_OFF + QORSIM_TSK_ELEM * static_cast<uint32_t>(tasks.size());
    data.resize(std::max<size_t>(data.size(), used), 0);
    // Clears what the request left after the header, so that unused name bytes and fields not set
    // below go out as zero.
    memset(data.data() + QORSIM_MCALL_HDR, 0, used - QORSIM_MCALL_HDR);
    put32(data, QORSIM_TSK_CNT_OFF, static_cast<uint32_t>(tasks.size()));
    put32(data, QORSIM_TSK_PERIOD_OFF, 0);
    for (size_t i = 0; i < tasks.size(); i++) {
        uint8_t *e = data.data() + QORSIM_TSK_DATA_OFF + i * QORSIM_TSK_ELEM;
        memcpy(e + QORSIM_TSK_NAME_OFF, tasks[i].first.data(), std::min<size_t>(tasks[i].first.size(), 127));
        memcpy(e + QORSIM_TSK_TYPE_OFF, &tasks[i].second, 4);
    }
    mcall_reply(s, m, data, 0, "", used);
    return 0;
}

/* ---- the event consumer ---- */

void sysmgr_role::became_primary(session &)
{
    consumer_.start();
}

// Each event counts in events_, but one of type 264 raises pings_ only while count_pings is
// nonzero, which is looked up anew for each ping.
void sysmgr_role::keep(const qorsim_evt_t &e, int node)
{
    events_++;
    if (e.type == ping_type && setting_int(settings(), "count_pings", 1) != 0)
        pings_++;
    std::string line = "{\"type\":" + std::to_string(e.type) + ",\"node\":" + std::to_string(node) +
                       ",\"id\":" + std::to_string(e.evt_id.id) +
                       ",\"class\":" + std::to_string(e.evt_class) +
                       ",\"severity\":" + std::to_string(e.severity) + "}";
    {
        std::lock_guard<std::mutex> g(ev_mu_);
        recent_.push_back(line);
        if (recent_.size() > kept_events)
            recent_.pop_front();
        dirty_ = true;
    }
    // Called after the block has released ev_mu_, because flush_events() locks it again and a
    // std::mutex is not recursive.
    flush_events(false);
    write_stats();
}

/* Rewrites the events file at most every 200 ms, and when asked. */
void sysmgr_role::flush_events(bool force)
{
    // The text is built under the lock and written after it, so ev_mu_ is not held during file
    // output. With events at 0, 50 and 250 ms, the first is written, the second returns with
    // dirty_ still set, and the third writes both.
    std::string text;
    {
        std::lock_guard<std::mutex> g(ev_mu_);
        auto now = std::chrono::steady_clock::now();
        if (!dirty_ || (!force && now - flushed_ < std::chrono::milliseconds(200)))
            return;
        for (const std::string &l : recent_)
            text += l + "\n";
        dirty_ = false;
        flushed_ = now;
    }
    std::string err;
    svc::write_atomic(svc::svc_dir(ctx().state) + "/sysmgr.events", text, false, err);
}

} // namespace

role *make_sysmgr()
{
    return new sysmgr_role();
}

} // namespace qorsim::svcd
