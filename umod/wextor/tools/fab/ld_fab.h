// A logical disk fabricated for the event-handler tests and the demo: the
// TOC update that adds disk 5's chunklet lists (16 a record, two records)
// and logical disk 100 on its first `chunklets` positions in sets of 2,
// and the kernels' definition of it (LDCMD_NEWBK_BATCH, simulator layout),
// sent to one node's kernel by define_on.  Other shapes (disk, size, sets,
// the TOC's owner) give many disks for the benchmarks.
// Header-only; built in the tree, not delivered.
#ifndef LD_FAB_H
#define LD_FAB_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "qor_ioctl.h"
#include "qor_toc.h"
#include "qorsim/ld.h"
#include "toc_format.h"
#include "toc_info.h"
#include "toc_update.h"

namespace ld_fab {

using bytes = std::vector<uint8_t>;

constexpr uint32_t pd = 5;
constexpr uint32_t ld_id = 100;
constexpr uint32_t per_marker = 16;
constexpr uint32_t set_size = 2;

inline void put_entry(bytes &u, int type, uint32_t id0, uint32_t id1, const bytes &rec)
{
    mcts_updatetoc_marker_t e{};
    e.type = static_cast<uint8_t>(type);
    e.id[0] = id0;
    e.id[1] = id1;
    e.marker_length = static_cast<uint32_t>(TM_SIZE + rec.size());
    toc_marker_t m{TM_STRUCT_ID, static_cast<uint8_t>(type), 1, static_cast<uint16_t>(rec.size())};
    const auto *p = reinterpret_cast<const uint8_t *>(&e);
    u.insert(u.end(), p, p + sizeof e);
    p = reinterpret_cast<const uint8_t *>(&m);
    u.insert(u.end(), p, p + TM_SIZE);
    u.insert(u.end(), rec.begin(), rec.end());
}

// One logical disk on one disk: positions 0 .. chunklets - 1 of the disk
// in chunklet lists of `per` records, sets of `set`; the TOC records name
// toc_owner and toc_backup as both its current and its system nodes.
struct shape {
    uint32_t ld = ld_id;
    uint32_t disk = pd;
    uint32_t chunklets = 0;
    uint32_t per = per_marker;
    uint32_t set = set_size;
    uint8_t toc_owner = 0;
    uint8_t toc_backup = 0;
};

// The update entries adding the disk's chunklet lists and the logical disk.
inline void records_update(bytes &u, const shape &s)
{
    for (uint32_t first = 0; first < s.chunklets; first += s.per) {
        bytes r(sizeof(toc_pd_chunk_list_t) + s.per * sizeof(toc_pd_chunk_t), 0);
        auto *pc = reinterpret_cast<toc_pd_chunk_list_t *>(r.data());
        pc->tc_pdid = s.disk;
        pc->tc_first_pdpos = first;
        for (uint32_t i = 0; i < s.per; i++) {
            uint32_t p = first + i;
            pc->tc_chunks[i].tc_ldid = p < s.chunklets ? s.ld : NODSK;
            pc->tc_chunks[i].tc_ldch = static_cast<uint16_t>(p < s.chunklets ? p : 0);
        }
        put_entry(u, PDCH_TYPE, s.disk, first, r);
    }
    const uint32_t sets = s.chunklets / s.set;
    bytes r(sizeof(toc_ld_entry_t) + sets * sizeof(toc_rset_entry_t), 0);
    auto *ld = reinterpret_cast<toc_ld_entry_t *>(r.data());
    ld->tl_id = s.ld;
    ld->tl_setsize = s.set;
    ld->tl_num_chunklets = s.chunklets;
    ld->tl_owner = ld->tl_sys_owner = s.toc_owner;
    ld->tl_backup = ld->tl_sys_backup = s.toc_backup;
    for (uint32_t i = 0; i < sets; i++)
        ld->tl_rsets[i].tr_state = rs_normal;
    put_entry(u, LD_TYPE, s.ld, 0, r);
}

// The update adding disk 5's chunklet lists and logical disk 100.
inline bytes records_update(uint32_t chunklets, uint8_t owner = 0, uint8_t backup = 0)
{
    bytes u;
    shape s;
    s.chunklets = chunklets;
    s.toc_owner = owner;
    s.toc_backup = backup;
    records_update(u, s);
    return u;
}

// One entry of LDCMD_NEWBK_BATCH (from QORSIM_NEWBK_ENTRIES on): every
// chunklet normal on the disk at its own position, every set normal.
inline bytes newbk_entry(const shape &s, uint8_t owner, uint8_t backup)
{
    const uint32_t sets = s.chunklets / s.set;
    const uint32_t len = sizeof(qorsim_newbk_entry_t) + s.chunklets * sizeof(qorsim_ldchunk_io_t) + sets;
    bytes b(len, 0);
    auto *e = reinterpret_cast<qorsim_newbk_entry_t *>(b.data());
    e->nb_len = len;
    e->nb_ldid = s.ld;
    e->nb_owner.nid = owner;
    e->nb_backup.nid = backup;
    e->nb_backup2.nid = QORSIM_NODE_NONE;
    e->nb_backup3.nid = QORSIM_NODE_NONE;
    e->nb_ldchcount = s.chunklets;
    auto *ch = reinterpret_cast<qorsim_ldchunk_io_t *>(b.data() + sizeof *e);
    for (uint32_t i = 0; i < s.chunklets; i++) {
        ch[i].ldch_pdid = s.disk;
        ch[i].ldch_pdchunk = i;
        ch[i].ldch_cstate = QORSIM_CS_NORMAL;
    }
    memset(b.data() + sizeof *e + s.chunklets * sizeof(qorsim_ldchunk_io_t), QORSIM_RS_NORMAL, sets);
    return b;
}

inline bytes newbk_entry(uint32_t chunklets, uint8_t owner, uint8_t backup)
{
    shape s;
    s.chunklets = chunklets;
    return newbk_entry(s, owner, backup);
}

// Defines the logical disks of the entries in node n's kernel in one
// batch; true when the kernel took them.
inline bool define_batch(node_t n, const bytes &entries)
{
    auto *h = static_cast<iohdr_t *>(
        ioctl_alloc(LDCMD_NEWBK_BATCH, QORSIM_NEWBK_ENTRIES + static_cast<uint32_t>(entries.size())));
    h->io_node = n;
    memcpy(reinterpret_cast<uint8_t *>(h) + QORSIM_NEWBK_ENTRIES, entries.data(), entries.size());
    bool ok = ioctl_call(h) == 0;
    ioctl_free(&h);
    return ok;
}

// Defines logical disk 100 in node n's kernel.
inline bool define_on(node_t n, uint32_t chunklets, uint8_t owner, uint8_t backup)
{
    return define_batch(n, newbk_entry(chunklets, owner, backup));
}

} // namespace ld_fab

#endif
