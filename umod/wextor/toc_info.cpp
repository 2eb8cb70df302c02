// The TOC server's state record: the global instance and scratch
// instances for the tool modes and dump reads, set up by toc_info_init.
#include "toc_info.h"

#include <cstdlib>
#include <cstring>

#include "qor_textconv.h"

extern "C" {

toc_info_t sys_tocinfo;

void toc_info_init(toc_info_t *ti, int full)
{
    ti->ti_my_node = TI_NO_NODE;
    ti->ti_state = TS_INITING;
    ti->ti_tocgen = 0;
    qor_mutex_init(&ti->ti_disks_mtx);
    for (toc_info_disk_t &d : ti->ti_disks) {
        d.tid_id = NODSK;
        d.tid_toc_state = 2;
        d.tid_last_known_loop = TI_NO_LOOP;
        d.tid_looks_gone = 0;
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
    free(ti);
}

}  // extern "C"
