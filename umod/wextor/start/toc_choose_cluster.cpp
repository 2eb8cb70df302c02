// Whether the cluster lets a chosen TOC be read: every node pair with both
// nodes present has a node that was already online at the previous
// attempt's sample, all present nodes are up when the last shutdown was
// not clean (or the node has been up for 1800 s), the data-at-rest service
// is not unlocking disks, and "wextor_choosenone" is absent.
//
// Samples: update_node_online_times stores the online mask in the slot
// the index names and flips the index, so right after a sample that slot
// holds the sample before it (both start at 0: at the first attempt no
// node counts as having been online).
#include <cstdio>

#include "qor_ioctl.h"
#include "qorsim/layouts.h"
#include "toc_choose.h"
#include "toc_read.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

uint32_t online_samples[2];
int sample_index;

bool in(uint32_t mask, int n)
{
    return (mask >> n) & 1u;
}

} // namespace

extern "C" {

void update_node_online_times(toc_info_t *, uint32_t online)
{
    online_samples[sample_index] = online;
    sample_index ^= 1;
}

uint32_t previous_online_sample(const toc_info_t *)
{
    return online_samples[sample_index];
}

uint64_t wextor_node_uptime(void)
{
    auto *up = static_cast<qorsim_uptime_t *>(ioctl_alloc(SCCMD_UPTIME, sizeof(qorsim_uptime_t)));
    ioctl_check(up);
    uint64_t secs = up->up_seconds;
    ioctl_free(&up);
    return secs;
}

int sufficient_online_nodes_sufficient_time(toc_info_t *ti, char *reason)
{
    if (ti->ti_manual_startup)
        return 1;
    uint32_t present = get_present_nodes(0), online = wextor_online_nodes(),
             before = previous_online_sample(ti);
    for (int lo = 0; lo < WEXTOR_NODES; lo += 2) {
        int hi = lo + 1;
        if (!in(present, lo) || !in(present, hi) || in(before, lo) || in(before, hi))
            continue;
        if (in(online, lo) || in(online, hi))
            snprintf(reason, TOC_REASON_LEN, "Waiting for node %d to have been online for %d seconds.",
                     in(online, lo) ? lo : hi, TOC_ONLINE_WAIT);
        else
            snprintf(reason, TOC_REASON_LEN, "Waiting for node %d or %d to come online.", lo, hi);
        return 0;
    }
    if (!memory_log_present && ti->ti_need_all_nodes_incase_of_pf && !ti->ti_early_pfail_start &&
        (present & ~online) != 0 && wextor_node_uptime() < TOC_UPTIME_WAIT) {
        snprintf(
            reason, TOC_REASON_LEN, "%s",
            "No TOC powerfail save information has been found but the system was not shut down cleanly.  "
            "Waiting for all present nodes to come online in case a missing node has TOC powerfail save "
            "information.  Run \"sethalvex tocgen\" to start despite this.");
        return 0;
    }
    if (ti->ti_need_all_nodes_incase_of_pf)
        ti->ti_need_all_nodes_incase_of_pf_passed = 1;
    return 1;
}

int determine_toc_cluster_validity(toc_info_t *ti, toc_desc_elem_t *chosen)
{
    char *reason = chosen->tde_desc.reason;
    if (!sufficient_online_nodes_sufficient_time(ti, reason))
        return 1;
    if (dar_unlocking_in_progress) {
        snprintf(reason, TOC_REASON_LEN, "wextor is waiting for pindor to unlock disks.");
        return 1;
    }
    return wextor_touch_file_exists("wextor_choosenone") ? 1 : 0;
}

} // extern "C"
