// The consistency check of the injection actions: every logical disk of
// the TOC against the chunklet states its owner's and first backup's
// kernels report (LDCMD_CONCHECK), with the failure style of the injection.
//
// Bounds: a reply's chunklet count is taken only up to the count sent and
// to the server's map; a kernel state of cs_none or above cs_svcmag has no
// TOC state to compare with, so its state comparison is skipped.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "qor_ioctl.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "qor_toc.h"
#include "toc_index.h"
#include "toc_inject.h"
#include "toc_records_gen.h"
#include "toc_walk.h"
#include "wextor_ldcmd.h"
#include "wextor_state.h"

namespace {

constexpr uint8_t no_node = 253;

// The state the TOC keeps for a kernel state; cs_none when there is none.
uint32_t toc_state_of(int32_t k)
{
    switch (k) {
    case cs_normal:
    case cs_passthru: return cs_normal;
    case cs_failed:
    case cs_logging:
    case cs_playback: return cs_failed;
    case cs_pinned:
    case cs_pinned_playback: return cs_pinned;
    case cs_svcmag: return cs_svcmag;
    default: return cs_none;
    }
}

void fail(int style)
{
    if (style == 0 || style == 2) {
        wextor_inj_host.panic("Consistency check failed.");
    } else if (style == 3) {
        qor_print("Consistency check failed - panicing system.\n");
        sync();
        wextor_inj_panic_cluster();
    }
}

// The per-chunklet flag checks, in their order, each with its text.
struct flag_check {
    bool (*set)(const lcchunk_t &);
    const char *text;
};
const flag_check flag_checks[] = {
    {[](const lcchunk_t &c) { return c.lcc_bu_holdoffio != 0; },
     "Consistency check failed: On node %d, ch_backup_holdoffio for LD %d chunklet %d is nonzero.\n"},
    {[](const lcchunk_t &c) { return c.lcc_reqstate != cs_none; },
     "Consistency check failed: On node %d, ch_reqstate is not cs_none for LD %d chunklet %d.\n"},
    {[](const lcchunk_t &c) { return c.lcc_backup_holdoffio != 0; },
     "Consistency check failed: On node %d, ch_backup_holdoffio is set for LD %d chunklet %d.\n"},
    {[](const lcchunk_t &c) { return c.lcc_arcnt_holdoffio != 0; },
     "Consistency check Failed: On node %d, ch_arcnt_holdoffio is set for LD %d chunklet %d.\n"},
    {[](const lcchunk_t &c) { return c.lcc_errhandled_sreq != 0; },
     "Consistency check Failed: On node %d, ch_errhandled_sreq is set for LD %d chunklet %d.\n"},
    {[](const lcchunk_t &c) { return c.lcc_pbdone_sreq != 0; },
     "Consistency check Failed: On node %d, ch_pbdone_sreq is set for LD %d chunklet %d.\n"},
    {[](const lcchunk_t &c) { return c.lcc_prs_holdoffio != 0; },
     "Consistency check Failed: On node %d, ch_prs_holdoffio is set for LD %d chunklet %d.\n"},
};

void check_node(const toc_ld_entry_t *ld, const ld_info_t *info, int node, int style)
{
    uint32_t count = ld->tl_num_chunklets;
    void *buf =
        ioctl_alloc(LDCMD_CONCHECK, static_cast<qor_u32>(sizeof(ldconcheck_t) + sizeof(lcchunk_t) * count));
    auto *lc = static_cast<ldconcheck_t *>(buf);
    lc->lc_hdr.io_node = static_cast<node_t>(node);
    lc->lc_ldid = ld->tl_id;
    lc->lc_chunkcount = count;
    if (ioctl_check(buf) < 0) { // the node is down or power-failing
        ioctl_free(&buf);
        return;
    }
    lc = static_cast<ldconcheck_t *>(buf);
    uint32_t n = std::min({lc->lc_chunkcount, count, info->pdmap_allocated});
    int id = static_cast<int>(ld->tl_id);
    for (uint32_t i = 0; i < n; i++) {
        const lcchunk_t &c = lc->lc_chunks[i];
        uint32_t want = toc_state_of(c.lcc_cstate);
        if (want != cs_none && want != info->pdmap_entries[i].kstate) {
            qor_print("Consistency check failed: Disagreement between wextor and node %d of state of LD %d "
                      "chunklet %d\n",
                      node, id, static_cast<int>(i));
            fail(style);
        }
        for (const flag_check &f : flag_checks)
            if (f.set(c)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral" // the texts of flag_checks
                qor_print(f.text, node, id, static_cast<int>(i));
#pragma GCC diagnostic pop
                fail(style);
            }
    }
    ioctl_free(&buf);
}

void check_all(int style)
{
    toc_info_t *ti = &sys_tocinfo;
    toc_marker_walk_t w;
    toc_marker_ref_t m;
    if (toc_image_walk_init(&w, ti->ti_toc, ti->ti_toc_alloc_size) != TOC_WALK_OK)
        return;
    while (toc_marker_next(&w, &m) == TOC_WALK_OK) {
        const auto *ld = static_cast<const toc_ld_entry_t *>(toc_record_as(&m, LD_TYPE));
        if (ld == nullptr)
            continue;
        ld_info_t *ld_info = get_ld_info(ti, ld->tl_id);
        QOR_ASSERT(ld_info != NULL);
        for (uint8_t node : {ld->tl_owner, ld->tl_backup})
            if (node != no_node)
                check_node(ld, ld_info, node, style);
    }
}

} // namespace

extern "C" {

unsigned int do_wextor_check_consistency(void *, qor_inj_t *inj, inj_action_t *)
{
    int style = inj->inj_ifp.inj_value;
    return wextor_inj_with_toc([style] {
        qor_print("Checking consistency...\n");
        check_all(style);
        qor_print("Consistency check completed successfully.\n");
        return 0u;
    });
}

} // extern "C"
