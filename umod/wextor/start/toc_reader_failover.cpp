// The failover read: the TOC of a server that ended, rebuilt from the
// memory log the kernels kept (over a disk's base, or from the log alone
// when its newest header names no base), or without a memory log from a
// disk whose newest header holds the recorded generation or the next.
// Finding none starts the power-fail of the cluster unless the touch file
// "nopfailonnofailovertoc" forbids it.
#include <cstring>

#include "em_components.h"
#include "em_evt.h"
#include "em_text.h"
#include "evt_types.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_toc.h"
#include "toc_read.h"
#include "toc_reader.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

// The disks, or null after starting the power-fail when there is none.
trdl_t *failover_disks()
{
    trdl_t *list = build_list_of_pds();
    if (list == nullptr) {
        qor_print("No disks found\n");
        wextor_immediate_pfail();
    }
    return list;
}

// With no disk to name, the node, handle and WWN go in as TOC_NO_NODE, 0 and 0, and the analysis
// gets a null disk. No label is read on this path, so the sysid comes from wextor_system_sysid()
// instead.
status_t read_from_memory_log_alone(toc_info_t *ti)
{
    toc_header_t *image = nullptr;
    char reason[TOC_REASON_LEN] = "";
    status_t st = read_toc(ti, TOC_NO_NODE, 0, 0, nullptr, &image, 0, reason);
    if (st != 0)
        return st;
    // wextor_analyze_toc is given no image, only ti, so the image has to hang on ti_toc first; a
    // failed analysis takes it off again through toc_discard_image.
    ti->ti_toc = image;
    st = wextor_analyze_toc(ti, nullptr, nullptr, nullptr);
    if (st == 0)
        ti->ti_sysid = wextor_system_sysid();
    else
        toc_discard_image(ti);
    return st;
}

} // namespace

extern "C" {

// A return of 0 leaves an image in ti_toc that is read but not yet analyzed; the caller must
// analyze it or discard it before trying the next disk. A return of 1 means this disk is passed
// over.
status_t toc_lookup_proc_failover(toc_info_t *ti, trdl_t *disk)
{
    if (read_label(disk->trdl_node, disk->trdl_handle, &disk->trdl_label) != 0)
        return 1;
    if (check_label_sanity(disk->trdl_wwn, &disk->trdl_label) != 0) {
        toc_post_invalid_label(disk->trdl_wwn);
        return 1;
    }
    toc_header_t h;
    uint32_t version = 0;
    status_t st = check_read_toc_header(ti, disk->trdl_node, disk->trdl_handle, nullptr, &h, &version);
    // Status 150 skips the disk silently, while any other failure also posts an invalid-header
    // event for its WWN.
    if (st == 150)
        return 1;
    if (st != 0) {
        toc_post_invalid_header(disk->trdl_wwn);
        return 1;
    }
    // With a recorded generation of 41, a disk at 41 or 42 is taken and one at 40 or 43 is passed
    // over. When a memory log is present the check does not apply.
    if (!memory_log_present && h.th_generation != ti->ti_tocgen && h.th_generation != ti->ti_tocgen + 1)
        return 1;
    toc_header_t *image = nullptr;
    char reason[TOC_REASON_LEN] = "";
    if (read_toc(ti, disk->trdl_node, disk->trdl_handle, disk->trdl_wwn, nullptr, &image, 0, reason) != 0)
        return 1;
    // The system's identity is copied only once read_toc has succeeded, so a disk rejected earlier
    // changes neither sysid nor name.
    ti->ti_sysid = disk->trdl_label.lh_sysid;
    memcpy(ti->ti_sysname, disk->trdl_label.lh_sysname, sizeof(ti->ti_sysname));
    evt_comp_printf(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, COMP_SW_TOC, h.th_generation,
                    COMP_UNDEFINED, 0, "Using TOC from WWN %016LX: gen:%u\n",
                    static_cast<unsigned long long>(disk->trdl_wwn), h.th_generation);
    ti->ti_toc = image;
    return 0;
}

status_t scan_for_failover_toc(toc_info_t *ti)
{
    if (memory_log_has_baseless_toc(ti))
        return read_from_memory_log_alone(ti);
    trdl_t *list = failover_disks();
    wextor_brief_print(6, "Last TOC header recorded at offset %d\n", ti->ti_last_log_pos);
    status_t result = 1;
    // The first disk whose TOC reads and analyzes ends the loop; an empty list skips it and leaves
    // the result at 1.
    for (trdl_t *d = list; d != nullptr && result != 0; d = d->trdl_next) {
        toc_header_t *image = nullptr;
        char reason[TOC_REASON_LEN] = "";
        if (read_toc(ti, d->trdl_node, d->trdl_handle, d->trdl_wwn, nullptr, &image, 0, reason) != 0)
            continue;
        ti->ti_toc = image;
        // The label must be read before the analysis, which is handed this disk entry; the &&
        // keeps that order and skips the analysis when the label fails.
        if (read_label(d->trdl_node, d->trdl_handle, &d->trdl_label) == 0 &&
            wextor_analyze_toc(ti, nullptr, nullptr, d) == 0) {
            // This flag makes get_toc_failover choose TS_WAITING_FOR_WRITE over TS_READY.
            ti->ti_need_checkpoint = 1;
            result = 0;
        } else {
            toc_discard_image(ti);
        }
    }
    free_list_of_pds(list);
    return result;
}

status_t scan_for_old_failover_toc(toc_info_t *ti)
{
    trdl_t *list = failover_disks();
    wextor_brief_print(5, "Recorded failover tocgen is %d\n", ti->ti_tocgen);
    status_t result = 1;
    for (trdl_t *d = list; d != nullptr && result != 0; d = d->trdl_next) {
        if (toc_lookup_proc_failover(ti, d) != 0)
            continue;
        if (wextor_analyze_toc(ti, nullptr, nullptr, d) == 0)
            result = 0;
        else
            toc_discard_image(ti);
    }
    free_list_of_pds(list);
    return result;
}

status_t get_toc_failover(toc_info_t *ti)
{
    // Only the first attempt sets the flag and wakes the waiters on toc_cv, before any disk is
    // read.
    if (!ti->ti_get_toc_tried) {
        ti->ti_get_toc_tried = 1;
        qor_cv_broadcast(&toc_cv);
    }
    status_t st = memory_log_present ? scan_for_failover_toc(ti) : scan_for_old_failover_toc(ti);
    if (st != 0) {
        qor_print("Could not find valid failover TOC!\n");
        if (!wextor_touch_file_exists("nopfailonnofailovertoc"))
            wextor_immediate_pfail();
        return 1;
    }
    qor_print("Successfully read TOC generation %d\n", ti->ti_toc->th_generation);
    // The state is set before the broadcast so that woken waiters find the new value.
    ti->ti_state = ti->ti_need_checkpoint ? TS_WAITING_FOR_WRITE : TS_READY;
    qor_cv_broadcast(&toc_cv);
    return 0;
}

} // extern "C"
