/*
 * Processor rates in ticks per microsecond: each node's from its kernel
 * (SCCMD_VERSION sent to it), and the local node's for the tick
 * conversions.  A rate of 0 counts as unread: it is asked again at the
 * next call, and meanwhile the local tick rate of this process serves,
 * so no conversion divides by zero.
 */
#include <string.h>

#include <atomic>

#include "qor_memory.h"
#include "qor_platform.h"
#include "platform_internal.h"

extern "C" {
int nodecpu_mhz[QOR_MAX_NODES] = {0};
}

namespace {

std::atomic<int> local_mhz{0};
/* Nodes whose entry of nodecpu_mhz holds their kernel's answer; the others
 * hold the local rate meanwhile (or 0 before the first fill). */
std::atomic<qor_u32> nodes_read{0};

/* The rate that node reports, or 0 when it reports none. */
int read_version_mhz(node_t node)
{
    auto *iv = static_cast<iover_t *>(ioctl_alloc(SCCMD_VERSION, sizeof(iover_t)));
    iv->iv_hdr.io_node = node;
    int rc = ioctl_check(iv);
    int mhz = rc < 0 ? 0 : iv->iv_versn.vr_mhz;
    ioctl_free(&iv);
    return mhz > 0 ? mhz : 0;
}

int process_rate()
{
    return (int)qor_get_usec_ticks();
}

int local_rate()
{
    int mhz = local_mhz.load(std::memory_order_relaxed);
    if (mhz > 0)
        return mhz;
    mhz = read_version_mhz(IO_NODE_ANY);
    if (mhz == 0)
        return process_rate();
    local_mhz.store(mhz, std::memory_order_relaxed);
    return mhz;
}

} // namespace

void platform_reset_ticks_cache()
{
    local_mhz.store(0, std::memory_order_relaxed);
    nodes_read.store(0, std::memory_order_relaxed);
    memset(nodecpu_mhz, 0, sizeof(nodecpu_mhz));
}

extern "C" {

int getnode_ticks(int nid)
{
    int mhz = read_version_mhz((node_t)nid);
    return mhz > 0 ? mhz : process_rate();
}

void init_nodecpufreq(qor_u32 mask)
{
    for (int n = 0; n < QOR_MAX_NODES; n++) {
        qor_u32 bit = 1u << n;
        if (!(mask & bit) || (nodes_read.load(std::memory_order_relaxed) & bit))
            continue;
        int mhz = read_version_mhz((node_t)n);
        nodecpu_mhz[n] = mhz > 0 ? mhz : process_rate();
        if (mhz > 0)
            nodes_read.fetch_or(bit, std::memory_order_relaxed);
    }
}

qor_u32 ticks_to_milliseconds(qor_u64 ticks)
{
    return (qor_u32)(ticks / 1000 / (qor_u64)local_rate());
}

qor_u32 ticks_to_seconds(qor_u64 ticks)
{
    return ticks_to_milliseconds(ticks) / 1000;
}

} // extern "C"
