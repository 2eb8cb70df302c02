/*
 * Management-call roles of qorsim-svcd: the checks every one of them makes
 * as the system's servers do, the reply written over the call buffer, and
 * the small roles "MCFIPS" (key service), "MCALL_N" (network configuration)
 * and "filter" (the event filter's name, bound so that it can be found).
 */
#include <cstdio>
#include <cstring>

#include "mcall_role.h"
#include "spn_inventory.h"

namespace qorsim::svcd {

void mcall_reply(session &, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data, int status,
                 const std::string &text, uint32_t used)
{
    if (used < QORSIM_MCALL_HDR)
        used = QORSIM_MCALL_HDR;
    size_t len = (static_cast<size_t>(used) + 7) & ~static_cast<size_t>(7);
    if (data.size() < len)
        data.resize(len, 0);
    qorsim_mcall_t *h = hdr_of(data);
    h->mc_status = status;
    h->mc_size = used;
    if (!text.empty()) {
        memset(h->mc_ertxt, 0, sizeof(h->mc_ertxt));
        snprintf(h->mc_ertxt, sizeof(h->mc_ertxt), "%s", text.c_str());
    }
    session::reply(m.msg_id, status, data.data(), len);
}

namespace {

/* "MCFIPS": 715 answers the mask of nodes processed; 706, 707, 710, 712
 * and 717 answer 0 unless fail_<op> is set; 706 and 707 log the key name
 * (fk_keyname) they were sent. */
class fips_role : public mcall_role {
public:
    fips_role() : mcall_role("fips", "MCFIPS", 704, 724) {}

protected:
    int serve(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data,
              const svc::settings &st) override
    {
        uint32_t op = m.msg_code;
        std::string fail = setting(st, "fail_" + std::to_string(op), "");
        if (op == 715) {
            if (!fail.empty()) {
                mcall_reply(s, m, data, 1, fail, used_at_least(data, 1152));
                return 1;
            }
            std::string how = setting(st, "unlocked_mask", "auto");
            uint32_t mask =
                how == "auto" ? online_mask() : static_cast<uint32_t>(setting_int(st, "unlocked_mask", 0));
            put32(data, QORSIM_FIPS_WORD_OFF, mask);
            mcall_reply(s, m, data, 0, "", used_at_least(data, 1152));
            return 0;
        }
        if (op == 706 || op == 707 || op == 710 || op == 712 || op == 717) {
            if ((op == 706 || op == 707) && data.size() >= QORSIM_MCALL_HDR + QORSIM_FIPS_NAME_LEN) {
                const char *name = reinterpret_cast<const char *>(data.data()) + QORSIM_MCALL_HDR;
                log("\"opcode\":" + std::to_string(op) + ",\"fk_keyname\":\"" +
                    svc::json_escape(std::string(name, strnlen(name, QORSIM_FIPS_NAME_LEN))) + "\"");
            }
            int status = fail.empty() ? 0 : 1;
            mcall_reply(s, m, data, status, fail, hdr_of(data)->mc_size);
            return status;
        }
        return not_simulated(s, m, data);
    }
};

/* "MCALL_N" ("MCALL_NETC" cut to 7 characters): the spare-part lookups
 * 582 and 598 only. */
class netc_role : public mcall_role {
public:
    netc_role() : mcall_role("netc", "MCALL_N", 569, 611) {}

protected:
    int serve(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data,
              const svc::settings &st) override
    {
        int status = 0;
        if ((m.msg_code == 582 || m.msg_code == 598) && spn_answer(s, m, data, st, &status))
            return status;
        return not_simulated(s, m, data);
    }
};

/* "filter": only its handle is looked up; any message gets an empty reply. */
class filter_role : public role {
public:
    const char *conf() const override { return "filter"; }
    std::string name() const override { return "filter"; }
    bool cluster_wide() const override { return true; }
    void handle(session &, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &) override
    {
        session::reply(m.msg_id, 0, nullptr, 0);
        count(m.msg_code, false);
    }
};

} // namespace

role *make_fips()
{
    return new fips_role();
}
role *make_netc()
{
    return new netc_role();
}
role *make_filter()
{
    return new filter_role();
}

} // namespace qorsim::svcd
