// The TOC server's state record: the global instance and scratch
// instances for the tool modes and dump reads, set up by toc_info_init.
// The daemon's own instance also gets the pool "toc_pool", its node number
// and an event asking the system manager for write-order hints.
#include "toc_info.h"

#include <cstdlib>
#include <cstring>

#include "em_evt.h"
#include "em_post.h"
#include "evt_types.h"
#include "qor_textconv.h"
#include "qor_thdpool.h"
#include "toc_index.h"
#include "wextor_state.h"

namespace {

void init_full(toc_info_t *ti)
{
    qor_mutex_init(&ti->ti_pool_mtx);
    qor_cv_init(&ti->ti_pool_cv);
    ti->ti_pool = qor_thdpool_create(1, 16, 2, 0, -1, "toc_pool", nullptr, nullptr);
    cstate_t cs;
    wextor_read_cstate(&cs);
    ti->ti_my_node = cs.cs_mynode;
}

void ask_for_hints()
{
    evt_t *e = evt_alloc(EVT_SEV_DEBUG, EVT_HALVEX_CLASS, EVT_WEXTOR_NEEDSHINTS, EVT_HDR_LEN);
    (void)evt_post(e);
    evt_free(e, EVT_HDR_LEN);
}

} // namespace

extern "C" {

toc_info_t sys_tocinfo;

void toc_info_init(toc_info_t *ti, int full)
{
    ti->ti_my_node = TI_NO_NODE;
    if (full)
        init_full(ti);
    ti->ti_state = TS_INITING;
    ti->ti_tocgen = 0;
    init_toc_locations(ti);
    qor_mutex_init(&ti->ti_disks_mtx);
    {
        qor::mutex_guard g(&ti->ti_disks_mtx);
        wextor_init_disks_by_wwn(ti);
        for (toc_info_disk_t &d : ti->ti_disks) {
            d.tid_id = NODSK;
            d.tid_toc_state = 2;
            d.tid_last_known_loop = TI_NO_LOOP;
            d.tid_looks_gone = 0;
        }
    }
    ti->ti_startup_pct = 60;
    ti->ti_pfail_pct = -1;
    ti->ti_warn_pct = 70;
    ti->ti_err_pct = 60;
    ti->ti_checkpoint_pct = 65;
    ti->ti_need_hints = 1;
    ti->ti_pdch_per_marker = -1;
    ti->ti_slow_disk_pct = 10;
    ti->ti_slow_disks = 0;
    ti->ti_new_log_start = 0xFFFFFFFFu;
    ti->ti_log_size = 0;
    if (full)
        ti->ti_log_size = toc_log_len(static_cast<int>(get_sys_series()));
    if (full)
        ask_for_hints();
}

toc_info_t *toc_info_alloc(void)
{
    auto *ti = static_cast<toc_info_t *>(calloc(1, sizeof(toc_info_t)));
    if (ti != nullptr)
        toc_info_init(ti, 0);
    return ti;
}

void toc_info_free(toc_info_t *ti)
{
    if (ti == nullptr)
        return;
    free(ti->ti_toc);
    toc_index_free(ti);
    free(ti);
}

} // extern "C"
