/*
 * The spare-part number of an event's component: "(NULL)" unless the
 * event is of a hardware tier on a platform with spare-part files, else
 * "UNKNOWN" until the lookup of the first component's kind finds it.
 */
#include <cstring>

#include "em_spn_impl.h"
#include "qor_platform.h"

namespace {

// Finds the spare-part number for the hardware an event concerns. get_comp_spn writes a
// placeholder, collects the event's components, gets the system model and passes both to
// get_comp_spn_switch, which chooses a lookup by the kind of the first component. Some kinds are
// looked up on one platform only and leave the output as it was, so the placeholder has to be in
// place before the switch runs.
bool hardware_tier(int tier)
{
    return tier == EVT_TIER_HW_REPLACEMENT || tier == EVT_TIER_HW_CHECK;
}

} // namespace

extern "C" {

void get_comp_spn(evt_t *e, char *comp_spn, int len)
{
    // The null test must stay first, since the next one reads the event.
    if (e == nullptr || !hardware_tier(e->evt_tier) || (!is_jorvik() && !is_solen())) {
        spn_set(comp_spn, len, SPN_NULL);
        return;
    }
    spn_set(comp_spn, len, SPN_UNKNOWN);
    evt_component_info_t c;
    memset(&c, 0, sizeof c);
    evt_get_component_info(e, &c);
    char sys_mn[SPN_SYS_MN_LEN];
    spn_sys_model(sys_mn);
    get_comp_spn_switch(e, &c, sys_mn, comp_spn, len);
}

void get_comp_spn_switch(evt_t *e, evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len)
{
    // An event without components counts as COMP_UNDEFINED, which has no case of its own and ends
    // in the default branch.
    int kind = c->count > 0 ? em_comp_kind(&c->components[0].component) : COMP_UNDEFINED;
    switch (kind) {
    case COMP_SW_PORT:
    case COMP_SW_RMM_TARGET:
    case COMP_SW_RMM_LINK: get_port_spn(c, sys_mn, comp_spn, len); break;
    case COMP_SW_PD:
    case COMP_SW_CH:
    case COMP_SW_CLI:
    case COMP_HW_DISK: get_disk_spn(e, c, sys_mn, comp_spn, len); break;
    case COMP_SW_HALVEX:
    case COMP_HW_NODE:
    case COMP_HW_BIOS:
    // These four kinds share the "<Controller>" entry and pass the system model as the key, where
    // the power supply and fan lookups pass "ALL".
    case COMP_HW_ETH: spn_lookup(SPN_NODE_FILE, "<Controller>", sys_mn, sys_mn, comp_spn, len); break;
    case COMP_SW_OS:
    case COMP_HW_NODE_IDE: get_ide_spn(c, sys_mn, comp_spn, len); break;
    case COMP_HW_PS:
        // On other platforms nothing is written and the caller's placeholder stands; the battery
        // and fan cases work the same way.
        if (is_solen())
            spn_lookup(SPN_NODE_FILE, "<Power Supply>", "ALL", sys_mn, comp_spn, len);
        break;
    case COMP_HW_CAGE: get_cage_spn(e, c, sys_mn, comp_spn, len); break;
    case COMP_HW_BATTERY:
        if (is_solen())
            spn_lookup(SPN_NODE_FILE, "<PS Battery>", "ALL", sys_mn, comp_spn, len);
        break;
    case COMP_HW_SFP: get_sfp_spn(c, sys_mn, comp_spn, len); break;
    case COMP_HW_NODEFAN:
        if (is_solen())
            spn_lookup(SPN_NODE_FILE, "<Fan>", "ALL", sys_mn, comp_spn, len);
        break;
    case COMP_HW_CAGE_PS: get_cage_ps_spn(c, sys_mn, comp_spn, len); break;
    case COMP_HW_CAGE_IFC: get_cage_ifc_spn(c, sys_mn, comp_spn, len); break;
    case COMP_HW_CM_DIMM:
    case COMP_HW_DIMMSLOT: get_dimm_spn(c, sys_mn, comp_spn, len); break;
    case COMP_HW_CAGE_BAT:
        if (is_jorvik())
            spn_lookup(SPN_CAGE_FILE, "<PS Battery>", "KXM2", sys_mn, comp_spn, len);
        break;
    case COMP_HW_CAGE_FAN:
        if (is_solen())
            spn_lookup(SPN_CAGE_FILE, "<Fan>", "ALL", sys_mn, comp_spn, len);
        break;
    default:
        // comp_spn is printed as the caller left it, so it must already hold a terminated string
        // when this function is called directly.
        qor_print("%s: Missing case for component %d, returns SPN %s\n", __func__, kind, comp_spn);
        break;
    }
}

} // extern "C"
