// The logical-disk resync after a failover start.  Each logical disk is
// asked first of its recorded owner (else its backup, else node 0); passes
// over the nodes send each node one pair of buffers holding the disks to
// ask it, and the answers either reconcile a disk (its owner answered),
// send it on to the owner the kernel names, or end it (not defined, no
// owner).  A node whose buffers fail is dropped and its disks pass to the
// next online node upward.
//
// An answer's counts are taken only up to the counts sent; with no node
// left to ask the resync ends with a line, and what it did is committed.
// An owner that was offline is asked again once the cluster has it back.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "qor_ioctl.h"
#include "qor_print.h"
#include "qor_toc.h"
#include "toc_events.h"
#include "toc_index.h"
#include "toc_internal.h"
#include "toc_ldcalls.h"
#include "toc_records_gen.h"
#include "toc_reader.h"
#include "toc_resync.h"
#include "toc_walk.h"
#include "wextor_ldcmd.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

void sleep_seconds(unsigned s)
{
    sleep(s);
}

// One logical disk of the resync; its map record is looked up once, the
// location of its TOC record once per answer.
struct ld_job {
    uint32_t id;
    uint32_t chunks;
    uint32_t sets;
    node_t try_next;
    const ld_info_t *info;
    uint32_t loc;
    uint32_t sets_counted = 0; // sets already counted into ld_unavailcnt (a retry asks them again)
    uint64_t lr_size() const { return ldresync_entry_size(chunks); }
    uint64_t lrr_size() const { return ldrsetresync_entry_size(sets); }
};

uint32_t ld_location(uint32_t id)
{
    uint32_t key[3] = {id, 0, 0};
    return get_toc_location(&sys_tocinfo, LD_TYPE, key);
}

const toc_marker_t *ld_marker(uint32_t loc)
{
    return loc != 0 ? toc_marker_at(&sys_tocinfo, loc) : nullptr;
}

// Sets of a record: the smaller of what its fields and its bytes hold.
uint32_t record_sets(const toc_marker_t *tm)
{
    const auto *ld = reinterpret_cast<const toc_ld_entry_t *>(tm->tm_data);
    uint32_t by_fields = ld->tl_setsize != 0 ? ld->tl_num_chunklets / ld->tl_setsize : 0;
    size_t by_bytes = tm->tm_len > sizeof(toc_ld_entry_t)
                          ? (tm->tm_len - sizeof(toc_ld_entry_t)) / sizeof(toc_rset_entry_t)
                          : 0;
    return static_cast<uint32_t>(std::min<size_t>(by_fields, by_bytes));
}

bool is_node(node_t n)
{
    return n < WEXTOR_NODES;
}

struct resync {
    std::vector<ld_job> lds;
    uint64_t lr_bytes[WEXTOR_NODES] = {};
    uint64_t lrr_bytes[WEXTOR_NODES] = {};
    uint32_t remaining = 0;
    uint32_t online;

    void add_to_sizes(const ld_job &j, node_t n)
    {
        lr_bytes[n] += j.lr_size();
        lrr_bytes[n] += j.lrr_size();
    }
    void done(ld_job &j)
    {
        j.try_next = NONODE;
        remaining--;
    }
    bool up(node_t n) const { return is_node(n) && (online & (1u << n)) != 0; }
    // An owner outside the nodes asked may have come back since the
    // resync began (the cluster monitor waits for the TOC lock meanwhile):
    // the cluster's own state says, and a node back is asked again.
    bool back(node_t n)
    {
        if (!is_node(n))
            return false;
        cstate_t cs;
        wextor_read_cstate(&cs);
        if ((cs.cs_online & (1u << n)) == 0)
            return false;
        online |= 1u << n;
        return true;
    }

    // Every logical disk of the TOC, in the image's order.
    bool first_picks();
    void batch(node_t n);
    void reconcile(ld_job &j, node_t n, const ldresync_entry_t *lr, const ldrsetresync_entry_t *lrr,
                   bool &slept);
};

bool resync::first_picks()
{
    toc_marker_walk_t w;
    toc_marker_ref_t m;
    if (toc_image_walk_init(&w, sys_tocinfo.ti_toc, sys_tocinfo.ti_toc_alloc_size) == TOC_WALK_OK)
        while (toc_marker_next(&w, &m) == TOC_WALK_OK) {
            const auto *ld = static_cast<const toc_ld_entry_t *>(toc_record_as(&m, LD_TYPE));
            if (ld == nullptr)
                continue;
            const uint32_t loc = ld_location(ld->tl_id);
            ld_job j{ld->tl_id,
                     ld->tl_num_chunklets,
                     record_sets(ld_marker(loc)),
                     0,
                     get_ld_info(&sys_tocinfo, ld->tl_id),
                     loc};
            if (up(ld->tl_sys_owner))
                j.try_next = ld->tl_sys_owner;
            else if (up(ld->tl_sys_backup))
                j.try_next = ld->tl_sys_backup;
            lds.push_back(j);
        }
    if (lds.empty()) {
        qor_print("No lds in toc, no need for resync in wextor failover\n");
        return false;
    }
    for (ld_job &j : lds) {
        remaining++;
        if (RESYNC_HEAD + j.lr_size() > RESYNC_MAX_SIZE || RESYNC_HEAD + j.lrr_size() > RESYNC_MAX_SIZE) {
            qor_print("LD %u is too large to resync\n", j.id);
            done(j);
            continue;
        }
        add_to_sizes(j, j.try_next);
    }
    return true;
}

// The TOC's chunklet map entry at a position (NODSK when it has none).
ld_pd_map_entry_t map_entry(const ld_info_t *info, uint32_t pos)
{
    ld_pd_map_entry_t e{};
    e.pdid = NODSK;
    if (pos < info->pdmap_allocated && info->pdmap_entries[pos].pdid != TOC_NO_PDID)
        e = info->pdmap_entries[pos];
    return e;
}

void build_resync_entry(uint8_t *at, const ld_job &j)
{
    auto *e = reinterpret_cast<ldresync_entry_t *>(at);
    e->lr_ldid = j.id;
    e->lr_logld = NODSK;
    e->lr_chunkcnt = j.chunks;
    auto *ch = reinterpret_cast<ldchunk_io_t *>(at + sizeof(ldresync_entry_t));
    for (uint32_t p = 0; p < j.chunks; p++) {
        ld_pd_map_entry_t m = map_entry(j.info, p);
        ch[p].ldch_pdid = m.pdid;
        if (m.pdid != NODSK) {
            ch[p].ldch_pdchunk = m.pdpos;
            ch[p].ldch_cstate = m.kstate;
        }
    }
}

void build_rsetresync_entry(uint8_t *at, const ld_job &j)
{
    auto *e = reinterpret_cast<ldrsetresync_entry_t *>(at);
    e->lr_ldid = j.id;
    e->lr_setcnt = j.sets;
}

// One chunklet; false when the disk must be asked again.
bool onech(const ld_job &j, uint32_t p, const ldchunk_io_t *lch, node_t owner, node_t backup)
{
    const uint32_t ld = j.id;
    QOR_ASSERT(!((lch->ldch_bu_holdoffio != 0) && (lch->ldch_statereq != cs_none)));
    const ld_pd_map_entry_t m = map_entry(j.info, p);
    QOR_ASSERT(lch->ldch_pdid == m.pdid);
    QOR_ASSERT(m.pdid == NODSK || lch->ldch_pdchunk == m.pdpos);
    const int kstate = get_toc_state(lch->ldch_cstate);
    if (m.pdid != NODSK && kstate != m.kstate) {
        int is_owner = 0, not_defined = 0;
        if (send_synchronous_set_backup_holdoffio(backup, TS_NODE_SERVER, ld, p, m.pdid, m.pdpos, kstate,
                                                  &is_owner, &not_defined) != 0) {
            backup = NONODE;
        } else if (is_owner) {
            qor_print("backup node %d has already become owner: retry resync\n", backup);
            return false;
        } else if (not_defined) {
            backup = NONODE;
        }
        evt_ch_update_pdch_kstate(TS_NODE_SERVER, m.pdid, m.pdpos, lch->ldch_cstate);
        if (backup != NONODE)
            setup_chcmd_state_ioctl(backup, TS_NODE_SERVER, ld, p, m.pdid, m.pdpos, kstate, 0, NODSK, 1, 0);
        qor_print(
            "wextor_failover: updated toc state of pd %d ch %d ld %d ldch %d from %s to %s (backup %d)\n",
            static_cast<int>(m.pdid), static_cast<int>(m.pdpos), static_cast<int>(ld), static_cast<int>(p),
            wextor_chstate_text(m.kstate), wextor_chstate_text(lch->ldch_cstate), backup);
    }
    if (lch->ldch_statereq != cs_none && is_node(backup)) {
        setup_clear_backupholdoffio_ioctl(backup, TS_NODE_SERVER, ld, p, lch->ldch_pdid, lch->ldch_pdchunk);
        qor_print("wextor_failover: cleared backup i/o for pd %d ch %d ld %d ldch %d (on backup %d)\n",
                  static_cast<int>(lch->ldch_pdid), static_cast<int>(lch->ldch_pdchunk), static_cast<int>(ld),
                  static_cast<int>(p), backup);
    }
    if (lch->ldch_bu_holdoffio) {
        setup_clear_backupholdoffio_ioctl(owner, TS_NODE_SERVER, ld, p, lch->ldch_pdid, lch->ldch_pdchunk);
        qor_print("wextor_failover: cleared backup i/o for pd %d ch %d ld %d ldch %d (on owner %d)",
                  static_cast<int>(lch->ldch_pdid), static_cast<int>(lch->ldch_pdchunk), static_cast<int>(ld),
                  static_cast<int>(p), owner);
    }
    return true;
}

// One set (within the record's sets); false when the disk must be asked
// again.
bool onerset(ld_job &j, uint32_t s, const ldrset_t &r, node_t owner, node_t backup)
{
    const uint32_t ld = j.id;
    const toc_marker_t *tm = ld_marker(j.loc);
    const int toc_state = reinterpret_cast<const toc_ld_entry_t *>(tm->tm_data)->tl_rsets[s].tr_state;
    if (s >= j.sets_counted) {
        if (toc_state == rs_pinned) // the recount adds only pinned sets
            wextor_set_ld_unavailable_cnt(ld, toc_state, 0);
        j.sets_counted = s + 1;
    }
    const int kstate = map_toc_ldstate(r.ldr_rsstate);
    if (toc_state != kstate) {
        qor_print(
            "wextor_handle_failover_onerset: update rset toc state - backup node %u ld %u set %u tocstate %d "
            "owner state %d\n",
            backup, ld, s, toc_state, r.ldr_rsstate);
        int is_owner = 0, not_defined = 0;
        if (ld_set_backup_holdoffio(backup, ld, s, r.ldr_rsstate, &is_owner, &not_defined) != 0) {
            backup = NONODE;
        } else if (is_owner) {
            qor_print("wextor_handle_failover_onerset: backup node %d has already become owner\n", backup);
            return false;
        } else if (not_defined) {
            backup = NONODE;
        }
        evt_rset_update_toc(TS_NODE_SERVER, ld, s, kstate);
        if (backup != NONODE)
            setup_ldcmd_rsetst_ioctl(backup, TS_NODE_SERVER, NONODE, ld, s, r.ldr_rsstate, 0);
    }
    if (r.ldr_reqstate && is_node(backup)) {
        qor_print("wextor_handle_failover_onerset: clear backup holdoff - backupnode %u ld %u set %u\n",
                  backup, ld, s);
        ld_clear_backup_holdoffio(backup, ld, s);
    }
    if (r.ldr_bhio) {
        qor_print("wextor_handle_failover_onerset: update rset bhio - owner %d, ld %u set %u\n", owner, ld,
                  s);
        ld_clear_backup_holdoffio(owner, ld, s);
    }
    return true;
}

void resync::reconcile(ld_job &j, node_t n, const ldresync_entry_t *lr, const ldrsetresync_entry_t *lrr,
                       bool &slept)
{
    if ((lr->lr_bits & LR_NOT_DEFINED) || (lrr->lr_bits & LRR_NOT_DEFINED) || lr->lr_owner == NONODE ||
        lrr->lr_owner == NONODE) {
        done(j);
        return;
    }
    if (lr->lr_owner == n && lrr->lr_owner == n) {
        const auto *ch =
            reinterpret_cast<const ldchunk_io_t *>(reinterpret_cast<const uint8_t *>(lr) + sizeof(*lr));
        const auto *rs =
            reinterpret_cast<const ldrset_t *>(reinterpret_cast<const uint8_t *>(lrr) + sizeof(*lrr));
        const uint32_t chunks = std::min(lr->lr_chunkval, j.chunks), sets = std::min(lrr->lr_setval, j.sets);
        bool again = false;
        for (uint32_t p = 0; p < chunks && !again; p++)
            again = !onech(j, p, &ch[p], n, lr->lr_backup);
        j.loc = ld_location(j.id); // after the chunklets' changes
        QOR_ASSERT(j.loc != 0 && sets <= record_sets(ld_marker(j.loc)));
        for (uint32_t s = 0; s < sets && !again; s++)
            again = !onerset(j, s, rs[s], n, lrr->lr_backup);
        if (again)
            add_to_sizes(j, n);
        else
            done(j);
        return;
    }
    node_t next = n;
    if (up(lr->lr_owner) || back(lr->lr_owner)) {
        next = lr->lr_owner;
    } else if (!slept) {
        wextor_resync_sleep(1);
        slept = true;
    }
    j.try_next = next;
    add_to_sizes(j, next);
}

void resync::batch(node_t n)
{
    const auto lr_len = static_cast<uint32_t>(std::min<uint64_t>(lr_bytes[n] + RESYNC_HEAD, RESYNC_MAX_SIZE));
    const auto lrr_len =
        static_cast<uint32_t>(std::min<uint64_t>(lrr_bytes[n] + RESYNC_HEAD, RESYNC_MAX_SIZE));
    auto *lr = static_cast<uint8_t *>(ioctl_alloc(LDCMD_RESYNC, lr_len));
    auto *lrr = static_cast<uint8_t *>(ioctl_alloc(LDCMD_RSETRESYNC, lrr_len));
    struct taken {
        size_t job;
        uint32_t lr_at, lrr_at;
    };
    std::vector<taken> batch;
    uint32_t lr_at = RESYNC_HEAD, lrr_at = RESYNC_HEAD;
    for (size_t i = 0; i < lds.size() && (lr_bytes[n] != 0 || lrr_bytes[n] != 0); i++) {
        ld_job &j = lds[i];
        if (j.try_next != n)
            continue;
        if (lr_at + j.lr_size() > lr_len || lrr_at + j.lrr_size() > lrr_len)
            break;
        build_resync_entry(lr + lr_at, j);
        build_rsetresync_entry(lrr + lrr_at, j);
        batch.push_back({i, lr_at, lrr_at});
        lr_at += static_cast<uint32_t>(j.lr_size());
        lrr_at += static_cast<uint32_t>(j.lrr_size());
        lr_bytes[n] -= j.lr_size();
        lrr_bytes[n] -= j.lrr_size();
    }
    auto count = static_cast<uint32_t>(batch.size());
    memcpy(lr + 592, &count, sizeof count);
    memcpy(lrr + 592, &count, sizeof count);
    reinterpret_cast<iohdr_t *>(lr)->io_node = n;
    reinterpret_cast<iohdr_t *>(lrr)->io_node = n;
    if (ioctl_check(lr) < 0 || ioctl_check(lrr) < 0) {
        online &= ~(1u << n);
        node_t next = NONODE;
        for (int k = 1; k < WEXTOR_NODES && next == NONODE; k++)
            if (up(static_cast<node_t>((n + k) % WEXTOR_NODES)))
                next = static_cast<node_t>((n + k) % WEXTOR_NODES);
        for (const taken &t : batch) {
            lds[t.job].try_next = next;
            if (next != NONODE)
                add_to_sizes(lds[t.job], next);
        }
    } else {
        bool slept = false;
        for (const taken &t : batch)
            reconcile(lds[t.job], n, reinterpret_cast<const ldresync_entry_t *>(lr + t.lr_at),
                      reinterpret_cast<const ldrsetresync_entry_t *>(lrr + t.lrr_at), slept);
    }
    ioctl_free(&lr);
    ioctl_free(&lrr);
}

// The nodes whose buffers failed are taken out of online.
void do_ldresyncs(uint32_t &online)
{
    resync r;
    r.online = online;
    if (!r.first_picks())
        return;
    while (r.remaining > 0) {
        if (r.online == 0) {
            qor_print("No node left to resync %u LDs with\n", r.remaining);
            break;
        }
        for (int n = 0; n < WEXTOR_NODES; n++)
            if (r.lr_bytes[n] != 0 || r.lrr_bytes[n] != 0) {
                qor_print("Resyncing with node %d\n", n);
                r.batch(static_cast<node_t>(n));
            }
    }
    online = r.online;
}

} // namespace

extern "C" {

void (*wextor_resync_sleep)(unsigned seconds) = sleep_seconds;

uint64_t ldresync_entry_size(uint32_t chunklets)
{
    return sizeof(ldresync_entry_t) + uint64_t{LDCHUNK_IO_SIZE} * chunklets;
}
uint64_t ldrsetresync_entry_size(uint32_t sets)
{
    return sizeof(ldrsetresync_entry_t) + uint64_t{sizeof(ldrset_t)} * sets;
}

void (*toc_reader_after_failover)(void) = wextor_handle_failover;

void wextor_handle_failover(void)
{
    qor_print("Starting wextor LD resync\n");
    uint32_t online = get_online_nodes();
    do_ldresyncs(online);
    process_ts_req_list(online, 1);
    process_ts_action_list(online);
    qor_print("wextor LD resync done\n");
}

} // extern "C"
