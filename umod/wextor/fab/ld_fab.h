// A logical disk fabricated for the event-handler tests and the demo: the
// TOC update that adds disk 5's chunklet lists (16 a record, two records)
// and logical disk 100 on its first `chunklets` positions in sets of 2,
// and the kernels' definition of it (LDCMD_NEWBK_BATCH, simulator layout),
// sent to one node's kernel by define_on.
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

// The update adding both chunklet lists and the logical disk, which names
// the owner and backup given as both its current and its system nodes.
inline bytes records_update(uint32_t chunklets, uint8_t owner = 0, uint8_t backup = 0)
{
    bytes u;
    for (uint32_t first = 0; first < 2 * per_marker; first += per_marker) {
        bytes r(sizeof(toc_pd_chunk_list_t) + per_marker * sizeof(toc_pd_chunk_t), 0);
        auto *pc = reinterpret_cast<toc_pd_chunk_list_t *>(r.data());
        pc->tc_pdid = pd;
        pc->tc_first_pdpos = first;
        for (uint32_t i = 0; i < per_marker; i++) {
            uint32_t p = first + i;
            pc->tc_chunks[i].tc_ldid = p < chunklets ? ld_id : NODSK;
            pc->tc_chunks[i].tc_ldch = static_cast<uint16_t>(p < chunklets ? p : 0);
        }
        put_entry(u, PDCH_TYPE, pd, first, r);
    }
    const uint32_t sets = chunklets / set_size;
    bytes r(sizeof(toc_ld_entry_t) + sets * sizeof(toc_rset_entry_t), 0);
    auto *ld = reinterpret_cast<toc_ld_entry_t *>(r.data());
    ld->tl_id = ld_id;
    ld->tl_setsize = set_size;
    ld->tl_num_chunklets = chunklets;
    ld->tl_owner = ld->tl_sys_owner = owner;
    ld->tl_backup = ld->tl_sys_backup = backup;
    for (uint32_t s = 0; s < sets; s++)
        ld->tl_rsets[s].tr_state = rs_normal;
    put_entry(u, LD_TYPE, ld_id, 0, r);
    return u;
}

// The payload of LDCMD_NEWBK_BATCH (from QORSIM_NEWBK_ENTRIES on): every
// chunklet normal on disk 5 at its own position, every set normal.
inline bytes newbk_entry(uint32_t chunklets, uint8_t owner, uint8_t backup)
{
    const uint32_t sets = chunklets / set_size;
    const uint32_t len = sizeof(qorsim_newbk_entry_t) + chunklets * sizeof(qorsim_ldchunk_io_t) + sets;
    bytes b(len, 0);
    auto *e = reinterpret_cast<qorsim_newbk_entry_t *>(b.data());
    e->nb_len = len;
    e->nb_ldid = ld_id;
    e->nb_owner.nid = owner;
    e->nb_backup.nid = backup;
    e->nb_backup2.nid = QORSIM_NODE_NONE;
    e->nb_backup3.nid = QORSIM_NODE_NONE;
    e->nb_ldchcount = chunklets;
    auto *ch = reinterpret_cast<qorsim_ldchunk_io_t *>(b.data() + sizeof *e);
    for (uint32_t i = 0; i < chunklets; i++) {
        ch[i].ldch_pdid = pd;
        ch[i].ldch_pdchunk = i;
        ch[i].ldch_cstate = QORSIM_CS_NORMAL;
    }
    memset(b.data() + sizeof *e + chunklets * sizeof(qorsim_ldchunk_io_t), QORSIM_RS_NORMAL, sets);
    return b;
}

// Defines the logical disk in node n's kernel; true when the kernel took it.
inline bool define_on(node_t n, uint32_t chunklets, uint8_t owner, uint8_t backup)
{
    const bytes entry = newbk_entry(chunklets, owner, backup);
    auto *h = static_cast<iohdr_t *>(
        ioctl_alloc(LDCMD_NEWBK_BATCH, QORSIM_NEWBK_ENTRIES + static_cast<uint32_t>(entry.size())));
    h->io_node = n;
    memcpy(reinterpret_cast<uint8_t *>(h) + QORSIM_NEWBK_ENTRIES, entry.data(), entry.size());
    bool ok = ioctl_call(h) == 0;
    ioctl_free(&h);
    return ok;
}

}  // namespace ld_fab

#endif
