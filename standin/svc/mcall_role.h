/*
 * The frame of the management-call roles of qorsim-svcd: the checks each
 * request gets, as the system's servers make them, before a role answers.
 */
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qorsim/mcall.h"
#include "svcd.h"

namespace qorsim::svcd {

inline qorsim_mcall_t *hdr_of(std::vector<uint8_t> &d)
{
    return reinterpret_cast<qorsim_mcall_t *>(d.data());
}

/* Shared frame of the management-call roles. A request is refused, with
 * status 8 and no data, when it is shorter than the header, speaks another
 * protocol version (the ping excepted), offers a smaller reply buffer than
 * a header, or has an opcode that is not strictly inside the role's range;
 * or when refuse_all = 1. A request whose header disagrees with its message
 * (mc_size beyond the bytes received included) gets the header back with
 * status 8 and the system's "Invalid mcall" text.
 * Each request's log line names its caller (mc_callerid). */
class mcall_role : public role {
public:
    mcall_role(const char *conf, const char *name, uint32_t first, uint32_t last)
        : conf_(conf), name_(name), first_(first), last_(last)
    {
    }
    const char *conf() const override { return conf_; }
    std::string name() const override { return name_; }
    bool cluster_wide() const override { return true; }

    void handle(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data) override
    {
        svc::settings st = settings();
        uint32_t op = m.msg_code;
        bool ok = setting_int(st, "refuse_all", 0) == 0 &&
                  static_cast<uint64_t>(m.msg_size8) * 8 >= QORSIM_MCALL_HDR &&
                  data.size() >= QORSIM_MCALL_HDR &&
                  (m.msg_ver == QORSIM_MCALL_VERSION || op == QORSIM_MC_PING) &&
                  m.usr_reason > static_cast<int32_t>(QORSIM_MCALL_HDR - 1) && op > first_ && op < last_;
        std::string caller = callerid_field(data);
        if (!ok) {
            session::refuse(m.msg_id);
            count(op, true);
            log("\"opcode\":" + std::to_string(op) + ",\"ver\":" + std::to_string(m.msg_ver) + caller +
                ",\"refused\":true");
            return;
        }
        qorsim_mcall_t *h = hdr_of(data);
        if (h->mc_opcode != op || h->mc_size <= QORSIM_MCALL_HDR - 1 ||
            h->mc_bufsize != static_cast<uint32_t>(m.usr_reason) || h->mc_bufsize < h->mc_size ||
            h->mc_size > data.size()) {
            char text[512];
            snprintf(text, sizeof(text),
                     "Invalid mcall: msg code/len/tot = %u/%u/%u\n               hdr code/len/tot = %u/%u/%u",
                     op, m.msg_size8, m.usr_reason, h->mc_opcode, h->mc_size, h->mc_bufsize);
            data.resize(1152);
            mcall_reply(s, m, data, 8, text, QORSIM_MCALL_HDR);
            count(op, true);
            log("\"opcode\":" + std::to_string(op) + caller + ",\"invalid\":true");
            return;
        }
        int status = serve(s, m, data, st);
        count(op, false);
        log("\"opcode\":" + std::to_string(op) + caller + ",\"status\":" + std::to_string(status));
    }

    /* ,"callerid":"…" of a request that holds the header, else nothing. */
    static std::string callerid_field(const std::vector<uint8_t> &data)
    {
        if (data.size() < QORSIM_MCALL_HDR)
            return {};
        const qorsim_mcall_t *h = reinterpret_cast<const qorsim_mcall_t *>(data.data());
        std::string caller(h->mc_callerid, strnlen(h->mc_callerid, sizeof(h->mc_callerid)));
        return ",\"callerid\":\"" + svc::json_escape(caller) + "\"";
    }

protected:
    /* Answers a valid call; returns the status it replied with. */
    virtual int serve(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data,
                      const svc::settings &st)
    {
        (void)st;
        return not_simulated(s, m, data);
    }
    int not_simulated(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data)
    {
        mcall_reply(s, m, data, 8, "qorsim: opcode " + std::to_string(m.msg_code) + " not simulated",
                    hdr_of(data)->mc_size);
        return 8;
    }
    static uint32_t used_at_least(std::vector<uint8_t> &data, uint32_t n)
    {
        return std::max(hdr_of(data)->mc_size, n);
    }
    static void put32(std::vector<uint8_t> &data, size_t off, uint32_t v)
    {
        if (data.size() < off + 4)
            data.resize(off + 4, 0);
        memcpy(data.data() + off, &v, 4);
    }

private:
    const char *conf_;
    const char *name_;
    uint32_t first_, last_;
};

} // namespace qorsim::svcd
