/*
 * The kernels' logical-disk commands that define and change a node's table:
 * LDCMD_NEWBK_BATCH, LDCMD_GETOWNER, CHCMD_SBHIO/CBHIO, CHCMD_STATE,
 * LDCMD_SBHIO/CBHIO, LDCMD_RSETST, CHCMD_QUERY_STATE, CHCMD_QUERY_BURRQ,
 * LDCMD_SETUPREL and LDCMD_MARKVV.
 *
 * A logical disk the node does not know gets the command's "not defined"
 * answer (SETUPREL: status 8). Counts and positions are checked against
 * the bytes and the table before anything changes: a short buffer, a count
 * past the buffer or a position past the logical disk fails with 8 and
 * changes nothing. The output fields are written on every answer.
 *
 * Hold-offs: on the owner a chunklet or set may hold off I/O (set by the
 * control interface); a backup holds off I/O, with the state it was given,
 * from its SBHIO until a CBHIO or the backup form of the state command.
 * A "fault ld owner" makes a backup answer an SBHIO as the owner (and hold
 * nothing off), as when it took the LD over meanwhile.
 */
#include <cstring>

#include "ld_model.h"
#include "qorsim/ioctl_names.h"

namespace qorsim {

namespace {

/* A table chunklet as a definition or relocation carries it. */
ld_chunk chunk_from(const qorsim_ldchunk_io_t &io)
{
    ld_chunk c;
    c.io = io;
    c.reqstate = io.ldch_statereq;
    c.holdoff = io.ldch_bu_holdoffio != 0;
    c.io.ldch_statereq = 0;
    c.io.ldch_bu_holdoffio = 0;
    return c;
}

bool pos_ok(ioctl_call &call, const ld_entry &ld, uint32_t pos, size_t count, const char *what)
{
    if (pos < count)
        return true;
    call.fail(st::INVALID, "qorsim: %s %u is past LD %u (%zu)", what, pos, ld.id, count);
    return false;
}

/* The LD on the target node; null when it does not know it. */
ld_entry *known(ld_context &t, ioctl_call &call, uint32_t id)
{
    return t.nodes[call.target].find(id);
}

void answer(ld_context &t, connection &c, ioctl_call &call, uint32_t len, uint32_t ld, int64_t pos,
            int64_t state)
{
    ld_journal(t.s, &c, call.name, call.target, 0, ld, pos, state);
    call.ok(len);
}

/* ---- LDCMD_NEWBK_BATCH ---- */

struct newbk_span {
    size_t off;
    uint32_t chunks;
    uint32_t sets;
};

/* Every entry from 596 to the bytes sent; false (8) at the first bad one. */
bool newbk_check(ioctl_call &call, std::vector<newbk_span> &out)
{
    size_t end = call.buf.size();
    if (call.io_total < QORSIM_NEWBK_ENTRIES || end < QORSIM_NEWBK_ENTRIES) {
        call.fail(st::INVALID, "qorsim: LDCMD_NEWBK_BATCH of %zu bytes has no entry area", end);
        return false;
    }
    for (size_t off = QORSIM_NEWBK_ENTRIES; off < end;) {
        qorsim_newbk_entry_t e;
        if (end - off < sizeof(e)) {
            call.fail(st::INVALID, "qorsim: LDCMD_NEWBK_BATCH entry at %zu is cut short", off);
            return false;
        }
        memcpy(&e, call.buf.data() + off, sizeof(e));
        uint64_t fixed = sizeof(e) + 28ull * e.nb_ldchcount;
        if (e.nb_len < sizeof(e) || e.nb_len > end - off || fixed > e.nb_len) {
            call.fail(st::INVALID,
                      "qorsim: LDCMD_NEWBK_BATCH entry at %zu (LD %u): nb_len %u does not hold %u chunklets",
                      off, e.nb_ldid, e.nb_len, e.nb_ldchcount);
            return false;
        }
        out.push_back({off, e.nb_ldchcount, static_cast<uint32_t>(e.nb_len - fixed)});
        off += e.nb_len;
    }
    return true;
}

outcome newbk_batch(ld_context &t, connection &c, ioctl_call &call)
{
    std::vector<newbk_span> spans;
    if (!newbk_check(call, spans))
        return outcome::done;
    ld_node &kn = t.nodes[call.target];
    for (const newbk_span &sp : spans) {
        const uint8_t *p = call.buf.data() + sp.off;
        qorsim_newbk_entry_t e;
        memcpy(&e, p, sizeof(e));
        ld_entry ld;
        ld.id = e.nb_ldid;
        ld.nodes = {e.nb_owner, e.nb_backup, e.nb_backup2, e.nb_backup3};
        ld.chlog = e.nb_chlog;
        memcpy(ld.prilist.data(), e.nb_prilist, sizeof(e.nb_prilist));
        ld.chunks.reserve(sp.chunks);
        for (uint32_t i = 0; i < sp.chunks; i++) {
            qorsim_ldchunk_io_t io;
            memcpy(&io, p + sizeof(e) + 28ull * i, sizeof(io));
            ld.chunks.push_back(chunk_from(io));
        }
        const uint8_t *sets = p + sizeof(e) + 28ull * sp.chunks;
        ld.sets.resize(sp.sets);
        for (uint32_t i = 0; i < sp.sets; i++)
            ld.sets[i].state = sets[i];
        ld_journal(t.s, &c, call.name, call.target, 0, ld.id, sp.chunks, ld.owner());
        kn.lds[ld.id] = std::move(ld);
    }
    call.ok(static_cast<uint32_t>(call.buf.size()));
    return outcome::done;
}

/* ---- owner, hold-offs, states ---- */

outcome getowner(ld_context &t, connection &c, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_ldowner_t)))
        return outcome::done;
    auto *r = call.at<qorsim_ldowner_t>(0);
    const ld_entry *ld = known(t, call, r->lo_id);
    r->lo_owner = ld ? ld->owner() : QORSIM_NODE_NONE;
    r->lo_backup = ld ? ld->backup() : QORSIM_NODE_NONE;
    r->lo_was_missing = ld ? 0 : 1;
    answer(t, c, call, sizeof(*r), r->lo_id, -1, r->lo_owner);
    return outcome::done;
}

/* The target as the LD's owner in a hold-off command: its table's owner,
 * or, for SBHIO (set), a claim that a fault ld owner made. */
bool owns(ld_context &t, const ioctl_call &call, const ld_entry &ld, bool set)
{
    return ld.owner() == call.target || (set && t.claims_owner(call.target, ld.id));
}

/* A hold-off command on a chunklet or set x: SBHIO to the owner only
 * answers is_owner; a backup holds off I/O with the state; CBHIO clears
 * the target's own hold-off. Returns is_owner. */
template <typename T>
uint32_t apply_bhio(T &x, bool set, bool owner, uint32_t state)
{
    if (set && owner)
        return 1;
    if (set) {
        x.backup_holdoff = true;
        x.backup_state = static_cast<uint8_t>(state);
    } else if (owner) {
        x.holdoff = false;
    } else {
        x.backup_holdoff = false;
    }
    return 0;
}

/* CHCMD_SBHIO (set) and CHCMD_CBHIO (clear). */
outcome ch_bhio(ld_context &t, connection &c, ioctl_call &call, bool set)
{
    if (!call.need(sizeof(qorsim_csbhio_t)))
        return outcome::done;
    auto *r = call.at<qorsim_csbhio_t>(0);
    ld_entry *ld = known(t, call, r->csb_ldid);
    r->csb_is_owner = 0;
    r->csb_ld_notdefined = ld ? 0 : 1;
    if (ld && !pos_ok(call, *ld, r->csb_chnum, ld->chunks.size(), "chunklet"))
        return outcome::done;
    if (ld)
        r->csb_is_owner = apply_bhio(ld->chunks[r->csb_chnum], set, owns(t, call, *ld, set), r->csb_state);
    answer(t, c, call, sizeof(*r), r->csb_ldid, r->csb_chnum, set ? r->csb_state : -1);
    return outcome::done;
}

outcome ch_state(ld_context &t, connection &c, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_chsetst_t)))
        return outcome::done;
    auto *r = call.at<qorsim_chsetst_t>(0);
    ld_entry *ld = known(t, call, r->cst_ldid);
    r->cst_bits &= ~QORSIM_CST_WAS_MISSING;
    if (!ld) {
        r->cst_bits |= QORSIM_CST_WAS_MISSING;
    } else if (!pos_ok(call, *ld, r->cst_chnum, ld->chunks.size(), "chunklet")) {
        return outcome::done;
    } else if (!(r->cst_bits & QORSIM_CST_IS_RELTGT)) {
        ld_chunk &ch = ld->chunks[r->cst_chnum];
        ch.io.ldch_cstate = static_cast<uint8_t>(r->cst_state);
        ch.io.ldch_lgtime = r->cst_lgtime;
        ch.logld = r->cst_logld;
        if (r->cst_bits & QORSIM_CST_TO_OWNER)
            ch.reqstate = QORSIM_CS_NONE;
        else
            ch.backup_holdoff = false;
    }
    answer(t, c, call, sizeof(*r), r->cst_ldid, r->cst_chnum, r->cst_state);
    return outcome::done;
}

/* LDCMD_SBHIO (set) and LDCMD_CBHIO (clear), per set. */
outcome ld_bhio(ld_context &t, connection &c, ioctl_call &call, bool set)
{
    if (!call.need(sizeof(qorsim_ldrbhio_t)))
        return outcome::done;
    auto *r = call.at<qorsim_ldrbhio_t>(0);
    ld_entry *ld = known(t, call, r->ldb_ldid);
    r->ldb_is_owner = 0;
    r->ldb_ld_notdefined = ld ? 0 : 1;
    if (ld && !pos_ok(call, *ld, r->ldb_setnum, ld->sets.size(), "set"))
        return outcome::done;
    if (ld)
        r->ldb_is_owner = apply_bhio(ld->sets[r->ldb_setnum], set, owns(t, call, *ld, set), r->ldb_state);
    answer(t, c, call, sizeof(*r), r->ldb_ldid, r->ldb_setnum, set ? r->ldb_state : -1);
    return outcome::done;
}

outcome rsetst(ld_context &t, connection &c, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_ldrsetst_t)))
        return outcome::done;
    auto *r = call.at<qorsim_ldrsetst_t>(0);
    ld_entry *ld = known(t, call, r->lrs_ldid);
    r->lrs_was_missing = ld ? 0 : 1;
    if (ld) {
        if (!pos_ok(call, *ld, r->lrs_set_num, ld->sets.size(), "set"))
            return outcome::done;
        ld_rset &rs = ld->sets[r->lrs_set_num];
        rs.state = r->lrs_set_st;
        rs.reqstate = false;
        rs.backup_holdoff = false;
    }
    answer(t, c, call, sizeof(*r), r->lrs_ldid, r->lrs_set_num, r->lrs_set_st);
    return outcome::done;
}

/* ---- relocation ---- */

outcome query_state(ld_context &t, connection &c, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_chqstate_t)))
        return outcome::done;
    auto *r = call.at<qorsim_chqstate_t>(0);
    const ld_entry *ld = known(t, call, r->cqt_ldid);
    r->cqt_ldnotfound = ld ? 0 : 1;
    if (ld) {
        if (!pos_ok(call, *ld, r->cqt_ldch, ld->chunks.size(), "chunklet"))
            return outcome::done;
        const ld_chunk &ch = ld->chunks[r->cqt_ldch];
        r->cqt_state = ch.query_state >= 0 ? static_cast<uint32_t>(ch.query_state) : ch.io.ldch_cstate;
    }
    answer(t, c, call, sizeof(*r), r->cqt_ldid, r->cqt_ldch, ld ? r->cqt_state : -1);
    return outcome::done;
}

outcome query_burrq(ld_context &t, connection &c, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_chqburrq_t)))
        return outcome::done;
    auto *r = call.at<qorsim_chqburrq_t>(0);
    const ld_entry *ld = known(t, call, r->chb_ldid);
    r->chb_ldnotfound = ld ? 0 : 1;
    r->chb_isowner = 0;
    r->chb_rrqfound = 0;
    if (ld) {
        if (!pos_ok(call, *ld, r->chb_ldch, ld->chunks.size(), "chunklet"))
            return outcome::done;
        r->chb_isowner = ld->owner() == call.target ? 1 : 0;
        r->chb_rrqfound = ld->rrq.count(r->chb_ldch) ? 1 : 0;
    }
    answer(t, c, call, sizeof(*r), r->chb_ldid, r->chb_ldch, -1);
    return outcome::done;
}

outcome setuprel(ld_context &t, connection &c, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_setuprel_t)))
        return outcome::done;
    auto *r = call.at<qorsim_setuprel_t>(0);
    ld_entry *ld = known(t, call, r->sr_ldid);
    if (!ld) {
        call.fail(st::INVALID, "qorsim: LD %u is not defined on node %d", r->sr_ldid, call.target);
        return outcome::done;
    }
    if (!pos_ok(call, *ld, r->sr_chnum, ld->chunks.size(), "chunklet"))
        return outcome::done;
    ld->chunks[r->sr_chnum] = chunk_from(r->sr_chunk);
    ld->rrq.insert(r->sr_chnum);
    answer(t, c, call, sizeof(*r), r->sr_ldid, r->sr_chnum, r->sr_chunk.ldch_cstate);
    return outcome::done;
}

/* ---- volume marking ---- */

outcome markvv(ld_context &t, connection &c, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_ldrmarkvv_t)))
        return outcome::done;
    uint32_t n = call.at<qorsim_ldrmarkvv_t>(0)->lrm_vv_count;
    uint64_t len = QORSIM_MARKVV_LIST + 4ull * n;
    if (len > call.io_total) {
        call.fail(st::INVALID, "qorsim: LDCMD_MARKVV of %u volumes does not fit %u bytes", n, call.io_total);
        return outcome::done;
    }
    if (!call.need(static_cast<uint32_t>(len)))
        return outcome::done;
    const auto *r = call.at<qorsim_ldrmarkvv_t>(0);
    ld_mark m;
    m.state = r->lrm_rsstate;
    m.vvs.resize(n);
    if (n)
        memcpy(m.vvs.data(), call.buf.data() + QORSIM_MARKVV_LIST, 4ull * n);
    t.nodes[call.target].marks[{r->lrm_ldid, r->lrm_setnum}] = std::move(m);
    answer(t, c, call, static_cast<uint32_t>(len), r->lrm_ldid, r->lrm_setnum, r->lrm_rsstate);
    return outcome::done;
}

outcome ch_sbhio(ld_context &t, connection &c, ioctl_call &k)
{
    return ch_bhio(t, c, k, true);
}
outcome ch_cbhio(ld_context &t, connection &c, ioctl_call &k)
{
    return ch_bhio(t, c, k, false);
}
outcome ld_sbhio(ld_context &t, connection &c, ioctl_call &k)
{
    return ld_bhio(t, c, k, true);
}
outcome ld_cbhio(ld_context &t, connection &c, ioctl_call &k)
{
    return ld_bhio(t, c, k, false);
}

struct command_row {
    uint32_t cmd;
    outcome (*fn)(ld_context &, connection &, ioctl_call &);
};

constexpr command_row commands[] = {
    {cmd::LDCMD_NEWBK_BATCH, newbk_batch}, {cmd::LDCMD_GETOWNER, getowner},
    {cmd::CHCMD_SBHIO, ch_sbhio},          {cmd::CHCMD_CBHIO, ch_cbhio},
    {cmd::CHCMD_STATE, ch_state},          {cmd::LDCMD_SBHIO, ld_sbhio},
    {cmd::LDCMD_CBHIO, ld_cbhio},          {cmd::LDCMD_RSETST, rsetst},
    {cmd::CHCMD_QUERY_STATE, query_state}, {cmd::CHCMD_QUERY_BURRQ, query_burrq},
    {cmd::LDCMD_SETUPREL, setuprel},       {cmd::LDCMD_MARKVV, markvv},
};

} // namespace

void register_ld_commands(ld_context &t)
{
    for (const command_row &r : commands) {
        auto fn = r.fn;
        t.s.on_ioctl(r.cmd, [&t, fn](connection &c, ioctl_call &k) { return fn(t, c, k); });
        t.s.journal_io_len(r.cmd);
    }
}

} // namespace qorsim
