// The interconnect ASIC: DIMM mask by board series, the DIMM table from
// the decode registers, address-to-DIMM decoding on both platform
// families, and the register dump text.  A fake kernel hook serves the
// register image (11), the board series (51) and the system series (52).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvan_seam.h"
#include "orvan_regs.h"

namespace orvan_test {

// The defaults describe a non-Talix system whose board gets the plain mask 0xFF, so a test sets
// only what it wants to differ.
struct Kernel {
    ulv_reg_t regs{};
    qor_u32 board = 0x0C00;
    int board_result = 0;
    int series = 24;
    int reg_reads = 0;
};
Kernel kernel;

// Arguments carry the addresses of the caller's output variables as 64-bit integers.
int fake_hook(int hook, qor_u64 a1, qor_u64 a2, qor_u64 a3, qor_u64)
{
    switch (hook) {
    case 11:
        // The count lets tests tell a cached table from a fresh read of the registers.
        kernel.reg_reads++;
        memcpy(reinterpret_cast<void *>(a1), &kernel.regs, sizeof(kernel.regs));
        return 0;
    case 51:
        *reinterpret_cast<qor_u32 *>(a1) = kernel.board;
        *reinterpret_cast<qor_u32 *>(a2) = 1;
        *reinterpret_cast<qor_u32 *>(a3) = 1;
        // The outputs are filled even when the result is a failure, so a caller that ignored the
        // result would act on the board number.
        return kernel.board_result;
    case 52: *reinterpret_cast<int *>(a1) = kernel.series; return 0;
    default: ADD_FAILURE() << "unexpected hook " << hook; return 132;
    }
}

constexpr qor_u64 MiB = 1ull << 20;

class OrvanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel = Kernel{};
        qor_orvan_set_hook(fake_hook);
        // Mask and DIMM table are built once and then kept, so without the reset a test would see
        // the board and registers of the one before it.
        qor_orvan_reset();
    }
    void TearDown() override
    {
        qor_orvan_reset();
        qor_orvan_set_hook(nullptr);
    }
    // The segment tops are consecutive 32-bit registers, reached by index from segment 0; n runs
    // from 0 to 7. Set them before the first DIMM lookup, which builds the cached table.
    static void set_seg(int n, qor_u32 value) { (&kernel.regs.ulv_mm_decode.mm_seg0_top)[n] = value; }
};

TEST_F(OrvanTest, DimmMaskByBoardSeries)
{
    // 0x0201 and 0x0202 match exactly: their neighbours 0x0200 and 0x0203 get the default 0xFF.
    // The last row repeats 0x0201 with a failed query, which also falls back to the default mask
    // and the standard table.
    struct {
        qor_u32 board;
        int result;
        qor_u32 mask;
        bool alt;
    } cases[] = {
        {0x0201, 0, 0x33, true},   {0x0202, 0, 0xFFF, false}, {0x0700, 0, 0xFFF, false},
        {0x0801, 0, 0xFFF, false}, {0x0900, 0, 0xFFF, false}, {0x0A00, 0, 0xFFF, false},
        {0x0BFF, 0, 0xFFF, false}, {0x1003, 0, 0xFFF, false}, {0x0C00, 0, 0xFF, false},
        {0x0200, 0, 0xFF, false},  {0x0203, 0, 0xFF, false},  {0x0201, 1, 0xFF, false},
    };
    for (const auto &c : cases) {
        qor_orvan_reset();
        kernel.board = c.board;
        kernel.board_result = c.result;
        orvan_init_dimm_mask();
        EXPECT_EQ(dimm_mask, c.mask) << std::hex << c.board;
        EXPECT_EQ(ulv_mbank_dc, c.alt ? ulv_mbank_dc_alt : ulv_mbank_dc_std) << std::hex << c.board;
        kernel.board = 0x0201; // built once: a later answer changes nothing
        orvan_init_dimm_mask();
        EXPECT_EQ(dimm_mask, c.mask) << std::hex << c.board;
    }
}

TEST_F(OrvanTest, SlotToDimmIndex)
{
    kernel.board = 0x0201; // mask 0x33: slots 0, 1, 4, 5
    // The index counts the fitted slots below the given one: slot 4 has slots 0 and 1 below it, so
    // it is DIMM 2. Empty slots and numbers outside the mask give -1.
    struct {
        int seg, dimm;
    } cases[] = {{0, 0}, {1, 1}, {2, -1}, {3, -1}, {4, 2}, {5, 3}, {6, -1}, {8, -1}, {-1, -1}, {40, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(orvan_seg2dimm(c.seg), c.dimm) << c.seg;
}

// Pair tops 4, 8, 8, 12 (128 MiB units): pairs of 512, 512, 0 and 512 MiB,
// each shared by its two DIMMs (entries p and p + 4).
TEST_F(OrvanTest, DimmTableFromDecodeRegisters)
{
    set_seg(1, 4);
    set_seg(3, 8);
    set_seg(5, 8);
    // The low byte 0x0C is 12, and 12 * 128 MiB puts the last bound at 1536 MiB.
    set_seg(7, 0xAB0C); // only the low byte counts here
    struct {
        int dimm;
        qor_u32 size;
        qor_u64 base, bound;
    } cases[] = {
        {0, 256, 0, 512 * MiB},
        {4, 256, 0, 512 * MiB},
        {1, 256, 512 * MiB, 1024 * MiB},
        {5, 256, 512 * MiB, 1024 * MiB},
        {2, 0, 0, 0},
        {6, 0, 0, 0},
        {3, 256, 1024 * MiB, 1536 * MiB},
        {7, 256, 1024 * MiB, 1536 * MiB},
    };
    for (const auto &c : cases) {
        const ulv_dimm_info_t *d = orvan_dimm_info(c.dimm);
        ASSERT_NE(d, nullptr) << c.dimm;
        EXPECT_EQ(d->dimm_size, c.size) << c.dimm;
        EXPECT_EQ(d->dimm_base, c.base) << c.dimm;
        EXPECT_EQ(d->dimm_bound, c.bound) << c.dimm;
    }
    EXPECT_EQ(orvan_dimm_info(8), nullptr);
    EXPECT_EQ(orvan_dimm_info(-1), nullptr);
    EXPECT_EQ(ulv_dimm_init, 1);
    // Ten lookups cost one register read, because the first one builds the table.
    EXPECT_EQ(kernel.reg_reads, 1);
}

TEST_F(OrvanTest, AddressToDimm)
{
    set_seg(1, 4);
    set_seg(3, 8);
    set_seg(5, 8);
    set_seg(7, 12);
    // Bounds are exclusive: 512 MiB already belongs to pair 1, whose upper slot is 5. A bank bit
    // in the status outranks the address: address 0 alone gives 4, but with bit 23 it gives 3.
    struct {
        qor_u64 addr;
        qor_u32 status;
        int dimm;
    } cases[] = {
        {0, 0, 4},  // bit 6 clear: the pair's upper slot
        {64, 0, 0}, // bit 6 set: the lower slot
        {511 * MiB, 0, 4},
        {512 * MiB, 0, 5},
        {512 * MiB + 64, 0, 1},
        {1024 * MiB + 64, 0, 3},
        {1536 * MiB, 0, -1}, // above every range
        {64ull << 30, 0, -1},
        {0, 1u << 8, 4}, // a bank named: the standard table
        {64, 1u << 9, 0},
        {0, 1u << 23, 3},
        {0, (1u << 12) | (1u << 20), 5},
        {64, 1u << 3, 0}, // no bank bit: by address
    };
    for (const auto &c : cases)
        EXPECT_EQ(orvan_cmpa2dimm(c.addr, c.status), c.dimm) << std::hex << c.addr << " " << c.status;
}

// Board 0x201: the alternative bank table, and only slots 0, 1, 4, 5.
TEST_F(OrvanTest, AlternativeBankTable)
{
    kernel.board = 0x0201;
    // Address decoding needs a range, so pair 0 covers the first 512 MiB. Results are indexes
    // among fitted slots, which is why slot 4 comes out as 2.
    set_seg(1, 4);
    EXPECT_EQ(orvan_cmpa2dimm(0, 1u << 9), 2);
    EXPECT_EQ(orvan_cmpa2dimm(0, 1u << 12), 1);
    // A bank without a fitted DIMM gives -1 and does not fall back to the address, which the next
    // line shows would give 2.
    EXPECT_EQ(orvan_cmpa2dimm(0, 1u << 16), -1);
    EXPECT_EQ(orvan_cmpa2dimm(0, 0), 2);  // slot 4
    EXPECT_EQ(orvan_cmpa2dimm(64, 0), 0); // slot 0
}

TEST_F(OrvanTest, TalixChannelsAndDimms)
{
    kernel.series = 15;
    EXPECT_TRUE(IS_TALIX());
    // The series is asked for again at each call, so the change takes effect without a reset.
    for (int s : {12, 22, 24, 0}) {
        kernel.series = s;
        EXPECT_FALSE(IS_TALIX()) << s;
    }
    kernel.series = 21;
    EXPECT_TRUE(IS_TALIX());

    // The channel changes every 128 bytes and the low seven bits do not count. The order is 0, 2,
    // 1, not 0, 1, 2.
    struct {
        qor_u64 addr;
        int chnl;
    } chnl[] = {{0, 0}, {128, 2}, {256, 1}, {384, 0}, {127, 0}, {129, 2}};
    for (const auto &c : chnl)
        EXPECT_EQ(tlq_cmpa2chnl(c.addr), c.chnl) << c.addr;

    // Segment 0 covers 256 MiB units 0..3, segment 2 units 4..7; 1 and 3 empty.
    set_seg(0, 0x0300);
    // The low byte is the first unit and the high byte the last, inclusive: 0x0704 covers units 4
    // to 7, so unit 8 matches nothing.
    set_seg(2, 0x0704);
    // The DIMM is the channel, plus 3 for segment 2. Address 128 is on channel 2 and gives DIMM 2;
    // the same channel in segment 2 would give 5.
    struct {
        qor_u64 addr;
        int dimm;
    } dimms[] = {
        {0, 0},
        {128, 2},
        {256, 1},
        {(4ull << 28) - 128, tlq_cmpa2chnl((4ull << 28) - 128)},
        {4ull << 28, 3 + tlq_cmpa2chnl(4ull << 28)},
        {(7ull << 28) + 128, 3 + tlq_cmpa2chnl((7ull << 28) + 128)},
        {8ull << 28, -1}, // no decode register matches
    };
    for (const auto &c : dimms) {
        EXPECT_EQ(tlq_cmpa2dimm(c.addr), c.dimm) << std::hex << c.addr;
        // On this family the status is ignored: bit 8, which names a bank on the other one, leaves
        // the result to the address.
        EXPECT_EQ(orvan_cmpa2dimm(c.addr, 1u << 8), c.dimm) << std::hex << c.addr;
    }
    int reads = kernel.reg_reads;
    tlq_cmpa2dimm(0);
    EXPECT_EQ(kernel.reg_reads, reads + 1); // fresh registers at every call

    EXPECT_NE(orvan_dimm_info(8), nullptr);
    EXPECT_NE(orvan_dimm_info(11), nullptr);
    EXPECT_EQ(orvan_dimm_info(12), nullptr);
}

// Talix: 256 MiB units over three channels; entries p, p + 4 and p + 8.
TEST_F(OrvanTest, TalixDimmTable)
{
    kernel.series = 15;
    set_seg(1, 0x0300); // top 3
    set_seg(3, 0x0600); // top 6
    // Entry 9 is p + 8 for p = 1. Top 3 means 3 * 256 = 768 MiB, split over three DIMMs of 256
    // MiB; the next range runs from there to 6 * 256 = 1536 MiB.
    const ulv_dimm_info_t *d0 = orvan_dimm_info(0), *d8 = orvan_dimm_info(8), *d1 = orvan_dimm_info(9);
    ASSERT_TRUE(d0 && d8 && d1);
    EXPECT_EQ(d0->dimm_size, 256u);
    EXPECT_EQ(d8->dimm_bound, 768 * MiB);
    EXPECT_EQ(d1->dimm_base, 768 * MiB);
    EXPECT_EQ(d1->dimm_bound, 1536 * MiB);
}

std::vector<std::string> capture_dump(const ulv_reg_t *regs)
{
    char path[] = "/tmp/qor_orvan_dump_XXXXXX";
    int fd = mkstemp(path);
    // Flushing before and after the call keeps earlier output out of the file and the whole dump
    // in it.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    ulv_print_regs(regs);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);)
        lines.push_back(l);
    unlink(path);
    return lines;
}

// Every word of the image holds 0xA0000000 + its offset, so each line
// shows that it read the register it names.
TEST_F(OrvanTest, RegisterDump)
{
    ulv_reg_t regs;
    qor_u32 *w = reinterpret_cast<qor_u32 *>(&regs);
    for (qor_u32 i = 0; i < sizeof(regs) / 4; i++)
        w[i] = 0xA0000000u + 4 * i;
    std::vector<std::string> lines = capture_dump(&regs);
    ASSERT_EQ(lines.size(), 151u);
    struct {
        size_t line;
        const char *text;
    } cases[] = {
        {0, "Orvan Registers"},
        {1, "0x00000000|      : Central Register Block"},
        {2, "0x00000000|0x00000000:   Error status.....................: 0xa0000000"},
        {8, "0x00000018|0x00000018:   XCB buffer base & size register..: 0xa0000018"},
        {16, "0x00000038|0x00000038:   Link general configuration.......: 0xa0000038"},
        {17, "0x00000040|      : Cluster Memory Register Block"},
        {20, "0x0000005c|0x0000001c:   XCB queue producer...............: 0xa000005c"},
        {22, "0x00000080|      : Memory Decode Register Block"},
        {23, "0x00000080|0x00000000:   Segment 0 (bank 0+1) Top.........: 0xa0000080"},
        {30, "0x0000009c|0x0000001c:   Segment 7 (bank 14+15) Top.......: 0xa000009c"},
        {31, "0x000000c0|      : Memory Control Register Block"},
        {36, "0x000000f8|0x00000038:   Memory mode......................: 0xa00000f8"},
        {38, "0x00000100|      : Per PCI Register Block 0"},
        {39, "0x00000104|0x00000004:   PCI error status.................: 0xa0000104"},
        {42, "0x00000140|      : Per PCI Register Block 1"},
        {46, "0x00000200|      : Per Link Register Block 0"},
        {48, "0x00000204|0x00000004:   Link error status................: 0xa0000204"},
        {136, "0x00000380|      : Per Link Register Block 6"},
        {150, "0x000003bc|0x0000003c:   Link producer store barrier......: 0xa00003bc"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lines[c.line], c.text) << "line " << c.line;
}

} // namespace orvan_test
