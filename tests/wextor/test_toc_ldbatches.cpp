// Calls 539 and 543 as a table of requests: the batches each node's kernel
// received, round by round (the batches of one round go out together, the
// owner batches of 539 in a round before the others), each with the io_len
// it was sent with; and on every node of a mask the kernel's view of each
// logical disk equal to the TOC's record and chunklet map, with the disk
// offsets of 256 MiB and 65,537-block chunklets, a volume and a fake base.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "toc_index.h"
#include "toc_info.h"
#include "wextor_ldcalls_fixture.h"

namespace {

using wx_test::LdCalls;
using sent = wx_test::batch_sent;
using round_t = std::vector<sent>;

constexpr uint32_t H = 596; // the batch header and nb_noflush
constexpr uint32_t nodisk = 0xFFFFFFFEu;
constexpr uint32_t ent(uint32_t n, uint32_t sets)
{
    return 56 + 28 * n + sets;
}

// The TOC's logical disks: where each chunklet lies and its offset in MiB.
struct ld_def {
    uint32_t id, n, sets, pd;
    std::vector<uint32_t> pos, mb; // empty: no map
};
const std::vector<ld_def> defs = {
    {5, 4, 2, 2, {0, 1, 2, 3}, {256, 512, 768, 1024}}, // 524,288 blocks: (p + 1) x 256 MiB
    {7, 3, 0, 3, {2, 3, 4}, {97, 129, 161}},           // 65,537 blocks: (p x 65,537 + 67,584) / 2048
    {8, 2, 0, 4, {1, 2}, {32, 64}},        // a volume of 65,537-block chunklets: p x 65,537 / 2048
    {9, 2, 0, 6, {39, 45}, {10240, 5632}}, // fake base 40: 45 is 45 mod 32 + 8
    {20, 9000, 0, 0, {}, {}},              // 252,056 bytes
    {21, 9695, 119, 0, {}, {}},            // 271,635: with 20, 0x7FFFF in all
    {22, 9682, 484, 0, {}, {}},            // one byte more
    {23, 19000, 0, 0, {}, {}},             // past an empty owner batch
};

class LdBatches : public LdCalls {
protected:
    void SetUp() override
    {
        LdCalls::SetUp();
        if (HasFatalFailure())
            return;
        add_ld(defs[0].id, defs[0].n, true, {rs_normal, rs_pinned}, 2);
        toc_info_t &ti = sys_tocinfo;
        auto slot = [&](uint32_t pd, uint32_t size, int devtype, uint32_t fake_base) {
            ti.ti_disks[pd].tid_id = pd;
            ti.ti_disks[pd].tid_chunklet_size = size;
            ti.ti_disks[pd].tid_devtype = devtype;
            ti.ti_disks[pd].tid_fake_base = fake_base;
        };
        slot(3, 65537, 1, 0);
        slot(4, 65537, 5, 0);
        slot(6, 524288, 1, 40);
        for (const ld_def &d : defs) {
            if (d.id != 5) {
                ASSERT_NO_FATAL_FAILURE(
                    add_ld(d.id, d.n, !d.pos.empty(), std::vector<uint8_t>(d.sets, rs_normal), d.pd, d.pos));
            }
        }
        sys_tocinfo.ti_get_toc_tried = 1;
    }
    static const ld_def &def(uint32_t id)
    {
        return *std::find_if(defs.begin(), defs.end(), [id](const ld_def &d) { return d.id == id; });
    }
    // Node n's view of a logical disk: the owner and backup asked for, and
    // the TOC's record and map, the offsets as the table gives them.
    void expect_view(int n, uint32_t id, int owner, int backup) const
    {
        const ld_def &d = def(id);
        std::string v = show(n, id);
        SCOPED_TRACE("node " + std::to_string(n) + " LD " + std::to_string(id));
        std::string head = "\"id\":" + std::to_string(id) + ",\"owner\":" + std::to_string(owner) +
                           ",\"backups\":[" + std::to_string(backup) +
                           ",253,253],\"chunklets\":" + std::to_string(d.n) +
                           ",\"sets\":" + std::to_string(d.sets);
        ASSERT_NE(v.find(head), std::string::npos) << v.substr(0, 300);
        const ld_info_t *info = get_ld_info(&sys_tocinfo, id);
        ASSERT_NE(info, nullptr);
        size_t at = 0;
        for (uint32_t i = 0; i < d.n; i++) {
            uint32_t pdid = nodisk, pdch = 0, mb = 0;
            if (!d.pos.empty()) {
                ASSERT_LT(i, info->pdmap_allocated);
                const ld_pd_map_entry_t &m = info->pdmap_entries[i];
                ASSERT_EQ(m.pdid, d.pd) << "the TOC's map, chunklet " << i;
                ASSERT_EQ(m.pdpos, d.pos[i]) << "the TOC's map, chunklet " << i;
                ASSERT_EQ(m.kstate, cs_normal);
                pdid = m.pdid;
                pdch = m.pdpos;
                mb = d.mb[i];
            }
            std::string want = "{\"pos\":" + std::to_string(i) + ",\"pdid\":" + std::to_string(pdid) +
                               ",\"pdch\":" + std::to_string(pdch) + ",\"offsetmb\":" + std::to_string(mb) +
                               ",\"state\":\"" + (pdid == nodisk ? "cs_none" : "cs_normal") + "\"";
            at = v.find(want, at);
            ASSERT_NE(at, std::string::npos) << want;
        }
        uint32_t key[3] = {id, 0, 0};
        const toc_marker_t *tm = toc_marker_at(&sys_tocinfo, get_toc_location(&sys_tocinfo, LD_TYPE, key));
        for (uint32_t s = 0; s < d.sets; s++) {
            std::string want =
                std::string("{\"set\":") + std::to_string(s) + ",\"state\":\"" +
                (tm->tm_data[sizeof(toc_ld_entry_t) + 4 * s] == rs_pinned ? "rs_pinned" : "rs_normal") + "\"";
            at = v.find(want, at);
            ASSERT_NE(at, std::string::npos) << want;
        }
    }
};

struct req {
    uint32_t id;
    uint8_t owner, backup;
    uint32_t mask;
};

struct batch_case {
    const char *what;
    qor_u32 op;
    std::vector<req> reqs;
    std::vector<round_t> rounds;
};

TEST_F(LdBatches, RoundsSizesAndTheKernelsViewEqualToTheToc)
{
    const uint32_t e5 = ent(4, 2), e7 = ent(3, 0), e8 = ent(2, 0), e9 = ent(2, 0), e20 = ent(9000, 0),
                   e21 = ent(9695, 119), e22 = ent(9682, 484), e23 = ent(19000, 0);
    ASSERT_EQ(H + e20 + e21, 0x7FFFFu);
    const std::vector<batch_case> online = {
        {"539 owner in the mask: its owner batch, then the copy",
         539,
         {{5, 1, 2, 0x6}},
         {{{1, H + e5}}, {{2, H + e5}}}},
        {"539 owner out of the mask: built for the lowest node, copied",
         539,
         {{5, 0, 1, 0x6}},
         {{{1, H + e5}, {2, H + e5}}}},
        {"539 disks of each kind: owner batches of two nodes, then the others",
         539,
         {{7, 0, 1, 0x3}, {8, 1, 0, 0x3}, {9, 2, 0, 0x1}},
         {{{0, H + e7}, {1, H + e8}}, {{0, H + e8 + e9}, {1, H + e7}}}},
        {"543: one batch per node",
         543,
         {{7, 2, 0, 0x5}, {8, 0, 2, 0x5}},
         {{{0, H + e7 + e8}, {2, H + e7 + e8}}}},
        {"539 owner batch filled to 0x7FFFF: one round of each",
         539,
         {{20, 1, 2, 0x6}, {21, 1, 2, 0x6}},
         {{{1, 0x7FFFF}}, {{2, 0x7FFFF}}}},
        {"539 one byte more: everything sent before the entry",
         539,
         {{20, 1, 2, 0x6}, {22, 1, 2, 0x6}},
         {{{1, H + e20}}, {{2, H + e20}}, {{1, H + e22}}, {{2, H + e22}}}},
        {"539 an entry past an empty owner batch goes alone, between the others",
         539,
         {{5, 1, 2, 0x6}, {23, 1, 2, 0x6}, {7, 0, 1, 0x6}},
         {{{1, H + e5}}, {{2, H + e5}}, {{1, H + e23}}, {{2, H + e23}}, {{1, H + e7}, {2, H + e7}}}},
    };
    const std::vector<batch_case> node2_down = {
        {"539 owner offline: its owner batch fails, the others arrive",
         539,
         {{5, 2, 1, 0x7}},
         {{{2, H + e5, 37}}, {{0, H + e5}, {1, H + e5}}}},
        {"543 an offline node of the mask", 543, {{7, 1, 0, 0x5}}, {{{0, H + e7}, {2, H + e7, 37}}}},
    };
    uint32_t up = 0x7;
    auto run = [this, &up](const batch_case &c) {
        SCOPED_TRACE(c.what);
        size_t before = batches_sent().size();
        std::vector<mcts_setbackup_entry_t> ents;
        for (const req &r : c.reqs)
            ents.push_back(setbackup(r.id, r.owner, r.backup, r.mask));
        std::string text;
        ASSERT_EQ(call_either(c.op, ents, static_cast<uint32_t>(ents.size()), &text), TE_PASS) << text;
        std::vector<sent> got = batches_sent();
        got.erase(got.begin(), got.begin() + static_cast<long>(before));
        size_t at = 0;
        for (size_t k = 0; k < c.rounds.size(); k++) {
            ASSERT_LE(at + c.rounds[k].size(), got.size()) << "round " << k << " missing";
            round_t r(got.begin() + static_cast<long>(at),
                      got.begin() + static_cast<long>(at + c.rounds[k].size()));
            std::sort(r.begin(), r.end());
            EXPECT_EQ(r, c.rounds[k]) << "round " << k;
            at += c.rounds[k].size();
        }
        EXPECT_EQ(at, got.size()) << "no more batches";
        for (const req &r : c.reqs)
            for (int n = 0; n < 3; n++)
                if (r.mask & up & (1u << n))
                    expect_view(n, r.id, r.owner, r.backup);
    };
    for (const batch_case &c : online)
        run(c);
    ASSERT_TRUE(cluster_->ctl_ok("node down 2"));
    up = 0x3;
    for (const batch_case &c : node2_down)
        run(c);
}

} // namespace
