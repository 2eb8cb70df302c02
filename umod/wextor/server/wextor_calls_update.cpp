// The update call (524): readiness, the waits for the flusher around it
// and the update itself; and the shutting-down call (535), which waits for
// the disks and leaves the shutdown marker on every online node.
//
// The request is outside input: its change records must lie inside the
// bytes it holds, and a caller's update may not use the server's own
// keep-the-stored-record flag.
#include <cstdio>
#include <cstdlib>

#include "qor_mcall_server.h"
#include "qor_print.h"
#include "qor_status.h"
#include "toc_update.h"
#include "wextor_clock.h"
#include "wextor_mcall_update.h"
#include "wextor_state.h"

namespace {

constexpr uint32_t head = sizeof(mcts_updatetoc_t);

void set_text(mcall_t *hdr, const char *text)
{
    snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "%s", text);
}

// Waits for TS_READY; TE_POWERFAIL when the server power-fails instead.
status_t wait_until_ready(mcall_t *hdr) REQUIRES(toc_mtx)
{
    for (;;) {
        wextor_state_t s = sys_tocinfo.ti_state;
        if (s == TS_READY)
            return TE_PASS;
        if (s == TS_PFAILING) {
            set_text(hdr, "Initiate powerfail");
            return TE_POWERFAIL;
        }
        qor_print(s == TS_INITING ? "Waiting for TOC to be read.\n" : "Waiting for TOC recheckpoint.\n");
        wextor_toc_cv_wait();
    }
}

bool request_holds_records(mcall_t *hdr)
{
    if (hdr->mc_size < head)
        return mcall_invlen(hdr, head) == 0;
    auto *r = reinterpret_cast<mcts_updatetoc_t *>(hdr);
    if (r->tsut_markers_length <= hdr->mc_size - head)
        return true;
    snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "Invalid TOC update entry at offset %u.",
             hdr->mc_size - head);
    return false;
}

} // namespace

extern "C" {

status_t mcall_updatetoc(mcall_t **hdr)
{
    mcall_t *h = *hdr;
    toc_info_t *ti = &sys_tocinfo;
    if (ti->ti_disable_updates) {
        set_text(h, "Updates disabled.");
        return TE_FAIL;
    }
    if (!request_holds_records(h))
        return TE_INVALID;
    auto *r = reinterpret_cast<mcts_updatetoc_t *>(h);
    status_t status = wait_until_ready(h);
    if (status != TE_PASS)
        return status;
    if (r->tsut_sync_before)
        sync_flusher(0);
    qor_print("   Starting new toc update from halvex\n");
    double start = wextor_now_seconds();
    r->tsut_need_hints = static_cast<qor_u32>(ti->ti_need_hints);
    toc_update_from_caller(1);
    status = apply_updates(r->tsut_markers, r->tsut_markers_length, h->mc_ertxt);
    toc_update_from_caller(0);
    if (status == TE_NOSPACE)
        set_text(h, "Not enough space remaining on disk to write out the TOC");
    else if (status == TE_POWERFAIL)
        set_text(h, "Initiate powerfail");
    if (r->tsut_sync_after)
        sync_flusher(1);
    qor_print("   Finished with toc update from halvex in %1.2f seconds, generation now %d\n",
              wextor_now_seconds() - start, static_cast<int>(ti->ti_tocgen));
    return status;
}

status_t mcall_shutting_down(mcall_t **)
{
    sys_tocinfo.ti_shutting_down = 1;
    qor_print("Received notification from halvex that we are shutting down.\n");
    sync_flusher(0);
    set_toc_shutdown_flag();
    return TE_PASS;
}

} // extern "C"
