/* Helpers for the tests of the kernels' logical-disk model: batch
 * definitions, resync buffers and a read-back of one node's view. */
#pragma once

#include "helpers.h"
#include "qorsim/em.h"
#include "qorsim/ld.h"

namespace qst {

// The number of RAID set states is chunks / setsize in whole numbers, so chunks is a multiple of
// setsize and setsize is never zero.
struct ld_def {
    uint32_t id;
    uint8_t owner;
    // The order counts: the first entry is the backup that a view reads back. A 253 may stand
    // before a real node, as in {253, 2}, to leave that place empty.
    std::vector<uint8_t> backups; /* up to three; the rest 253 */
    uint32_t chunks;
    uint32_t setsize;
};

/* The chunklet of position i of a test LD: disk id, position and offset derive from both. */
inline qorsim_ldchunk_io_t def_chunk(uint32_t ld, uint32_t i)
{
    // Fields not set below stay zero, so a read-back can be compared with this record byte by
    // byte. LD 12, position 7 gives disk 120, chunklet 1007, offset 263 and the flag for an odd
    // position.
    qorsim_ldchunk_io_t c{};
    c.ldch_pdid = ld * 10 + i % 7;
    c.ldch_cstate = QORSIM_CS_NORMAL;
    c.ldch_pdchunk = 1000 + i;
    c.ldch_offsetmb = 256 + i;
    c.ldch_bits = i % 2 ? QORSIM_LDCH_STATSON : 0;
    return c;
}

/* One newbk_entry_t of the definition. */
inline std::vector<uint8_t> newbk_entry(const ld_def &d)
{
    uint32_t sets = d.chunks / d.setsize;
    // An entry is a 56-byte head, 28 bytes per chunklet and one state byte per set. 12 chunklets
    // in sets of 3 make 56 + 336 + 4 = 396 bytes.
    std::vector<uint8_t> b(56 + 28ull * d.chunks + sets, 0);
    qorsim_newbk_entry_t e{};
    e.nb_len = static_cast<uint32_t>(b.size());
    e.nb_ldid = d.id;
    qorsim_clus_t *hs[4] = {&e.nb_owner, &e.nb_backup, &e.nb_backup2, &e.nb_backup3};
    for (size_t i = 0; i < 4; i++) {
        // Slot 0 is tested first because i - 1 would wrap there. Owner 0 with backups {1, 2} fills
        // the slots with 0, 1, 2 and none.
        hs[i]->nid = i == 0 ? d.owner : i - 1 < d.backups.size() ? d.backups[i - 1] : QORSIM_NODE_NONE;
        // Each real node gets a session derived from its id, 102 for node 2, and an empty slot
        // gets 0.
        hs[i]->session = hs[i]->nid == QORSIM_NODE_NONE ? 0 : 100 + hs[i]->nid;
    }
    e.nb_ldchcount = d.chunks;
    memcpy(b.data(), &e, sizeof(e));
    for (uint32_t i = 0; i < d.chunks; i++) {
        qorsim_ldchunk_io_t c = def_chunk(d.id, i);
        memcpy(b.data() + 56 + 28ull * i, &c, sizeof(c));
    }
    memset(b.data() + 56 + 28ull * d.chunks, QORSIM_RS_NORMAL, sets);
    return b;
}

/* LDCMD_NEWBK_BATCH of the entries (already built) to a node. */
inline std::vector<uint8_t> newbk_batch(int node, const std::vector<std::vector<uint8_t>> &entries,
                                        uint32_t total = 0x400000)
{
    size_t used = QORSIM_NEWBK_ENTRIES;
    for (auto &e : entries)
        used += e.size();
    // The buffer grows past the requested total when the entries need more room, so the copies
    // below stay inside it.
    auto b = iobuf(cmd::LDCMD_NEWBK_BATCH, std::max<uint32_t>(total, static_cast<uint32_t>(used)),
                   static_cast<uint8_t>(node));
    size_t off = QORSIM_NEWBK_ENTRIES;
    for (auto &e : entries) {
        memcpy(b.data() + off, e.data(), e.size());
        off += e.size();
    }
    // The length sent covers the entries alone, not the padding up to the total.
    hdr(b)->io_len = static_cast<uint32_t>(used);
    return b;
}

/* 0, or the failure's status. */
inline int status_of(std::vector<uint8_t> &b)
{
    // The status is read from the same buffer the command answered into, so the caller can look at
    // the reply afterwards.
    return issue(b) == 0 ? 0 : static_cast<int>(hdr(b)->io_status);
}

// All definitions travel in one batch, so a single status stands for all of them.
inline int define(int node, const std::vector<ld_def> &defs)
{
    std::vector<std::vector<uint8_t>> es;
    for (auto &d : defs)
        es.push_back(newbk_entry(d));
    auto b = newbk_batch(node, es);
    return status_of(b);
}

/* A resync buffer: count at 592, entries from 600; each (id, items) as sent. */
inline std::vector<uint8_t> resync_buf(uint32_t cmd, int node,
                                       const std::vector<std::pair<uint32_t, uint32_t>> &lds)
{
    // The parameter hides the namespace of the same name, but a name before :: is looked up among
    // namespaces and types only, so both can be used here.
    bool chunks = cmd == cmd::LDCMD_RESYNC;
    size_t head = chunks ? 40 : 20, item = chunks ? 28 : 3, len = QORSIM_RESYNC_ENTRIES;
    // Room for the answer's items is reserved up front: 1000 chunklets take 40 + 28000 bytes, 250
    // sets take 20 + 750.
    for (auto &[id, n] : lds)
        len += head + item * n;
    auto b = iobuf(cmd, static_cast<uint32_t>(len), static_cast<uint8_t>(node));
    uint32_t count = static_cast<uint32_t>(lds.size());
    memcpy(b.data() + QORSIM_RESYNC_COUNT, &count, 4);
    size_t off = QORSIM_RESYNC_ENTRIES;
    for (auto &[id, n] : lds) {
        if (chunks) {
            auto *e = reinterpret_cast<qorsim_ldresync_entry_t *>(b.data() + off);
            e->lr_ldid = id;
            e->lr_logld = 0xFFFFFFFEu;
            e->lr_chunkcnt = n;
        } else {
            auto *e = reinterpret_cast<qorsim_ldrsetresync_entry_t *>(b.data() + off);
            e->lr_ldid = id;
            e->lr_setcnt = n;
        }
        // The step follows the count sent, not the count answered, so a later entry's place is
        // known before the command is issued.
        off += head + item * n;
    }
    return b;
}

/* One node's view of one LD, read back through CONCHECK, RESYNC and RSETRESYNC. */
struct ld_view {
    bool defined = false;
    uint8_t owner = 0, backup = 0;
    std::vector<qorsim_lcchunk_t> cc;
    std::vector<qorsim_ldchunk_io_t> chunks;
    std::vector<qorsim_ldrset_t> sets;

    // Records are compared as raw bytes, padding and unnamed fields included. Sizes are checked
    // first, and empty lists skip memcmp because their data pointer may be null.
    bool operator==(const ld_view &o) const
    {
        auto same = [](const auto &a, const auto &b) {
            return a.size() == b.size() &&
                   (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
        };
        return defined == o.defined && owner == o.owner && backup == o.backup && same(cc, o.cc) &&
               same(chunks, o.chunks) && same(sets, o.sets);
    }
};

// max is the room offered for chunklets and for sets; an LD with more than that is read back only
// in part.
inline ld_view view(int node, uint32_t id, uint32_t max = 1024)
{
    ld_view v;
    auto cc = iobuf(cmd::LDCMD_CONCHECK, QORSIM_CONCHECK_CHUNKS + 28 * max, static_cast<uint8_t>(node));
    auto *c = reinterpret_cast<qorsim_ldconcheck_t *>(cc.data());
    c->lc_ldid = id;
    c->lc_chunkcount = max;
    EXPECT_EQ(issue(cc), 0) << hdr(cc)->io_ertxt;
    v.defined = c->lc_not_defined == 0;
    // An unknown LD ends here with empty lists, so two views of it compare equal.
    if (!v.defined)
        return v;
    // The count field went in as the room and comes back as the number of records filled in.
    v.cc.resize(c->lc_chunkcount);
    memcpy(v.cc.data(), cc.data() + QORSIM_CONCHECK_CHUNKS, 28ull * c->lc_chunkcount);
    auto rs = resync_buf(cmd::LDCMD_RESYNC, node, {{id, max}});
    EXPECT_EQ(issue(rs), 0) << hdr(rs)->io_ertxt;
    auto *e = reinterpret_cast<qorsim_ldresync_entry_t *>(rs.data() + QORSIM_RESYNC_ENTRIES);
    v.owner = e->lr_owner;
    v.backup = e->lr_backup;
    v.chunks.resize(e->lr_chunkval);
    memcpy(v.chunks.data(), rs.data() + QORSIM_RESYNC_ENTRIES + 40, 28ull * e->lr_chunkval);
    auto ss = resync_buf(cmd::LDCMD_RSETRESYNC, node, {{id, max}});
    EXPECT_EQ(issue(ss), 0) << hdr(ss)->io_ertxt;
    auto *r = reinterpret_cast<qorsim_ldrsetresync_entry_t *>(ss.data() + QORSIM_RESYNC_ENTRIES);
    v.sets.resize(r->lr_setval);
    memcpy(v.sets.data(), ss.data() + QORSIM_RESYNC_ENTRIES + 20, 3ull * r->lr_setval);
    return v;
}

/* No request pending, no hold-off, no flag: what a finished flow leaves. */
inline bool clean(const ld_view &v)
{
    // Only flags and requests count here; a failed or pinned state is no obstacle.
    for (const auto &c : v.cc)
        if (c.lcc_bu_holdoffio || c.lcc_reqstate || c.lcc_statereq || c.lcc_backup_holdoffio ||
            c.lcc_arcnt_holdoffio || c.lcc_errhandled_sreq || c.lcc_pbdone_sreq || c.lcc_prs_holdoffio)
            return false;
    for (const auto &s : v.sets)
        if (s.ldr_bhio || s.ldr_reqstate)
            return false;
    // Empty lists pass both loops, so an undefined LD has to be turned down here.
    return v.defined;
}

/* A typed record of a command to a node, zeroed beyond the header. */
template <typename T>
std::vector<uint8_t> rec(uint32_t cmd, int node, uint32_t total = sizeof(T))
{
    // total may exceed the type to leave room for a list behind it, or fall below it to test a
    // short buffer.
    return iobuf(cmd, total, static_cast<uint8_t>(node));
}
template <typename T>
T *as(std::vector<uint8_t> &b)
{
    // The pointer leads into the vector's storage and lasts only until the vector is resized or
    // destroyed.
    return reinterpret_cast<T *>(b.data());
}

/* The next event of consumer 2 on a node, without waiting; empty when none. */
inline std::vector<uint8_t> next_event(int node)
{
    auto b = iobuf(cmd::EMCMD_NEXTEVT, sizeof(qorsim_nextevt_t), static_cast<uint8_t>(node));
    auto *r = as<qorsim_nextevt_t>(b);
    r->c_nid = static_cast<uint8_t>(node);
    r->c_pid = static_cast<int32_t>(getpid());
    r->c_id = 2;
    EXPECT_EQ(issue(b), 0);
    // Having no event is not a failed command: issue still returns 0 and the record's own err
    // field tells.
    if (r->err != 0)
        return {};
    const auto *h = reinterpret_cast<const qorsim_evt_t *>(r->evt);
    // Only the event's own length is copied, so callers can check the size of each event type.
    return std::vector<uint8_t>(r->evt, r->evt + h->total_len);
}

} // namespace qst
