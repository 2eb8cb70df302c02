// Management-call header, opcodes and buffers without a cluster: which
// endpoint owns each opcode, the opcode names, call buffers and direct
// mode's translation, and a thread that never opened.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "qor_mcall.h"

namespace {

// The servers' ranges as the protocol fixes them, independent of the
// library's table.
struct Range {
    // Both ends belong to the range.
    std::string name;
    unsigned first, last;
};

// Lists 11 single ranges and three groups of eight numbered servers, 35 in all. A group's ranges
// follow one another at a fixed step: WEMBRA0 has 725 to 733, and WEMBRA7 has 788 to 796, just
// before COMPR_GC0 at 797. 691 and 692 are left out on purpose, as they belong to no server.
std::vector<Range> protocol_ranges()
{
    std::vector<Range> r = {
        {"QORMCAL", 2, 462},      {"MCHDLR", 463, 519}, {"TSMCALL", 520, 553}, {"MCFILT", 554, 568},
        {"MCALL_NETC", 569, 611}, {"ZANTER", 612, 622}, {"MCCACHE", 623, 652}, {"MCDAR", 653, 673},
        {"MCVMM", 674, 690},      {"TORLIK", 693, 703}, {"MCFIPS", 704, 724},
    };
    for (unsigned n = 0; n < 8; n++)
        r.push_back({"WEMBRA" + std::to_string(n), 725 + 9 * n, 733 + 9 * n});
    for (unsigned n = 0; n < 8; n++)
        r.push_back({"COMPR_GC" + std::to_string(n), 797 + 9 * n, 805 + 9 * n});
    for (unsigned n = 0; n < 8; n++)
        r.push_back({"NETC" + std::to_string(n), 869 + 5 * n, 873 + 5 * n});
    return r;
}

// An empty name means that no range holds the opcode; routed() turns a null result into the same
// empty string, so the two can be compared directly.
std::string expected_server(unsigned op)
{
    for (const Range &r : protocol_ranges())
        if (op >= r.first && op <= r.last)
            return r.name;
    return "";
}

std::string routed(unsigned op)
{
    const char *n = mcall_to_svrname(op);
    return n ? n : "";
}

TEST(McallRouting, EveryBoundaryAndMarker)
{
    std::vector<Range> ranges = protocol_ranges();
    ASSERT_EQ(ranges.size(), (size_t)MCALL_SVRNAME_ROWS);
    for (const Range &r : ranges) {
        SCOPED_TRACE(r.name);
        // The opcodes just outside a range are checked against the whole list, since they may
        // belong to a neighbour: 463 - 1 is still QORMCAL's last one.
        for (unsigned op : {r.first - 1, r.first, r.first + 1, r.last - 1, r.last, r.last + 1})
            EXPECT_EQ(routed(op), expected_server(op)) << "opcode " << op;
        // Both markers of a range are routed to its server.
        EXPECT_EQ(routed(r.first), r.name);
        EXPECT_EQ(routed(r.last), r.name);
    }
    // Covers both ends of the number space, the gap at 691 and 692 and the first opcodes past 908.
    // 0x80000003 is MC_PING with the top bit set and must not be routed as MC_PING.
    for (unsigned op : {0u, 1u, 691u, 692u, 909u, 910u, 0x80000003u, 0xFFFFFFFFu})
        EXPECT_EQ(routed(op), "") << "opcode " << op << " belongs to no server";
    // An ASSERT here, so that a shifted table stops at its first wrong opcode and does not report
    // hundreds.
    for (unsigned op = 0; op <= 1000; op++)
        ASSERT_EQ(routed(op), expected_server(op)) << "opcode " << op;
    EXPECT_EQ(routed(MC_PING), "QORMCAL");
    // The row after the counted ones has a null name, which ends the table for code that walks it
    // without the count.
    EXPECT_EQ(svrname_table[MCALL_SVRNAME_ROWS].svrname, nullptr);
}

// Opcodes without a name of their own, such as 0, 909 and 0xFFFFFFFF, come back as "MC_FIRST", so
// that text does not prove that the opcode was 1.
TEST(McallOpcodes, NamesAndNumbers)
{
    struct {
        unsigned op;
        const char *name;
    } cases[] = {
        {0, "MC_FIRST"},
        {1, "MC_FIRST"},
        {2, "MC_MANGLER_FIRST"},
        {3, "MC_PING"},
        {462, "MC_MANGLER_LAST"},
        {463, "MC_MCALLHDLR_FIRST"},
        {491, "MCSCHED_CREATE"},
        {520, "MCTS_FIRST"},
        {553, "MCTS_LAST"},
        {629, "MCVV_SHOW"},
        {906, "MCALL_NETC7_ADDINJ"},
        {908, "MCALL_NETC7_LAST"},
        {909, "MC_FIRST"},
        {910, "MC_FIRST"},
        {0xFFFFFFFF, "MC_FIRST"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(mcall_opcode_to_str((mcops_e_t)c.op), c.name) << "opcode " << c.op;
    EXPECT_EQ(MC_PING, 3u);
    EXPECT_EQ(MC_LAST, 909u);
    // This opcode has a number and a name but falls in the routing gap, so no server owns it.
    EXPECT_EQ(MCVV_GETALLOCMAP, 691u);
    EXPECT_EQ(MCALL_NETC0_FIRST, 869u);
    // Numbers without an opcode still have a name text.
    EXPECT_STREQ(mcall_opcode_to_str((mcops_e_t)306), "MC_UNASSIGNED_306");
}

TEST(McallBuffers, AllocationRoundsToBlocksAndZeroes)
{
    struct {
        size_t size;
        qor_u32 bufsize;
    } cases[] = {{1148, 1152}, {1152, 1152}, {1153, 1216}, {9488, 9536}, {100, 1152}};
    // Buffers grow in steps of 64 bytes: 1152 is 18 * 64 and stays, while 1153 becomes 19 * 64 =
    // 1216. A request of 100 bytes still gets 1152, yet mc_size reports 100.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        mcall_t *m = static_cast<mcall_t *>(mcall_alloc(MC_SYSINFO, c.size));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->mc_opcode, MC_SYSINFO);
        EXPECT_EQ(m->mc_size, (qor_u32)c.size) << "mc_size is the size asked for";
        EXPECT_EQ(m->mc_bufsize, c.bufsize);
        EXPECT_EQ(m->mc_status, 0);
        // Compares from mc_ertxt to the end of the rounded buffer, because the fields before it
        // include ones that the allocation fills in.
        std::vector<char> zero(c.bufsize - offsetof(mcall_t, mc_ertxt), 0);
        EXPECT_EQ(memcmp(m->mc_ertxt, zero.data(), zero.size()), 0) << "the whole buffer is zero";
        mcall_free(m);
    }
    mcall_free(nullptr);
}

TEST(McallBuffers, DirectModeTranslatesCachedShows)
{
    struct {
        unsigned from, to;
    } rows[] = {{629, 74},  {630, 75},  {631, 76},  {628, 404}, {627, 409}, {632, 123}, {633, 135},
                {634, 136}, {635, 137}, {645, 347}, {637, 44},  {638, 50},  {639, 66},  {640, 45},
                {641, 46},  {642, 15},  {643, 19},  {644, 20},  {647, 350}, {648, 457}};
    // force_direct is a global that mcall_alloc consults, so it must be set before each allocation
    // and put back for the other tests.
    int saved = force_direct;
    for (int mode : {0, 1}) {
        force_direct = mode;
        for (const auto &r : rows) {
            // The translation happens at allocation: opcode 629 stays 629 in mode 0 and becomes 74
            // in mode 1.
            mcall_t *m = static_cast<mcall_t *>(mcall_alloc(r.from, sizeof(mcall_t)));
            EXPECT_EQ(m->mc_opcode, mode ? r.to : r.from) << "opcode " << r.from << " mode " << mode;
            mcall_free(m);
        }
        // 646 lies among the translated opcodes but has no direct counterpart, and 74 is itself a
        // target and is not translated again. All four are kept in both modes.
        for (unsigned op : {646u, 3u, 1u, 74u}) {
            mcall_t *m = static_cast<mcall_t *>(mcall_alloc(op, sizeof(mcall_t)));
            EXPECT_EQ(m->mc_opcode, op) << "opcode " << op << " is kept";
            mcall_free(m);
        }
    }
    force_direct = saved;
}

TEST(McallIdentity, ThreadWithoutIdentity)
{
    // The identity belongs to a thread, so a new thread is sure to have none, whatever the test's
    // own thread did before. The join keeps the checks within the test.
    std::thread([] {
        EXPECT_EQ(get_thread_specific_buffer(), nullptr);
        EXPECT_EQ(check_user_domain(0, 0), 0);
        mc_domain_info_t d;
        memset(&d, 0, sizeof(d));
        get_current_user_domains(&d);
        // Without an identity every byte of the domain info becomes 0xFF. The memset to 0 before
        // the call shows that the call wrote them.
        std::vector<unsigned char> ff(sizeof(d), 0xFF);
        EXPECT_EQ(memcmp(&d, ff.data(), sizeof(d)), 0);
        set_mcall_current_domain(5); // no effect without an identity
        // A buffer allocated without an identity has an empty caller id and zero domains: neither
        // the 0xFF pattern nor the 5 set above reaches it.
        mcall_t *m = static_cast<mcall_t *>(mcall_alloc(MC_PING, sizeof(mcping_t)));
        EXPECT_STREQ(m->mc_callerid, "");
        EXPECT_EQ(m->mc_domain_info.mc_current_domain, 0u);
        EXPECT_EQ(m->mc_domain_info.mc_privs[0].mc_domainid, 0u);
        mcall_free(m);
    }).join();
}

} // namespace
