// The share of TOC disks a step must reach (toc_thresholds.h).
#include "toc_thresholds.h"

#include "wextor_state.h"

extern "C" {

int above_threshold(int good, int total, int pct)
{
    return good > total * pct / 100;
}

int above_pfail_threshold(int good, int total)
{
    int pct = sys_tocinfo.ti_pfail_pct;
    if (pct == -1)
        return 2 * good >= total;
    return above_threshold(good, total, pct);
}

}  // extern "C"
