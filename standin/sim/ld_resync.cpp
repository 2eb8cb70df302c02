/*
 * The kernels' read-back of logical disks: LDCMD_CONCHECK (one lcchunk_t
 * per chunklet) and the resync buffers LDCMD_RESYNC and LDCMD_RSETRESYNC
 * (a count at 592, packed entries from 600, up to 64 MiB). They change
 * nothing in the table.
 *
 * Invariants:
 *  1. Every entry lies within the bytes sent; the walk checks all entries
 *     before it writes any answer, so a bad count (status 8) leaves the
 *     buffer as it came.
 *  2. An answer describes min(sent, known) chunklets or sets and writes
 *     records for exactly those; the ld overcount fault raises only the
 *     count fields, never the bytes written.
 */
#include <algorithm>
#include <cstring>

#include "json.h"
#include "ld_model.h"
#include "qorsim/ioctl_names.h"

namespace qorsim {

namespace {

qorsim_ldchunk_io_t chunk_io(const ld_chunk &c)
{
    qorsim_ldchunk_io_t io = c.io;
    io.ldch_statereq = c.reqstate;
    io.ldch_bu_holdoffio = c.holdoff ? 1 : 0;
    return io;
}

qorsim_lcchunk_t lcchunk(const ld_chunk &c)
{
    qorsim_lcchunk_t r{};
    r.lcc_cstate = c.io.ldch_cstate;
    r.lcc_statereq = c.reqstate != QORSIM_CS_NONE ? 1 : 0;
    r.lcc_bu_holdoffio = c.holdoff ? 1 : 0;
    r.lcc_reqstate = c.reqstate;
    r.lcc_backup_holdoffio = c.backup_holdoff ? 1 : 0;
    r.lcc_arcnt_holdoffio = c.flags & 1;
    r.lcc_errhandled_sreq = (c.flags >> 1) & 1;
    r.lcc_pbdone_sreq = (c.flags >> 2) & 1;
    r.lcc_prs_holdoffio = (c.flags >> 3) & 1;
    return r;
}

outcome concheck(ld_context &t, connection &c, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_ldconcheck_t)))
        return outcome::done;
    uint32_t sent = call.at<qorsim_ldconcheck_t>(0)->lc_chunkcount;
    if (QORSIM_CONCHECK_CHUNKS + 28ull * sent > call.io_total) {
        call.fail(st::INVALID, "qorsim: LDCMD_CONCHECK of %u chunklets does not fit %u bytes", sent,
                  call.io_total);
        return outcome::done;
    }
    auto *r = call.at<qorsim_ldconcheck_t>(0);
    const ld_entry *ld = t.nodes[call.target].find(r->lc_ldid);
    if (!ld) {
        r->lc_not_defined = 1;
        r->lc_chunkcount = 0;
        ld_journal(t.s, &c, call.name, call.target, 0, r->lc_ldid, -1, -1);
        call.ok(sizeof(*r));
        return outcome::done;
    }
    uint32_t n = std::min<uint32_t>(sent, static_cast<uint32_t>(ld->chunks.size()));
    uint32_t len = QORSIM_CONCHECK_CHUNKS + 28 * n;
    if (!call.need(len))
        return outcome::done;
    r = call.at<qorsim_ldconcheck_t>(0);
    r->lc_not_defined = 0;
    r->lc_owner = ld->nodes[0].nid;
    r->lc_backup = ld->nodes[1].nid;
    r->lc_backup2 = ld->nodes[2].nid;
    r->lc_backup3 = ld->nodes[3].nid;
    for (uint32_t i = 0; i < n; i++) {
        qorsim_lcchunk_t e = lcchunk(ld->chunks[i]);
        memcpy(call.buf.data() + QORSIM_CONCHECK_CHUNKS + 28ull * i, &e, sizeof(e));
    }
    r->lc_chunkcount = n + t.overcount(call.target);
    ld_journal(t.s, &c, call.name, call.target, 0, r->lc_ldid, n, -1);
    call.ok(len);
    return outcome::done;
}

/* The entry offsets of a resync buffer: head bytes plus per-item bytes
 * times the count at count_off; false (8) when one passes the bytes sent. */
bool resync_walk(ioctl_call &call, size_t head, size_t item, size_t count_off, std::vector<size_t> &out)
{
    if (!call.need(QORSIM_RESYNC_ENTRIES))
        return false;
    uint32_t count;
    memcpy(&count, call.buf.data() + QORSIM_RESYNC_COUNT, sizeof(count));
    size_t end = call.buf.size(), off = QORSIM_RESYNC_ENTRIES;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t items;
        if (end - off < head) {
            call.fail(st::INVALID, "qorsim: %s entry %u of %u lies past the %zu bytes sent", call.name, i,
                      count, end);
            return false;
        }
        memcpy(&items, call.buf.data() + off + count_off, sizeof(items));
        if (static_cast<uint64_t>(items) * item > end - off - head) {
            call.fail(st::INVALID, "qorsim: %s entry %u counts %u items past the %zu bytes sent", call.name,
                      i, items, end);
            return false;
        }
        out.push_back(off);
        off += head + items * item;
    }
    return true;
}

/* Answers every entry of a walked resync buffer: the owner and backup of
 * the node's table, then fill(entry, the LD or null, its items, extra). */
template <typename E, typename Fill>
outcome resync_answer(ld_context &t, connection &c, ioctl_call &call, size_t item, size_t count_off,
                      Fill fill)
{
    std::vector<size_t> offs;
    if (!resync_walk(call, sizeof(E), item, count_off, offs))
        return outcome::done;
    uint32_t extra = t.overcount(call.target);
    for (size_t off : offs) {
        uint8_t *p = call.buf.data() + off;
        E e;
        memcpy(&e, p, sizeof(e));
        const ld_entry *ld = t.nodes[call.target].find(e.lr_ldid);
        e.lr_owner = ld ? ld->owner() : QORSIM_NODE_NONE;
        e.lr_backup = ld ? ld->backup() : QORSIM_NODE_NONE;
        fill(e, ld, p + sizeof(e), extra);
        memcpy(p, &e, sizeof(e));
    }
    t.s.journal("ld", &c, call.name, call.target, 0, json().obj().kv("entries", offs.size()).end_obj().str());
    call.ok(static_cast<uint32_t>(call.buf.size()));
    return outcome::done;
}

void fill_resync(qorsim_ldresync_entry_t &e, const ld_entry *ld, uint8_t *items, uint32_t extra)
{
    uint32_t known = ld ? static_cast<uint32_t>(ld->chunks.size()) : 0;
    uint32_t n = std::min(e.lr_chunkcnt, known);
    e.lr_bits = ld ? 0 : QORSIM_LR_NOT_DEFINED;
    e.lr_chunkval = ld ? n + extra : 0;
    e.lr_chunkkrn = known;
    for (uint32_t i = 0; i < n; i++) {
        qorsim_ldchunk_io_t io = chunk_io(ld->chunks[i]);
        memcpy(items + sizeof(io) * i, &io, sizeof(io));
    }
}

void fill_rsetresync(qorsim_ldrsetresync_entry_t &e, const ld_entry *ld, uint8_t *items, uint32_t extra)
{
    uint32_t known = ld ? static_cast<uint32_t>(ld->sets.size()) : 0;
    uint32_t n = std::min(e.lr_setcnt, known);
    e.lr_bits = ld ? 0 : QORSIM_LRR_NOT_DEFINED;
    e.lr_setval = ld ? n + extra : 0;
    e.lr_setkrn = known;
    for (uint32_t i = 0; i < n; i++) {
        const ld_rset &s = ld->sets[i];
        qorsim_ldrset_t rs{s.state, static_cast<uint8_t>(s.holdoff ? 1 : 0),
                           static_cast<uint8_t>(s.reqstate ? 1 : 0)};
        memcpy(items + sizeof(rs) * i, &rs, sizeof(rs));
    }
}

outcome resync(ld_context &t, connection &c, ioctl_call &call)
{
    return resync_answer<qorsim_ldresync_entry_t>(
        t, c, call, sizeof(qorsim_ldchunk_io_t), offsetof(qorsim_ldresync_entry_t, lr_chunkcnt), fill_resync);
}

outcome rsetresync(ld_context &t, connection &c, ioctl_call &call)
{
    return resync_answer<qorsim_ldrsetresync_entry_t>(t, c, call, sizeof(qorsim_ldrset_t),
                                                      offsetof(qorsim_ldrsetresync_entry_t, lr_setcnt),
                                                      fill_rsetresync);
}

} // namespace

void register_ld_resync(ld_context &t)
{
    t.s.on_ioctl(cmd::LDCMD_CONCHECK, [&t](connection &c, ioctl_call &k) { return concheck(t, c, k); });
    t.s.on_ioctl(cmd::LDCMD_RESYNC, [&t](connection &c, ioctl_call &k) { return resync(t, c, k); });
    t.s.on_ioctl(cmd::LDCMD_RSETRESYNC, [&t](connection &c, ioctl_call &k) { return rsetresync(t, c, k); });
    for (uint32_t code : {cmd::LDCMD_CONCHECK, cmd::LDCMD_RESYNC, cmd::LDCMD_RSETRESYNC})
        t.s.journal_io_len(code);
}

} // namespace qorsim
