/*
 * The spare-part number of a node's component state change, by the
 * node's first detail state: the clock battery, the fans (one platform
 * only), an invalid battery set (none), else the controller of the model.
 * Also the system model that keys the files' sections.
 */
#include <cstring>

#include "em_spn_impl.h"
#include "qor_cli_text.h"
#include "qor_platform.h"
#include "qor_textconv.h"
#include "qor_textxlat.h"

namespace {

constexpr int tod_bat_fail = 0;
constexpr int invalid_bat_config = 1;

bool fan_state(int s)
{
    return s == 25 || s == 26 || s == 28 || s == 29 || (s >= 33 && s <= 36) || (s >= 42 && s <= 45);
}

} // namespace

void spn_sys_model(char *sys_mn)
{
    const char *text = ext_findtext(sys_series_xlat, static_cast<int64_t>(get_sys_series()), 0);
    const char *p = text != nullptr ? text : "";
    p += strspn(p, " \t");
    size_t n = strcspn(p, " \t");
    if (n > SPN_SYS_MN_LEN - 1)
        n = SPN_SYS_MN_LEN - 1;
    memcpy(sys_mn, p, n);
    sys_mn[n] = '\0';
}

extern "C" void get_node_sc_spn(int cstate, char *comp_spn, int len)
{
    if (!is_jorvik() && !is_solen()) {
        spn_set(comp_spn, len, SPN_NULL);
        return;
    }
    spn_set(comp_spn, len, SPN_UNKNOWN);
    char sys_mn[SPN_SYS_MN_LEN];
    spn_sys_model(sys_mn);
    if (cstate == tod_bat_fail)
        spn_lookup(SPN_NODE_FILE, "<TOD Battery>", "ALL", sys_mn, comp_spn, len);
    else if (cstate == invalid_bat_config)
        return;
    else if (fan_state(cstate)) {
        if (is_solen())
            spn_lookup(SPN_NODE_FILE, "<Fan>", "ALL", sys_mn, comp_spn, len);
    } else
        spn_lookup(SPN_NODE_FILE, "<Controller>", sys_mn, sys_mn, comp_spn, len);
}
