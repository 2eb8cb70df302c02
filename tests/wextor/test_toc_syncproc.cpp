// Relocation commits (call 540) against the kernels' logical-disk model:
// one request of entries covering each answer of the backup and the owner,
// committed as one internal update; the TOC's chunklets and initial
// positions, the backup's set-up and the lines.
#include <gtest/gtest.h>

#include "toc_internal_fixture.h"
#include "qor_mcall.h"
#include "toc_ldcalls.h"

namespace {

// The test's own layout of a request entry, copied byte for byte into the call's buffer and back
// out of it. The order and widths of the fields must therefore stay those that the call reads.
struct Entry {
    uint64_t asyncid;
    uint32_t ldid, ldpos, srcpd, srcpos, dstpd, dstpos, dstmb;
    uint8_t owner, backup, flags, pad;
};
// 8 bytes of asyncid, seven 32-bit fields and four single bytes make 40. The copies in call() use
// the literal 40, so the build has to stop if padding changes the size.
static_assert(sizeof(Entry) == 40);

// perm is sent in by the caller; commit and bucommit are read from the answer. They are
// independent: a backup that already holds a request gives bucommit without commit, and a commit
// without a backup gives commit alone.
constexpr uint8_t perm = 0x1, commit = 0x2, bucommit = 0x4;

class SyncProc : public TocInternal {
protected:
    void SetUp() override
    {
        TocInternal::SetUp();
        // A failed ASSERT in the base SetUp ends just that function, so it is checked here before
        // a disk is defined on a cluster that may not be up.
        if (HasFatalFailure())
            return;
        define_ld(0xF);
    }
    // The request with its entries (count announced), its status and the
    // answered entries.
    status_t call(std::vector<Entry> &ents, uint32_t announced, std::string *text = nullptr)
    {
        // The entries start at byte 1152, and mc_size covers exactly those in ents.
        std::vector<uint8_t> buf(1152 + 40 * ents.size(), 0);
        auto *h = reinterpret_cast<mcall_t *>(buf.data());
        h->mc_opcode = static_cast<mcops_e_t>(540);
        h->mc_size = static_cast<qor_u32>(buf.size());
        // The count goes right behind the call header. It is separate from ents.size() so that a
        // test can announce more entries than the buffer holds.
        memcpy(buf.data() + sizeof(mcall_t), &announced, 4);
        if (!ents.empty())
            memcpy(buf.data() + 1152, ents.data(), 40 * ents.size());
        mcall_t *p = h;
        status_t s;
        {
            // The TOC lock is held for the call alone and is released before the answer is
            // unpacked.
            qor::mutex_guard g(&toc_mtx);
            s = mcall_syncproc(&p);
        }
        // The answers come back in place, so ents now has the answered flags, and passing the same
        // vector again sends those flags in.
        if (!ents.empty())
            memcpy(ents.data(), buf.data() + 1152, 40 * ents.size());
        if (text)
            *text = p->mc_ertxt;
        return s;
    }
    static Entry move(uint32_t ldpos, uint32_t src, uint32_t dst, uint8_t backup = 2, uint8_t owner = 1)
    {
        // Source and destination are on the same disk. The offset is 7000 plus the destination
        // chunklet, so chunklet 24 gets 7024, a value that can be found again in what the backup
        // shows.
        return {0x1234, ld_id, ldpos, pd, src, pd, dst, 7000u + dst, owner, backup, 0, 0};
    }
};

TEST_F(SyncProc, EachAnswerOfBackupAndOwnerAndOneUpdate)
{
    ASSERT_TRUE(cluster->ctl_ok("ld set-owner 3 100 3 1")); // node 3 owns it: "has become owner"
    ASSERT_TRUE(cluster->ctl_ok("ld rrq 2 100 6"));         // a request already on backup 2
    // Owner 1 answers the state query for chunklet 7 with failed, which makes the call give up
    // that move; the line printed for it calls the state stale.
    ASSERT_TRUE(cluster->ctl_ok("ld set-chunk 1 100 7 --query-state cs_failed"));
    ASSERT_TRUE(cluster->ctl_ok("ld drop 0 100")); // node 0 knows no LD 100
    // bits are the answer flags expected and line is a piece of the output. The rows go out in one
    // request and are handled in order, so their order matters: the third and fourth rows rely on
    // the first having put chunklet 3 at 24.
    struct Case {
        const char *what;
        Entry e;
        uint8_t bits;
        const char *line;
    } cases[] = {
        {"moved, set up on the backup", move(3, 3, 24), commit | bucommit,
         "relocation request for pd 5 ch 3 to pd 5 ch 24\n"},
        {"onto itself, normal", move(4, 4, 4), commit | bucommit, "cu sync: toc is normal, return commit\n"},
        {"destination already in the TOC", move(3, 3, 24), commit | bucommit,
         "Destination already in toc, return commit\n"},
        {"destination at another index", move(5, 5, 24), 0,
         "relocation: pd 5 ch 24 serves ld 100 ch 3, not ch 5, no commit\n"},
        {"destination not in the TOC", move(5, 5, 40), 0,
         "relocation: pd 5 ch 40 is not in the TOC, no commit\n"},
        {"backup became owner", move(8, 8, 25, 3), 0, "relocation: ld 100 ldch 8, node 3 has become owner\n"},
        {"relocation request exists", move(6, 6, 26), bucommit,
         "relocation: ld 100 ldch 6, node 2 rrq already exists\n"},
        {"LD not on the backup", move(9, 9, 27, 0), 0,
         "relocation: ld 100 ldch 9 not found on backup node 0\n"},
        {"owner's state not normal", move(7, 7, 28), 0, "chunklet state was "},
        {"owner lacks the LD", move(10, 10, 29, 253, 0), 0, "ldnot found is true -- abort relocation\n"},
        {"no backup, permanent", move(11, 11, 30, 253), commit,
         "relocation request for pd 5 ch 11 to pd 5 ch 30\n"},
    };
    // The last row is the permanent move. move() leaves the flags at 0, so the bit is set here,
    // and the index must follow if a row is added before it.
    cases[10].e.flags = perm;
    std::vector<Entry> ents;
    for (const Case &c : cases)
        ents.push_back(c.e);
    ents[1].flags = commit; // a bit sent in is answered, not kept
    uint32_t gen = ti.ti_toc->th_generation;
    testing::internal::CaptureStdout();
    ASSERT_EQ(call(ents, static_cast<uint32_t>(ents.size())), TE_PASS);
    std::string out = testing::internal::GetCapturedStdout();
    for (size_t i = 0; i < ents.size(); i++) {
        // The mask leaves out perm, which the last entry had set when it was sent.
        EXPECT_EQ(ents[i].flags & (commit | bucommit), cases[i].bits) << cases[i].what;
        EXPECT_NE(out.find(cases[i].line), std::string::npos) << cases[i].what << "\n" << out;
    }
    EXPECT_NE(out.find("chunklet state was stale on query -- abort relocation\n"), std::string::npos) << out;
    EXPECT_NE(out.find("MCTS_SYNCPROC handling done\n"), std::string::npos);
    EXPECT_EQ(ti.ti_toc->th_generation, gen + 1) << "both commits in one update";

    // The TOC: the moved chunklets serve their index, the sources are free.
    struct Toc {
        // An ordinary move records where the chunklet came from, so 24 names disk 5 chunklet 3.
        // The permanent move to 30 records no origin and has the same -2 and 0xFFFFFFF2 as the
        // freed sources.
        uint32_t pos, ldid, ldch;
        int16_t init_pdid;
        uint32_t init_pdpos;
    } want[] = {
        {24, ld_id, 3, static_cast<int16_t>(pd), 3},
        {3, NODSK, 0xFFFF, -2, 0xFFFFFFF2u},
        {30, ld_id, 11, -2, 0xFFFFFFF2u},
        {11, NODSK, 0xFFFF, -2, 0xFFFFFFF2u},
    };
    for (const Toc &w : want) {
        const toc_pd_chunk_t *c = wextor_read_pdch_entry(pd, w.pos);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->tc_ldid, w.ldid) << "ch " << w.pos;
        EXPECT_EQ(c->tc_ldch, w.ldch) << "ch " << w.pos;
        const toc_pd_chunk_status_t *s = wextor_read_pdch_status_entry(pd, w.pos);
        ASSERT_NE(s, nullptr) << "ch " << w.pos;
        EXPECT_EQ(s->tc_init_pdid, w.init_pdid) << "ch " << w.pos;
        EXPECT_EQ(s->tc_init_pdpos, w.init_pdpos) << "ch " << w.pos;
    }
    // These are the destinations of the five moves refused by the backup's or the owner's answer.
    // They must still belong to no logical disk.
    for (uint32_t p : {25u, 26u, 27u, 28u, 29u})
        EXPECT_EQ(wextor_read_pdch_entry(pd, p)->tc_ldid, NODSK) << "ch " << p << " not moved";
    // The disk's map in memory, indexed by the chunklet's place in the logical disk, has to follow
    // the TOC's markers.
    const ld_info_t *ld = get_ld_info(&ti, ld_id);
    EXPECT_EQ(ld->pdmap_entries[3].pdpos, 24u);
    EXPECT_EQ(ld->pdmap_entries[11].pdpos, 30u);

    // The backup set up the one move with a backup: chunklet 3 at 24.
    EXPECT_EQ(ld_calls("LDCMD_SETUPREL", 2), 1);
    std::string show = cluster->ctl("ld show 2 100");
    EXPECT_NE(show.find("\"pos\":3,\"pdid\":5,\"pdch\":24,\"offsetmb\":7024"), std::string::npos) << show;
}

TEST_F(SyncProc, BackupDownStillCommitsAndCountsAreChecked)
{
    // The node is taken down in the cluster and also struck from the TOC's online mask: 0xB leaves
    // nodes 0, 1 and 3.
    ASSERT_TRUE(cluster->ctl_ok("node down 2"));
    {
        qor::mutex_guard g(&toc_mtx);
        wextor_set_online_nodes(0xB);
    }
    std::vector<Entry> ents{move(3, 3, 24)};
    ASSERT_EQ(call(ents, 1), TE_PASS);
    EXPECT_EQ(ents[0].flags & (commit | bucommit), commit)
        << "status 37 from the backup: committed, not set up";
    EXPECT_EQ(wextor_read_pdch_entry(pd, 24)->tc_ldch, 3u);

    std::string text;
    uint32_t gen = ti.ti_toc->th_generation;
    // Two entries are announced but the buffer ends after one. The request is refused as a whole,
    // including the entry that is there, and the generation shows that no update was made.
    EXPECT_EQ(call(ents, 2, &text), TE_INVALID);
    EXPECT_EQ(text, "Entry count 2 is past the request");
    EXPECT_EQ(ti.ti_toc->th_generation, gen);
}

} // namespace
