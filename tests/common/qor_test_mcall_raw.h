// A management-call request of any shape sent with the raw IPC calls, and
// the reply as it came (status, length, data), for the servers' tests.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "qor_mcall.h"
#include "qor_status.h"
#include "ulvipc.h"

namespace qor_test {

// The request: its descriptor and the header fields it claims.  size8
// units of the request buffer travel (a buffer of at least 4096 bytes,
// zero beyond the header).
struct raw_call {
    qor_u32 msg_code, msg_ver;
    int size8, usr_reason;
    qor_u32 mc_opcode, mc_size, mc_bufsize;
};

struct raw_reply {
    int rc = -1, usr_reason = -1, sys_reason = -1, size8 = -1;
    std::vector<uint64_t> data;
    const mcall_t *hdr() const { return reinterpret_cast<const mcall_t *>(data.data()); }
};

// rc: the first failing raw call's result (the listen waits 10 s at most).
inline raw_reply send_raw_call(ulvipc_phandle_t ph, const raw_call &k)
{
    std::vector<uint64_t> buf(std::max<size_t>(4096, static_cast<size_t>(k.size8 > 0 ? k.size8 : 0) * 8) / 8,
                              0);
    auto *h = reinterpret_cast<mcall_t *>(buf.data());
    h->mc_opcode = static_cast<mcops_e_t>(k.mc_opcode);
    h->mc_size = k.mc_size;
    h->mc_bufsize = k.mc_bufsize;
    strcpy(h->mc_callerid, "tester");
    ulvipc_msg_t m = {};
    m.msg_code = k.msg_code;
    m.msg_ver = k.msg_ver;
    m.msg_size8 = k.size8;
    m.usr_reason = k.usr_reason;
    m.msg_tag = 77;
    ulvipc_buff_t b = {static_cast<qor_u64>(reinterpret_cast<uintptr_t>(buf.data())),
                       static_cast<qor_u64>(k.size8)};
    raw_reply r;
    r.rc = ulvipc_request(ph, &m, &b, k.size8 > 0 ? 1 : 0);
    if (r.rc != 0)
        return r;
    r.rc = ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, 10000);
    if (r.rc != 0)
        return r;
    r.usr_reason = m.usr_reason;
    r.sys_reason = m.sys_reason;
    r.size8 = m.msg_size8;
    r.data.assign(m.msg_size8 > 0 ? m.msg_size8 : 0, 0);
    if (m.msg_size8 > 0) {
        ulvipc_buff_t rb = {static_cast<qor_u64>(reinterpret_cast<uintptr_t>(r.data.data())),
                            static_cast<qor_u64>(m.msg_size8)};
        ulvipc_read_reply(m.msg_id, &rb, 1);
    }
    return r;
}

// The hostile shapes every server refuses, or answers within the bytes it
// sent: a request claiming to be a reply, one shorter than a header, one
// whose mc_size rounds past the bytes sent, one whose mc_size lies beyond
// them.  op is a call the server answers, size its mc_size.
inline void expect_hostile_shapes_handled(ulvipc_phandle_t ph, qor_u32 op, qor_u32 size)
{
    const qor_u32 v = MCALL_VERSION;
    const struct {
        const char *what;
        raw_call call;
        int most8;    // the reply's longest length in units
        bool refused; // else the server may serve it
    } shapes[] = {
        {"the reply bit", {op | ULVIPC_REPLY_BIT, v, 144, 1152, op, size, 1152}, 0, true},
        {"8 bytes", {op, v, 1, 1152, op, size, 1152}, 0, true},
        {"mc_size rounding past the bytes sent", {op, v, 199, 1600, op, 1591, 1600}, 199, false},
        {"mc_size beyond the bytes sent", {op, v, 144, 4096, op, 1300, 4096}, 144, true},
    };
    for (const auto &k : shapes) {
        SCOPED_TRACE(k.what);
        raw_reply r = send_raw_call(ph, k.call);
        ASSERT_EQ(r.rc, 0) << "no reply within 10 s";
        EXPECT_EQ(r.sys_reason, 0) << "the server's own answer";
        if (k.refused) {
            EXPECT_NE(r.usr_reason, TE_PASS);
        }
        EXPECT_LE(r.size8, k.most8) << "never more than the server holds";
    }
}

} // namespace qor_test
