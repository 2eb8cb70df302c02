/*
 * "tocping": the TOC server's ping answer on "TSMCALL" (master), for a
 * cluster without the TOC server; never beside it. While it holds the
 * name it consumes events as the TOC server's identity on every online
 * node and counts the ping events (type 265); 521 answers that count at
 * byte 1148. Settings: count_pings (1), refuse_all.
 */
#include <atomic>

#include "consumer.h"
#include "mcall_role.h"

namespace qorsim::svcd {

namespace {

constexpr int wextor = 2;
constexpr uint32_t ping_type = 265;
constexpr uint32_t getevtping = 521;

class tocping_role : public mcall_role {
public:
    tocping_role() : mcall_role("tocping", "TSMCALL", 500, 600) {}
    void became_primary(session &) override { consumer_.start(); }
    void session_ended() override { consumer_.stop(); }
    void stats_json(std::string &s) override { s += ",\"pings\":" + std::to_string(pings_.load()); }

protected:
    int serve(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data,
              const svc::settings &) override
    {
        if (m.msg_code != getevtping)
            return not_simulated(s, m, data);
        put32(data, QORSIM_EVTPING_OFF, static_cast<uint32_t>(pings_.load()));
        mcall_reply(s, m, data, 0, "", used_at_least(data, QORSIM_EVTPING_OFF + 4));
        return 0;
    }

private:
    void keep(const qorsim_evt_t &e)
    {
        if (e.type == ping_type && setting_int(settings(), "count_pings", 1) != 0) {
            pings_++;
            write_stats();
        }
    }

    std::atomic<uint64_t> pings_{0};
    event_consumer consumer_{wextor, [this](const qorsim_evt_t &e, int) { keep(e); }, [](bool) {}};
};

} // namespace

role *make_tocping()
{
    return new tocping_role();
}

} // namespace qorsim::svcd
