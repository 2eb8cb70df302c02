// The action list: kernel commands and event re-posts held back until the
// batch's TOC changes are committed, then sent in order.  A command for
// several nodes runs as one "toc_pool" job per node (the highest node's job
// owns the queued copy, every other job a copy of its own) while this
// thread, holding toc_mtx, waits on ti_pool_cv for ti_ioctl_proc_active 0.
#include <cstdlib>
#include <cstring>

#include "em_post.h"
#include "qor_inject.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_thdpool.h"
#include "toc_inject_points.h"
#include "toc_internal.h"
#include "wextor_ldcmd.h"
#include "wextor_state.h"

namespace {

constexpr int bounce_class = EVT_HALVEX_CLASS | EVT_STATUS_MOD_CLASS;

// The list has no lock of its own; handle_batch appends to it and drains it with toc_mtx held.
// Both pointers are null when it is empty, and items leave in the order they came, which the
// hold-off protocol relies on.
ts_evt_list_t *act_head;
ts_evt_list_t *act_tail;

// Stores data as given. For a command that is a heap copy the list must free; for an event it is a
// borrowed pointer into the batch, which has to outlive the item.
ts_evt_list_t *append_action(int type, void *data, uint32_t nodemask, node_t orig, int inj_val)
{
    auto *a = static_cast<ts_evt_list_t *>(calloc(1, sizeof(ts_evt_list_t)));
    QOR_ASSERT(a != nullptr);
    a->type = type;
    a->data = data;
    a->nodemask = nodemask;
    a->originating_node = orig;
    a->inj_val = inj_val;
    if (act_tail != nullptr)
        act_tail->next = a;
    else
        act_head = a;
    act_tail = a;
    return a;
}

// Unlinks the head before it is run. Clearing the tail with the last item matters: otherwise the
// next append would link to an item that has been freed.
ts_evt_list_t *pop_action()
{
    ts_evt_list_t *a = act_head;
    if (a != nullptr) {
        act_head = a->next;
        if (act_head == nullptr)
            act_tail = nullptr;
        a->next = nullptr;
    }
    return a;
}

// Copies io_total bytes, so a command's payload travels with its header and the caller may free
// its own buffer at once.
void *copy_ioctl(const void *hdr)
{
    const auto *h = static_cast<const iohdr_t *>(hdr);
    void *c = ioctl_allocn(h->io_cmd, h->io_total);
    memcpy(c, hdr, h->io_total);
    return c;
}

// Must come before the job runs, because wextor_ioctl_proc counts down at its end without checking
// who counted up.
void job_started(toc_info_t *ti)
{
    qor::mutex_guard g(&ti->ti_pool_mtx);
    ti->ti_ioctl_proc_active++;
}

// For a single node no copy is needed: the queued buffer itself is sent, and wextor_ioctl_proc
// frees it. The control block can sit on the stack since the call is synchronous.
void run_ioctl_here(toc_info_t *ti, void *hdr, node_t node, int panic_on_error)
{
    static_cast<iohdr_t *>(hdr)->io_node = node;
    wextor_ioctl_proc_ctl_t ctl = {panic_on_error, hdr};
    job_started(ti);
    wextor_ioctl_proc(&ctl);
}

// One job per node of the mask on the pool; returns once all finished.
void run_ioctl_fanout(toc_info_t *ti, void *queued, uint32_t mask, int panic_on_error)
{
    // Jobs keep pointers into this array, so the function must not return before the count has
    // dropped to 0.
    wextor_ioctl_proc_ctl_t ctl[WEXTOR_NODES];
    bool here[WEXTOR_NODES] = {};
    // Mask 0b1011 gives 31 - 28 = 3: nodes 0 and 1 get copies, node 3 the queued buffer. The loop
    // runs upwards, so all copies are made before the original goes to a job that frees it. A zero
    // mask would be undefined here; the caller sends only masks with two or more bits.
    int highest = 31 - __builtin_clz(mask);
    {
        // Held over the whole loop, so no job can count down until every node has been counted.
        qor::mutex_guard g(&ti->ti_pool_mtx);
        for (int n = 0; n < WEXTOR_NODES; n++) {
            if (!(mask & (1u << n)))
                continue;
            void *buf = n == highest ? queued : copy_ioctl(queued);
            static_cast<iohdr_t *>(buf)->io_node = static_cast<node_t>(n);
            ctl[n] = {panic_on_error, buf};
            ti->ti_ioctl_proc_active++;
            if (ti->ti_pool == nullptr || qor_thdpool_dispatch(ti->ti_pool, wextor_ioctl_proc, &ctl[n]) != 0)
                here[n] = true;
        }
    }
    // Nodes without a pool job run here, after the lock is released, because wextor_ioctl_proc
    // takes ti_pool_mtx itself. They are already in the count.
    for (int n = 0; n < WEXTOR_NODES; n++)
        if (here[n])
            wextor_ioctl_proc(&ctl[n]);
    qor::mutex_guard g(&ti->ti_pool_mtx);
    while (ti->ti_ioctl_proc_active > 0)
        qor_cv_wait(&ti->ti_pool_cv, &ti->ti_pool_mtx);
}

void run_ioctl_action(toc_info_t *ti, ts_evt_list_t *a)
{
    int inj_val = a->inj_val;
    qor_inj(TIP_BEFORE_IOCTL, &inj_val);
    // Bits beyond the node range are dropped; if none remain, the command is freed unsent.
    uint32_t mask = a->nodemask & ((1u << WEXTOR_NODES) - 1);
    int panic_on_error = a->type == TS_EVT_IOCTL;
    if (mask == 0) {
        ioctl_free(&a->data);
    } else if ((mask & (mask - 1)) == 0) {
        // Clearing the lowest bit tells one node from several: 0b0100 & 0b0011 is 0, so node 2 is
        // sent here, while 0b0110 & 0b0101 leaves 0b0100 and fans out.
        run_ioctl_here(ti, a->data, static_cast<node_t>(__builtin_ctz(mask)), panic_on_error);
    } else {
        run_ioctl_fanout(ti, a->data, mask, panic_on_error);
    }
    // Each path above has freed the buffer or handed it on, so the caller frees only the item.
    a->data = nullptr;
}

// The item's event passed on; both points see the item's injection value.
void bounce(const ts_evt_list_t *a, uint32_t before, uint32_t after, int severity, int type)
{
    auto *e = static_cast<evt_t *>(a->data);
    int inj_val = a->inj_val;
    qor_inj(before, &inj_val);
    evt_post_params(e, severity, bounce_class, type, e->total_len);
    // Set again because the first point received a pointer to the variable and may have changed
    // it.
    inj_val = a->inj_val;
    qor_inj(after, &inj_val);
}

// Reads flags from the command after the call, so it has to run before the buffer is freed.
void report_missing(const iohdr_t *h)
{
    if (h->io_cmd == LDCMD_RSETST) {
        const auto *r = reinterpret_cast<const ldrsetst_t *>(h);
        if (r->lrs_was_missing)
            qor_print("LDCMD_RSETST for LD %d on node %d ignored due to LD not being defined\n",
                      static_cast<int>(r->lrs_ldid), h->io_node);
    } else if (h->io_cmd == CHCMD_STATE) {
        const auto *c = reinterpret_cast<const chsetst_t *>(h);
        if (c->cst_was_missing)
            qor_print(
                "CHCMD_STATE for LD %d CH %d (PD %d CH %d) on node %d ignored due to LD not being defined\n",
                static_cast<int>(c->cst_ldid), static_cast<int>(c->cst_chnum), static_cast<int>(c->cst_pdid),
                static_cast<int>(c->cst_pdch), h->io_node);
    }
}

} // namespace

extern "C" {

// Copies the command, so the caller keeps and frees its own. An empty mask queues nothing.
void append_ioctl(void *hdr, node_t originating_node, uint32_t nodemask, int ignore_errors, int inj_val)
{
    if (nodemask == 0)
        return;
    append_action(ignore_errors ? TS_EVT_IOCTL_IGNOREERRORS : TS_EVT_IOCTL, copy_ioctl(hdr), nodemask,
                  originating_node, inj_val);
}

// Queues the event itself, not a copy; handle_batch frees its events only after the action list
// has been processed.
void append_halvex_evt(evt_t *evt, int type)
{
    append_action(type, evt, 0, evt->evt_id.nid, 0);
}

// Expects io_node to be set and the job to be counted already. It consumes the command buffer,
// whether run by a pool thread or by the caller.
void wextor_ioctl_proc(void *arg)
{
    auto *ctl = static_cast<wextor_ioctl_proc_ctl_t *>(arg);
    auto *h = static_cast<iohdr_t *>(ctl->iohdr);
    if (ctl->panic_on_error) {
        ioctl_check(h);
    } else if (ioctl_call(h) < 0 && h->io_status != ULV_NODE_DOWN && h->io_status != TE_POWERFAIL) {
        char text[IOCTL_ERRTEXT_LEN];
        qor_print("Ioctl error (will be ignored):\n%s", ioctl_errtext(h, text, "    "));
    }
    report_missing(h);
    // Freed before counting down: at 0 the waiting thread may leave run_ioctl_fanout, and ctl
    // lives on that thread's stack.
    ioctl_free(&ctl->iohdr);
    toc_info_t *ti = &sys_tocinfo;
    qor::mutex_guard g(&ti->ti_pool_mtx);
    if (--ti->ti_ioctl_proc_active == 0)
        qor_cv_broadcast(&ti->ti_pool_cv);
}

void process_ts_action_list(uint32_t online)
{
    toc_info_t *ti = &sys_tocinfo;
    while (ts_evt_list_t *a = pop_action()) {
        bool is_ioctl = a->type == TS_EVT_IOCTL || a->type == TS_EVT_IOCTL_IGNOREERRORS;
        // The range test comes first to keep the shift valid. With online 0b0101, an item from
        // node 1 is dropped and one from node 2 is run; items queued as TS_NODE_SERVER are not
        // tested.
        if (a->originating_node != TS_NODE_SERVER &&
            (a->originating_node >= WEXTOR_NODES || !(online & (1u << a->originating_node)))) {
            if (is_ioctl) {
                qor_print("Discarding ioctl because node %d is down\n", a->originating_node);
                ioctl_free(&a->data);
            } else {
                // Only the item is freed here, since the batch still has to acknowledge and free
                // the event.
                qor_print("Discarding event because node %d is down\n", a->originating_node);
            }
            free(a);
            continue;
        }
        switch (a->type) {
        case TS_EVT_IOCTL:
        case TS_EVT_IOCTL_IGNOREERRORS: run_ioctl_action(ti, a); break;
        case TS_EVT_MEDERR_EVT:
            bounce(a, TIP_BEFORE_EVT_MEDERR_BOUNCE, TIP_AFTER_EVT_MEDERR_BOUNCE, EVT_SEV_DEBUG,
                   EVT_MEDERR_HALVEX);
            break;
        case TS_EVT_LDRSTCR_EVT:
            bounce(a, TIP_BEFORE_EVT_LDRSETERR_BOUNCE, TIP_AFTER_EVT_LDRSETERR_BOUNCE, EVT_SEV_DEBUG,
                   EVT_RSETST_HALVEX);
            break;
        case TS_EVT_CHSTCR_EVT:
            bounce(a, TIP_BEFORE_EVT_CHSTCR_BOUNCE, TIP_AFTER_EVT_CHSTCR_BOUNCE, EVT_SEV_INFO, EVT_CHSTCR);
            break;
        default: qor_panic("Unrecognized action list type");
        }
        free(a);
    }
    act_tail = nullptr;
}

uint32_t ts_action_list_count(void)
{
    uint32_t n = 0;
    for (const ts_evt_list_t *a = act_head; a != nullptr; a = a->next)
        n++;
    return n;
}

} // extern "C"
