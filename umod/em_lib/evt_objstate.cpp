/*
 * The words of a component state: per kind, the state table (long and
 * short texts, short texts only, or single texts) and the translation
 * table that a client localises the pair with.
 */
#include <stdio.h>

#include "em_comp.h"
#include "em_objstate.h"
#include "qor_jbod.h"
#include "qor_state_text.h"

namespace {

// Maps a component kind and state number to words for display and to the name of a translation
// table. evt_get_component_state_str finds the kind's row and lets the row's form choose the
// lookup: both honours the caller's long_desc, short_only forces the short text, and single uses
// the plain table. evt_get_comp_xlat does not use these rows; it works from the kind, and for
// disks from the state as well.
enum class texts { both, short_only, single };

// The form decides which pointer is read: single for texts::single, ext for the other two. The
// unused one is null, so a form that disagrees with its pointer would hand null to the lookup.
struct state_table {
    int kind;
    texts form;
    const ext_textxlat_t *ext;
    const textxlat_t *single;
};

// A kind without a row reads as UNDEFINED. Kinds may share a text table, as COMP_SW_PD and
// COMP_HW_DISK do.
constexpr state_table tables[] = {
    {COMP_SW_PORT, texts::both, port_fail_alert_xlat, nullptr},
    {COMP_SW_VV, texts::both, vv_state_type_xlat, nullptr},
    {COMP_SW_PD, texts::both, disk_overall_state_xlat, nullptr},
    {COMP_HW_DISK, texts::both, disk_overall_state_xlat, nullptr},
    {COMP_SW_HOST, texts::both, hostinst_fail_alert_xlat, nullptr},
    {COMP_HW_NODE, texts::both, node_state_xlat, nullptr},
    {COMP_HW_SUBSYS_INSTANCE, texts::both, node_state_xlat, nullptr},
    {COMP_HW_PS, texts::both, ps_state_xlat, nullptr},
    {COMP_HW_BATTERY, texts::both, bat_state_xlat, nullptr},
    {COMP_HW_SFP, texts::both, sfp_state_xlat, nullptr},
    {COMP_HW_NODEFAN, texts::both, nodefan_state_xlat, nullptr},
    {COMP_HW_CAGE_BAT, texts::both, cage_batt_states_xlat, nullptr},
    {COMP_HW_MM, texts::both, hw_mm_state_xlat, nullptr},
    {COMP_HW_CAGE_PS, texts::short_only, jb_pwrsply_state_xlat, nullptr},
    {COMP_HW_CAGE_IFC, texts::short_only, js_state_xlat, nullptr},
    {COMP_HW_CAGE_PS_FAN, texts::short_only, jb_fan_state_xlat, nullptr},
    {COMP_HW_CAGE_FAN, texts::short_only, jb_fan_state_xlat, nullptr},
    {COMP_HW_CAGE_OTHER_TEMP, texts::short_only, jb_tempfault_xlat, nullptr},
    {COMP_HW_CAGE_OTHER_AUDALRM, texts::short_only, jb_audalrmst_xlat, nullptr},
    {COMP_HW_CAGE_OTHER_DISPLAY, texts::short_only, jb_dsplst_xlat, nullptr},
    {COMP_HW_CAGE_OTHER_FWLEVELA, texts::short_only, fw_state_xlat, nullptr},
    {COMP_HW_CAGE_OTHER_FWLEVELB, texts::short_only, fw_state_xlat, nullptr},
    {COMP_HW_CAGE_OTHER_FWLEVEL, texts::short_only, fw_state_xlat, nullptr},
    {COMP_HW_CAGE_IFC_ESH, texts::short_only, jb_eeshst_xlat, nullptr},
    {COMP_HW_CAGE_SLED, texts::short_only, jb_dsb_state_xlat, nullptr},
    {COMP_HW_CAGE_PS_AC, texts::short_only, jb_ac_state_xlat, nullptr},
    {COMP_HW_CAGE, texts::single, nullptr, jb_evtstate_table},
    {COMP_SW_RMM_VOLUME, texts::single, nullptr, rmm_volume_state_xlat},
    {COMP_SW_RMM_GROUP, texts::single, nullptr, rmm_group_state_xlat},
    {COMP_SW_RMM_TARGET, texts::single, nullptr, rmm_target_state_xlat},
    {COMP_SW_RMM_LINK, texts::single, nullptr, rmm_link_state_xlat},
    {COMP_SW_ATF, texts::single, nullptr, atf_state_xlat},
};

// Returns the first row of the kind, or null when it has none; the caller must test for that.
const state_table *table_of(int kind)
{
    for (const auto &t : tables)
        if (t.kind == kind)
            return &t;
    return nullptr;
}

struct range {
    int lo, hi;
    const char *name;
};

// Both bounds are inclusive and the ranges do not overlap, so their order does not matter. States
// in the gaps, such as 19 or 100, belong to no table.
constexpr range pd_ranges[] = {
    {0, 18, "pdstate_additional"},
    {64, 71, "pdstate_failed"},
    {128, 174, "pdstate_degraded"},
};

} // namespace

extern "C" {

// The results are pointers to text the caller does not own and must not free.
void evt_get_component_state_str(int ctype, int state, int long_desc, const char **state_compname,
                                 const char **state_compstr)
{
    // An out-of-range kind becomes COMP_UNDEFINED, which has no row and so takes the UNDEFINED
    // branch below.
    int kind = ctype >= 0 && ctype < COMP_LAST ? ctype : COMP_UNDEFINED;
    const state_table *t = table_of(kind);
    if (t == nullptr) {
        *state_compname = "UNDEFINED";
        *state_compstr = "UNDEFINED";
        return;
    }
    *state_compname = component_type_to_long_desc(kind);
    if (t->form == texts::single)
        *state_compstr = findtext(t->single, state);
    else
        *state_compstr = ext_findtext(t->ext, state, t->form == texts::both ? long_desc : 0);
}

// For disks the state picks the name: 70 gives pdstate_failed and 100 gives unknown. For other
// kinds the state is ignored.
void evt_get_comp_xlat(int ctype, int cstate, char *xlatname, int len)
{
    const char *name = nullptr;
    if (ctype == COMP_SW_PD || ctype == COMP_HW_DISK) {
        name = "unknown";
        for (const auto &r : pd_ranges)
            if (cstate >= r.lo && cstate <= r.hi)
                name = r.name;
    } else {
        // A negative kind is kept from the cast, which would turn it into a large unsigned key.
        name = ctype >= 0 ? findtext_exact(comp_xlat_map, static_cast<uint32_t>(ctype)) : nullptr;
        if (name == nullptr)
            name = "unknown";
    }
    // A length of 0 or less writes nothing; a negative one would become a huge size in the cast.
    // Longer names are cut and still terminated.
    if (len > 0)
        snprintf(xlatname, static_cast<size_t>(len), "%s", name);
}

} // extern "C"
