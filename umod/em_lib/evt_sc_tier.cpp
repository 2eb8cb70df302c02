/*
 * Service tiers of component state changes: one fixed table of
 * (kind, tier, first state, last state) rows gives the tier of one detail
 * pair; a set of pairs takes the smallest non-zero tier among them, so a
 * hardware replacement outranks a check, a check a thermal or core-file
 * tier.  A kind or state without a row has tier 0.
 */
#include <climits>

#include "em_statechange.h"

namespace {

// Maps component states to service tiers through a constant table that is checked at compile time.
// evt_set_comp_tier scans the rows for one kind and state, and evt_set_sc_tier calls it for each
// pair of a state change and keeps the most urgent result. Nothing is modified at run time, so the
// two functions need no set-up or locking.
struct tier_row {
    int kind;
    int tier;
    int first, last; /* inclusive */
};

// The full int range, for kinds whose tier does not depend on the state. As both ends are
// inclusive, even the extreme values match.
constexpr int any_lo = INT_MIN, any_hi = INT_MAX;
constexpr int hw_repl = EVT_TIER_HW_REPLACEMENT, hw_check = EVT_TIER_HW_CHECK, sw_check = EVT_TIER_SW_CHECK,
              thermal = EVT_TIER_THERMAL, cores = EVT_TIER_COREFILES;

// clang-format off
#define ONE(k, t, s) {k, t, s, s}
// Both macros expand to one braced tier_row, ONE with the same state at both ends. They are
// undefined after the table, so their short names do not reach later code.
#define SPAN(k, t, a, b) {k, t, a, b}

// States are compared as whole numbers, not as bit masks: a COMP_SW_VV state of 5 matches neither
// the row for 1 nor the row for 4 and gets the general tier. COMP_SW_RMM_GROUP is split around 9,
// which leaves that one state without a tier while all others are software checks. Rows may be
// added in any order, provided that ranges of the same kind stay apart.
constexpr tier_row tier_rows[] = {
    ONE(COMP_SW_PORT, hw_repl, 11),
    SPAN(COMP_SW_PORT, hw_check, 2, 3), SPAN(COMP_SW_PORT, hw_check, 6, 9),
    ONE(COMP_SW_PORT, sw_check, 5), ONE(COMP_SW_PORT, sw_check, 10), ONE(COMP_SW_PORT, sw_check, 14),
    ONE(COMP_SW_PORT, thermal, 16),
    ONE(COMP_SW_PORT, cores, 4), ONE(COMP_SW_PORT, cores, 13),

    ONE(COMP_SW_VV, sw_check, 1), ONE(COMP_SW_VV, sw_check, 4), ONE(COMP_SW_VV, sw_check, 8),
    ONE(COMP_SW_VV, sw_check, 16), ONE(COMP_SW_VV, sw_check, 32), ONE(COMP_SW_VV, sw_check, 0x40000),
    ONE(COMP_SW_VV, sw_check, 0x80000), ONE(COMP_SW_VV, sw_check, 0x400000), ONE(COMP_SW_VV, sw_check, 0x4000000),
    ONE(COMP_SW_VV, sw_check, 0x8000000), ONE(COMP_SW_VV, sw_check, 0x10000000),

    ONE(COMP_SW_PD, hw_repl, 64), SPAN(COMP_SW_PD, hw_repl, 69, 71), SPAN(COMP_SW_PD, hw_repl, 153, 158),
    SPAN(COMP_SW_PD, hw_repl, 163, 171), ONE(COMP_SW_PD, hw_repl, 174),
    SPAN(COMP_SW_PD, hw_check, 65, 68), ONE(COMP_SW_PD, hw_check, 130), ONE(COMP_SW_PD, hw_check, 133),
    SPAN(COMP_SW_PD, hw_check, 135, 137), SPAN(COMP_SW_PD, hw_check, 139, 140), ONE(COMP_SW_PD, hw_check, 152),
    SPAN(COMP_SW_PD, hw_check, 159, 162), ONE(COMP_SW_PD, hw_check, 172),
    ONE(COMP_SW_PD, sw_check, 10), SPAN(COMP_SW_PD, sw_check, 128, 129), SPAN(COMP_SW_PD, sw_check, 131, 132),
    ONE(COMP_SW_PD, sw_check, 134),
    SPAN(COMP_SW_PD, thermal, 149, 150),

    SPAN(COMP_SW_HOST, sw_check, any_lo, any_hi),
    SPAN(COMP_SW_RMM_VOLUME, sw_check, any_lo, any_hi),
    SPAN(COMP_SW_ATF, sw_check, any_lo, any_hi),

    ONE(COMP_HW_NODE, hw_repl, 0), SPAN(COMP_HW_NODE, hw_repl, 3, 4), ONE(COMP_HW_NODE, hw_repl, 22),
    SPAN(COMP_HW_NODE, hw_repl, 46, 47),
    SPAN(COMP_HW_NODE, hw_check, 1, 2), SPAN(COMP_HW_NODE, hw_check, 10, 13), SPAN(COMP_HW_NODE, hw_check, 15, 19),
    ONE(COMP_HW_NODE, hw_check, 21), SPAN(COMP_HW_NODE, hw_check, 23, 26), SPAN(COMP_HW_NODE, hw_check, 28, 29),
    SPAN(COMP_HW_NODE, hw_check, 33, 36), SPAN(COMP_HW_NODE, hw_check, 42, 45), SPAN(COMP_HW_NODE, hw_check, 48, 49),
    ONE(COMP_HW_NODE, sw_check, 14),
    SPAN(COMP_HW_NODE, thermal, 30, 32),
    SPAN(COMP_HW_NODE, cores, 6, 8),

    ONE(COMP_HW_PS, hw_repl, 0), ONE(COMP_HW_PS, hw_repl, 7), ONE(COMP_HW_PS, hw_repl, 21),
    SPAN(COMP_HW_PS, hw_check, 1, 3), ONE(COMP_HW_PS, hw_check, 6), SPAN(COMP_HW_PS, hw_check, 8, 17),
    ONE(COMP_HW_PS, hw_check, 19),
    ONE(COMP_HW_PS, thermal, 18),

    ONE(COMP_HW_CAGE, hw_repl, 4),
    ONE(COMP_HW_CAGE, hw_check, 5), ONE(COMP_HW_CAGE, hw_check, 16), ONE(COMP_HW_CAGE, hw_check, 32),
    ONE(COMP_HW_CAGE, hw_check, 64), ONE(COMP_HW_CAGE, hw_check, 128), ONE(COMP_HW_CAGE, hw_check, 256),
    ONE(COMP_HW_CAGE, hw_check, 512), ONE(COMP_HW_CAGE, hw_check, 1024), ONE(COMP_HW_CAGE, hw_check, 4096),
    ONE(COMP_HW_CAGE, hw_check, 8192), ONE(COMP_HW_CAGE, hw_check, 16384),
    ONE(COMP_HW_CAGE, sw_check, 2048),

    SPAN(COMP_HW_DISK, hw_repl, 64, 67), SPAN(COMP_HW_DISK, hw_repl, 69, 71), SPAN(COMP_HW_DISK, hw_repl, 152, 158),
    ONE(COMP_HW_DISK, hw_repl, 160), SPAN(COMP_HW_DISK, hw_repl, 162, 171), ONE(COMP_HW_DISK, hw_repl, 174),
    ONE(COMP_HW_DISK, hw_check, 68), SPAN(COMP_HW_DISK, hw_check, 128, 130), SPAN(COMP_HW_DISK, hw_check, 135, 137),
    SPAN(COMP_HW_DISK, hw_check, 139, 140), ONE(COMP_HW_DISK, hw_check, 159), ONE(COMP_HW_DISK, hw_check, 161),
    ONE(COMP_HW_DISK, hw_check, 172),
    ONE(COMP_HW_DISK, sw_check, 10), SPAN(COMP_HW_DISK, sw_check, 131, 132),
    SPAN(COMP_HW_DISK, thermal, 149, 150),

    ONE(COMP_HW_BATTERY, hw_repl, 1), ONE(COMP_HW_BATTERY, hw_repl, 3), ONE(COMP_HW_BATTERY, hw_repl, 5),
    SPAN(COMP_HW_BATTERY, hw_repl, 9, 10), SPAN(COMP_HW_BATTERY, hw_repl, 22, 23),
    ONE(COMP_HW_BATTERY, hw_check, 0), ONE(COMP_HW_BATTERY, hw_check, 2), ONE(COMP_HW_BATTERY, hw_check, 4),
    SPAN(COMP_HW_BATTERY, hw_check, 6, 8), SPAN(COMP_HW_BATTERY, hw_check, 11, 21),
    SPAN(COMP_HW_BATTERY, hw_check, 24, 28),

    ONE(COMP_HW_SFP, hw_repl, 0),
    ONE(COMP_HW_SFP, hw_check, 1),

    SPAN(COMP_HW_NODEFAN, hw_repl, 0, 1),

    ONE(COMP_HW_CAGE_PS, hw_repl, 1024), ONE(COMP_HW_CAGE_PS, hw_repl, 1032),
    SPAN(COMP_HW_CAGE_PS, hw_check, 0, 1), ONE(COMP_HW_CAGE_PS, hw_check, 4),
    SPAN(COMP_HW_CAGE_PS, hw_check, 1026, 1029), ONE(COMP_HW_CAGE_PS, hw_check, 1031),

    ONE(COMP_HW_CAGE_IFC, hw_repl, 1), SPAN(COMP_HW_CAGE_IFC, hw_repl, 1026, 1029),
    ONE(COMP_HW_CAGE_IFC, hw_repl, 1031),
    ONE(COMP_HW_CAGE_IFC, hw_check, 0), ONE(COMP_HW_CAGE_IFC, hw_check, 1024),

    ONE(COMP_HW_CAGE_PS_FAN, hw_check, 1026), SPAN(COMP_HW_CAGE_PS_FAN, hw_check, 1028, 1030),

    SPAN(COMP_HW_CAGE_OTHER_TEMP, thermal, 1, 4),

    SPAN(COMP_HW_CAGE_OTHER_DISPLAY, hw_repl, 2, 3), ONE(COMP_HW_CAGE_OTHER_DISPLAY, hw_repl, 5),
    ONE(COMP_HW_CAGE_OTHER_DISPLAY, hw_repl, 7),

    SPAN(COMP_HW_CAGE_OTHER_FWLEVELA, sw_check, 0, 1),
    SPAN(COMP_HW_CAGE_OTHER_FWLEVELB, sw_check, 0, 1),
    SPAN(COMP_HW_CAGE_OTHER_FWLEVEL, sw_check, 0, 1),

    SPAN(COMP_HW_CAGE_IFC_ESH, hw_repl, 1, 7),

    SPAN(COMP_HW_CAGE_SLED, hw_repl, 4, 5), ONE(COMP_HW_CAGE_SLED, hw_repl, 8),
    ONE(COMP_HW_CAGE_SLED, hw_check, 1), ONE(COMP_HW_CAGE_SLED, hw_check, 3), ONE(COMP_HW_CAGE_SLED, hw_check, 17),
    SPAN(COMP_HW_CAGE_SLED, sw_check, 6, 7),

    SPAN(COMP_SW_RMM_GROUP, sw_check, any_lo, 8), SPAN(COMP_SW_RMM_GROUP, sw_check, 10, any_hi),

    ONE(COMP_SW_RMM_TARGET, hw_check, 3),
    SPAN(COMP_SW_RMM_TARGET, sw_check, 4, 5),

    SPAN(COMP_SW_RMM_LINK, hw_check, 2, 3),

    ONE(COMP_HW_CAGE_BAT, hw_repl, -1), SPAN(COMP_HW_CAGE_BAT, hw_repl, 2, 3), ONE(COMP_HW_CAGE_BAT, hw_repl, 5),

    ONE(COMP_HW_CAGE_FAN, hw_check, 1), SPAN(COMP_HW_CAGE_FAN, hw_check, 1026, 1031),
};

#undef ONE
#undef SPAN
// clang-format on

/* No two rows of a kind share a state: the first match is the only one. */
constexpr bool rows_disjoint()
{
    // Compares every row with every other. Two inclusive ranges overlap exactly when each starts
    // no later than the other ends: 65 to 68 and 64 to 64 are apart because 65 is greater than 64.
    // The address test keeps a row from being compared with itself, which would always count as an
    // overlap.
    for (const tier_row &a : tier_rows)
        for (const tier_row &b : tier_rows)
            if (&a != &b && a.kind == b.kind && a.first <= b.last && b.first <= a.last)
                return false;
    return true;
}
// A new row that overlaps an old one stops the build, so a state can never silently take its tier
// from whichever row comes first.
static_assert(rows_disjoint(), "tier rows of one kind overlap");

} // namespace

extern "C" {

// Looks up one pair by a linear scan. For example, COMP_SW_PORT in state 7 falls in the row 6 to 9
// and yields the hardware check tier, while state 12 lies in no port row and yields the general
// one.
int evt_set_comp_tier(component_type_t ctype, int state)
{
    for (const tier_row &r : tier_rows)
        if (r.kind == ctype && state >= r.first && state <= r.last)
            return r.tier;
    return EVT_TIER_GENERAL;
}

// Both arrays must hold at least the smaller of statecnt and SC_MAX_STATES entries, except that
// ctypes may be null.
int evt_set_sc_tier(int comptype, int statecnt, int *ctypes, int *cstates)
{
    int best = EVT_TIER_GENERAL;
    // Without states there is nothing to rate, so the general tier is returned. A count of zero or
    // less gives the same result because the loop does not run.
    if (cstates == nullptr)
        return best;
    // Pairs beyond SC_MAX_STATES are ignored, so a larger count cannot carry the reads past that
    // limit.
    for (int i = 0; i < statecnt && i < SC_MAX_STATES; i++) {
        // A null ctypes or a zero entry falls back to the event's own component type. The null
        // test comes first, so the array is not read when it is absent.
        int kind = ctypes != nullptr && ctypes[i] != 0 ? ctypes[i] : comptype;
        int t = evt_set_comp_tier(static_cast<component_type_t>(kind), cstates[i]);
        // The general tier is numerically the smallest and would win a plain minimum, so it is
        // skipped both as a candidate and as the starting value. For COMP_HW_NODE states 5, 31 and
        // 3, the first has no row, the second sets the thermal tier, and the third replaces it
        // with hardware replacement.
        if (t != EVT_TIER_GENERAL && (best == EVT_TIER_GENERAL || t < best))
            best = t;
    }
    return best;
}

} // extern "C"
