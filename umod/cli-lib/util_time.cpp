/*
 * Time helpers (the local zone's offset in half-hours, milliseconds
 * between two times) and the derived volume ids of a volume family.
 */
#include <time.h>

#include "qor_util.h"

extern "C" {

int current_tz_offset(void)
{
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return 2 * (local.tm_isdst > 0 ? 1 : 0) - (int)(timezone / 1800);
}

qor_u64 util_tv_delta_ms(const struct timeval *start, const struct timeval *now)
{
    return (qor_u64)((now->tv_sec - start->tv_sec) * 1000 + (now->tv_usec - start->tv_usec) / 1000);
}

vvid64_t vv_id_tree_fam2snp(vvid64_t fam_id, vvid64_t bid)
{
    return (fam_id & 0xFFFF000000000000ull) | ((bid & 0xFFFFull) << 32) | 0xFFFFFFFEull;
}

vvid64_t vv_id_tree_fam2usr(vvid64_t fam_id)
{
    return (fam_id & 0xFFFF000000000000ull) | 0x3FFFFFFFEull;
}

} // extern "C"
