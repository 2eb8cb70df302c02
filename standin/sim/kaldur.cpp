/*
 * The node management device "/dev/kaldur": DEVIOCTL frames carrying its
 * command ioctl, and `node por N VALUE`, the power-regulator register of
 * node N (default 0x20, no reading).
 *
 * Only "db fpga 20f 1" is known: it sets arg1 to 0 and writes
 * "fpga 0020f: <hex>" with the register of dst_node at byte 8 of the
 * reply buffer.  Any other text changes nothing.  The register of a node
 * that is down can be read (that is what it is read for); a dst_node
 * that is not a configured node fails with -1 and EIO.  Every command is
 * journaled.
 */
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "control.h"
#include "core.h"
#include "json.h"
#include "qorsim/kaldur.h"

namespace qorsim {

namespace {

constexpr const char *fpga_command = "db fpga 20f 1";

using node_por = std::array<uint32_t, QORSIM_MAX_NODES>;

std::mutex por_mu;
std::map<const sim *, node_por> por_values;

/* Forgets a simulator's values when it ends. */
struct por_owner {
    const sim *s = nullptr;
    ~por_owner()
    {
        std::lock_guard<std::mutex> g(por_mu);
        if (s != nullptr)
            por_values.erase(s);
    }
};

uint32_t por_of(const sim *s, int node)
{
    std::lock_guard<std::mutex> g(por_mu);
    auto it = por_values.find(s);
    return it == por_values.end() ? QORSIM_POR_NO_READING : it->second[node];
}

std::string cmd_node_por(const sim *s, const std::vector<std::string> &a)
{
    int n;
    long long v;
    if (a.size() < 4 || !ctl::to_node(a[2], n) || !ctl::to_int(a[3], v) || v < 0 || v > 0xFFFFFFFFll)
        return ctl::error("usage: node por N VALUE");
    std::lock_guard<std::mutex> g(por_mu);
    por_values[s][n] = static_cast<uint32_t>(v);
    return ctl::okay();
}

struct in_blocks {
    const uint8_t *rec = nullptr;
    std::string text;
};

/* The record and the text of a request; false when a block runs past the frame. */
bool parse_blocks(const iobuf &body, uint32_t nblocks, in_blocks &in)
{
    size_t off = sizeof(qorsim_devioctl_req_t);
    for (uint32_t i = 0; i < nblocks; i++) {
        qorsim_block_hdr_t bh;
        if (body.size() - off < sizeof(bh))
            return false;
        memcpy(&bh, body.data() + off, sizeof(bh));
        off += sizeof(bh);
        if (body.size() - off < QORSIM_PAD8(bh.len))
            return false;
        const uint8_t *p = body.data() + off;
        if (bh.slot == 1 && bh.len == sizeof(qorsim_rst_t))
            in.rec = p;
        else if (bh.slot == 2)
            in.text.assign(
                reinterpret_cast<const char *>(p),
                strnlen(reinterpret_cast<const char *>(p), std::min<size_t>(bh.len, QORSIM_KALDUR_TEXT_MAX)));
        off += QORSIM_PAD8(bh.len);
    }
    return in.rec != nullptr;
}

void put_block(std::vector<uint8_t> &out, uint16_t slot, const void *p, uint32_t len)
{
    qorsim_block_hdr_t bh{slot, 0, len};
    size_t at = out.size();
    out.resize(at + sizeof(bh) + QORSIM_PAD8(len), 0);
    memcpy(out.data() + at, &bh, sizeof(bh));
    memcpy(out.data() + at + sizeof(bh), p, len);
}

} // namespace

void sim::do_devioctl(connection &c, const qorsim_frame_hdr_t &h, const iobuf &body)
{
    qorsim_devioctl_req_t req{};
    in_blocks in;
    if (body.size() < sizeof(req)) {
        reject(c, "short DEVIOCTL");
        return;
    }
    memcpy(&req, body.data(), sizeof(req));
    qorsim_devioctl_rep_t rep{-1, ENOTTY, 0, 0};
    std::vector<uint8_t> out;
    int dst = -1;
    if (req.request == QORSIM_KALDUR_CMD) {
        if (!parse_blocks(body, req.nblocks, in)) {
            reject(c, "DEVIOCTL block beyond the frame");
            return;
        }
        qorsim_rst_t r;
        memcpy(&r, in.rec, sizeof(r));
        dst = r.dst_node;
        if (dst >= QORSIM_MAX_NODES || !ms_.nodes[dst].present) {
            rep = {-1, EIO, 0, 0};
        } else {
            rep = {0, 0, 0, 0};
            if (in.text == fpga_command) {
                uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(r.arg3, QORSIM_KALDUR_REPLY_MAX));
                std::vector<char> text(len, 0);
                if (len > QORSIM_KALDUR_REPLY_AT)
                    snprintf(text.data() + QORSIM_KALDUR_REPLY_AT, len - QORSIM_KALDUR_REPLY_AT,
                             "fpga 0020f: %x", por_of(this, dst));
                uint64_t arg1 = 0;
                put_block(out, 1, &arg1, sizeof(arg1));
                put_block(out, 2, text.data(), len);
                rep.nblocks = 2;
            }
        }
    }
    journal(
        "kaldur", &c, "KALDUR_CMD", dst, rep.rc < 0 ? rep.err : 0,
        json().obj().kv("request", static_cast<uint64_t>(req.request)).kv("text", in.text).end_obj().str());
    send_frame(c, h.kind, h.seq, &rep, sizeof(rep), out.data(), out.size());
}

void register_kaldur(sim &s)
{
    {
        std::lock_guard<std::mutex> g(por_mu);
        por_values[&s].fill(QORSIM_POR_NO_READING);
    }
    auto owner = std::make_shared<por_owner>();
    owner->s = &s;
    s.keep(owner);
    const sim *sp = &s;
    s.control().add("node por", [sp](const std::vector<std::string> &a) { return cmd_node_por(sp, a); });
}

} // namespace qorsim
