/*
 * The cluster monitor of a consumer (the detached thread
 * "monitor_cluster"): waits for the cluster to form, then, at every
 * membership change, dispatches a getter for each node that came online.
 * Nodes that leave are not followed: their getter ends when its fetch
 * fails.  A node that leaves and returns is started again, since the
 * served set becomes the online mask at every round.
 *
 * A failed change request is logged once per distinct failure, not at
 * every retry; after a failure that says the device is gone the monitor
 * waits before asking again, 10 ms doubling up to 1 s.
 */
#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "evt_consumer_impl.h"
#include "qor_print.h"
#include "qor_status.h"

namespace {

constexpr int cichange_retry_status = 12;
constexpr useconds_t gone_wait_first_us = 10000, gone_wait_max_us = 1000000;

/* A failure after which the device no longer answers. */
bool device_gone(int rc, int e)
{
    return rc < 0 && (e == ENODEV || e == ENXIO || e == EBADF);
}

struct cichange_failure {
    int rc, err;
    status_t status;
    bool operator==(const cichange_failure &) const = default;
};

/* The cluster state; a tolerated failure (node down) reads as no node. */
cstate_t read_state(em_cl_cinfo_t *ci)
{
    ioctl_reinit(ci, SCCMD_GETCINFO, sizeof(*ci));
    ci->hdr.io_srctype = IO_TYPE_NOTDEFINED;
    if (ioctl_check(ci) < 0)
        return cstate_t{};
    return ci->cs;
}

cstate_t wait_for_cluster()
{
    auto *ci = static_cast<em_cl_cinfo_t *>(ioctl_alloc(SCCMD_GETCINFO, sizeof(em_cl_cinfo_t)));
    cstate_t cs = read_state(ci);
    while (cs.cs_online == 0) {
        qor_print("Waiting for cluster to form.\n");
        sleep(2);
        cs = read_state(ci);
    }
    ioctl_free(&ci);
    return cs;
}

/* Issues SCCMD_CICHANGE until it answers the change from cur. */
cstate_t wait_for_change(em_cl_cichange_t *cc, const cstate_t &cur)
{
    cichange_failure last{0, 0, 0};
    useconds_t gone_wait = 0;
    for (;;) {
        ioctl_reinitn(cc, SCCMD_CICHANGE, sizeof(*cc));
        cc->hdr.io_srctype = IO_TYPE_NOTDEFINED;
        cc->cc_cur = cur;
        int rc = ioctl_call(cc);
        if (rc >= 0 && cc->hdr.io_status == 0)
            return cc->cc_cur;
        int e = errno;
        if (rc < 0 && e == EIO && cc->hdr.io_status == cichange_retry_status) {
            usleep(100);
            continue;
        }
        cichange_failure now{rc, e, cc->hdr.io_status};
        if (!(now == last))
            qor_print("Error from SCCMD_CICHANGE ioctl: %d, %d\n", rc, e);
        last = now;
        if (!device_gone(rc, e)) {
            gone_wait = 0;
            continue;
        }
        gone_wait = gone_wait == 0 ? gone_wait_first_us : std::min(gone_wait * 2, gone_wait_max_us);
        usleep(gone_wait);
    }
}

void start_getters(evt_usr_consumer *c, cluster_t start)
{
    for (int n = 0; n < EM_MAX_NODES; n++) {
        if (!(start & (1u << n)))
            continue;
        qor_print("Node %d is up - creating thread.\n", n);
        qor_print("Dispatching thread for %d\n", n);
        if (qor_thdpool_dispatch(c->thread_pool, evt_getter, &c->getter_args[n]) != 0)
            qor_panic("Failed to dispatch a thread to handle events from node %d\n", n);
    }
}

} // namespace

extern "C" int monitor_cluster(void *arg)
{
    auto *c = static_cast<evt_usr_consumer *>(arg);
    {
        qor::mutex_guard g(&c->lock);
        c->c_tid = getpid();
    }
    cstate_t cur = wait_for_cluster();
    c->my_node = cur.cs_mynode;
    auto *cc = static_cast<em_cl_cichange_t *>(ioctl_alloc(SCCMD_CICHANGE, sizeof(em_cl_cichange_t)));
    cluster_t served = 0;
    for (;;) {
        cluster_t start = static_cast<cluster_t>(cur.cs_online & ~served);
        qor_print("emlib: new cluster membership: 0x%x\n", static_cast<unsigned>(cur.cs_online));
        served = cur.cs_online;
        start_getters(c, start);
        cur = wait_for_change(cc, cur);
    }
}
