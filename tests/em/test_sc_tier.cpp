// Service tiers of component state changes: the boundary codes of each
// kind's table and how a set of detail pairs picks its tier.
#include <gtest/gtest.h>

#include <climits>

#include "em_statechange.h"

namespace {

// Tests the choice of a tier at two levels. evt_set_comp_tier turns one kind and one state code
// into a tier, and a list of such triples pins it at the edges of its ranges. evt_set_sc_tier
// folds a whole set of codes into one tier, so the second test builds on single-code results that
// the first one checks. Both functions are called directly, without a simulator or a posted event.
struct tier_case {
    component_type_t kind;
    // Signed, because the cases reach down to INT_MIN and use -1 as a code of its own: for
    // COMP_HW_CAGE_BAT, -1 gives tier 1 and 0 gives none.
    int state;
    // 0 stands for no tier; a set skips it when it looks for the smallest.
    int tier;
};

// Tiers do not rise with the code, so both sides of an edge are listed: for COMP_SW_PD, 152 gives
// 3, 153 and 158 give 1, and 159 gives 3 again. Moving a range by one code breaks one of these
// rows.
TEST(ScTier, BoundaryCodesOfEachKind)
{
    // clang-format off
    const tier_case cases[] = {
        {COMP_SW_PORT, 11, 1}, {COMP_SW_PORT, 1, 0}, {COMP_SW_PORT, 2, 3}, {COMP_SW_PORT, 9, 3},
        {COMP_SW_PORT, 10, 4}, {COMP_SW_PORT, 12, 0}, {COMP_SW_PORT, 16, 6}, {COMP_SW_PORT, 13, 8},
        {COMP_SW_VV, 0x10000000, 4}, {COMP_SW_VV, 2, 0}, {COMP_SW_VV, 0x40001, 0},
        {COMP_SW_PD, 152, 3}, {COMP_SW_PD, 153, 1}, {COMP_SW_PD, 158, 1}, {COMP_SW_PD, 159, 3},
        {COMP_SW_PD, 162, 3}, {COMP_SW_PD, 163, 1}, {COMP_SW_PD, 171, 1}, {COMP_SW_PD, 172, 3},
        {COMP_SW_PD, 173, 0}, {COMP_SW_PD, 174, 1}, {COMP_SW_PD, 134, 4}, {COMP_SW_PD, 149, 6},
        {COMP_SW_PD, 151, 0},
        {COMP_SW_HOST, INT_MIN, 4}, {COMP_SW_RMM_VOLUME, 12345, 4}, {COMP_SW_ATF, 0, 4},
        {COMP_HW_NODE, 0, 1}, {COMP_HW_NODE, 5, 0}, {COMP_HW_NODE, 14, 4}, {COMP_HW_NODE, 20, 0},
        {COMP_HW_NODE, 27, 0}, {COMP_HW_NODE, 32, 6}, {COMP_HW_NODE, 8, 8}, {COMP_HW_NODE, 49, 3},
        {COMP_HW_NODE, 50, 0},
        {COMP_HW_PS, 18, 6}, {COMP_HW_PS, 20, 0}, {COMP_HW_PS, 21, 1},
        {COMP_HW_CAGE, 4, 1}, {COMP_HW_CAGE, 2048, 4}, {COMP_HW_CAGE, 2, 0}, {COMP_HW_CAGE, 16384, 3},
        {COMP_HW_DISK, 64, 1}, {COMP_HW_DISK, 68, 3}, {COMP_HW_DISK, 160, 1}, {COMP_HW_DISK, 161, 3},
        {COMP_HW_DISK, 149, 6}, {COMP_HW_DISK, 173, 0},
        {COMP_HW_BATTERY, 23, 1}, {COMP_HW_BATTERY, 28, 3}, {COMP_HW_BATTERY, 29, 0},
        {COMP_HW_SFP, 0, 1}, {COMP_HW_SFP, 2, 0}, {COMP_HW_NODEFAN, 1, 1}, {COMP_HW_NODEFAN, 2, 0},
        {COMP_HW_CAGE_PS, 1025, 0}, {COMP_HW_CAGE_PS, 1030, 0}, {COMP_HW_CAGE_PS, 1032, 1},
        {COMP_HW_CAGE_IFC, 1024, 3}, {COMP_HW_CAGE_IFC, 1031, 1}, {COMP_HW_CAGE_PS_FAN, 1027, 0},
        {COMP_HW_CAGE_OTHER_TEMP, 4, 6}, {COMP_HW_CAGE_OTHER_TEMP, 5, 0},
        {COMP_HW_CAGE_OTHER_DISPLAY, 6, 0}, {COMP_HW_CAGE_OTHER_FWLEVEL, 1, 4},
        {COMP_HW_CAGE_IFC_ESH, 7, 1}, {COMP_HW_CAGE_IFC_ESH, 8, 0}, {COMP_HW_CAGE_SLED, 17, 3},
        {COMP_SW_RMM_GROUP, 9, 0}, {COMP_SW_RMM_GROUP, 8, 4}, {COMP_SW_RMM_GROUP, 10, 4},
        {COMP_SW_RMM_TARGET, 3, 3}, {COMP_SW_RMM_LINK, 4, 0},
        {COMP_HW_CAGE_BAT, -1, 1}, {COMP_HW_CAGE_BAT, 0, 0}, {COMP_HW_CAGE_BAT, 4, 0},
        {COMP_HW_CAGE_FAN, 1031, 3}, {COMP_HW_CAGE_FAN, 1032, 0},
        {COMP_SW_LD, 1, 0},
    };
    // clang-format on
    for (const tier_case &k : cases)
        EXPECT_EQ(evt_set_comp_tier(k.kind, k.state), k.tier) << "kind " << k.kind << " state " << k.state;
}

TEST(ScTier, SetTakesTheSmallestNonZeroTier)
{
    // Code 64 gives tier 1 and 149 gives 6, so the set gives 1.
    int pd_states[] = {64, 149};
    EXPECT_EQ(evt_set_sc_tier(COMP_HW_DISK, 2, nullptr, pd_states), EVT_TIER_HW_REPLACEMENT);
    // Kinds of 0 must act like the null array above.
    int own[] = {0, 0};
    EXPECT_EQ(evt_set_sc_tier(COMP_HW_DISK, 2, own, pd_states), EVT_TIER_HW_REPLACEMENT);
    // A pair of kind 0 is judged by the component's kind, one of kind 26
    // by the node table: 0 then 14 gives software check (4) before none.
    int mixed_types[] = {0, COMP_HW_NODE};
    int mixed_states[] = {1, 14};
    EXPECT_EQ(evt_set_sc_tier(COMP_SW_LD, 2, mixed_types, mixed_states), EVT_TIER_SW_CHECK);
    // The smaller tier now comes second (6, then 3), so taking the first non-zero tier would fail
    // here.
    int thermal_then_check[] = {149, 68};
    EXPECT_EQ(evt_set_sc_tier(COMP_HW_DISK, 2, nullptr, thermal_then_check), EVT_TIER_HW_CHECK);
    int none[] = {1000};
    EXPECT_EQ(evt_set_sc_tier(COMP_HW_DISK, 1, nullptr, none), EVT_TIER_GENERAL);
    // The count rules, not the array: its first code, 64, would give tier 1 if it were read.
    EXPECT_EQ(evt_set_sc_tier(COMP_HW_DISK, 0, nullptr, pd_states), EVT_TIER_GENERAL);
}

} // namespace
