/*
 * The ioctl size test: one SCCMD_VERSION buffer of a chosen size sent to a
 * node, timed; also offered as an action of an injection table, which sizes
 * it by the injection's device count in KiB.
 */
#include <time.h>

#include "qor_inject.h"
#include "qor_ioctl.h"
#include "qor_print.h"

static qor_u64 now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qor_u64>(ts.tv_sec) * 1000 + static_cast<qor_u64>(ts.tv_nsec) / 1000000;
}

extern "C" void ioctl_size_test(node_t node_id, int size)
{
    if (size < static_cast<int>(sizeof(iover_t)))
        return;
    void *buf = ioctl_alloc(SCCMD_VERSION, static_cast<qor_u32>(size));
    qor_u64 start = now_ms();
    qor_u32 out_mask = ioctl_allnodes(buf, node_id < 32 ? 1u << node_id : 0);
    int took = static_cast<int>(now_ms() - start);
    qor_print("ioctl size %d bytes took %dmsec out_mask %d\n", size, took, static_cast<int>(out_mask));
    ioctl_free(&buf);
}

extern "C" unsigned int mia_ioctl_test(void *context, qor_inj_t *inj, inj_action_t *action)
{
    (void)context;
    (void)action;
    qor_u32 count = inj->inj_ifp.inj_device_count;
    if (count >= 1 && count <= 65535)
        ioctl_size_test(static_cast<node_t>(inj->inj_ifp.inj_device_id & 0xFF),
                        static_cast<int>(count * 1024));
    return 0;
}
