// toc_event_probe: the TOC server's event handler on a simulated cluster,
// as node 0 (QOR_DEVICE), over a diskless TOC holding disk 5's chunklet
// lists and logical disk 100 (24 chunklets, sets of 2), which every online
// kernel learns with owner 1 and backup 2.  Prints "ready" once the
// initial events are handled, then the handler's lines until killed.
// Built in the tree for the demo and by-hand runs, not delivered.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "em_post.h"
#include "ld_fab.h"
#include "qor_ioctl.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_textconv.h"
#include "qor_toc.h"
#include "toc_events.h"
#include "toc_update.h"
#include "wextor_cli.h"
#include "wextor_state.h"

namespace {

toc_info_t &ti = sys_tocinfo;
constexpr uint32_t chunklets = 24;

status_t apply_records()
{
    ld_fab::bytes u = ld_fab::records_update(chunklets);
    char erbuf[TOC_UPD_ERBUF_LEN] = {};
    return apply_updates(u.data(), static_cast<uint32_t>(u.size()), erbuf);
}

// Logical disk 100 into the kernel of node n.
bool define_ld(node_t n)
{
    return ld_fab::define_on(n, chunklets, 1, 2);
}

} // namespace

int main()
{
    qor_print_use_timestamp = 0;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (sc_open_try() != 1) {
        fprintf(stderr, "toc_event_probe: no control device\n");
        return 1;
    }
    em_producer_init();
    wextor_init(1);
    cstate_t cs;
    wextor_read_cstate(&cs);
    {
        qor::mutex_guard g(&toc_mtx);
        wextor_set_online_nodes(cs.cs_online);
        ti.ti_log_size = toc_log_len(static_cast<int>(get_sys_series()));
        ti.ti_toc = static_cast<toc_header_t *>(calloc(1, 8388608));
        ti.ti_toc_alloc_size = 8388608;
        ti.ti_toc->th_struct_id = TH_STRUCT_ID;
        ti.ti_toc->th_version = TH_VER;
        ti.ti_state = TS_READY;
        if (apply_records() != TE_PASS)
            return 1;
    }
    for (node_t n = 0; n < 8; n++)
        if ((cs.cs_online & (1u << n)) && !define_ld(n))
            return 1;
    start_wextor_evt_handler();
    for (;;) {
        {
            qor::mutex_guard g(&toc_mtx);
            if (ti.ti_initial_events_handled)
                break;
        }
        usleep(10000);
    }
    printf("ready: TOC generation %u\n", ti.ti_toc->th_generation);
    for (;;)
        pause();
}
