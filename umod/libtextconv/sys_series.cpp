/*
 * The system series of the node's array, asked of the kernel until it
 * answers a series (not 0), then kept for the life of the process.
 */
#include <atomic>

#include "qor_textconv.h"
#include "textconv_seam.h"

namespace {

std::atomic<int> cached_series{SYS_TYPE_NONE};
int (*series_ioctl)(void *) = ioctl_check;

} // namespace

extern "C" {

void qor_textconv_set_ioctl(int (*fn)(void *))
{
    series_ioctl = fn != nullptr ? fn : ioctl_check;
}

void qor_textconv_reset_series(void)
{
    cached_series.store(SYS_TYPE_NONE, std::memory_order_relaxed);
}

sys_type_e get_sys_series(void)
{
    int series = cached_series.load(std::memory_order_acquire);
    if (series != SYS_TYPE_NONE)
        return static_cast<sys_type_e>(series);
    auto *ss = static_cast<sc_sysseries_t *>(ioctl_alloc(SCCMD_SYSSERIES, sizeof(sc_sysseries_t)));
    ss->ss_hdr.io_node = IO_NODE_ANY;
    if (series_ioctl(ss) >= 0 && ss->ss_hdr.io_status == 0)
        series = static_cast<int>(ss->ss_series);
    ioctl_free(&ss);
    if (series != SYS_TYPE_NONE)
        cached_series.store(series, std::memory_order_release);
    return static_cast<sys_type_e>(series);
}

} // extern "C"
