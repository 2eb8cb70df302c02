// toc_write_probe: the TOC server's disk writes on a simulated cluster, as
// node 0 (QOR_DEVICE): FAKE records applied to an empty TOC, a checkpoint,
// then a log round per further record, to the TOC disks named by disk id.
// Built in the tree for the demo and by-hand runs, not delivered.
//
//   toc_write_probe DISKS RECORDS
//     DISKS: the disk ids 1..DISKS (every one a TOC disk)
//     RECORDS: records before the checkpoint; two more follow as log rounds
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_textconv.h"
#include "toc_checkpoint.h"
#include "toc_fab.h"
#include "toc_update.h"
#include "toc_vwrite.h"
#include "wextor_cli.h"
#include "wextor_state.h"

namespace {

toc_info_t &ti = sys_tocinfo;

status_t apply_fake(uint32_t id, uint32_t data_len)
{
    std::vector<uint8_t> u =
        toc_fab::fake_update(id, std::vector<uint8_t>(data_len, static_cast<uint8_t>(id)));
    char erbuf[TOC_UPD_ERBUF_LEN] = {};
    return apply_updates(u.data(), static_cast<uint32_t>(u.size()), erbuf);
}

void setup(int disks)
{
    em_producer_init();
    wextor_init(1);
    cstate_t cs;
    wextor_read_cstate(&cs);
    wextor_set_online_nodes(cs.cs_online);
    ti.ti_log_size = toc_log_len(static_cast<int>(get_sys_series()));
    ti.ti_toc = static_cast<toc_header_t *>(calloc(1, 8388608));
    ti.ti_toc_alloc_size = 8388608;
    ti.ti_toc->th_struct_id = TH_STRUCT_ID;
    ti.ti_toc->th_version = TH_VER;
    ti.ti_toc->th_total_tocs = static_cast<uint32_t>(disks);
    ti.ti_state = TS_READY;
    toc_fab::toc_disks(&ti, disks, 0, PD_TS_INVALID);
}

void flush_round(bool checkpoint)
{
    ti.ti_unwritten_log_end_prewrite = ti.ti_unwritten_log_end;
    if (checkpoint)
        (void)do_checkpoint_toc(1);
    else
        write_log_to_log_area(ti.ti_unwritten_log_start, ti.ti_unwritten_log_end,
                              ti.ti_unwritten_last_header);
    ti.ti_unwritten_log_start = ti.ti_unwritten_log_end_prewrite;
    ti.ti_current_pheader_num++;
    printf("-- generation %u on %d of %u TOC disks\n", ti.ti_toc->th_generation, ti.ti_valid_tocs,
           ti.ti_toc->th_total_tocs);
}

} // namespace

int main(int argc, char **argv)
{
    int disks = argc == 3 ? atoi(argv[1]) : 0, records = argc == 3 ? atoi(argv[2]) : 0;
    if (disks < 1 || disks > 64 || records < 1 || records > 1000) {
        fprintf(stderr, "usage: toc_write_probe DISKS RECORDS\n");
        return 2;
    }
    qor_print_use_timestamp = 0;
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (sc_open_try() != 1) {
        fprintf(stderr, "toc_write_probe: no control device\n");
        return 1;
    }
    setup(disks);
    qor::mutex_guard g(&toc_mtx);
    for (int id = 1; id <= records; id++)
        if (apply_fake(static_cast<uint32_t>(id), 40) != TE_PASS)
            return 1;
    flush_round(true);
    for (int id = records + 1; id <= records + 2; id++) {
        if (apply_fake(static_cast<uint32_t>(id), id == records + 2 ? 1500 : 40) != TE_PASS)
            return 1;
        flush_round(false);
    }
    return 0;
}
