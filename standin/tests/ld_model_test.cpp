/* The kernels' logical-disk model: each command's answer and the table it
 * leaves, batch definitions read back on every node, the request flows of
 * the TOC server's event handler, resync read-backs, the kernel's requests
 * as events, and the table's lifetime. */
#include <sys/wait.h>

#include <cinttypes>

#include "ld_helpers.h"
#include "qorsim/toc.h"

using namespace qst;
using qorsim::SimCluster;

namespace {

constexpr uint32_t LD = 5;    /* 8 chunklets, sets of 4, owner 0, backup 1 */
constexpr uint32_t NOLD = 77; /* defined nowhere */

// One row of the command table. CommandTable runs setup, reads both nodes, issues the request,
// then calls answer and after. A null answer is skipped, but after is called for every row and
// must be set.
struct ld_case {
    const char *name;
    const char *setup; /* control lines before the request, ";"-separated */
    std::function<std::vector<uint8_t>()> request;
    // 0 for success, otherwise the io_status the failed command must leave.
    int status;
    std::function<void(std::vector<uint8_t> &)> answer;
    // The before views are taken after the setup lines ran, so a change made by setup does not
    // count as a change by the request.
    std::function<void(const ld_view &owner, const ld_view &backup, const ld_view &before_o,
                       const ld_view &before_b)>
        after;
};

// Used where a command must be refused or only answers: the equality covers the consistency
// records, the chunklets and the set states of both nodes.
void unchanged(const ld_view &o, const ld_view &b, const ld_view &bo, const ld_view &bb)
{
    EXPECT_TRUE(o == bo) << "the owner's table changed";
    EXPECT_TRUE(b == bb) << "the backup's table changed";
}

// Serves both the setting and the clearing of a chunklet hold-off; a clear leaves the state at 0.
std::vector<uint8_t> csb(uint32_t cmd, int node, uint32_t ld, uint32_t pos, uint32_t state = 0)
{
    auto b = rec<qorsim_csbhio_t>(cmd, node);
    as<qorsim_csbhio_t>(b)->csb_ldid = ld;
    as<qorsim_csbhio_t>(b)->csb_chnum = pos;
    as<qorsim_csbhio_t>(b)->csb_state = state;
    return b;
}

// A new chunklet state for one node's table. The bits tell whether the node is addressed as the
// owner, so a complete change takes one call per node.
std::vector<uint8_t> cst(int node, uint32_t ld, uint32_t pos, uint32_t state, uint32_t bits)
{
    auto b = rec<qorsim_chsetst_t>(cmd::CHCMD_STATE, node);
    auto *r = as<qorsim_chsetst_t>(b);
    r->cst_ldid = ld;
    r->cst_chnum = pos;
    r->cst_state = state;
    // A value that no definition contains, so finding it in the owner's chunklet proves the record
    // was stored.
    r->cst_lgtime = 4242;
    r->cst_logld = 9;
    r->cst_bits = bits;
    return b;
}

// The set counterpart of csb: the number is that of a set, so LD 5 with 8 chunklets in sets of 4
// accepts 0 and 1.
std::vector<uint8_t> ldb(uint32_t cmd, int node, uint32_t ld, uint32_t set, uint32_t state = 0)
{
    auto b = rec<qorsim_ldrbhio_t>(cmd, node);
    as<qorsim_ldrbhio_t>(b)->ldb_ldid = ld;
    as<qorsim_ldrbhio_t>(b)->ldb_setnum = set;
    as<qorsim_ldrbhio_t>(b)->ldb_state = state;
    return b;
}

std::vector<uint8_t> rsetst(int node, uint32_t ld, uint32_t set, uint8_t state)
{
    auto b = rec<qorsim_ldrsetst_t>(cmd::LDCMD_RSETST, node);
    as<qorsim_ldrsetst_t>(b)->lrs_ldid = ld;
    as<qorsim_ldrsetst_t>(b)->lrs_set_num = set;
    as<qorsim_ldrsetst_t>(b)->lrs_set_st = state;
    return b;
}

// Works only for records whose first two 32-bit words after the header are the LD id and the
// position. The caller fills in whatever follows them.
template <typename T>
std::vector<uint8_t> query(uint32_t cmd, int node, uint32_t ld, uint32_t pos)
{
    auto b = rec<T>(cmd, node);
    auto *w = reinterpret_cast<uint32_t *>(b.data() + QORSIM_IOHDR_SIZE);
    w[0] = ld;
    w[1] = pos;
    return b;
}

// Asks node 0, whichever node owns the LD. A smaller total makes the buffer too short for the
// answer.
std::vector<uint8_t> owner_query(uint32_t ld, uint32_t total = sizeof(qorsim_ldowner_t))
{
    auto b = rec<qorsim_ldowner_t>(cmd::LDCMD_GETOWNER, 0, total);
    as<qorsim_ldowner_t>(b)->lo_id = ld;
    return b;
}

// The rows do not build on each other, because the LD is dropped and defined anew before each. A
// row can therefore be added or moved freely, as long as it expects the fresh LD plus its own
// setup.
const std::vector<ld_case> &cases()
{
    static const std::vector<ld_case> c = {
        {"getowner", "", [] { return owner_query(LD); }, 0,
         [](auto &b) {
             EXPECT_EQ(as<qorsim_ldowner_t>(b)->lo_owner, 0);
             EXPECT_EQ(as<qorsim_ldowner_t>(b)->lo_backup, 1);
             EXPECT_EQ(as<qorsim_ldowner_t>(b)->lo_was_missing, 0);
         },
         unchanged},
        {"getowner unknown", "", [] { return owner_query(NOLD); }, 0,
         [](auto &b) {
             // An unknown LD is an answer, not an error: the status is 0, both nodes are 253 and
             // the missing flag is set.
             EXPECT_EQ(as<qorsim_ldowner_t>(b)->lo_owner, 253);
             EXPECT_EQ(as<qorsim_ldowner_t>(b)->lo_backup, 253);
             EXPECT_EQ(as<qorsim_ldowner_t>(b)->lo_was_missing, 1);
         },
         unchanged},
        {"getowner short buffer", "", [] { return owner_query(LD, 596); }, 8, nullptr, unchanged},
        {"chunklet hold-off on the backup", "",
         [] { return csb(cmd::CHCMD_SBHIO, 1, LD, 2, QORSIM_CS_FAILED); }, 0,
         [](auto &b) { EXPECT_EQ(as<qorsim_csbhio_t>(b)->csb_is_owner, 0u); },
         [](auto &o, auto &b, auto &bo, auto &) {
             EXPECT_TRUE(o == bo);
             EXPECT_EQ(b.cc[2].lcc_backup_holdoffio, 1);
             // The neighbour shows that the hold-off was set for one chunklet and not for the
             // whole LD.
             EXPECT_EQ(b.cc[3].lcc_backup_holdoffio, 0);
         }},
        {"chunklet hold-off sent to the owner", "", [] { return csb(cmd::CHCMD_SBHIO, 0, LD, 2, 2); }, 0,
         [](auto &b) { EXPECT_EQ(as<qorsim_csbhio_t>(b)->csb_is_owner, 1u); }, unchanged},
        {"chunklet hold-off to a backup claiming the LD, once", "fault ld owner 1 5",
         [] { return csb(cmd::CHCMD_SBHIO, 1, LD, 2, QORSIM_CS_FAILED); }, 0,
         [](auto &b) { EXPECT_EQ(as<qorsim_csbhio_t>(b)->csb_is_owner, 1u); },
         [](auto &o, auto &b, auto &bo, auto &bb) {
             // With the claim in force, node 1 answers as the owner and records no hold-off,
             // although its table still names node 0.
             unchanged(o, b, bo, bb);
             // A claim given without a count serves one request. The same request sent again is
             // answered from the table, which makes node 1 the backup.
             auto again = csb(cmd::CHCMD_SBHIO, 1, LD, 2, QORSIM_CS_FAILED);
             ASSERT_EQ(issue(again), 0);
             EXPECT_EQ(as<qorsim_csbhio_t>(again)->csb_is_owner, 0u) << "the claim was taken";
         }},
        {"a claim of another LD or node does not apply", "fault ld owner 1 6;fault ld owner 0 5",
         [] { return csb(cmd::CHCMD_SBHIO, 1, LD, 2, QORSIM_CS_FAILED); }, 0,
         [](auto &b) { EXPECT_EQ(as<qorsim_csbhio_t>(b)->csb_is_owner, 0u); },
         [](auto &, auto &b, auto &, auto &) { EXPECT_EQ(b.cc[2].lcc_backup_holdoffio, 1); }},
        {"chunklet hold-off of an unknown LD", "", [] { return csb(cmd::CHCMD_SBHIO, 1, NOLD, 2, 2); }, 0,
         [](auto &b) { EXPECT_EQ(as<qorsim_csbhio_t>(b)->csb_ld_notdefined, 1u); }, unchanged},
        {"chunklet hold-off past the LD", "", [] { return csb(cmd::CHCMD_SBHIO, 1, LD, 8, 2); }, 8, nullptr,
         unchanged},
        {"clear on the owner clears the owner's hold-off", "ld set-chunk 0 5 4 --holdoff 1",
         [] { return csb(cmd::CHCMD_CBHIO, 0, LD, 4); }, 0, nullptr,
         [](auto &o, auto &, auto &, auto &) { EXPECT_EQ(o.cc[4].lcc_bu_holdoffio, 0); }},
        {"clear on the backup", "ld set-chunk 1 5 4 --backup-holdoff 1",
         [] { return csb(cmd::CHCMD_CBHIO, 1, LD, 4); }, 0, nullptr,
         [](auto &, auto &b, auto &, auto &) { EXPECT_EQ(b.cc[4].lcc_backup_holdoffio, 0); }},
        {"state to the owner ends the request", "ld set-chunk 0 5 1 --reqstate failed",
         [] { return cst(0, LD, 1, QORSIM_CS_FAILED, QORSIM_CST_TO_OWNER); }, 0,
         [](auto &b) { EXPECT_EQ(as<qorsim_chsetst_t>(b)->cst_bits & QORSIM_CST_WAS_MISSING, 0u); },
         [](auto &o, auto &b, auto &, auto &bb) {
             // The command changes the table of the node it is sent to and no other; the backup
             // needs a command of its own.
             EXPECT_TRUE(b == bb);
             EXPECT_EQ(o.cc[1].lcc_cstate, QORSIM_CS_FAILED);
             // Both traces of the request must go, the requested state and the flag that one is
             // pending.
             EXPECT_EQ(o.cc[1].lcc_reqstate, 0u);
             EXPECT_EQ(o.cc[1].lcc_statereq, 0);
             // The log time is read from the resync records, the fields above from the consistency
             // check, so both read-backs must show the change.
             EXPECT_EQ(o.chunks[1].ldch_lgtime, 4242u);
         }},
        {"state to the backup ends its hold-off", "ld set-chunk 1 5 1 --backup-holdoff 1",
         [] { return cst(1, LD, 1, QORSIM_CS_FAILED, 0); }, 0, nullptr,
         [](auto &, auto &b, auto &, auto &) {
             EXPECT_EQ(b.cc[1].lcc_cstate, QORSIM_CS_FAILED);
             // No separate clear is needed on the backup: the new state itself releases the
             // hold-off.
             EXPECT_EQ(b.cc[1].lcc_backup_holdoffio, 0);
         }},
        {"state of a relocation target leaves the LD", "",
         [] { return cst(0, LD, 1, QORSIM_CS_FAILED, QORSIM_CST_TO_OWNER | QORSIM_CST_IS_RELTGT); }, 0,
         nullptr, unchanged},
        {"state of an unknown LD", "", [] { return cst(0, NOLD, 1, 2, QORSIM_CST_TO_OWNER); }, 0,
         [](auto &b) {
             // The bit sent comes back unchanged with the missing bit added, hence the comparison
             // of the whole field.
             EXPECT_EQ(as<qorsim_chsetst_t>(b)->cst_bits, QORSIM_CST_TO_OWNER | QORSIM_CST_WAS_MISSING);
         },
         unchanged},
        {"state past the LD", "", [] { return cst(0, LD, 8, 2, 1); }, 8, nullptr, unchanged},
        {"set hold-off on the backup", "", [] { return ldb(cmd::LDCMD_SBHIO, 1, LD, 1, QORSIM_RS_PINNED); },
         0, [](auto &b) { EXPECT_EQ(as<qorsim_ldrbhio_t>(b)->ldb_is_owner, 0u); }, unchanged},
        {"set hold-off sent to the owner", "", [] { return ldb(cmd::LDCMD_SBHIO, 0, LD, 1, 2); }, 0,
         [](auto &b) { EXPECT_EQ(as<qorsim_ldrbhio_t>(b)->ldb_is_owner, 1u); }, unchanged},
        {"set hold-off to a backup claiming the LD", "fault ld owner 1 5 --count 2",
         [] { return ldb(cmd::LDCMD_SBHIO, 1, LD, 1, QORSIM_RS_PINNED); }, 0,
         [](auto &b) { EXPECT_EQ(as<qorsim_ldrbhio_t>(b)->ldb_is_owner, 1u); },
         [](auto &o, auto &b, auto &bo, auto &bb) {
             unchanged(o, b, bo, bb);
             // The claim was given for two requests and the row's own request took the first. This
             // clear must leave the second in place.
             auto clear = ldb(cmd::LDCMD_CBHIO, 1, LD, 1);
             ASSERT_EQ(issue(clear), 0);
             EXPECT_EQ(as<qorsim_ldrbhio_t>(clear)->ldb_is_owner, 0u) << "a clear takes no claim";
             // The remaining claim answers the first of these two requests with 1, and the next
             // finds none left and gets 0.
             for (uint32_t want : {1u, 0u}) {
                 auto again = ldb(cmd::LDCMD_SBHIO, 1, LD, 1, QORSIM_RS_PINNED);
                 ASSERT_EQ(issue(again), 0);
                 EXPECT_EQ(as<qorsim_ldrbhio_t>(again)->ldb_is_owner, want);
             }
         }},
        {"set hold-off of an unknown LD", "", [] { return ldb(cmd::LDCMD_SBHIO, 1, NOLD, 1, 2); }, 0,
         [](auto &b) { EXPECT_EQ(as<qorsim_ldrbhio_t>(b)->ldb_ld_notdefined, 1u); }, unchanged},
        {"set hold-off past the LD", "", [] { return ldb(cmd::LDCMD_SBHIO, 1, LD, 2, 2); }, 8, nullptr,
         unchanged},
        {"set clear on the owner", "ld set-rset 0 5 0 --holdoff 1",
         [] { return ldb(cmd::LDCMD_CBHIO, 0, LD, 0); }, 0, nullptr,
         [](auto &o, auto &, auto &, auto &) { EXPECT_EQ(o.sets[0].ldr_bhio, 0); }},
        {"set state ends the request", "ld set-rset 0 5 1 --reqstate 1",
         [] { return rsetst(0, LD, 1, QORSIM_RS_PINNED); }, 0,
         [](auto &b) { EXPECT_EQ(as<qorsim_ldrsetst_t>(b)->lrs_was_missing, 0); },
         [](auto &o, auto &, auto &, auto &) {
             EXPECT_EQ(o.sets[1].ldr_rsstate, QORSIM_RS_PINNED);
             // As with chunklets, storing the new state is what ends the pending request of the
             // set.
             EXPECT_EQ(o.sets[1].ldr_reqstate, 0);
         }},
        {"set state of an unknown LD", "", [] { return rsetst(0, NOLD, 1, 2); }, 0,
         [](auto &b) { EXPECT_EQ(as<qorsim_ldrsetst_t>(b)->lrs_was_missing, 1); }, unchanged},
        {"query state", "", [] { return query<qorsim_chqstate_t>(cmd::CHCMD_QUERY_STATE, 0, LD, 3); }, 0,
         [](auto &b) {
             // The chunklet was defined as normal, and the query reports that as 1.
             EXPECT_EQ(as<qorsim_chqstate_t>(b)->cqt_state, 1u);
             EXPECT_EQ(as<qorsim_chqstate_t>(b)->cqt_ldnotfound, 0u);
         },
         unchanged},
        {"query state override", "ld set-chunk 0 5 3 --query-state pinned",
         [] { return query<qorsim_chqstate_t>(cmd::CHCMD_QUERY_STATE, 0, LD, 3); }, 0,
         [](auto &b) {
             // The override changes what the query answers, while the table keeps the normal
             // state, as the check after the request confirms.
             EXPECT_EQ(as<qorsim_chqstate_t>(b)->cqt_state, static_cast<uint32_t>(QORSIM_CS_PINNED));
         },
         [](auto &o, auto &, auto &, auto &) { EXPECT_EQ(o.cc[3].lcc_cstate, QORSIM_CS_NORMAL); }},
        {"query state of an unknown LD", "",
         [] { return query<qorsim_chqstate_t>(cmd::CHCMD_QUERY_STATE, 0, NOLD, 3); }, 0,
         [](auto &b) { EXPECT_EQ(as<qorsim_chqstate_t>(b)->cqt_ldnotfound, 1u); }, unchanged},
        {"relocation query on the backup", "ld rrq 1 5 6",
         [] { return query<qorsim_chqburrq_t>(cmd::CHCMD_QUERY_BURRQ, 1, LD, 6); }, 0,
         [](auto &b) {
             EXPECT_EQ(as<qorsim_chqburrq_t>(b)->chb_isowner, 0u);
             // The setup line put a relocation request on node 1 for chunklet 6 of LD 5, and the
             // query finds it there.
             EXPECT_EQ(as<qorsim_chqburrq_t>(b)->chb_rrqfound, 1u);
             EXPECT_EQ(as<qorsim_chqburrq_t>(b)->chb_ldnotfound, 0u);
         },
         unchanged},
        {"relocation query on the owner", "",
         [] { return query<qorsim_chqburrq_t>(cmd::CHCMD_QUERY_BURRQ, 0, LD, 6); }, 0,
         [](auto &b) {
             // Here no request was set up, so the answer holds only the role of the node.
             EXPECT_EQ(as<qorsim_chqburrq_t>(b)->chb_isowner, 1u);
             EXPECT_EQ(as<qorsim_chqburrq_t>(b)->chb_rrqfound, 0u);
         },
         unchanged},
        {"relocation query of an unknown LD", "",
         [] { return query<qorsim_chqburrq_t>(cmd::CHCMD_QUERY_BURRQ, 1, NOLD, 6); }, 0,
         [](auto &b) { EXPECT_EQ(as<qorsim_chqburrq_t>(b)->chb_ldnotfound, 1u); }, unchanged},
        {"relocation set-up", "",
         [] {
             // query fills in the LD and position, and the chunk record behind them names the
             // relocation target. Its values differ from the defined ones, disk 56 and chunklet
             // 1006 for position 6, so a replaced entry is easy to tell.
             auto b = query<qorsim_setuprel_t>(cmd::LDCMD_SETUPREL, 1, LD, 6);
             qorsim_ldchunk_io_t &ch = as<qorsim_setuprel_t>(b)->sr_chunk;
             ch.ldch_pdid = 900;
             ch.ldch_cstate = QORSIM_CS_NORMAL;
             ch.ldch_pdchunk = 33;
             ch.ldch_offsetmb = 77;
             return b;
         },
         0, nullptr,
         [](auto &o, auto &b, auto &bo, auto &) {
             // Only the node that got the command changes; the owner goes on using the old
             // chunklet.
             EXPECT_TRUE(o == bo);
             EXPECT_EQ(b.chunks[6].ldch_pdid, 900u);
             EXPECT_EQ(b.chunks[6].ldch_pdchunk, 33u);
             // The set-up has a second effect that a view does not show: the node now reports a
             // relocation request for this position.
             auto q = query<qorsim_chqburrq_t>(cmd::CHCMD_QUERY_BURRQ, 1, LD, 6);
             ASSERT_EQ(issue(q), 0);
             EXPECT_EQ(as<qorsim_chqburrq_t>(q)->chb_rrqfound, 1u);
         }},
        {"relocation set-up of an unknown LD", "",
         [] { return query<qorsim_setuprel_t>(cmd::LDCMD_SETUPREL, 1, NOLD, 6); }, 8, nullptr, unchanged},
        {"volume marks", "",
         [] {
             // The 8 bytes behind the fixed part hold the two volumes announced.
             auto b = rec<qorsim_ldrmarkvv_t>(cmd::LDCMD_MARKVV, 0, QORSIM_MARKVV_LIST + 8);
             as<qorsim_ldrmarkvv_t>(b)->lrm_ldid = LD;
             as<qorsim_ldrmarkvv_t>(b)->lrm_vv_count = 2;
             return b;
         },
         0, nullptr, unchanged},
        {"volume marks past the buffer", "",
         [] {
             auto b = rec<qorsim_ldrmarkvv_t>(cmd::LDCMD_MARKVV, 0, QORSIM_MARKVV_LIST + 8);
             // The same 8 bytes with a count of three: the list would run past the buffer, so the
             // command is refused.
             as<qorsim_ldrmarkvv_t>(b)->lrm_vv_count = 3;
             return b;
         },
         8, nullptr, unchanged},
        {"consistency check past the buffer", "",
         [] {
             // Room for two chunklet records, 56 bytes, while the count of three asks for 84.
             auto b = rec<qorsim_ldconcheck_t>(cmd::LDCMD_CONCHECK, 0, QORSIM_CONCHECK_CHUNKS + 28 * 2);
             as<qorsim_ldconcheck_t>(b)->lc_ldid = LD;
             as<qorsim_ldconcheck_t>(b)->lc_chunkcount = 3;
             return b;
         },
         8, nullptr, unchanged},
        {"consistency check of fewer than known", "",
         [] {
             // The LD has 8 chunklets and the caller has room for 3. That is no error; the answer
             // is cut to what fits.
             auto b = rec<qorsim_ldconcheck_t>(cmd::LDCMD_CONCHECK, 0, QORSIM_CONCHECK_CHUNKS + 28 * 3);
             as<qorsim_ldconcheck_t>(b)->lc_ldid = LD;
             as<qorsim_ldconcheck_t>(b)->lc_chunkcount = 3;
             return b;
         },
         0, [](auto &b) { EXPECT_EQ(as<qorsim_ldconcheck_t>(b)->lc_chunkcount, 3u); }, unchanged},
        {"consistency check of an unknown LD", "",
         [] {
             auto b = rec<qorsim_ldconcheck_t>(cmd::LDCMD_CONCHECK, 0, QORSIM_CONCHECK_CHUNKS + 28 * 3);
             as<qorsim_ldconcheck_t>(b)->lc_ldid = NOLD;
             as<qorsim_ldconcheck_t>(b)->lc_chunkcount = 3;
             return b;
         },
         0,
         [](auto &b) {
             EXPECT_EQ(as<qorsim_ldconcheck_t>(b)->lc_not_defined, 1);
             // The count sent was 3 and is set to 0 in the answer, so a caller never reads records
             // that were not filled in.
             EXPECT_EQ(as<qorsim_ldconcheck_t>(b)->lc_chunkcount, 0u);
         },
         unchanged},
        {"batch with a count past its entry", "",
         [] {
             // The first entry is valid and would swap owner and backup of LD 5. The unchanged
             // check therefore proves that one bad entry rejects the whole batch, the entries
             // before it included.
             auto good = newbk_entry({LD, 1, {0}, 4, 4});
             auto bad = newbk_entry({NOLD, 0, {1}, 4, 4});
             // The entry was built for 4 chunklets and one set, 56 + 112 + 1 = 169 bytes. Five
             // chunklets alone would need 196.
             reinterpret_cast<qorsim_newbk_entry_t *>(bad.data())->nb_ldchcount = 5;
             return newbk_batch(0, {good, bad});
         },
         8, nullptr, unchanged},
        {"batch entry cut short", "",
         [] {
             auto good = newbk_entry({LD, 1, {0}, 4, 4});
             auto b = newbk_batch(0, {good});
             // The entry still states its full 169 bytes, but the length sent ends one byte
             // earlier, inside its set states.
             hdr(b)->io_len -= 1;
             return b;
         },
         8, nullptr, unchanged},
        {"a node that is down", "", [] { return csb(cmd::CHCMD_SBHIO, 2, LD, 2, 2); }, 37, nullptr,
         unchanged},
    };
    return c;
}

} // namespace

// Runs each row of cases() against a freshly defined LD on nodes 0 and 1, then checks how the
// journal recorded a successful and a failed command.
TEST(LdModel, CommandTable)
{
    // Three nodes exist, but the up mask 0x3 starts only 0 and 1. Node 2 stays down for the row
    // that expects 37.
    SimCluster c({.nodes = 0x7, .in_process = true, .up = 0x3});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    for (const ld_case &k : cases()) {
        SCOPED_TRACE(k.name);
        // Claims that no request used up, such as those for another LD or node, would otherwise
        // reach into the next row.
        ASSERT_TRUE(c.ctl_ok("fault clear all"));
        for (int n : {0, 1}) {
            // The result is ignored because the first row has nothing to drop. Dropping before
            // defining keeps flags of the previous row out of this one.
            c.ctl("ld drop " + std::to_string(n) + " 5");
            ASSERT_EQ(define(n, {{LD, 0, {1}, 8, 4}}), 0);
        }
        std::string setup = k.setup;
        for (size_t at = 0; !setup.empty();) {
            // For the last piece find returns npos, and substr cuts the oversized length at the
            // end of the string. An empty setup never enters the loop.
            size_t end = setup.find(';', at);
            ASSERT_TRUE(c.ctl_ok(setup.substr(at, end - at))) << setup;
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        // Read after the setup and before the request; a later reading would hide what the request
        // changed.
        ld_view bo = view(0, LD), bb = view(1, LD);
        auto b = k.request();
        // The reply is written into b, which the row's answer function then examines.
        EXPECT_EQ(status_of(b), k.status) << hdr(b)->io_ertxt;
        if (k.answer)
            k.answer(b);
        ld_view o = view(0, LD), bk = view(1, LD);
        k.after(o, bk, bo, bb);
        // LD 77 must stay undefined after every row, above all after the batch whose bad entry
        // names it.
        EXPECT_FALSE(view(0, NOLD).defined);
    }
    /* Each command's journal entry carries the caller's io_len, a failure's too. */
    std::string j = c.ctl("journal --name CHCMD_SBHIO");
    // The closing brace right after io_len belongs to the check: a success carries no further
    // fields.
    EXPECT_NE(
        j.find("\"kind\":\"ioctl\",\"name\":\"CHCMD_SBHIO\",\"target\":1,\"status\":0,\"info\":{\"io_len\":" +
               std::to_string(sizeof(qorsim_csbhio_t)) + "}"),
        std::string::npos)
        << j;
    // A failed command has the same io_len followed by an errno field, so the text searched for
    // goes on with a comma here.
    EXPECT_NE(j.find("\"target\":2,\"status\":37,\"info\":{\"io_len\":" +
                     std::to_string(sizeof(qorsim_csbhio_t)) + ",\"errno\":"),
              std::string::npos)
        << j;
    close_dev();
}

// Defines three LDs of different shapes on three nodes, checks each copy, then plays the event
// handler's part for a chunklet request and a set request. At the end both tables must be free of
// requests and hold-offs.
TEST(LdModel, BatchOfThreeReadOnEachNodeAndFlowsLeaveConcheckClean)
{
    SimCluster c({.nodes = 0x7, .in_process = true});
    ASSERT_TRUE(c.start());
    // All commands go through node 2's device, and the node in each header decides whose table is
    // used.
    ASSERT_TRUE(open_dev(c.device(2)));
    // The shapes differ on purpose: two sets of 2, four sets of 3, and 250 sets of 4, with one or
    // two backups and different owners.
    const std::vector<ld_def> defs = {{10, 0, {1, 2}, 4, 2}, {11, 1, {2}, 12, 3}, {12, 0, {1}, 1000, 4}};
    for (int n = 0; n < 3; n++)
        ASSERT_EQ(define(n, defs), 0);
    /* The batch's io_len in its journal entry: 596 + (56 + 28 n + n / set size) each. */
    std::string batches = c.ctl("journal --name LDCMD_NEWBK_BATCH");
    // LD 10 takes 56 + 112 + 2 = 170 bytes, LD 11 takes 396 and LD 12 takes 56 + 28000 + 250 =
    // 28306. With the 596 in front the journal must show 29468, not the size of the padded buffer.
    EXPECT_NE(batches.find("\"kind\":\"ioctl\",\"name\":\"LDCMD_NEWBK_BATCH\",\"target\":1,\"status\":0,"
                           "\"info\":{\"io_len\":" +
                           std::to_string(596 + 170 + 396 + 28306) + "}"),
              std::string::npos)
        << batches;
    for (int n = 0; n < 3; n++)
        for (const ld_def &d : defs) {
            SCOPED_TRACE("node " + std::to_string(n) + " LD " + std::to_string(d.id));
            ld_view v = view(n, d.id);
            ASSERT_TRUE(v.defined);
            EXPECT_EQ(v.owner, d.owner);
            // A view carries the first backup only, so the second backup of LD 10 is not checked
            // here.
            EXPECT_EQ(v.backup, d.backups[0]);
            ASSERT_EQ(v.chunks.size(), d.chunks);
            EXPECT_EQ(v.sets.size(), d.chunks / d.setsize);
            for (uint32_t i = 0; i < d.chunks; i++) {
                qorsim_ldchunk_io_t want = def_chunk(d.id, i);
                // An assertion, so that a shifted table stops at its first wrong chunklet instead
                // of reporting up to 1000.
                ASSERT_EQ(memcmp(&v.chunks[i], &want, sizeof(want)), 0) << "chunklet " << i;
            }
            EXPECT_TRUE(clean(v));
        }

    std::string shown = c.ctl("ld show 1");
    // Node 1 lists LDs that node 0 owns as well: a node's table holds each LD defined on it, not
    // just its own.
    for (const char *id : {"\"id\":10,\"owner\":0", "\"id\":11,\"owner\":1", "\"id\":12,\"owner\":0"})
        EXPECT_NE(shown.find(id), std::string::npos) << shown;

    /* The chunklet flow of the event handler: owner 0, backup 1. */
    ASSERT_TRUE(c.ctl_ok("ld request-chunk 0 12 7 --state failed --count 2 --status 5 --logtime 99"));
    // The owner cannot hold I/O for a chunklet whose state request is still open, so the control
    // line must fail.
    EXPECT_FALSE(c.ctl_ok("ld set-chunk 0 12 7 --holdoff 1")) << "request and owner hold-off at once";
    EXPECT_FALSE(clean(view(0, 12)));
    // The count of 2 posts one event per chunklet, 7 first and then 8. Each is carried through the
    // whole flow before the next is fetched.
    for (uint32_t pos : {7u, 8u}) {
        auto e = next_event(0);
        // Checked before any field is read, because the last one, at offset 108, ends exactly at
        // byte 112.
        ASSERT_EQ(e.size(), 112u);
        // The fields are copied out, since an offset in a byte vector need not be aligned for a
        // 32-bit read.
        auto u32 = [&](size_t off) {
            uint32_t v;
            memcpy(&v, e.data() + off, 4);
            return v;
        };
        const auto *h = reinterpret_cast<const qorsim_evt_t *>(e.data());
        EXPECT_EQ(h->type, 10);
        EXPECT_EQ(h->severity, 5);
        EXPECT_EQ(h->evt_class, 512);
        EXPECT_EQ(u32(48), 12u);
        EXPECT_EQ(u32(52), pos);
        // Disk and chunklet come from the definition: 120 and 1007 for position 7, 121 and 1008
        // for position 8.
        EXPECT_EQ(u32(56), def_chunk(12, pos).ldch_pdid);
        EXPECT_EQ(u32(60), 1000 + pos);
        // The node that owned the LD when the request was posted; the end of this test shows that
        // it does not follow a later change.
        EXPECT_EQ(e[64], 0);
        EXPECT_EQ(u32(68), 1u);
        // The state asked for, after the present one at offset 68. The journal entry checked at
        // the end shows the same 2.
        EXPECT_EQ(u32(72), 2u);
        EXPECT_EQ(u32(76), 0xFFFFFFFEu);
        // The log time and the status below are passed on from the control line, 99 and 5.
        EXPECT_EQ(u32(80), 99u);
        EXPECT_EQ(u32(84), 5u);
        // The offset is defined in megabytes and reported in units of 2048 per megabyte: 263
        // becomes 538624 for position 7.
        EXPECT_EQ(u32(108), (256 + pos) * 2048);

        // The handler has to learn the backup first, because the hold-off goes to that node.
        auto go = owner_query(12);
        ASSERT_EQ(issue(go), 0);
        ASSERT_EQ(as<qorsim_ldowner_t>(go)->lo_backup, 1);
        auto sb = csb(cmd::CHCMD_SBHIO, 1, 12, pos, QORSIM_CS_FAILED);
        ASSERT_EQ(issue(sb), 0);
        // An answer of 1 would mean that both nodes take themselves for the owner, and the flow
        // could not go on.
        ASSERT_EQ(as<qorsim_csbhio_t>(sb)->csb_is_owner, 0u);
        EXPECT_FALSE(clean(view(1, 12)));
        // The backup gets the new state before the owner. The owner's request thus stays open
        // until the backup has caught up, and the last command closes it.
        auto to_backup = cst(1, 12, pos, QORSIM_CS_FAILED, 0);
        ASSERT_EQ(issue(to_backup), 0);
        auto to_owner = cst(0, 12, pos, QORSIM_CS_FAILED, QORSIM_CST_TO_OWNER);
        ASSERT_EQ(issue(to_owner), 0);
    }
    /* The set flow: the backup gets playback as pinned. */
    ASSERT_TRUE(c.ctl_ok("ld request-rset 0 12 3 --state playback"));
    // Both chunklet events were taken above, so the next one must be that of the set.
    auto e = next_event(0);
    ASSERT_EQ(e.size(), 72u);
    EXPECT_EQ(reinterpret_cast<const qorsim_evt_t *>(e.data())->type, 178);
    EXPECT_EQ(reinterpret_cast<const qorsim_evt_ldrstcr_t *>(e.data())->ldrstcr_setnum, 3u);
    // The new state is playback, the one named in the control line.
    EXPECT_EQ(reinterpret_cast<const qorsim_evt_ldrstcr_t *>(e.data())->ldrstcr_newst, 3u);
    auto sb = ldb(cmd::LDCMD_SBHIO, 1, 12, 3, QORSIM_RS_PLAYBACK);
    ASSERT_EQ(issue(sb), 0);
    // From here on the two tables differ by design: pinned on the backup, playback on the owner.
    // The check below expects one state per node.
    auto r1 = rsetst(1, 12, 3, QORSIM_RS_PINNED);
    ASSERT_EQ(issue(r1), 0);
    auto r0 = rsetst(0, 12, 3, QORSIM_RS_PLAYBACK);
    ASSERT_EQ(issue(r0), 0);

    for (int n : {0, 1}) {
        SCOPED_TRACE("node " + std::to_string(n));
        ld_view v = view(n, 12);
        // The flow is over on both nodes although two chunklets are failed, since only requests
        // and hold-offs count.
        EXPECT_TRUE(clean(v));
        EXPECT_EQ(v.cc[7].lcc_cstate, QORSIM_CS_FAILED);
        EXPECT_EQ(v.cc[8].lcc_cstate, QORSIM_CS_FAILED);
        // Chunklet 9 lies just past the two requested, so it shows that the count did not run
        // over.
        EXPECT_EQ(v.cc[9].lcc_cstate, QORSIM_CS_NORMAL);
        EXPECT_EQ(v.sets[3].ldr_rsstate, n == 0 ? QORSIM_RS_PLAYBACK : QORSIM_RS_PINNED);
    }

    /* A media error and a ping; an owner moved after the post is what the
     * redelivered request then meets. */
    ASSERT_TRUE(c.ctl_ok("ld mederr 0 71 5"));
    e = next_event(0);
    ASSERT_EQ(e.size(), 56u);
    // The two words carry the control line's arguments in their order, 71 and then 5.
    EXPECT_EQ(reinterpret_cast<const qorsim_evt_word2_t *>(e.data())->w0, 71u);
    EXPECT_EQ(reinterpret_cast<const qorsim_evt_word2_t *>(e.data())->w1, 5u);
    ASSERT_TRUE(c.ctl_ok("event ping 0 31"));
    e = next_event(0);
    // A ping has the same size as a media error, so the type and class below are what tell them
    // apart.
    ASSERT_EQ(e.size(), 56u);
    EXPECT_EQ(reinterpret_cast<const qorsim_evt_t *>(e.data())->type, 265);
    EXPECT_EQ(reinterpret_cast<const qorsim_evt_t *>(e.data())->evt_class, 2560);
    EXPECT_EQ(reinterpret_cast<const qorsim_evt_word2_t *>(e.data())->w0, 31u);
    ASSERT_TRUE(c.ctl_ok("ld request-chunk 0 12 20 --state failed"));
    ASSERT_TRUE(c.ctl_ok("ld set-owner 0 12 1 2"));
    e = next_event(0);
    ASSERT_EQ(e.size(), 112u);
    // Node 0 was the owner when the request was posted. The later move to node 1 changes the table
    // but not the waiting event.
    EXPECT_EQ(e[64], 0) << "the request names the owner at its post";
    auto go = owner_query(12);
    ASSERT_EQ(issue(go), 0);
    // The table already names the new owner, so a handler has to ask again and not rely on the
    // event.
    EXPECT_EQ(as<qorsim_ldowner_t>(go)->lo_owner, 1);
    std::string j = c.ctl("journal --name ld --limit 400");
    // The request for chunklet 7 was also journaled when it was posted, with the state asked for.
    EXPECT_NE(j.find("\"ld\":12,\"pos\":7,\"state\":2"), std::string::npos) << j.substr(0, 400);
    close_dev();
}

// Checks that a resync reports how the node's table differs and leaves the table as it is. The
// buffers are built first, then the table is altered by control lines, and the answers must show
// the altered values.
TEST(LdModel, ResyncOfAThousandChunkletsAnswersDriftAndChangesNothing)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    ASSERT_EQ(define(0, {{12, 0, {1}, 1000, 4}}), 0);
    // The second LD is unknown to the node but still gets its reserved room, which tests that the
    // answer skips it correctly.
    auto rs = resync_buf(cmd::LDCMD_RESYNC, 0, {{12, 1000}, {NOLD, 2}});
    auto ss = resync_buf(cmd::LDCMD_RSETRESYNC, 0, {{12, 250}});
    // 28040 for the 1000 chunklets of LD 12, then 40 + 56 for the two offered for the unknown LD.
    EXPECT_EQ(rs.size(), 600u + 28040 + 40 + 56);
    EXPECT_EQ(ss.size(), 600u + 770);
    /* Drift while no server runs. */
    ASSERT_TRUE(c.ctl_ok("ld set-chunk 0 12 500 --state logging --reqstate failed"));
    ASSERT_TRUE(c.ctl_ok("ld set-chunk 0 12 999 --holdoff 1 --flag arcnt,prs"));
    ASSERT_TRUE(c.ctl_ok("ld set-rset 0 12 249 --state pinned --holdoff 1 --reqstate 1"));
    // Taken after the drift and before the resyncs, so any difference from the second view comes
    // from the two commands.
    ld_view before = view(0, 12);
    ASSERT_EQ(issue(rs), 0) << hdr(rs)->io_ertxt;
    ASSERT_EQ(issue(ss), 0) << hdr(ss)->io_ertxt;
    ld_view after = view(0, 12);
    EXPECT_TRUE(before == after) << "a resync changed the table";

    auto *e = reinterpret_cast<qorsim_ldresync_entry_t *>(rs.data() + 600);
    // The first count tells how many records were filled in, the second how many the node knows.
    // They agree here because enough room was sent.
    EXPECT_EQ(e->lr_chunkval, 1000u);
    EXPECT_EQ(e->lr_chunkkrn, 1000u);
    EXPECT_EQ(e->lr_owner, 0);
    EXPECT_EQ(e->lr_backup, 1);
    // The entry raises no bit for the altered chunklets; the drift shows in their records alone.
    EXPECT_EQ(e->lr_bits, 0);
    // The chunklet records start behind the 600 bytes in front and the entry's 40-byte head.
    auto *ch = reinterpret_cast<qorsim_ldchunk_io_t *>(rs.data() + 640);
    // The present state and the requested one stand in separate fields, so an open request does
    // not hide that the chunklet is logging.
    EXPECT_EQ(ch[500].ldch_cstate, QORSIM_CS_LOGGING);
    EXPECT_EQ(ch[500].ldch_statereq, QORSIM_CS_FAILED);
    // The last record and its neighbour together show that the thousandth chunklet was answered in
    // its own place.
    EXPECT_EQ(ch[999].ldch_bu_holdoffio, 1);
    EXPECT_EQ(ch[998].ldch_bu_holdoffio, 0);
    // Found by the room requested for LD 12. An LD's entry stays in that place whatever the node
    // answers for the one before it.
    auto *missing = reinterpret_cast<qorsim_ldresync_entry_t *>(rs.data() + 600 + 28040);
    // Compared with the whole mask, so every bit of it has to be set.
    EXPECT_EQ(missing->lr_bits & QORSIM_LR_NOT_DEFINED, QORSIM_LR_NOT_DEFINED);
    EXPECT_EQ(missing->lr_chunkval, 0u);
    auto *se = reinterpret_cast<qorsim_ldrsetresync_entry_t *>(ss.data() + 600);
    EXPECT_EQ(se->lr_setval, 250u);
    EXPECT_EQ(se->lr_setkrn, 250u);
    // The set records are 3 bytes each behind the 20-byte head. Set 249 starts at 620 + 747 = 1367
    // and fills the last bytes of the 1370.
    const uint8_t *last = ss.data() + 620 + 3 * 249;
    EXPECT_EQ(last[0], QORSIM_RS_PINNED);
    EXPECT_EQ(last[1], 1);
    EXPECT_EQ(last[2], 1);
    EXPECT_EQ(after.cc[999].lcc_arcnt_holdoffio, 1);
    EXPECT_EQ(after.cc[999].lcc_prs_holdoffio, 1);
    // This flag was not named in the control line, so it shows that only the listed ones were set.
    EXPECT_EQ(after.cc[999].lcc_pbdone_sreq, 0);

    /* Fewer sent than known: min; the overcount fault raises the count only. */
    auto few = resync_buf(cmd::LDCMD_RESYNC, 0, {{12, 10}});
    ASSERT_EQ(issue(few), 0);
    // The smaller of sent and known is answered, 10 of 1000, while the known count still tells the
    // caller that more exist.
    EXPECT_EQ(reinterpret_cast<qorsim_ldresync_entry_t *>(few.data() + 600)->lr_chunkval, 10u);
    EXPECT_EQ(reinterpret_cast<qorsim_ldresync_entry_t *>(few.data() + 600)->lr_chunkkrn, 1000u);
    // For one command node 0 now reports 3 more than it filled in.
    ASSERT_TRUE(c.ctl_ok("fault ld overcount 0 3 --count 1"));
    few = resync_buf(cmd::LDCMD_RESYNC, 0, {{12, 10}});
    ASSERT_EQ(issue(few), 0);
    // 10 + 3 = 13 in a buffer that has room for 10 records. A caller that reads by this count has
    // to limit it to what it sent.
    EXPECT_EQ(reinterpret_cast<qorsim_ldresync_entry_t *>(few.data() + 600)->lr_chunkval, 13u);

    /* A count past the bytes sent: 8, and the buffer as it came. */
    auto bad = resync_buf(cmd::LDCMD_RESYNC, 0, {{12, 10}, {12, 10}});
    // The second entry starts 40 + 280 = 320 bytes after the first. Its 11 chunklets would need
    // 348 bytes where 320 are left.
    reinterpret_cast<qorsim_ldresync_entry_t *>(bad.data() + 600 + 320)->lr_chunkcnt = 11;
    auto copy = bad;
    EXPECT_EQ(status_of(bad), 8);
    // The comparison starts at 592, the entry count, because the header in front takes the status.
    // Even the valid first entry must stay unanswered.
    EXPECT_TRUE(std::equal(bad.begin() + 592, bad.end(), copy.begin() + 592));
    close_dev();
}

// Follows the tables through the death of the process that defined them, a node going down and
// coming back, and a power failure. A table belongs to its node: it outlives the process but not
// the node.
TEST(LdModel, NodeDownPassesOwnershipUpStartsEmptyKilledServerKeepsAll)
{
    SimCluster c({.nodes = 0x7, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(2)));
    /* A "TOC server" defines the LDs and is killed. */
    pid_t pid = spawn([] {
        // Runs in the spawned process, so a failure is returned as exit code 3, which the parent
        // can print, and not asserted here.
        for (int n = 0; n < 3; n++)
            if (define(n, {{20, 0, {1, 2}, 8, 4}, {21, 0, {253, 2}, 4, 4}, {22, 1, {0}, 4, 4}}) != 0)
                return 3;
        // Keeps the process alive until the parent kills it.
        pause();
        return 0;
    });
    ASSERT_GT(pid, 0);
    // LD 22 on node 2 is the last definition of the last batch, so once it is there the others are
    // too. The wait ends after 500 steps of 10 ms, about five seconds.
    for (int i = 0; i < 500 && !view(2, 22).defined; i++)
        usleep(10000);
    // SIGKILL cannot be caught, so the process has no chance to withdraw its definitions.
    kill(pid, SIGKILL);
    int wst = 0;
    ASSERT_EQ(waitpid(pid, &wst, 0), pid);
    // Had a definition failed, the process would have exited with 3 before the signal, and the
    // checks below would mean nothing.
    ASSERT_TRUE(WIFSIGNALED(wst)) << "the server ended by itself: " << WEXITSTATUS(wst);
    for (int n = 0; n < 3; n++)
        for (uint32_t id : {20u, 21u, 22u})
            ASSERT_TRUE(view(n, id).defined) << "node " << n << " LD " << id << " after the server died";

    // LD 20 had owner 0 and backups 1 and 2, so it moves to owner 1 with backup 2. LD 21 has no
    // first backup and goes straight to node 2.
    ASSERT_TRUE(c.node_down(0));
    for (int n : {1, 2}) {
        SCOPED_TRACE("node " + std::to_string(n));
        EXPECT_EQ(view(n, 20).owner, 1) << "first online backup";
        EXPECT_EQ(view(n, 20).backup, 2);
        EXPECT_EQ(view(n, 21).owner, 2) << "a backup of none is skipped";
        EXPECT_EQ(view(n, 22).owner, 1) << "not owned by the downed node";
        // LD 22 keeps node 0 as its backup although that node is down; only LDs owned by the
        // downed node are altered.
        EXPECT_EQ(view(n, 22).backup, 0);
    }
    ASSERT_TRUE(c.node_up(0));
    EXPECT_FALSE(view(0, 20).defined) << "a node comes back with an empty table";
    // The other nodes keep their tables, so a returning node has to be given its definitions
    // again.
    EXPECT_TRUE(view(1, 20).defined);

    /* A power-failing node refuses changes with 22, then loses its table. */
    ASSERT_TRUE(c.ctl_ok("kernel delay pfail_down_delay 100"));
    // The delay set above keeps node 1 in its power-failing state long enough for the next command
    // to meet it there.
    auto pf = iobuf(cmd::PF_SAVE, sizeof(qorsim_pf_save_t), 1);
    as<qorsim_pf_save_t>(pf)->node_mask = 7;
    ASSERT_EQ(issue(pf), 0) << hdr(pf)->io_ertxt;
    auto sb = rec<qorsim_csbhio_t>(cmd::CHCMD_SBHIO, 1);
    // LD 22 is defined on node 1 and position 0 exists, so the refusal can only come from the
    // power failure.
    as<qorsim_csbhio_t>(sb)->csb_ldid = 22;
    EXPECT_EQ(status_of(sb), 22);
    // The mask 5 stands for nodes 0 and 2: node 0 is up again and node 1 has gone.
    ASSERT_TRUE(c.wait("online 5")) << "node 1 did not power off";
    // The second takeover of LD 20: it went from node 0 to node 1 and now passes to its remaining
    // backup.
    EXPECT_EQ(view(2, 20).owner, 2) << "node 1's disks pass on at its power-off";
    ASSERT_TRUE(c.node_up(1));
    EXPECT_FALSE(view(1, 20).defined);
    close_dev();
}

// Sends two commands through the separate probe program, as raw bytes, and compares its output
// with the record layout. LD 5 is defined the other way round here, with owner 1 and backup 0.
TEST(LdModel, ProbeCarriesTheRecords)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    for (int n : {0, 1})
        ASSERT_EQ(define(n, {{LD, 1, {0}, 8, 4}}), 0);
    std::string probe = SimCluster::bin_dir() + "/qorsim-probe -d " + c.device(0);
    // Returns what the command printed, or an empty string if it could not be started; the
    // searches below then fail and show that output.
    auto run = [](const std::string &cmd) {
        std::string out;
        FILE *f = popen(cmd.c_str(), "r");
        if (!f)
            return out;
        char buf[512];
        // A line longer than the buffer arrives in several pieces, which are joined again here.
        while (fgets(buf, sizeof(buf), f))
            out += buf;
        pclose(f);
        return out;
    };
    /* GETOWNER of LD 5 on node 1: owner 1, backup 0, not missing. */
    std::string out = run(probe + " ioctl LDCMD_GETOWNER --node 1 --size 600 --data 05000000 --dump 8");
    // The first four bytes are the LD id, 5, lowest byte first. Then come owner 01 and backup 00,
    // and the missing flag is 00.
    EXPECT_NE(out.find("\"data\":\"0500000001000000\""), std::string::npos) << out;
    /* The chunklet hold-off on the backup through the probe. */
    out = run(probe +
              " ioctl CHCMD_SBHIO --node 0 --size 624 --data 050000000200000000000000000000000200000000 "
              "--dump 32");
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    // The data sent begins with the words 5 and 2, LD and position, so chunklet 2 on node 0 must
    // be held. The view is read by this process and shows that the probe's command reached the
    // node's table.
    EXPECT_EQ(view(0, LD).cc[2].lcc_backup_holdoffio, 1);
    close_dev();
}
