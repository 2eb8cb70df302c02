/*
 * The hook ioctl in simulator mode: the row of the hook's number (qorsim/
 * hooks.h) says which arguments point into the caller's memory. Their "in"
 * parts travel as blocks; the reply's blocks are written back through the
 * caller's pointers, which never leave the process.
 */
#include <cerrno>
#include <cstring>

#include "client_internal.h"
#include "qorsim/hooks.h"
#include "qorsim/wire.h"

namespace qorsim::client {

namespace {

// One buffer per thread, so hook calls running at once on different threads do not overwrite each
// other's reply.
thread_local std::vector<uint8_t> hook_reply;

// Arguments count from 1, as the hook rows number them. Any other n reads as 0, which the callers
// take as a null pointer or an empty list.
uint64_t arg_of(const qorsim_hook_rec_t *rec, unsigned n)
{
    switch (n) {
    case 1: return rec->arg1;
    case 2: return rec->arg2;
    case 3: return rec->arg3;
    case 4: return rec->arg4;
    default: return 0;
    }
}

template <typename T>
T *ptr(uint64_t v)
{
    return reinterpret_cast<T *>(static_cast<uintptr_t>(v));
}

/* A list argument: its elements, or none when the count is out of bounds. */
struct list_view {
    const qorsim_ipc_buff_t *elems = nullptr;
    uint64_t count = 0;
    bool ok = false;
};

// A count of zero is valid even with a null pointer. A rejected list gets count 0, so loops over
// it touch nothing, and ok tells it apart from a valid empty one.
list_view list_of(const qorsim_hook_rec_t *rec, const hook_op &op)
{
    list_view l;
    l.count = arg_of(rec, op.cnt_arg);
    l.elems = ptr<const qorsim_ipc_buff_t>(arg_of(rec, op.arg));
    l.ok = l.count <= max_list_elems && (l.count == 0 || l.elems != nullptr);
    if (!l.ok)
        l.count = 0;
    return l;
}

struct request_builder {
    std::vector<iovec> iov;
    std::vector<qorsim_block_hdr_t> hdrs;     /* stable: reserved up front */
    std::vector<std::vector<uint64_t>> lists; /* lens / caps arrays */
    std::vector<uint8_t> staging;             /* data of long lists */
    size_t len = 0;
    uint32_t nblocks = 0;
    static constexpr uint64_t zero_pad = 0;

    request_builder()
    {
        // iov keeps the addresses of elements of hdrs, so a request must not begin more than 8
        // blocks: growing the vector would move the headers already queued.
        hdrs.reserve(8);
        lists.reserve(4);
        iov.reserve(48);
    }

    // The header states the length before the data is queued, so the parts that follow must add up
    // to blen, and end must get the same value.
    void begin(uint16_t slot, uint32_t blen)
    {
        hdrs.push_back({slot, 0, blen});
        iov.push_back({&hdrs.back(), sizeof(qorsim_block_hdr_t)});
        len += sizeof(qorsim_block_hdr_t);
        nblocks++;
    }
    void part(const void *p, size_t n)
    {
        if (n == 0)
            return;
        iov.push_back({const_cast<void *>(p), n});
        len += n;
    }
    // Padding follows the data but is not counted in the header: a 13-byte block says 13 and is
    // followed by 3 zero bytes.
    void end(uint32_t blen)
    {
        size_t pad = QORSIM_PAD8(blen) - blen;
        if (pad)
            part(&zero_pad, pad);
    }
    void block(uint16_t slot, const void *p, uint32_t n)
    {
        begin(slot, n);
        part(p, n);
        end(n);
    }
};

/* Builds the in-blocks of the hook's row. */
void build_in(const qorsim_hook_rec_t *rec, const hook_row *row, request_builder &b)
{
    // A hook without a row gets no blocks; only its number and four raw arguments travel.
    for (unsigned i = 0; row && i < row->nops; i++) {
        const hook_op &op = row->ops[i];
        uint64_t a = arg_of(rec, op.arg);
        switch (op.kind) {
        case hk::mem_in:
        case hk::name_in:
            if (a != 0)
                b.block(op.slot, ptr<const void>(a), op.size);
            break;
        case hk::lens_in:
        case hk::caps_in: {
            list_view l = list_of(rec, op);
            if (!l.ok)
                break;
            // The lengths lie between pointers in the caller's elements, so they are gathered into
            // an array of their own. It is kept in the builder because iov only refers to it until
            // the exchange.
            b.lists.emplace_back(l.count);
            auto &v = b.lists.back();
            for (uint64_t k = 0; k < l.count; k++)
                v[k] = l.elems[k].msg_len8;
            b.block(op.slot, v.data(), static_cast<uint32_t>(v.size() * 8));
            break;
        }
        case hk::data_in: {
            list_view l = list_of(rec, op);
            if (!l.ok)
                break;
            uint64_t total = 0;
            for (uint64_t k = 0; k < l.count; k++) {
                // Tested before multiplying by 8, as the product could wrap: a msg_len8 of 2^61
                // would add 0 to total and pass the later check. Returning also skips the row's
                // remaining operations.
                if (l.elems[k].msg_len8 > QORSIM_IPC_MAX_DATA / 8)
                    return; /* the simulator refuses from the lengths */
                total += l.elems[k].msg_len8 * 8;
            }
            if (total > QORSIM_IPC_MAX_DATA)
                break; /* no data block: the simulator judges the lengths */
            b.begin(op.slot, static_cast<uint32_t>(total));
            // Up to 16 elements go straight from the caller's buffers, one iovec each. Longer
            // lists are copied into staging and take a single entry, which holds down the count
            // that hook_call limits to 63.
            if (l.count <= 16) {
                for (uint64_t k = 0; k < l.count; k++)
                    b.part(ptr<const void>(l.elems[k].msg_buff), l.elems[k].msg_len8 * 8);
            } else {
                b.staging.resize(total);
                size_t at = 0;
                for (uint64_t k = 0; k < l.count; k++) {
                    size_t m = l.elems[k].msg_len8 * 8;
                    // An empty element may have a null msg_buff, which must not reach memcpy.
                    if (m)
                        memcpy(b.staging.data() + at, ptr<const void>(l.elems[k].msg_buff), m);
                    at += m;
                }
                b.part(b.staging.data(), total);
            }
            b.end(static_cast<uint32_t>(total));
            break;
        }
        default: break;
        }
    }
}

// Fills the elements in order, each up to its capacity: 20 bytes over elements of 2 and 4 units
// put 16 in the first and 4 in the second. Bytes beyond the total capacity are dropped.
void scatter(const qorsim_hook_rec_t *rec, const hook_op &op, const uint8_t *p, size_t n)
{
    list_view l = list_of(rec, op);
    for (uint64_t k = 0; k < l.count && n > 0; k++) {
        size_t cap = l.elems[k].msg_len8 * 8;
        size_t m = cap < n ? cap : n;
        if (m)
            memcpy(ptr<void>(l.elems[k].msg_buff), p, m);
        p += m;
        n -= m;
    }
}

// The row, not the reply, decides where a block lands: an unknown slot is ignored, and fixed-size
// targets take at most op.size bytes. The loop goes on after a match, so operations sharing a slot
// each get the data.
void apply_out(const qorsim_hook_rec_t *rec, const hook_row *row, uint16_t slot, const uint8_t *p, size_t n)
{
    for (unsigned i = 0; row && i < row->nops; i++) {
        const hook_op &op = row->ops[i];
        if (op.slot != slot)
            continue;
        uint64_t a = arg_of(rec, op.arg);
        switch (op.kind) {
        case hk::mem_out:
        case hk::genname_out:
            if (a != 0)
                memcpy(ptr<void>(a), p, n < op.size ? n : op.size);
            break;
        case hk::indirect_out:
            if (a != 0) {
                // The argument points to a structure that holds the real target pointer at
                // op.offset; memcpy reads it without relying on alignment.
                uint64_t to;
                memcpy(&to, ptr<const uint8_t>(a) + op.offset, sizeof(to));
                if (to != 0)
                    memcpy(ptr<void>(to), p, n < op.size ? n : op.size);
            }
            break;
        case hk::scatter_out: scatter(rec, op, p, n); break;
        default: break;
        }
    }
}

} // namespace

// Returns 0 once a reply has been read, with the hook's own result in rec->result, even if that is
// an error. On -1 rec->result is left as it was.
int hook_call(conn *c, qorsim_hook_rec_t *rec)
{
    const hook_row *row = find_hook_row(rec->hook);
    request_builder b;
    qorsim_hook_req_t req{};
    req.hook = rec->hook;
    req.arg[0] = rec->arg1;
    req.arg[1] = rec->arg2;
    req.arg[2] = rec->arg3;
    req.arg[3] = rec->arg4;
    // Queued first, as the body starts with it, and by address, so nblocks can still be filled in
    // after build_in has counted the blocks.
    b.part(&req, sizeof(req));
    build_in(rec, row, b);
    req.nblocks = b.nblocks;
    if (b.iov.size() > 63) {
        errno = E2BIG;
        return -1;
    }

    if (exchange(c, QORSIM_KIND_HOOK, b.iov.data(), static_cast<int>(b.iov.size()), b.len, hook_reply,
                 QORSIM_MAX_HOOK_BODY) != 0)
        return -1;

    qorsim_hook_rep_t rep;
    if (hook_reply.size() < sizeof(rep)) {
        errno = EPROTO;
        return -1;
    }
    memcpy(&rep, hook_reply.data(), sizeof(rep));
    size_t off = sizeof(rep);
    for (uint32_t i = 0; i < rep.nblocks; i++) {
        qorsim_block_hdr_t bh;
        // A block cut short ends the loop without an error: blocks already applied stay, and the
        // result is still handed over.
        if (hook_reply.size() - off < sizeof(bh))
            break;
        memcpy(&bh, hook_reply.data() + off, sizeof(bh));
        off += sizeof(bh);
        if (hook_reply.size() - off < bh.len)
            break;
        apply_out(rec, row, bh.slot, hook_reply.data() + off, bh.len);
        off += QORSIM_PAD8(bh.len);
        // Keeps off within the buffer. If the last block came without its padding, size() - off
        // would wrap to a huge value and the next length check would pass.
        if (off > hook_reply.size())
            break;
    }
    rec->result = rep.result;
    return 0;
}

} // namespace qorsim::client
