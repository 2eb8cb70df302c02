/*
 * The kernel's requests to the TOC server, posted as events of node N's
 * kernel (severity 5, class 512) from N's own table:
 *   ld request-chunk N LDID POS --state S [--count K] [--status V] [--logld V] [--logtime V]
 *       marks each chunklet's state request pending, posts type 10 each
 *   ld request-rset N LDID SET --state S [--count K] [--status V]
 *       marks each set's request pending, posts type 178 each
 *   ld mederr N PDID CH      posts type 216
 *   event ping N COUNT       posts type 265 (class 2560), the node server's watchdog ping
 * A request is marked only once its event is stored; a chunklet whose I/O
 * the owner holds off takes no request (the two never coexist).
 */
#include <cstring>

#include "control.h"
#include "json.h"
#include "ld_model.h"
#include "qorsim/em.h"

namespace qorsim {

namespace {

using ctl::error;

template <typename T>
void fill_header(T &e, int type, int evt_class)
{
    qorsim_evt_t h{};
    h.severity = QORSIM_KREQ_SEVERITY;
    h.evt_class = static_cast<uint16_t>(evt_class);
    h.type = type;
    h.total_len = sizeof(T);
    memcpy(e.hdr, &h, sizeof(h));
}

/* Posts one event as node n's kernel; the EM_ result. */
template <typename T>
int post(ld_context &t, int n, const T &e, std::vector<uint32_t> &ids)
{
    if (!t.s.kernel_post)
        return QORSIM_EM_EIO;
    uint32_t id = 0;
    int r = t.s.kernel_post(n, reinterpret_cast<const uint8_t *>(&e), sizeof(e), &id);
    if (r == QORSIM_EM_SUCCESS)
        ids.push_back(id);
    return r;
}

std::string posted(const std::vector<uint32_t> &ids, int err)
{
    json j;
    j.obj().kv("ok", err == 0);
    if (err != 0)
        j.kv("error", "event refused with " + std::to_string(err));
    j.arr("ids");
    for (uint32_t id : ids)
        j.val(static_cast<int64_t>(id));
    j.end_arr().end_obj();
    return j.str();
}

/* The node (online), the LD on it and the first index; "" when good. */
std::string target(ld_context &t, const std::vector<std::string> &a, int &n, ld_entry *&ld, long long &first)
{
    long long id;
    if (a.size() < 5 || !ctl::to_node(a[2], n) || !ctl::to_int(a[3], id) || !ctl::to_int(a[4], first) ||
        first < 0)
        return "usage: " + a[0] + " " + a[1] + " N LDID POS --state S [--count K] …";
    if (!t.s.ms().online(n))
        return "node " + a[2] + " is not online";
    ld = t.nodes[n].find(static_cast<uint32_t>(id));
    if (!ld)
        return "LD " + a[3] + " is not defined on node " + a[2];
    return {};
}

bool word(const ctl::opts &o, const char *k, long long &v)
{
    return o.num(k, v, -0x80000000ll, 0xFFFFFFFFll);
}

std::string request_chunk(ld_context &t, const std::vector<std::string> &a)
{
    int n;
    ld_entry *ld;
    long long first, count = 1, status = 0, logld = QORSIM_NODSK, logtime = 0;
    std::string why = target(t, a, n, ld, first);
    if (!why.empty())
        return error(why);
    ctl::opts o = ctl::parse(a, 5, {});
    uint32_t state;
    const std::string *s = o.get("state");
    if (!s || !parse_ch_state(*s, state) || !o.num("count", count, 1, 100000) || !word(o, "status", status) ||
        !word(o, "logld", logld) || !word(o, "logtime", logtime))
        return error(
            "usage: ld request-chunk N LDID POS --state S [--count K] [--status V] [--logld V] [--logtime V]");
    if (static_cast<uint64_t>(first) + static_cast<uint64_t>(count) > ld->chunks.size())
        return error("positions past LD " + a[3]);
    for (long long i = first; i < first + count; i++)
        if (ld->chunks[static_cast<size_t>(i)].holdoff)
            return error("chunklet " + std::to_string(i) + " holds off I/O on the owner");
    std::vector<uint32_t> ids;
    int err = 0;
    for (long long i = first; i < first + count && err == 0; i++) {
        ld_chunk &ch = ld->chunks[static_cast<size_t>(i)];
        qorsim_evt_chstcr_t e{};
        fill_header(e, QORSIM_EVT_CHSTCR_WEXTOR, QORSIM_KREQ_CLASS);
        e.chstcr_ldid = ld->id;
        e.chstcr_ldpos = static_cast<uint32_t>(i);
        e.chstcr_pdid = ch.io.ldch_pdid;
        e.chstcr_pdpos = ch.io.ldch_pdchunk;
        e.chstcr_owner = ld->owner();
        e.chstcr_oldst = ch.io.ldch_cstate;
        e.chstcr_newst = state;
        e.chstcr_logld = static_cast<uint32_t>(logld);
        e.chstcr_logtime = static_cast<uint32_t>(logtime);
        e.chstcr_status = static_cast<int32_t>(status);
        e.chstcr_choff = ch.io.ldch_offsetmb * 2048u;
        err = post(t, n, e, ids);
        if (err == 0) {
            ch.reqstate = static_cast<uint8_t>(state);
            ld_journal(t.s, nullptr, "ld request-chunk", n, 0, ld->id, i, state);
        }
    }
    return posted(ids, err);
}

std::string request_rset(ld_context &t, const std::vector<std::string> &a)
{
    int n;
    ld_entry *ld;
    long long first, count = 1, status = 0;
    std::string why = target(t, a, n, ld, first);
    if (!why.empty())
        return error(why);
    ctl::opts o = ctl::parse(a, 5, {});
    uint32_t state;
    const std::string *s = o.get("state");
    if (!s || !parse_rs_state(*s, state) || !o.num("count", count, 1, 100000) || !word(o, "status", status))
        return error("usage: ld request-rset N LDID SET --state S [--count K] [--status V]");
    if (static_cast<uint64_t>(first) + static_cast<uint64_t>(count) > ld->sets.size())
        return error("sets past LD " + a[3]);
    std::vector<uint32_t> ids;
    int err = 0;
    for (long long i = first; i < first + count && err == 0; i++) {
        ld_rset &rs = ld->sets[static_cast<size_t>(i)];
        qorsim_evt_ldrstcr_t e{};
        fill_header(e, QORSIM_EVT_LDRSTCR_WEXTOR, QORSIM_KREQ_CLASS);
        e.ldrstcr_ldid = ld->id;
        e.ldrstcr_setnum = static_cast<uint32_t>(i);
        e.ldrstcr_owner = ld->owner();
        e.ldrstcr_oldst = rs.state;
        e.ldrstcr_newst = state;
        e.ldrstcr_status = static_cast<int32_t>(status);
        err = post(t, n, e, ids);
        if (err == 0) {
            rs.reqstate = true;
            ld_journal(t.s, nullptr, "ld request-rset", n, 0, ld->id, i, state);
        }
    }
    return posted(ids, err);
}

/* ld mederr N PDID CH and event ping N COUNT: one 56-byte event. */
std::string post_words(ld_context &t, const std::vector<std::string> &a, int type, int evt_class,
                       size_t words)
{
    int n;
    long long w[2] = {0, 0};
    if (a.size() < 3 + words || !ctl::to_node(a[2], n))
        return error(type == QORSIM_EVT_MEDERR ? "usage: ld mederr N PDID CH" : "usage: event ping N COUNT");
    for (size_t i = 0; i < words; i++)
        if (!ctl::to_int(a[3 + i], w[i]) || w[i] < 0 || w[i] > 0xFFFFFFFFll)
            return error("bad number: " + a[3 + i]);
    if (!t.s.ms().online(n))
        return error("node " + a[2] + " is not online");
    qorsim_evt_word2_t e{};
    fill_header(e, type, evt_class);
    e.w0 = static_cast<uint32_t>(w[0]);
    e.w1 = static_cast<uint32_t>(w[1]);
    std::vector<uint32_t> ids;
    return posted(ids, post(t, n, e, ids));
}

} // namespace

void register_ld_requests(ld_context &t)
{
    control_service &c = t.s.control();
    c.add("ld request-chunk", [&t](const std::vector<std::string> &a) { return request_chunk(t, a); });
    c.add("ld request-rset", [&t](const std::vector<std::string> &a) { return request_rset(t, a); });
    c.add("ld mederr", [&t](const std::vector<std::string> &a) {
        return post_words(t, a, QORSIM_EVT_MEDERR, QORSIM_KREQ_CLASS, 2);
    });
    c.add("event ping", [&t](const std::vector<std::string> &a) {
        return post_words(t, a, QORSIM_EVT_WEXTOR_PING, QORSIM_PING_CLASS, 1);
    });
}

} // namespace qorsim
