// RAID-N layout table: consistency of every row and the look-ups.
#include "qor_raid.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Puts the two decimal digits of v, below 100, into separate nibbles: 10 becomes 0x10 and 18
// becomes 0x18, so a layout code shows N in decimal.
unsigned bcd(unsigned v)
{
    return (v / 10) << 4 | (v % 10);
}

TEST(RaidLayout, EveryRowIsConsistent)
{
    std::set<qor_u16> codes;
    size_t rows = 0;
    // A zero idcode closes the table, and rows ends up as the index of that closing row.
    for (const wrn_layout_entry_t *row = wrn_layout_table; row->wrnent_idcode != 0; ++row, ++rows) {
        const qor_u16 code = row->wrnent_idcode;
        const wrn_encoding_t *e = row->wrnent_encoding;
        SCOPED_TRACE(testing::Message() << std::hex << "layout 0x" << code);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(codes.insert(code).second);
        // The code spells out the geometry: 0x062A is N = 6 in the high byte, M = 2 in the next
        // nibble, then A for a legal layout or B for any other.
        EXPECT_EQ(code >> 8, bcd(e->N));
        EXPECT_EQ((code >> 4) & 0xF, e->M);
        EXPECT_EQ(code & 0xF, e->legal ? 0xAu : 0xBu);
        EXPECT_EQ(e->N, e->D + e->M);
        EXPECT_EQ(e->stripe_size, e->H + e->Q);
        EXPECT_EQ(e->num_disk_blocks, e->N * e->stripe_size);
        EXPECT_EQ(e->num_data_blocks, e->D * e->stripe_size);
        EXPECT_EQ(e->num_blocks, e->num_disk_blocks + e->num_temp_blocks);
        EXPECT_GT(e->num_temp_blocks, 0);
        EXPECT_LT(e->xor_overflow_block, 0);
        if (e->M > 1) {
            // Parity rows spread over every disk hold M disks' worth of blocks.
            EXPECT_EQ(e->N * e->Q, e->M * e->stripe_size);
            EXPECT_EQ(e->rep, e->N / e->stripe_size);
        } else {
            // Single parity: one row per disk and rep 1, whatever N.
            EXPECT_EQ(e->stripe_size, 1);
            EXPECT_EQ(e->Q, 0);
            EXPECT_EQ(e->rep, 1);
        }
        EXPECT_EQ(e->failures, nullptr);
        EXPECT_EQ(e->parity, nullptr);
    }
    EXPECT_EQ(rows, static_cast<size_t>(WRN_NUM_LAYOUTS));
    EXPECT_EQ(wrn_layout_table[rows].wrnent_encoding, nullptr);
}

TEST(RaidLayout, FindByCode)
{
    const wrn_layout_entry_t *row = wrn_find_layout_by_code(0x102A);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->wrnent_encoding->N, 10);
    EXPECT_EQ(row->wrnent_encoding->M, 2);
    ASSERT_NE(wrn_find_layout_by_code(0x063A), nullptr);
    EXPECT_EQ(wrn_find_layout_by_code(0x063A)->wrnent_encoding->D, 3);
    // Well formed, but no row has N = 19. Code 0 below equals the closing row's idcode and must
    // not be found either.
    EXPECT_EQ(wrn_find_layout_by_code(0x192A), nullptr);
    EXPECT_EQ(wrn_find_layout_by_code(0), nullptr);
}

class RaidFindLayout : public testing::Test {
protected:
    void TearDown() override { wrn_layout_optimal = saved_; }
    // Read when the fixture is built, before the test body changes the global, so TearDown can
    // restore it for later tests.
    qor_u32 saved_ = wrn_layout_optimal;
};

TEST_F(RaidFindLayout, ByGeometry)
{
    struct Case {
        qor_u32 optimal, n, m;
        // With optimal set, 6+2 and 10+2 select their B row. 7+2 gives 0x072A under either
        // setting, and a geometry without a row gives none.
        qor_u16 code; // 0: none
    } cases[] = {
        {1, 6, 2, 0x062B},  {0, 6, 2, 0x062A},  {1, 7, 2, 0x072A}, {0, 7, 2, 0x072A},
        {1, 10, 2, 0x102B}, {0, 16, 2, 0x162A}, {1, 3, 1, 0x031A}, {1, 9, 4, 0x094A},
        {1, 19, 2, 0},      {0, 19, 2, 0},      {1, 6, 4, 0},      {1, 0, 0, 0},
    };
    // Checks the default before the loop overwrites it.
    EXPECT_EQ(wrn_layout_optimal, 1u);
    for (const auto &c : cases) {
        wrn_layout_optimal = c.optimal;
        const wrn_layout_entry_t *row = wrn_find_layout(c.n, c.m);
        EXPECT_EQ(row ? row->wrnent_idcode : 0, c.code)
            << "N=" << c.n << " M=" << c.m << " optimal=" << c.optimal;
    }
}

TEST(RaidLayout, ChunkletBlocks)
{
    // The result is chunksize rounded down to whole rows. For 0x072A with step 8 a row is 56
    // blocks, so 1000 holds 17 rows, or 952 blocks, and 55 holds none. Single parity with step 1
    // has one-block rows, so all 7 fit.
    struct Case {
        qor_u16 code;
        qor_u32 stepsize, chunksize, blocks;
    } cases[] = {
        {0x072A, 8, 1000, 952}, {0x072A, 8, 56, 56},     {0x072A, 8, 55, 0},
        {0x031A, 1, 7, 7},      {0x183A, 16, 1000, 960}, {0x072A, 0, 1000, 0}, // row size 0
        {0x1234, 8, 1000, 0},                                                  // not a layout code
    };
    for (const auto &c : cases)
        EXPECT_EQ(wrn_chunklet_blocks(c.code, c.stepsize, c.chunksize), c.blocks)
            << std::hex << c.code << std::dec << " " << c.stepsize << " " << c.chunksize;
}

} // namespace
