// toc_event_probe: the TOC server's event handler on a simulated cluster,
// as node 0 (QOR_DEVICE), over a diskless TOC holding disk 5's chunklet
// lists and logical disk 100 (24 chunklets, sets of 2), which every online
// kernel learns with owner 1 and backup 2.  Prints "ready" once the
// initial events are handled, then the handler's lines until killed.
// Built in the tree for the demo and by-hand runs, not delivered.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_textconv.h"
#include "qor_toc.h"
#include "qorsim/ld.h"
#include "toc_events.h"
#include "toc_update.h"
#include "wextor_cli.h"
#include "wextor_state.h"

namespace {

toc_info_t &ti = sys_tocinfo;
using bytes = std::vector<uint8_t>;

constexpr uint32_t pd = 5, ld_id = 100, chunklets = 24, per_marker = 16, set_size = 2;

void put(bytes &u, int type, uint32_t id0, uint32_t id1, const bytes &rec)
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

status_t apply_records()
{
    bytes u;
    for (uint32_t first = 0; first < 2 * per_marker; first += per_marker) {
        bytes r(sizeof(toc_pd_chunk_list_t) + per_marker * sizeof(toc_pd_chunk_t), 0);
        auto *pc = reinterpret_cast<toc_pd_chunk_list_t *>(r.data());
        pc->tc_pdid = pd;
        pc->tc_first_pdpos = first;
        for (uint32_t i = 0; i < per_marker; i++) {
            pc->tc_chunks[i].tc_ldid = first + i < chunklets ? ld_id : NODSK;
            pc->tc_chunks[i].tc_ldch = static_cast<uint16_t>(first + i < chunklets ? first + i : 0);
        }
        put(u, PDCH_TYPE, pd, first, r);
    }
    bytes r(sizeof(toc_ld_entry_t) + chunklets / set_size * sizeof(toc_rset_entry_t), 0);
    auto *ld = reinterpret_cast<toc_ld_entry_t *>(r.data());
    ld->tl_id = ld_id;
    ld->tl_setsize = set_size;
    ld->tl_num_chunklets = chunklets;
    for (uint32_t s = 0; s < chunklets / set_size; s++)
        ld->tl_rsets[s].tr_state = rs_normal;
    put(u, LD_TYPE, ld_id, 0, r);
    char erbuf[TOC_UPD_ERBUF_LEN] = {};
    return apply_updates(u.data(), static_cast<uint32_t>(u.size()), erbuf);
}

// Logical disk 100 into the kernel of node n.
bool define_ld(node_t n)
{
    const uint32_t sets = chunklets / set_size;
    const uint32_t len = sizeof(qorsim_newbk_entry_t) + chunklets * sizeof(qorsim_ldchunk_io_t) + sets;
    auto *h = static_cast<iohdr_t *>(ioctl_alloc(LDCMD_NEWBK_BATCH, QORSIM_NEWBK_ENTRIES + len));
    h->io_node = n;
    auto *p = reinterpret_cast<uint8_t *>(h) + QORSIM_NEWBK_ENTRIES;
    auto *e = reinterpret_cast<qorsim_newbk_entry_t *>(p);
    e->nb_len = len;
    e->nb_ldid = ld_id;
    e->nb_owner.nid = 1;
    e->nb_backup.nid = 2;
    e->nb_backup2.nid = NONODE;
    e->nb_backup3.nid = NONODE;
    e->nb_ldchcount = chunklets;
    auto *ch = reinterpret_cast<qorsim_ldchunk_io_t *>(p + sizeof *e);
    for (uint32_t i = 0; i < chunklets; i++) {
        ch[i].ldch_pdid = pd;
        ch[i].ldch_pdchunk = i;
        ch[i].ldch_cstate = QORSIM_CS_NORMAL;
    }
    memset(p + sizeof *e + chunklets * sizeof(qorsim_ldchunk_io_t), QORSIM_RS_NORMAL, sets);
    bool ok = ioctl_call(h) == 0;
    ioctl_free(&h);
    return ok;
}

}  // namespace

int main()
{
    qor_print_use_timestamp = 0;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (sc_open_try() != 1) {
        fprintf(stderr, "toc_event_probe: no control device\n");
        return 1;
    }
    em_producer_init();
    wextor_init(1);
    cstate_t cs;
    wextor_read_cstate(&cs);
    {
        qor::mutex_guard g(&toc_mtx);
        wextor_set_online_nodes(cs.cs_online);
        ti.ti_log_size = toc_log_len(static_cast<int>(get_sys_series()));
        ti.ti_toc = static_cast<toc_header_t *>(calloc(1, 8388608));
        ti.ti_toc_alloc_size = 8388608;
        ti.ti_toc->th_struct_id = TH_STRUCT_ID;
        ti.ti_toc->th_version = TH_VER;
        ti.ti_state = TS_READY;
        if (apply_records() != TE_PASS)
            return 1;
    }
    for (node_t n = 0; n < 8; n++)
        if ((cs.cs_online & (1u << n)) && !define_ld(n))
            return 1;
    start_wextor_evt_handler();
    for (;;) {
        {
            qor::mutex_guard g(&toc_mtx);
            if (ti.ti_initial_events_handled)
                break;
        }
        usleep(10000);
    }
    printf("ready: TOC generation %u\n", ti.ti_toc->th_generation);
    for (;;)
        pause();
}
