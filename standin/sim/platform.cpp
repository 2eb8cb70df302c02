/*
 * The platform answers of the kernel: SCCMD_VERSION, and hooks 11 (the
 * interconnect-ASIC register image) and 52 (system series). Hook 51 (the
 * board) is with the other settable values in values.cpp.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core.h"
#include "qorsim/hooks.h"
#include "qorsim/ioctl_names.h"

namespace qorsim {

void register_platform(sim &s)
{
    s.on_ioctl(cmd::SCCMD_VERSION, [&s](connection &, ioctl_call &call) {
        if (!call.need(sizeof(qorsim_iover_t)))
            return outcome::done;
        qorsim_versn_t &v = call.at<qorsim_iover_t>(0)->iv_versn;
        memset(&v, 0, sizeof(v));
        v.vr_major = 1;
        v.vr_minor = 0;
        v.vr_release = 0;
        v.vr_ioctl = static_cast<int32_t>(s.opts().ioctl_version);
        v.vr_mhz = node_tick_mhz(s, call.target);
        v.vr_maxnodes = QORSIM_MAX_NODES;
        snprintf(v.vr_hname, sizeof(v.vr_hname), "node%d", call.target);
        long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
        v.vr_ncpus = static_cast<int32_t>(ncpu > 0 ? ncpu : 1);
        call.ok(sizeof(qorsim_iover_t));
        return outcome::done;
    });

    s.on_hook(hook::ASIC_REGS, [](connection &, hook_call &k) {
        static const uint8_t zeros[1024] = {};
        k.put(slot::one, zeros, sizeof(zeros));
        k.result = 0;
        return outcome::done;
    });
    s.on_hook(hook::SERIES, [&s](connection &, hook_call &k) {
        int32_t series = static_cast<int32_t>(s.opts().series);
        k.put(slot::one, series);
        k.result = 0;
        return outcome::done;
    });
}

} // namespace qorsim
