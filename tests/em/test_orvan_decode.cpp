// The ASIC error-register decoder: register lines with their bit names
// (highest first, wrapped at column 77, the last blank taken back), the
// DIMM line of each generation, running out of room, the generated bit
// tables and their generator's checks.  The series comes from a fake hook.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "em_orvan.h"
#include "em_orvan_hook.h"
#include "qor_test_death.h"

using namespace em_conv;

namespace {

// A buffer of n bytes of room, then guard bytes that must stay untouched.
struct room {
    // Far larger than the room the tests hand out, so a write past the limit lands in the fill and
    // is noticed instead of hitting other memory.
    char buf[8192];
    // The decoder is given its address and lowers it by what it writes, so afterwards it is the
    // room left and no longer the size at the start.
    int lim;
    // Moved on by the decoder to the end of the text. It points into this very object, so a copy
    // of a room would still refer to the old buffer.
    char *pos = buf;
    explicit room(int n) : lim(n) { memset(buf, 'Z', sizeof buf); }
    // Taken from the distance to pos and not from a terminator, so it is right even when nothing
    // was written.
    std::string text() const { return std::string(buf, static_cast<size_t>(pos - buf)); }
    // Takes the room as it was at the start, since lim has shrunk by the time of the check. With 0
    // the whole buffer must be untouched.
    bool guard_intact(int n) const
    {
        for (size_t i = static_cast<size_t>(n); i < sizeof buf; i++)
            if (buf[i] != 'Z')
                return false;
        return true;
    }
};

orvan_err_regs_t zeroed()
{
    orvan_err_regs_t r;
    memset(&r, 0, sizeof r);
    r.u.ulv_err.ulv_link_err = ORVAN_NO_LINK; // the link field leads every layout
    return r;
}

// The head for the register value the tests below set, up to and including the bracket that opens
// the names. The limits in RunningOutOfRoom are counted from its length.
const std::string central = "Central error reg [0x80000001] [";

} // namespace

TEST(EmOrvan, HighestBitFirstLastBlankTakenBack)
{
    series_scope s(10);
    auto regs = zeroed();
    // Bits 31 and 0: the top one gives WatchDog and comes first, the bottom one gives Lnk_0_CE.
    // The blank after the last name makes way for the closing bracket.
    regs.u.ulv_err.ulv_creg_err = 0x80000001;
    room r(200);
    EXPECT_EQ(orvan_err_regs_to_str(&regs, &r.lim, &r.pos), 1);
    EXPECT_EQ(r.text(), central + "WatchDog Lnk_0_CE]\n");
    // The terminator is written but not charged to lim.
    EXPECT_EQ(r.lim, 200 - static_cast<int>(r.text().size()));
    EXPECT_EQ(*r.pos, '\0');
}

TEST(EmOrvan, NamesWrapAtColumn77)
{
    char buf[128];
    // After a 26-character head six names of 9 characters: the sixth starts a line.
    int n =
        orvan_decode_reg(0xFC000000, 1, ULVREG_KINDS, ulvreg_decode, buf, 26, sizeof buf, ORVAN_WRAP_COL, 0);
    // Five names bring the column from 26 to 71; the sixth would end at 80, past 77. The blank
    // before the line break stays, as only the last blank of the whole text is taken back.
    EXPECT_STREQ(buf, "WatchDog Lnk_6_CF Lnk_5_CF Lnk_4_CF Lnk_3_CF \nLnk_2_CF");
    // The line break counts and the terminator does not: 45 characters, the break and 8 more make
    // 54.
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));
    // The column is the start position modulo 77.
    orvan_decode_reg(0xFC000000, 1, ULVREG_KINDS, ulvreg_decode, buf, 26 + 77, sizeof buf, ORVAN_WRAP_COL, 0);
    // 103 modulo 77 is 26 again, so the break falls in the same place.
    EXPECT_STREQ(buf, "WatchDog Lnk_6_CF Lnk_5_CF Lnk_4_CF Lnk_3_CF \nLnk_2_CF");
    orvan_decode_reg(0xFC000000, 1, ULVREG_KINDS, ulvreg_decode, buf, 0, sizeof buf, ORVAN_WRAP_COL, 2);
    // From column 0 the six names end at 54, short of the wrap column, so they stay on one line.
    EXPECT_STREQ(buf, "WatchDog Lnk_6_CF Lnk_5_CF Lnk_4_CF Lnk_3_CF Lnk_2_CF");
}

TEST(EmOrvan, AllZeroWritesNothing)
{
    series_scope s(10);
    for (int series : {10, 13, 24, 40}) {
        s.set(series);
        auto regs = zeroed();
        room r(100);
        // Having nothing to report is a success, not the 0 that stands for too little room.
        EXPECT_EQ(orvan_err_regs_to_str(&regs, &r.lim, &r.pos), 1) << series;
        EXPECT_EQ(r.pos, r.buf) << series;
        // Not even a terminator is written, so a caller must not take the buffer for an empty
        // string.
        EXPECT_TRUE(r.guard_intact(0)) << series;
    }
}

TEST(EmOrvan, DimmLinePerGeneration)
{
    series_scope s(24);
    auto regs = zeroed();
    regs.u.zvk_err.zvk_mem_err_addr = 0x1000;
    // One byte for each part of the name: 0x02, 0x01 and 0x05 become 2.1.5.
    regs.u.zvk_err.zvk_dimm = 0x020105;
    room r(200);
    EXPECT_EQ(orvan_err_regs_to_str(&regs, &r.lim, &r.pos), 1);
    EXPECT_EQ(r.text(), "MEM ADDR 0x0000000000001000 - DIMM 2.1.5\n");

    struct {
        int series;
        qor_u64 dimm;
        const char *want;
    } cases[] = {
        {13, 7, "DIMM 1.2\n"}, {40, 0x030002, "DIMM 3.0.2\n"}, {10, 0, "DIMM 0\n"}, {10, 7, "DIMM 7\n"}};
    for (auto &k : cases) {
        s.set(k.series);
        room d(50);
        // The kind equals the number of kinds and so names no table, which suits a line without
        // bit names. orvan_decode_reg would stop on such a kind.
        EXPECT_EQ(orvan_decode_reg_h(k.dimm, dimm_id_str, TLQREG_KINDS, TLQREG_KINDS, tlqreg_decode,
                                     static_cast<int>(ORVAN_NO_PCI), ORVAN_NO_LINK, &d.lim, &d.pos),
                  1);
        EXPECT_EQ(d.text(), k.want) << k.series;
    }
}

TEST(EmOrvan, PciDataLineIsClosedAtOnce)
{
    series_scope s(24);
    auto regs = zeroed();
    // The index in the array is the number in the text, PCI1. A data register has no bit names, so
    // its brackets stay empty.
    regs.u.zvk_err.zvk_pci_err[1].zvk_err_data_lo = 0x55;
    regs.u.zvk_err.zvk_pci_err[1].corr_err_status = 1;
    room r(200);
    EXPECT_EQ(orvan_err_regs_to_str(&regs, &r.lim, &r.pos), 1);
    EXPECT_EQ(r.text(), "PCI1 error data [0x00000055] []\nPCI1 error CORR [0x00000001] [RCV_ES]\n");
}

TEST(EmOrvan, RunningOutOfRoom)
{
    series_scope s(10);
    auto regs = zeroed();
    regs.u.ulv_err.ulv_creg_err = 0x80000001;
    regs.u.ulv_err.ulv_xcb_status = 1;
    // Length of the complete text without its terminator, so whole + 1 is the smallest room that
    // holds everything.
    const int whole = static_cast<int>(central.size() + strlen("WatchDog Lnk_0_CE]\n") +
                                       strlen("XCB status reg [0x00000001] [CM_XorER]\n"));
    struct {
        int lim;
        const char *what;
        // A head is written whole or not at all, while names are cut in the middle. The head has
        // 32 characters: a room of 32 lacks the terminator and stays empty, a room of 38 holds the
        // head, "Watch" and the terminator.
        std::string want;
    } cases[] = {
        {10, "too small for the first head", ""},
        {static_cast<int>(central.size()), "the head without its terminator", ""},
        {static_cast<int>(central.size()) + 6, "inside the first name", central + "Watch"},
        {static_cast<int>(central.size()) + 18, "the names without their terminator",
         central + "WatchDog Lnk_0_CE"},
        {static_cast<int>(central.size()) + 19, "the closing bracket without its terminator",
         central + "WatchDog Lnk_0_CE"},
        {whole, "the last terminator", central + "WatchDog Lnk_0_CE]\nXCB status reg [0x00000001] [CM_XorER"},
    };
    for (auto &k : cases) {
        room r(k.lim);
        EXPECT_EQ(orvan_err_regs_to_str(&regs, &r.lim, &r.pos), 0) << k.what;
        EXPECT_EQ(r.text(), k.want) << k.what;
        // Uses the limit from the case, because r.lim was lowered during the call.
        EXPECT_TRUE(r.guard_intact(k.lim)) << k.what << ": written past the room";
        if (!k.want.empty())
            EXPECT_EQ(*r.pos, '\0') << k.what;
        else
            EXPECT_EQ(r.buf[0], 'Z') << k.what << ": nothing is written";
        // One byte is held back for the terminator even when the text is cut.
        EXPECT_GE(r.lim, 1) << k.what;
    }
    // One byte more than the last failing case is enough, and it is left over for the terminator.
    room r(whole + 1);
    EXPECT_EQ(orvan_err_regs_to_str(&regs, &r.lim, &r.pos), 1);
    EXPECT_EQ(r.lim, 1);
}

TEST(EmOrvan, SeriesChangeBetweenCalls)
{
    series_scope s(24);
    auto regs = zeroed();
    regs.u.zvk_err.zvk_link_err = 1;
    regs.u.zvk_err.zvk_link_err_status = 1;
    room a(200), b(200);
    orvan_err_regs_to_str(&regs, &a.lim, &a.pos);
    // The same registers are decoded again without building them anew. Bit 0 changes its name, so
    // the series has to be asked for at each call and not kept from the first one.
    s.set(40);
    orvan_err_regs_to_str(&regs, &b.lim, &b.pos);
    EXPECT_EQ(a.text(), "Link 1 status reg [0x00000001] [MSI_FAULT]\n");
    EXPECT_EQ(b.text(), "Link 1 status reg [0x00000001] [CSI_ACCESS]\n");
}

TEST(EmOrvan, KindOutOfRangeIsACodingError)
{
    // This style starts the test program afresh for the child instead of going on in a forked
    // copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[64];
    EXPECT_QOR_PANIC(
        orvan_decode_reg(1, ULVREG_KINDS, ULVREG_KINDS, ulvreg_decode, buf, 0, sizeof buf, 77, 0),
        "Assertion failed: type < maxtype");
}

TEST(EmOrvan, GeneratedBitTables)
{
    const char *const *tables[] = {
        ulv_cerr_dc,       tlq_cerr_dc,        ulv_xor_st_dc,     tlq_xor_st_dc,   zvk_xor_st_dc,
        ulv_link_conf_dc,  tlq_link_conf_dc,   ulv_link_err_dc,   tlq_link_err_dc, ulv_pci_err_dc,
        tlq_pci_err_st_dc, tlq_pci_err_cmd_dc, ulv_mem_err_dc,    tlq_mem_err_dc,  zvk_link_conf_dc,
        zvk_link_err_dc,   zvk2_link_err_dc,   zvk_pci_err_st_dc, zvk_mem_err_dc,  zvk_pci_corr_dc,
        zvk_pci_ucorr_dc,
    };
    for (auto t : tables)
        for (int bit = 0; bit < ORVAN_REG_BITS; bit++) {
            // Two characters are the least an entry can have: one of the name and the blank after
            // it.
            size_t n = strlen(t[bit]);
            ASSERT_GE(n, 2u);
            // Names are strung together without a separator of their own, so this blank is what
            // keeps them apart and what is taken back at the end.
            EXPECT_EQ(t[bit][n - 1], ' ') << t[bit];
            EXPECT_NE(t[bit][0], ' ') << t[bit];
        }
    struct {
        const char *const *table;
        int bit;
        const char *name;
    } spots[] = {
        {ulv_cerr_dc, 24, "Lnk_0_Cf "},       {ulv_cerr_dc, 31, "WatchDog "},
        {ulv_pci_err_dc, 9, "Bit 9 "},        {ulv_pci_err_dc, 30, "Bit30 "},
        {ulv_link_conf_dc, 3, "Bit_3 "},      {ulv_link_conf_dc, 24, "LN_RS "},
        {tlq_link_err_dc, 19, "BISTTOERR "},  {tlq_link_err_dc, 29, "PCI_XDIS "},
        {ulv_link_err_dc, 19, "Bit19 "},      {tlq_pci_err_cmd_dc, 15, "DBE_7 "},
        {ulv_mem_err_dc, 17, "Bank9 "},       {ulv_mem_err_dc, 18, "Bnk10 "},
        {zvk_mem_err_dc, 3, "Bit3  "},        {zvk_mem_err_dc, 7, "PRE_CE "},
        {zvk_pci_corr_dc, 6, "BTLP  "},       {zvk_pci_corr_dc, 9, "Bit9  "},
        {zvk_pci_ucorr_dc, 19, "ECRC  "},     {zvk_pci_ucorr_dc, 20, "UREQ  "},
        {zvk_pci_ucorr_dc, 21, "Bit21 "},     {zvk_xor_st_dc, 31, "FRC_ER "},
        {zvk2_link_err_dc, 0, "CSI_ACCESS "},
    };
    // Compared to the letter, so the lower-case f in "Lnk_0_Cf " and the doubled blank in "Bit3  "
    // are part of the expected output.
    for (auto &k : spots)
        EXPECT_STREQ(k.table[k.bit], k.name);
    // Kind 0 has no table; the register kinds that can be decoded begin at 1.
    EXPECT_EQ(ulvreg_decode[0], nullptr);
    EXPECT_EQ(ulvreg_decode[1], ulv_cerr_dc);
    EXPECT_EQ(tlqreg_decode[7], tlq_mem_err_dc);
    EXPECT_EQ(zvk2reg_decode[2], zvk2_link_err_dc);
    EXPECT_EQ(zvkreg_decode[2], zvk_link_err_dc);
}

TEST(EmOrvan, GeneratorRefusesBadTables)
{
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("orvan_gen_" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct {
        const char *row, *message;
    } cases[] = {
        {"table a: X0 to X30", "t.tbl:2: a has 31 names, expected 32"},
        {"table a: X0 to Y31", "t.tbl:2: bad range X0 to Y31"},
        {"table a: X0 to X31\nlist l: a b", "t.tbl:3: b names no table"},
        {"table a = b", "t.tbl:2: b names no earlier table"},
        {"table a: (2) X0 to X31", "t.tbl:2: \"(2)\" follows no name"},
    };
    for (auto &k : cases) {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the generator reads it.
        std::ofstream(dir / "t.tbl") << "# fixture\n" << k.row << "\n";
        std::string cmd = std::string("'") + EM_TEST_PYTHON + "' '" + EM_TEST_ORVAN_GENERATOR + "' '" +
                          (dir / "t.tbl").string() + "' '" + (dir / "out.cpp").string() + "' 2>'" +
                          (dir / "err").string() + "'";
        // A command that could not be started also gives a non-zero result, so the message has to
        // be checked as well.
        EXPECT_NE(system(cmd.c_str()), 0) << k.row;
        std::ifstream f(dir / "err");
        std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_NE(err.find(k.message), std::string::npos) << err;
        // A refused table must leave no output behind, or a build could go on with it.
        EXPECT_FALSE(fs::exists(dir / "out.cpp"));
    }
    fs::remove_all(dir);
}
