// The weak-battery monitor: once a minute the worst cache limit of the
// online nodes; below 20 % every update waits for its disk write.
#include <unistd.h>

#include <cstdint>

#include "qor_ioctl.h"
#include "qor_print.h"
#include "qorsim/layouts.h"
#include "wextor_daemon.h"
#include "wextor_state.h"

namespace {

constexpr unsigned battery_period_secs = 60;

// The node's limit in percent, or -1 when it has none to report.
int node_cache_limit(qorsim_cacheinfo_t *ci, int node)
{
    ioctl_reinit(ci, SCCMD_CACHEINFO, sizeof(*ci));
    ci->ci_hdr.io_node = static_cast<uint8_t>(node);
    if (ioctl_check(ci) < 0 || ci->ci_hdr.io_status != 0)
        return -1;
    return weak_battery_node_limit(ci->ci_cached_pgs, ci->ci_total_pgs);
}

} // namespace

extern "C" {

int weak_battery_node_limit(uint32_t cached_pgs, uint32_t total_pgs)
{
    if (total_pgs == 0)
        return -1;
    return static_cast<int>(static_cast<uint64_t>(cached_pgs) * 100 / total_pgs);
}

int weak_battery_check(void)
{
    auto *ci = static_cast<qorsim_cacheinfo_t *>(ioctl_alloc(SCCMD_CACHEINFO, sizeof(qorsim_cacheinfo_t)));
    uint32_t online = wextor_online_nodes();
    int worst = 100;
    for (int n = 0; n < WEXTOR_NODES; n++) {
        if ((online & (1u << n)) == 0)
            continue;
        int limit = node_cache_limit(ci, n);
        if (limit >= 0 && limit < worst)
            worst = limit;
    }
    ioctl_free(&ci);
    qor_bool weak = worst < WEXTOR_WEAK_PCT;
    if (weak != sys_tocinfo.ti_weak_battery) {
        qor_print("Toggling writethrough to %s, worst cache limit is %d%%\n", weak ? "on" : "off", worst);
        qor::mutex_guard g(&toc_mtx);
        sys_tocinfo.ti_weak_battery = weak;
    }
    return worst;
}

int weak_battery_monitor(void *)
{
    for (;;) {
        weak_battery_check();
        sleep(battery_period_secs);
    }
}

} // extern "C"
