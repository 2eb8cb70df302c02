/*
 * Which server owns an opcode (svrname_table), and the direct opcodes that
 * replace the cached show opcodes in direct mode (direct_trans).  The
 * table's ranges are the opcode list's range markers, so the two cannot
 * drift apart.
 */
#include "qor_mcall.h"

extern "C" {

// Rows must stay in ascending opcode order, because mcall_to_svrname stops at the first range that
// starts above the opcode. The array has one entry more than MCALL_SVRNAME_ROWS for the null name
// that ends the search. It is constexpr so that the check below can read it while compiling.
constexpr mcall_svrname_table_t svrname_table[MCALL_SVRNAME_ROWS + 1] = {
    {"QORMCAL", MC_MANGLER_FIRST, MC_MANGLER_LAST},
    {"MCHDLR", MC_MCALLHDLR_FIRST, MC_MCALLHDLR_LAST},
    {"TSMCALL", MCTS_FIRST, MCTS_LAST},
    {"MCFILT", MC_FILTER_FIRST, MC_FILTER_LAST},
    {"MCALL_NETC", MC_NET_FIRST, MC_NET_LAST},
    {"ZANTER", MC_SCSI_FIRST, MC_SCSI_LAST},
    {"MCCACHE", MC_CACHE_FIRST, MC_CACHE_LAST},
    {"MCDAR", MC_DAR_FIRST, MC_DAR_LAST},
    {"MCVMM", MC_VMM_FIRST, MC_VMM_LAST},
    {"TORLIK", MC_TORLIK_FIRST, MC_TORLIK_LAST},
    {"MCFIPS", MC_FIPS_FIRST, MC_FIPS_LAST},
    {"WEMBRA0", MC_WEMBRA0_FIRST, MC_WEMBRA0_LAST},
    {"WEMBRA1", MC_WEMBRA1_FIRST, MC_WEMBRA1_LAST},
    {"WEMBRA2", MC_WEMBRA2_FIRST, MC_WEMBRA2_LAST},
    {"WEMBRA3", MC_WEMBRA3_FIRST, MC_WEMBRA3_LAST},
    {"WEMBRA4", MC_WEMBRA4_FIRST, MC_WEMBRA4_LAST},
    {"WEMBRA5", MC_WEMBRA5_FIRST, MC_WEMBRA5_LAST},
    {"WEMBRA6", MC_WEMBRA6_FIRST, MC_WEMBRA6_LAST},
    {"WEMBRA7", MC_WEMBRA7_FIRST, MC_WEMBRA7_LAST},
    {"COMPR_GC0", MC_COMPR_GC0_FIRST, MC_COMPR_GC0_LAST},
    {"COMPR_GC1", MC_COMPR_GC1_FIRST, MC_COMPR_GC1_LAST},
    {"COMPR_GC2", MC_COMPR_GC2_FIRST, MC_COMPR_GC2_LAST},
    {"COMPR_GC3", MC_COMPR_GC3_FIRST, MC_COMPR_GC3_LAST},
    {"COMPR_GC4", MC_COMPR_GC4_FIRST, MC_COMPR_GC4_LAST},
    {"COMPR_GC5", MC_COMPR_GC5_FIRST, MC_COMPR_GC5_LAST},
    {"COMPR_GC6", MC_COMPR_GC6_FIRST, MC_COMPR_GC6_LAST},
    {"COMPR_GC7", MC_COMPR_GC7_FIRST, MC_COMPR_GC7_LAST},
    {"NETC0", MCALL_NETC0_FIRST, MCALL_NETC0_LAST},
    {"NETC1", MCALL_NETC1_FIRST, MCALL_NETC1_LAST},
    {"NETC2", MCALL_NETC2_FIRST, MCALL_NETC2_LAST},
    {"NETC3", MCALL_NETC3_FIRST, MCALL_NETC3_LAST},
    {"NETC4", MCALL_NETC4_FIRST, MCALL_NETC4_LAST},
    {"NETC5", MCALL_NETC5_FIRST, MCALL_NETC5_LAST},
    {"NETC6", MCALL_NETC6_FIRST, MCALL_NETC6_LAST},
    {"NETC7", MCALL_NETC7_FIRST, MCALL_NETC7_LAST},
    {nullptr, 0, 0},
};

// Each row but the last gives an opcode and then its direct form; the last pairs 1 with itself, so
// it changes nothing. The compile-time check below covers svrname_table only, not these pairs.
const mcall_direct_trans_t direct_trans[] = {
    {MCVV_SHOW, MCVV_SHOW_DIRECT},
    {MCVV_SHOW_FOR_API, MCVV_SHOW_FOR_API_DIRECT},
    {MCVV_SHOW_SLICED, MCVV_SHOW_SLICED_DIRECT},
    {MCDO_SHOWDOMAIN, MCDO_SHOWDOMAIN_DIRECT},
    {MCSET_GET, MCSET_GET_DIRECT},
    {MCHO_SHOW, MCHO_SHOW_DIRECT},
    {MCVL_SHOW, MCVL_SHOW_DIRECT},
    {MCVL_SHOW_SLICED, MCVL_SHOW_SLICED_DIRECT},
    {MCVL_STATS, MCVL_STATS_DIRECT},
    {MCTP_SHOW, MCTP_SHOW_DIRECT},
    {MCLD_SHOW, MCLD_SHOW_DIRECT},
    {MCLD_SHOWCH, MCLD_SHOWCH_DIRECT},
    {MCLD_SHOWLDPATTERN, MCLD_SHOWLDPATTERN_DIRECT},
    {MCLD_SHOW_ID, MCLD_SHOW_ID_DIRECT},
    {MCLD_SHOW_SLICED, MCLD_SHOW_SLICED_DIRECT},
    {MCPD_SHOW, MCPD_SHOW_DIRECT},
    {MCPD_SHOWCH, MCPD_SHOWCH_DIRECT},
    {MCPD_SHOWMCH, MCPD_SHOWMCH_DIRECT},
    {MCTP_SHOWVV, MCTP_SHOWVV_DIRECT},
    {MC_CALSYSCAP, MC_CALSYSCAP_DIRECT},
    {1, 1},
};

} // extern "C"

namespace {

/* Ascending, non-overlapping ranges, each between two markers. */
consteval bool svrname_table_in_order()
{
    // Starting from 0 forces the first range to begin at 1 or higher, so opcode 0 belongs to no
    // server.
    qor_u32 last = 0;
    for (int i = 0; i < MCALL_SVRNAME_ROWS; i++) {
        const mcall_svrname_table_t &r = svrname_table[i];
        // Two ranges may not share a marker, and at least one opcode must lie between the markers:
        // 10 to 11 is refused, 10 to 12 passes and holds 11. A row left out of the table shows up
        // here as a null name.
        if (r.svrname == nullptr || r.start_opcode <= last || r.end_opcode <= r.start_opcode + 1)
            return false;
        last = r.end_opcode;
    }
    // The null name must sit right after the counted rows, since the lookup has no other bound.
    return svrname_table[MCALL_SVRNAME_ROWS].svrname == nullptr && last < MC_LAST;
}
static_assert(svrname_table_in_order(), "svrname_table ranges");

} // namespace

// Both markers count as part of their range. With ranges 10 to 20 and 30 to 40, opcode 20 finds
// the first server, while 25 passes the first row and gets null at the second, because 30 is
// already above it.
extern "C" const char *mcall_to_svrname(qor_u32 opcode)
{
    for (const mcall_svrname_table_t *r = svrname_table; r->svrname != nullptr; r++) {
        if (r->start_opcode > opcode)
            return nullptr;
        if (opcode <= r->end_opcode)
            return r->svrname;
    }
    // Reached when the opcode lies above the last range; callers must expect null here as for a
    // gap.
    return nullptr;
}
