// The threshold tests of the write paths and of the start-up choice, and
// the report of one judged write: one of the four TOC-update events, the
// alerts only when the good-disk count fell below a threshold.
#include "toc_thresholds.h"

#include "em_emitters.h"
#include "wextor_state.h"

namespace {

void post_outcome(uint32_t good, uint32_t total, bool worse)
{
    const toc_info_t *ti = &sys_tocinfo;
    auto st = static_cast<unsigned>(ti->ti_startup_pct), pf = static_cast<unsigned>(ti->ti_pfail_pct),
         wn = static_cast<unsigned>(ti->ti_warn_pct), er = static_cast<unsigned>(ti->ti_err_pct);
    int g = static_cast<int>(good), t = static_cast<int>(total);
    if (!above_error_threshold(g, t) && worse)
        do_emit_toc_update_warn_errthreshold_event(st, pf, wn, er, good, total);
    else if (!above_warning_threshold(g, t) && worse)
        do_emit_toc_update_warn_warnthreshold_event(st, pf, wn, er, good, total);
    else if (above_warning_threshold(g, t))
        do_emit_toc_update_warn_event(st, pf, wn, er, good, total);
    else
        do_emit_toc_update_warn_below_warn_event(st, pf, wn, er, good, total);
}

} // namespace

extern "C" {

uint32_t last_good_disks = 0;

// good > total * pct / 100 in signed 32-bit arithmetic, rounding toward zero.
int above_threshold(int good, int total, int pct)
{
    int32_t product = static_cast<int32_t>(static_cast<uint32_t>(total) * static_cast<uint32_t>(pct));
    return good > product / 100;
}

int above_startup_threshold(int good, int total)
{
    return above_threshold(good, total, sys_tocinfo.ti_startup_pct);
}
int above_warning_threshold(int good, int total)
{
    return above_threshold(good, total, sys_tocinfo.ti_warn_pct);
}
int above_error_threshold(int good, int total)
{
    return above_threshold(good, total, sys_tocinfo.ti_err_pct);
}

int above_checkpoint_threshold(int good, int total)
{
    return above_threshold(good, total, sys_tocinfo.ti_checkpoint_pct);
}

int above_pfail_threshold(int good, int total)
{
    if (sys_tocinfo.ti_pfail_pct == -1)
        return 2 * good >= total;
    return above_threshold(good, total, sys_tocinfo.ti_pfail_pct);
}

int calc_success(uint32_t good_disks, uint32_t total_num)
{
    bool worse = good_disks < last_good_disks;
    post_outcome(good_disks, total_num, worse);
    last_good_disks = good_disks;
    return above_pfail_threshold(static_cast<int>(good_disks), static_cast<int>(total_num)) ? 0 : 1;
}

} // extern "C"
