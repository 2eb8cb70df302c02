// Call 540 (MCTS_SYNCPROC): relocations that finished copying, committed
// in the TOC and on the backup node.  Each entry asks the backup whether
// it can take the move and the owner for the chunklet's state, sets the
// move up on the backup, and queues the TOC's change; the changes are
// written as one internal update and their commands sent to every node
// before the answer (each entry's commit and backup-commit bits).
//
// An entry whose source or destination chunklet the TOC lacks, or whose
// destination already serves its logical disk at another index, is not
// committed: the answer carries neither bit and a line says why.
#include <cstdio>
#include <cstring>

#include "qor_inject.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_mcall_server.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_toc.h"
#include "toc_events.h"
#include "toc_index.h"
#include "toc_inject.h"
#include "toc_internal.h"
#include "toc_ldcalls.h"
#include "toc_records_gen.h"
#include "wextor_ldcmd.h"
#include "wextor_state.h"

namespace {

// Length of the fixed part of the request and also the byte offset of the first entry. A request
// with 2 entries needs at least 1152 + 2 * 40 = 1232 bytes.
constexpr uint32_t syncproc_entries = 1152; // tss_entries
constexpr uint8_t tss_perm = 0x1, tss_commit = 0x2, tss_bucommit = 0x4;
// This pair marks a chunklet with no recorded initial position. The id is tested as a signed
// 16-bit value, so it must stay -2 in that width.
constexpr int16_t no_init_pdid = -2;
constexpr uint32_t no_init_pdpos = 0xFFFFFFF2u;
constexpr uint32_t all_nodes = 255;

// Entries are read and answered in place in the call's buffer, so the field order and the packing
// are part of the call's format. The asserts below pin the size and the place of the byte fields.
struct __attribute__((packed)) syncproc_entry {
    uint64_t tss_asyncid;
    uint32_t tss_ldid;
    uint32_t tss_ldpos;
    uint32_t tss_srcpdid;
    uint32_t tss_srcpdpos;
    uint32_t tss_dstpdid;
    uint32_t tss_dstpdpos;
    uint32_t tss_dstoffsetmb;
    uint8_t tss_ldowner;
    uint8_t tss_ldbackup;
    uint8_t tss_flags;
    uint8_t tss_pad;
};
static_assert(sizeof(syncproc_entry) == 40, "mcts_syncproc_entry_t size");
static_assert(offsetof(syncproc_entry, tss_ldowner) == 36, "tss_ldowner");

// The two bits are independent: {false, true} means the backup already holds the relocation
// request although the TOC is not changed. A fresh verdict commits until some step objects, while
// bucommit has to be earned.
struct verdict {
    bool commit = true;
    bool bucommit = false;
};

void fire(uint32_t point, uint32_t ld)
{
    uint32_t ctx = ld;
    qor_inj(point, &ctx);
}

// The backup's answer (step of a backup node); false when the move stops.
bool ask_backup(const syncproc_entry &e, verdict &v)
{
    auto *q = static_cast<chqburrq_t *>(ioctl_alloc(CHCMD_QUERY_BURRQ, sizeof(chqburrq_t)));
    q->chb_hdr.io_node = e.tss_ldbackup;
    q->chb_ldid = e.tss_ldid;
    q->chb_ldch = e.tss_ldpos;
    if (ioctl_check(q) >= 0) {
        // These three tests are not exclusive, and a later one overwrites the verdict of an
        // earlier one. With both chb_rrqfound and chb_ldnotfound set the result is {false, false}.
        if (q->chb_isowner) {
            qor_print("relocation: ld %u ldch %d, node %d has become owner\n", e.tss_ldid,
                      static_cast<int>(e.tss_ldpos), e.tss_ldbackup);
            v = {false, false};
        }
        if (q->chb_rrqfound) {
            qor_print("relocation: ld %u ldch %d, node %d rrq already exists\n", e.tss_ldid,
                      static_cast<int>(e.tss_ldpos), e.tss_ldbackup);
            v = {false, true};
        }
        if (q->chb_ldnotfound) {
            qor_print("relocation: ld %u ldch %d not found on backup node %d\n", e.tss_ldid,
                      static_cast<int>(e.tss_ldpos), e.tss_ldbackup);
            v = {false, false};
        }
    } else if (q->chb_hdr.io_status != ULV_NODE_DOWN) {
        v.commit = false;
    }
    ioctl_free(&q);
    if (!v.commit)
        qor_print("commit is false and backup commit is %d\n", v.bucommit ? 1 : 0);
    return v.commit;
}

// The owner's state of the destination; -1 when it does not know the
// logical disk (or the call failed).
int ask_owner(const syncproc_entry &e)
{
    auto *q = static_cast<chqstate_t *>(ioctl_alloc(CHCMD_QUERY_STATE, sizeof(chqstate_t)));
    q->cqt_hdr.io_node = e.tss_ldowner;
    q->cqt_ldid = e.tss_ldid;
    q->cqt_ldch = e.tss_ldpos;
    q->cqt_pdid = e.tss_dstpdid;
    q->cqt_pdch = e.tss_dstpdpos;
    // A failed call and an unknown logical disk fold into the same -1, so the caller needs one
    // test for both. cqt_state is read only when the call succeeded.
    int state = ioctl_check(q) >= 0 && !q->cqt_ldnotfound ? static_cast<int>(q->cqt_state) : -1;
    ioctl_free(&q);
    return state;
}

// Hands the backup the new place of the chunklet. Success sets bucommit, a backup that is down
// leaves the verdict as it was, and any other error withdraws the commit before the TOC is
// touched.
void setup_on_backup(const syncproc_entry &e, int chstate, verdict &v)
{
    // Holds because ts_rel_syncproc clears commit for any other owner state and calls this only
    // while commit is still true.
    QOR_ASSERT(chstate == cs_normal);
    auto *r = static_cast<setuprel_t *>(ioctl_alloc(LDCMD_SETUPREL, sizeof(setuprel_t)));
    r->sr_hdr.io_node = e.tss_ldbackup;
    r->sr_ldid = e.tss_ldid;
    r->sr_chnum = e.tss_ldpos;
    r->sr_chunk.ldch_pdid = e.tss_dstpdid;
    r->sr_chunk.ldch_pdchunk = e.tss_dstpdpos;
    r->sr_chunk.ldch_offsetmb = e.tss_dstoffsetmb;
    r->sr_chunk.ldch_cstate = static_cast<uint8_t>(chstate);
    if (ioctl_call(r) >= 0) {
        v.bucommit = true;
    } else if (r->sr_hdr.io_status != ULV_NODE_DOWN) {
        char text[IOCTL_ERRTEXT_LEN];
        v.commit = false;
        qor_print("commit is false in setup for pd %d ch %d to pd %d ch %d because %s\n",
                  static_cast<int>(e.tss_srcpdid), static_cast<int>(e.tss_srcpdpos),
                  static_cast<int>(e.tss_dstpdid), static_cast<int>(e.tss_dstpdpos),
                  ioctl_errtext(r, text, ""));
    }
    ioctl_free(&r);
}

// The TOC's change of a committed move (the initial positions as read
// before any change).
void update_toc(const syncproc_entry &e, bool same, int state, bool src_has_init, int16_t src_init_pdid,
                uint32_t src_init_pdpos)
{
    // Source and destination are the same chunklet, so one record is rewritten with the new state
    // and there is nothing to free. Its initial position, if it had one, is passed through
    // unchanged.
    if (same) {
        rel_ch_update_toc(e.tss_dstpdid, e.tss_dstpdpos, e.tss_ldid, e.tss_ldpos, state, cu_ld,
                          src_has_init ? src_init_pdid : no_init_pdid,
                          src_has_init ? src_init_pdpos : no_init_pdpos);
    } else {
        int init_pdid = static_cast<int16_t>(e.tss_srcpdid);
        uint32_t init_pdpos = e.tss_srcpdpos;
        // Chooses the initial position stored with the destination. A first move from 5:10 to 7:3
        // records 5:10, and a further move from 7:3 to 9:1 keeps 5:10. Moving from 7:3 back to
        // 5:10 clears it, as the chunklet is home again, and tss_perm clears it at once because
        // the new place becomes the permanent one.
        if ((e.tss_flags & tss_perm) ||
            (src_has_init && static_cast<uint16_t>(src_init_pdid) == static_cast<uint16_t>(e.tss_dstpdid) &&
             src_init_pdpos == e.tss_dstpdpos)) {
            init_pdid = no_init_pdid;
            init_pdpos = no_init_pdpos;
        } else if (src_has_init) {
            init_pdid = src_init_pdid;
            init_pdpos = src_init_pdpos;
        }
        // The source goes back to available, with no logical disk and no initial position, before
        // the destination takes over its place in the logical disk.
        rel_ch_update_toc(e.tss_srcpdid, e.tss_srcpdpos, NODSK, 0xFFFF, cs_none, cu_avail, no_init_pdid,
                          no_init_pdpos);
        rel_ch_update_toc(e.tss_dstpdid, e.tss_dstpdpos, e.tss_ldid, e.tss_ldpos, state, cu_ld, init_pdid,
                          init_pdpos);
    }
    // The logical disk's map must already name the destination here, before process_ts_req_list
    // runs. rel_ch_update_toc therefore has to change the map in memory during the call, not
    // merely queue the change.
    const ld_info_t *ld = get_ld_info(&sys_tocinfo, e.tss_ldid);
    QOR_ASSERT(e.tss_ldpos < ld->pdmap_allocated);
    const ld_pd_map_entry_t *dc = &ld->pdmap_entries[e.tss_ldpos];
    const syncproc_entry *mse = &e;
    QOR_ASSERT(dc->pdid == mse->tss_dstpdid);
    QOR_ASSERT(dc->pdpos == mse->tss_dstpdpos);
}

// Decides one entry and returns its two answer bits. Cheap answers from the TOC come first, then
// the backup, then the owner; the TOC is changed last, so a refusal from either node leaves it as
// it was.
verdict ts_rel_syncproc(const syncproc_entry &e) REQUIRES(toc_mtx)
{
    qor_print("relocation request for pd %d ch %d to pd %d ch %d\n", static_cast<int>(e.tss_srcpdid),
              static_cast<int>(e.tss_srcpdpos), static_cast<int>(e.tss_dstpdid),
              static_cast<int>(e.tss_dstpdpos));
    const toc_pd_chunk_t *src = wextor_read_pdch_entry(e.tss_srcpdid, e.tss_srcpdpos);
    const toc_pd_chunk_t *dst = wextor_read_pdch_entry(e.tss_dstpdid, e.tss_dstpdpos);
    if (src == nullptr || dst == nullptr) {
        qor_print("relocation: pd %d ch %d is not in the TOC, no commit\n",
                  static_cast<int>(src == nullptr ? e.tss_srcpdid : e.tss_dstpdid),
                  static_cast<int>(src == nullptr ? e.tss_srcpdpos : e.tss_dstpdpos));
        return {false, false};
    }
    // Copied now: a status record made below may move the image.
    const uint32_t dst_ldid = dst->tc_ldid, dst_ldch = dst->tc_ldch;
    // A chunklet in use without a status record counts as cs_normal, and one that serves no
    // logical disk counts as cs_none whatever its record says.
    const toc_pd_chunk_status_t *dcs = wextor_read_pdch_status_entry(e.tss_dstpdid, e.tss_dstpdpos);
    int dst_kstate = cs_normal;
    if (dst_ldid == NODSK) {
        dst_kstate = cs_none;
    } else if (dcs != nullptr) {
        dst_kstate = dcs->tc_kstate;
        QOR_ASSERT(dst_kstate != cs_none);
    }
    const toc_pd_chunk_status_t *scs = wextor_read_pdch_status_entry(e.tss_srcpdid, e.tss_srcpdpos);
    // A record may exist without an initial position, so both the pointer and the marker are
    // tested. The values are copied because update_toc makes its changes before the last of them
    // is used.
    const bool src_has_init = scs != nullptr && scs->tc_init_pdid != no_init_pdid;
    const int16_t src_init_pdid = scs != nullptr ? scs->tc_init_pdid : no_init_pdid;
    const uint32_t src_init_pdpos = scs != nullptr ? scs->tc_init_pdpos : no_init_pdpos;

    const bool same = e.tss_srcpdid == e.tss_dstpdid && e.tss_srcpdpos == e.tss_dstpdpos;
    // A sync in place that the TOC already shows as normal needs no work. Both bits are reported
    // without asking any node, so a repeated request gets a success.
    if (same && dst_kstate == cs_normal) {
        qor_print("cu sync: toc is normal, return commit\n");
        return {true, true};
    }
    // Catches a repeated move whose earlier request was already committed. A sync in place is
    // excluded, since its chunklet is expected to serve this logical disk already and still needs
    // its state updated.
    if (!same && dst_ldid == e.tss_ldid) {
        if (dst_ldch != e.tss_ldpos) {
            qor_print("relocation: pd %d ch %d serves ld %u ch %u, not ch %u, no commit\n",
                      static_cast<int>(e.tss_dstpdid), static_cast<int>(e.tss_dstpdpos), e.tss_ldid, dst_ldch,
                      e.tss_ldpos);
            return {false, false};
        }
        qor_print("Destination already in toc, return commit\n");
        return {true, true};
    }
    verdict v;
    const bool has_backup = e.tss_ldbackup != NONODE;
    // The verdict is returned as it stands, so the answer can carry the backup bit alone when the
    // backup already had the request.
    if (has_backup && !ask_backup(e, v))
        return v;
    int state = ask_owner(e);
    // Past ask_backup bucommit is still false, so both refusals below answer with neither bit.
    if (state < 0) {
        qor_print("ldnot found is true -- abort relocation\n");
        v.commit = false;
    } else if (state != cs_normal) {
        qor_print("chunklet state was %s on query -- abort relocation\n",
                  wextor_chstate_text(static_cast<uint32_t>(state)));
        v.commit = false;
    }
    // The backup is set up before the TOC changes. If the setup fails for a reason other than a
    // node that is down, commit is cleared and the test below skips update_toc.
    if (v.commit && has_backup) {
        setup_on_backup(e, state, v);
        fire(TIP_SYNCPROC_BU, e.tss_ldid);
    }
    if (v.commit)
        update_toc(e, same, state, src_has_init, src_init_pdid, src_init_pdpos);
    // Reached by refused moves too, once the owner has been asked; the early returns above do not
    // pass this point.
    fire(TIP_SYNCPROC_TOC, e.tss_ldid);
    return v;
}

} // namespace

extern "C" status_t mcall_syncproc(mcall_t **hdr)
{
    if ((*hdr)->mc_size < syncproc_entries && mcall_invlen(*hdr, syncproc_entries))
        return TE_INVALID;
    uint32_t count;
    memcpy(&count, reinterpret_cast<const uint8_t *>(*hdr) + sizeof(mcall_t), sizeof count);
    // The 40ull makes the sum 64 bits wide, so a huge count cannot wrap round to a small length
    // and pass. A count of 0 passes and the loop does nothing.
    if (syncproc_entries + 40ull * count > (*hdr)->mc_size) {
        snprintf((*hdr)->mc_ertxt, sizeof((*hdr)->mc_ertxt), "Entry count %u is past the request", count);
        return TE_INVALID;
    }
    qor_print("Received MCTS_SYNCPROC for %u entries\n", count);
    auto *ents = reinterpret_cast<syncproc_entry *>(reinterpret_cast<uint8_t *>(*hdr) + syncproc_entries);
    for (uint32_t i = 0; i < count; i++) {
        verdict v = ts_rel_syncproc(ents[i]);
        // Both answer bits are cleared first so that values sent by the caller do not survive,
        // while tss_perm is kept. Flags 0x3 with verdict {false, true} become 0x1 and then 0x5.
        ents[i].tss_flags =
            static_cast<uint8_t>((ents[i].tss_flags & ~(tss_commit | tss_bucommit)) |
                                 (v.commit ? tss_commit : 0) | (v.bucommit ? tss_bucommit : 0));
    }
    (void)process_ts_req_list(all_nodes, 0);
    process_ts_action_list(all_nodes);
    qor_print("MCTS_SYNCPROC handling done\n");
    // Refused entries do not fail the call; the caller has to read the flags of each entry.
    return TE_PASS;
}
