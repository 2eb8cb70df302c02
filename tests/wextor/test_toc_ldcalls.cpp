// Calls 539 and 543 on an in-process cluster of three nodes: the entries
// of the TOC's logical disks reach the nodes of the mask (the owner's
// batch first in 539), a logical disk larger than an empty batch goes
// alone, positions without a map entry go out as no disk, and requests
// that name what they do not send, nodes past 7 or a logical disk the TOC
// lacks are refused before anything is sent; the disk offset of a
// chunklet.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "qor_mcall.h"
#include "qor_test_journal.h"
#include "qor_toc.h"
#include "toc_info.h"
#include "toc_ldcalls.h"
#include "wextor_ldcalls_fixture.h"

namespace {

using wx_test::ld_id;
using wx_test::LdCalls;

TEST(LdChunkOffset, ChunkletSizesVolumesAndFakeBase)
{
    struct {
        const char *what;
        uint32_t size, pdpos, fake_base;
        int devtype;
        uint32_t mb;
    } cases[] = {
        {"256 MiB chunklets", 524288, 3, 0, 1, (4 * 524288) / 2048},
        {"65,537 blocks: the area starts at 67,584", 65537, 2, 0, 1, (2 * 65537 + 67584) / 2048},
        {"a volume has no area start", 65537, 2, 0, 5, (2 * 65537) / 2048},
        {"fake base: 45 mod 32 + (40 - 32)", 524288, 45, 40, 1, (22 * 524288) / 2048},
        {"below the fake base", 524288, 39, 40, 1, (40 * 524288) / 2048},
    };
    for (const auto &c : cases) {
        toc_info_disk_t d{};
        d.tid_chunklet_size = c.size;
        d.tid_fake_base = c.fake_base;
        d.tid_devtype = c.devtype;
        EXPECT_EQ(ld_chunk_offsetmb(&d, c.pdpos), c.mb) << c.what;
    }
    EXPECT_EQ(newbk_entry_size(1000, 4), 56u + 28000 + 250);
    EXPECT_EQ(newbk_entry_size(5, 0), 56u + 140) << "no set size: no sets";
}

TEST_F(LdCalls, RefusedBeforeSending)
{
    ASSERT_NO_FATAL_FAILURE(add_ld(ld_id, 4, true));
    ASSERT_NO_FATAL_FAILURE(add_ld(9, 2400000, false)); // an entry of 67 MB
    sys_tocinfo.ti_get_toc_tried = 1;
    std::string text;
    struct {
        const char *what;
        qor_u32 op;
        std::vector<mcts_setbackup_entry_t> ents;
        uint32_t announced;
        const char *text;
    } cases[] = {
        {"539 count past the bytes",
         539,
         {setbackup(ld_id, 1, 2, 0x6)},
         2,
         "Entry count 2 is past the request"},
        {"539 node past 7", 539, {setbackup(ld_id, 1, 2, 0x106)}, 1, "Node mask 0x106 names a node past 7"},
        {"539 LD not in the TOC",
         539,
         {setbackup(ld_id, 1, 2, 0x6), setbackup(77, 1, 2, 0x6)},
         2,
         "LD 77 specified in MCTS_SET_BACKUP does not exist"},
        {"543 LD not in the TOC",
         543,
         {setbackup(78, 1, 2, 0x6)},
         1,
         "LD 78 specified in MCTS_SET_BACKUP does not exist"},
        {"543 negative count", 543, {}, 0xFFFFFFFFu, "Entry count 4294967295 is past the request"},
        {"539 entry past 64 MiB", 539, {setbackup(9, 1, 2, 0x6)}, 1, "LD 9 is too large for one batch"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(call_either(c.op, c.ents, c.announced, &text), TE_INVALID) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
    }
    EXPECT_EQ(batches(), 0) << "nothing sent";
}

TEST_F(LdCalls, DescriptionsReachTheMaskOwnerBatchFirst)
{
    ASSERT_NO_FATAL_FAILURE(add_ld(ld_id, 4, true));
    ASSERT_NO_FATAL_FAILURE(add_ld(6, 19000, false)); // past an empty owner batch, no map
    sys_tocinfo.ti_get_toc_tried = 1;

    // 543: the lowest node of the mask built, the others copied.
    ASSERT_EQ(call(543, std::vector<mcts_ldowner_ent_t>{ldowner(ld_id, 1, 2, 0x6)}, 1), TE_PASS);
    std::vector<int> first = targets();
    std::sort(first.begin(), first.end()); // one round: both nodes at once
    EXPECT_EQ(first, (std::vector<int>{1, 2}));
    for (int n : {1, 2}) {
        std::string v = show(n, ld_id);
        EXPECT_NE(v.find("\"owner\":1,\"backups\":[2,253,253]"), std::string::npos) << v;
        EXPECT_NE(v.find("\"pos\":3,\"pdid\":2,\"pdch\":3,\"offsetmb\":1024,\"state\":\"cs_normal\""),
                  std::string::npos)
            << "the TOC's map: " << v;
    }
    EXPECT_EQ(show(0, ld_id).find("\"ok\":true"), std::string::npos) << "node 0 not in the mask";

    // 539: the owner (node 2 now) in the mask: its owner batch goes first.
    ASSERT_EQ(call(539, std::vector<mcts_setbackup_entry_t>{setbackup(ld_id, 2, 1, 0x6)}, 1), TE_PASS);
    std::vector<int> t = targets();
    EXPECT_EQ(std::vector<int>(t.begin() + 2, t.end()), (std::vector<int>{2, 1}));
    EXPECT_NE(show(1, ld_id).find("\"owner\":2,\"backups\":[1,"), std::string::npos) << show(1, ld_id);

    // Owner not in the mask; then an entry larger than an empty owner
    // batch, alone, with positions that name no disk.
    ASSERT_EQ(call(539,
                   std::vector<mcts_setbackup_entry_t>{setbackup(ld_id, 1, 2, 0x4), setbackup(6, 1, 2, 0x3)},
                   2),
              TE_PASS);
    t = targets();
    EXPECT_EQ(std::vector<int>(t.begin() + 4, t.end()), (std::vector<int>{2, 1, 0}))
        << "LD 5 to node 2; LD 6 owner 1 first, then 0";
    EXPECT_EQ(lds_to(0), std::vector<int>{6}) << "node 0 only in the last mask";
    std::string big = show(0, 6);
    EXPECT_NE(big.find("\"chunklets\":19000"), std::string::npos) << big.substr(0, 200);
    EXPECT_NE(big.find("\"pos\":18999,\"pdid\":4294967294,\"pdch\":0,\"offsetmb\":0"), std::string::npos);
}

// 541 on logical disks whose records hold their sets' states and whose
// maps count nothing unavailable, as after a fresh start.
TEST_F(LdCalls, MarkVolumesByTheRecordsSetStates)
{
    ASSERT_NO_FATAL_FAILURE(add_ld(ld_id, 4, true, {rs_normal, rs_normal}));
    ASSERT_NO_FATAL_FAILURE(add_ld(6, 4, false, {rs_normal, rs_normal}));
    {
        // Set 1 of LD 6 pinned in the image, as a TOC read at start holds it.
        uint32_t key[3] = {6, 0, 0};
        toc_marker_at(&sys_tocinfo, get_toc_location(&sys_tocinfo, LD_TYPE, key))->tm_data[164 + 4] =
            rs_pinned;
    }
    auto markvv = [](uint32_t ld, uint8_t state, uint32_t ld_count, std::vector<uint32_t> words,
                     uint32_t vv_count, std::vector<uint32_t> *reply = nullptr,
                     uint8_t *inconsistent = nullptr, std::string *text = nullptr) {
        std::vector<uint8_t> buf(1168 + 4 * words.size(), 0);
        auto *h = reinterpret_cast<mcall_t *>(buf.data());
        h->mc_opcode = static_cast<mcops_e_t>(541);
        h->mc_size = static_cast<qor_u32>(buf.size());
        uint32_t set = 0;
        memcpy(buf.data() + 1148, &ld, 4);
        memcpy(buf.data() + 1152, &set, 4);
        buf[1156] = state;
        memcpy(buf.data() + 1160, &ld_count, 4);
        memcpy(buf.data() + 1164, &vv_count, 4);
        if (!words.empty())
            memcpy(buf.data() + 1168, words.data(), 4 * words.size());
        mcall_t *p = h;
        status_t s;
        {
            qor::mutex_guard g(&toc_mtx);
            s = mcall_markvv(&p);
        }
        if (reply)
            reply->assign(reinterpret_cast<uint32_t *>(buf.data() + 1168),
                          reinterpret_cast<uint32_t *>(buf.data() + 1168) + words.size());
        if (inconsistent)
            *inconsistent = buf[1157];
        if (text)
            *text = p->mc_ertxt;
        return s;
    };
    std::string text;
    EXPECT_EQ(markvv(ld_id, 3, 0, {}, 0, nullptr, nullptr, &text), TE_INVALID) << "playback is no mark";
    EXPECT_EQ(markvv(ld_id, rs_pinned, 0, {10}, 2), TE_INVALID) << "two volumes announced, one sent";
    EXPECT_EQ(markvv(ld_id, rs_normal, 1, {20, 3, 5}, 1), TE_INVALID) << "three LDs announced, none sent";
    uint8_t inc = 0;
    EXPECT_EQ(markvv(ld_id, rs_pinned, 0, {10}, 1, nullptr, &inc), TE_PASS);
    EXPECT_EQ(inc, 1) << "the TOC holds the set normal";
    EXPECT_EQ(qor_test_journal_count(*cluster_, "LDCMD_MARKVV"), 0);

    std::vector<uint32_t> reply;
    ASSERT_EQ(markvv(ld_id, rs_normal, 2, {20, 1, 6, 21, 1, ld_id}, 2, &reply, &inc), TE_PASS);
    EXPECT_EQ(inc, 0);
    EXPECT_EQ(reply[0], 0u) << "LD 6 holds a pinned set";
    EXPECT_EQ(reply[1], 1u);
    for (int n : {0, 1, 2}) {
        std::string v = cluster_->ctl("ld show " + std::to_string(n));
        EXPECT_NE(v.find("\"marks\":[{\"ld\":5,\"set\":0,\"state\":\"rs_normal\",\"vvs\":[21]}]"),
                  std::string::npos)
            << "node " << n << ": " << v;
    }
}

} // namespace
