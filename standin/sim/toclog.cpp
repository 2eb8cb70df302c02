/*
 * The TOC server's state in every node's kernel memory: the TOC log copy
 * (SCCMD_TOCLOG_SETINFO, _RETRIEVEINFO, _RESETMEM), the settings record
 * (SCCMD_SET_TS_INFO, SCCMD_GET_TS_INFO), the registered ioctl source
 * (SCCMD_REG_IOCTLSRC) and the expected generation (SCCMD_SETEXPTOCGEN).
 * All of it is lost when the node goes down. Control: toclog list|show|load,
 * tsinfo show|load, and the "toc" member of status.
 */
#include <zlib.h>

#include <cstring>

#include "control.h"
#include "json.h"
#include "qorsim/ioctl_names.h"
#include "toc_kernel.h"

namespace qorsim {

// Puts the node back to the state it had before any TOC call. The power-fail fields are left
// alone, so a caller must not expect pfailing or a pending timer to be reset here.
void node_kernel::lose_memory()
{
    log.clear();
    // clear alone keeps the capacity; this asks for the memory of a full log copy to be given back
    // while the node is down.
    log.shrink_to_fit();
    generation = last_log_offset = online_nodes = 0;
    ts_set = false;
    ts = {};
    src_set = false;
    src_pid = src_type = 0;
    src_node = -1;
    tocgen_set = false;
    tocgen = 0;
}

namespace {

using ctl::error;
using ctl::okay;

// CRC-32 over the first len bytes. An empty log gives the same value as a log of len zero bytes,
// so the two cannot be told apart by their CRC. len must not exceed QORSIM_TOCLOG_LARGE, the size
// of both buffers.
uint32_t log_crc(const node_kernel &k, uint32_t len)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    if (k.log.empty()) {
        static const std::vector<uint8_t> zeros(QORSIM_TOCLOG_LARGE, 0);
        return static_cast<uint32_t>(crc32(crc, zeros.data(), len));
    }
    return static_cast<uint32_t>(crc32(crc, k.log.data(), len));
}

// Holds no node state of its own: the handlers work on the node_kernel records of the shared
// toc_context, which the power-fail service uses too. The registered handlers capture this, so the
// object must stay alive as long as the simulator can call them.
class toclog_service {
public:
    explicit toclog_service(toc_context &t);

private:
    outcome set_info(connection &c, ioctl_call &call);
    outcome retrieve(ioctl_call &call);
    std::string cmd_toclog(const std::vector<std::string> &a);
    std::string cmd_tsinfo(const std::vector<std::string> &a);
    void status(json &j);
    void copy_in(node_kernel &k, uint32_t off, const uint8_t *p, uint32_t len);

    toc_context &t_;
    sim &s_;
};

toclog_service::toclog_service(toc_context &t) : t_(t), s_(t.s)
{
    using namespace cmd;
    s_.on_ioctl(SCCMD_TOCLOG_SETINFO, [this](connection &c, ioctl_call &k) { return set_info(c, k); });
    s_.on_ioctl(SCCMD_TOCLOG_RETRIEVEINFO, [this](connection &, ioctl_call &k) { return retrieve(k); });
    // Resets the log and its three words but leaves the settings record, the ioctl source and the
    // expected generation, unlike lose_memory. The log's capacity is kept for the next update.
    s_.on_ioctl(SCCMD_TOCLOG_RESETMEM, [this](connection &, ioctl_call &k) {
        t_.nodes[k.target].log.clear();
        t_.nodes[k.target].generation = t_.nodes[k.target].last_log_offset = t_.nodes[k.target].online_nodes =
            0;
        k.ok(QORSIM_IOHDR_SIZE);
        return outcome::done;
    });
    s_.on_ioctl(SCCMD_SET_TS_INFO, [this](connection &, ioctl_call &k) {
        if (!k.need(sizeof(qorsim_ts_info_t)))
            return outcome::done;
        node_kernel &nk = t_.nodes[k.target];
        nk.ts = k.at<qorsim_ts_info_t>(0)->ts_info;
        nk.ts_set = true;
        s_.journal("toclog", nullptr, "settings set", k.target, 0,
                   json().obj().kv("cur_gen", nk.ts.cur_gen).kv("info_set", nk.ts.info_set).end_obj().str());
        k.ok(sizeof(qorsim_ts_info_t));
        return outcome::done;
    });
    s_.on_ioctl(SCCMD_GET_TS_INFO, [this](connection &, ioctl_call &k) {
        if (!k.need(sizeof(qorsim_ts_info_t)))
            return outcome::done;
        const node_kernel &nk = t_.nodes[k.target];
        // Reading before any set is not an error: the caller gets a zeroed record and a successful
        // answer.
        k.at<qorsim_ts_info_t>(0)->ts_info = nk.ts_set ? nk.ts : qorsim_wextor_info_t{};
        k.ok(sizeof(qorsim_ts_info_t));
        return outcome::done;
    });
    s_.on_ioctl(SCCMD_REG_IOCTLSRC, [this](connection &c, ioctl_call &k) {
        node_kernel &nk = t_.nodes[k.target];
        nk.src_set = true;
        // The pid given in the connection's hello wins; a zero there means none was given, and the
        // connection's own pid is used.
        nk.src_pid = c.hello_pid ? c.hello_pid : static_cast<uint32_t>(c.pid);
        nk.src_node = c.node;
        nk.src_type = k.hdr()->io_srctype;
        k.ok(QORSIM_IOHDR_SIZE);
        return outcome::done;
    });
    s_.on_ioctl(SCCMD_SETEXPTOCGEN, [this](connection &, ioctl_call &k) {
        if (!k.need(sizeof(qorsim_setexptocgen_t)))
            return outcome::done;
        t_.nodes[k.target].tocgen = k.at<qorsim_setexptocgen_t>(0)->tv_tocgen;
        // A separate flag is needed because 0 can be stored as a generation; status shows -1 until
        // this is set.
        t_.nodes[k.target].tocgen_set = true;
        k.ok(sizeof(qorsim_setexptocgen_t));
        return outcome::done;
    });
    // This is what makes the state volatile. Without it a node would come back up with the log and
    // settings of its previous run.
    s_.on_node_down([this](int n) { t_.nodes[n].lose_memory(); });
    s_.control().add("toclog", [this](const std::vector<std::string> &a) { return cmd_toclog(a); });
    s_.control().add("tsinfo", [this](const std::vector<std::string> &a) { return cmd_tsinfo(a); });
    s_.control().add_status([this](json &j) { status(j); });
}

// Writes len bytes into the log as a ring of L bytes, continuing at the start when the end is
// reached. The caller must ensure off < L and len <= L: a larger off would wrap the unsigned L -
// off, and a larger len would overrun the ring.
void toclog_service::copy_in(node_kernel &k, uint32_t off, const uint8_t *p, uint32_t len)
{
    uint32_t L = t_.log_len();
    // The buffer is made on the first write and has the large size even when L is the small one,
    // so log_crc and the read-back can use any length up to it.
    if (k.log.empty())
        k.log.assign(QORSIM_TOCLOG_LARGE, 0);
    // With an L of 1000, an off of 900 and a len of 300, 100 bytes go to 900..999 and the other
    // 200 to 0..199.
    uint32_t first = std::min(len, L - off);
    memcpy(k.log.data() + off, p, first);
    if (len > first)
        memcpy(k.log.data(), p + first, len - first);
}

outcome toclog_service::set_info(connection &, ioctl_call &call)
{
    if (!call.need(QORSIM_TLI_SIZE))
        return outcome::done;
    const auto *r = call.at<qorsim_toclog_info_t>(0);
    uint32_t L = t_.log_len(), len = r->tli_update_len, off = r->tli_update_offset, node = r->tli_node;
    // Establishes what copy_in needs. The payload must fit both the length the caller declared and
    // the bytes really held in buf, since the copy reads from buf.
    if (len > L || off >= L || QORSIM_TLI_BUF + static_cast<uint64_t>(len) > call.io_total ||
        QORSIM_TLI_BUF + static_cast<uint64_t>(len) > call.buf.size()) {
        call.fail(st::INVALID, "qorsim: TOC log update of %u bytes at %u does not fit (log %u, buffer %u)",
                  len, off, L, call.io_total);
        return outcome::done;
    }
    uint16_t mask;
    // The any-node value is tested before the range check, which would otherwise be able to reject
    // it. A single node becomes one bit, so node 3 gives a mask of 8, and an offline node fails
    // the call instead of being skipped.
    if (node == QORSIM_NODE_ANY) {
        mask = s_.ms().online_mask();
    } else if (node < QORSIM_MAX_NODES) {
        if (!s_.ms().online(static_cast<int>(node))) {
            call.fail(st::NODE_DOWN, "qorsim: node %u is not online", node);
            return outcome::done;
        }
        mask = static_cast<uint16_t>(1u << node);
    } else {
        call.fail(st::INVALID, "qorsim: tli_node %u is not a node", node);
        return outcome::done;
    }
    for (int n = 0; n < QORSIM_MAX_NODES; n++) {
        node_kernel &k = t_.nodes[n];
        // A node in its power-fail window keeps the copy it has. The call still succeeds, and the
        // journal's mask still includes that node.
        if (!((mask >> n) & 1) || k.pfailing)
            continue;
        copy_in(k, off, call.buf.data() + QORSIM_TLI_BUF, len);
        // The three words are replaced together with the bytes, so that they describe the log they
        // are stored beside.
        k.generation = r->tli_generation;
        k.last_log_offset = r->tli_last_log_offset;
        k.online_nodes = r->tli_online_nodes;
    }
    s_.journal("toclog", nullptr, "toclog set", call.target, 0,
               json()
                   .obj()
                   .kv("generation", r->tli_generation)
                   .kv("offset", off)
                   .kv("length", len)
                   .kv("nodes", static_cast<int>(mask))
                   .end_obj()
                   .str());
    // The answer ends where the log bytes begin; the payload is not sent back.
    call.ok(QORSIM_TLI_BUF);
    return outcome::done;
}

outcome toclog_service::retrieve(ioctl_call &call)
{
    if (!call.need(QORSIM_TLI_SIZE))
        return outcome::done;
    // The copy is chosen by the call's target; tli_node in the request plays no part here, unlike
    // in set_info.
    const node_kernel &k = t_.nodes[call.target];
    answer_log(call, k.generation, k.last_log_offset, k.online_nodes, k.log.empty() ? nullptr : k.log.data(),
               t_.log_len());
    return outcome::done;
}

std::string toclog_service::cmd_toclog(const std::vector<std::string> &a)
{
    uint32_t L = t_.log_len();
    if (a.size() >= 2 && a[1] == "list") {
        json j;
        j.obj().kv("ok", true).kv("log_len", L).arr("copies");
        for (int n = 0; n < QORSIM_MAX_NODES; n++) {
            // Nodes that are present but down are listed too, with the zero words and the zero-log
            // CRC that lose_memory leaves.
            if (!s_.ms().nodes[n].present)
                continue;
            const node_kernel &k = t_.nodes[n];
            j.obj()
                .kv("node", n)
                .kv("generation", k.generation)
                .kv("last_offset", k.last_log_offset)
                .kv("online", k.online_nodes)
                .kv("crc", log_crc(k, L))
                .end_obj();
        }
        j.end_arr().end_obj();
        return j.str();
    }
    int n;
    // The length test comes first, so a[1] and a[2] exist when they are read, and n has a value
    // once this has passed.
    if (a.size() < 3 || (a[1] != "show" && a[1] != "load") || !ctl::to_node(a[2], n))
        return error(
            "usage: toclog list | show N [FILE] | load N FILE [--generation G] [--last-offset P] [--online M]");
    node_kernel &k = t_.nodes[n];
    std::string err;
    if (a[1] == "show") {
        if (a.size() >= 4) {
            std::vector<uint8_t> zeros;
            // The comma expression fills zeros and then yields its data. The vector is declared
            // outside it so that the pointer stays valid during the write.
            const uint8_t *p = k.log.empty() ? (zeros.assign(L, 0), zeros.data()) : k.log.data();
            if (!write_whole_file(a[3], p, L, err))
                return error(err);
        }
        return json()
            .obj()
            .kv("ok", true)
            .kv("node", n)
            .kv("generation", k.generation)
            .kv("last_offset", k.last_log_offset)
            .kv("online", k.online_nodes)
            .kv("crc", log_crc(k, L))
            .end_obj()
            .str();
    }
    if (a.size() < 4 || !s_.ms().online(n))
        return a.size() < 4 ? error("usage: toclog load N FILE …") : error("node " + a[2] + " is not online");
    ctl::opts o = ctl::parse(a, 4, {});
    // Defaults for omitted options: the node keeps its generation and last offset, while the
    // online mask becomes the present one, not the one stored before.
    long long gen = k.generation, last = k.last_log_offset, online = s_.ms().online_mask();
    if (!o.num("generation", gen, 0, 0xFFFFFFFFll) || !o.num("last-offset", last, 0, L - 1) ||
        !o.num("online", online, 0, 0xFF))
        return error("bad option value");
    std::vector<uint8_t> bytes;
    // The file is read before the node is touched, so a failed read leaves the old copy and words
    // in place.
    if (!read_whole_file(a[3], L, bytes, err))
        return error(err);
    // Starting at 0 with at most L bytes, this does not wrap. A file shorter than L replaces the
    // start of the log and leaves the rest as it was.
    copy_in(k, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    k.generation = static_cast<uint32_t>(gen);
    k.last_log_offset = static_cast<uint32_t>(last);
    k.online_nodes = static_cast<uint32_t>(online);
    s_.journal("control", nullptr, "toclog load", n, 0,
               json()
                   .obj()
                   .kv("generation", k.generation)
                   .kv("length", static_cast<uint64_t>(bytes.size()))
                   .end_obj()
                   .str());
    return okay();
}

std::string toclog_service::cmd_tsinfo(const std::vector<std::string> &a)
{
    int n;
    if (a.size() < 3 || (a[1] != "show" && a[1] != "load") || !ctl::to_node(a[2], n))
        return error("usage: tsinfo show N [FILE] | load N FILE");
    node_kernel &k = t_.nodes[n];
    std::string err;
    if (a[1] == "show") {
        // The file holds the raw bytes of the record, the same layout that load reads back; a
        // record that was not set is written as zeros.
        if (a.size() >= 4 &&
            !write_whole_file(a[3], reinterpret_cast<const uint8_t *>(&k.ts), sizeof(k.ts), err))
            return error(err);
        return json()
            .obj()
            .kv("ok", true)
            .kv("node", n)
            .kv("info_set", k.ts_set ? k.ts.info_set : 0)
            .kv("cur_gen", k.ts.cur_gen)
            .kv("sysid", k.ts.sysid)
            .kv("sysname", std::string(k.ts.sysname, strnlen(k.ts.sysname, sizeof(k.ts.sysname))))
            .end_obj()
            .str();
    }
    if (a.size() < 4 || !s_.ms().online(n))
        return a.size() < 4 ? error("usage: tsinfo load N FILE") : error("node " + a[2] + " is not online");
    std::vector<uint8_t> bytes;
    if (!read_whole_file(a[3], sizeof(k.ts), bytes, err))
        return error(err);
    // Cleared first so that a file shorter than the record leaves zeros in the tail and not parts
    // of the old settings.
    k.ts = {};
    memcpy(&k.ts, bytes.data(), bytes.size());
    k.ts_set = true;
    return okay();
}

void toclog_service::status(json &j)
{
    j.arr("toc");
    for (int n = 0; n < QORSIM_MAX_NODES; n++) {
        if (!s_.ms().nodes[n].present)
            continue;
        const node_kernel &k = t_.nodes[n];
        // Unset values show as -1. The cast to 64 bits keeps a stored 4294967295 distinct from
        // that.
        j.obj()
            .kv("node", n)
            .kv("source_pid", k.src_set ? static_cast<int64_t>(k.src_pid) : -1)
            .kv("source_node", k.src_node)
            .kv("source_type", k.src_type)
            .kv("tv_tocgen", k.tocgen_set ? static_cast<int64_t>(k.tocgen) : -1)
            .kv("toclog_generation", k.generation)
            .kv("pfail_in_progress", k.pfailing)
            .kv("ps_state", k.nps_state)
            .end_obj();
    }
    j.end_arr();
}

} // namespace

// A buffer too small for the log is not an error: with room for 100 bytes after the header and a
// log of 1000, the caller gets the first 100. io_total must be at least QORSIM_TLI_BUF, because
// the subtraction is unsigned and would wrap.
void answer_log(ioctl_call &call, uint32_t generation, uint32_t last, uint32_t online, const uint8_t *log,
                uint32_t len)
{
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len, call.io_total - QORSIM_TLI_BUF));
    // Must come before r is taken, since growing the buffer can move it.
    call.buf.resize(QORSIM_TLI_BUF + n, 0);
    auto *r = call.at<qorsim_toclog_info_t>(0);
    r->tli_generation = generation;
    r->tli_last_log_offset = last;
    r->tli_online = online;
    r->tli_online_nodes = online;
    // The explicit zeroing is needed because resize zeroes just the bytes it adds; bytes of the
    // request that were already there would otherwise be returned as log.
    if (log)
        memcpy(call.buf.data() + QORSIM_TLI_BUF, log, n);
    else
        memset(call.buf.data() + QORSIM_TLI_BUF, 0, n);
    call.ok(QORSIM_TLI_BUF + n);
}

void register_toclog(toc_context &t)
{
    // Handing the service to the simulator keeps it alive for the handlers that point to it.
    t.s.keep(std::make_shared<toclog_service>(t));
}

} // namespace qorsim
