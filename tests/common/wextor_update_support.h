// Helpers of the tests and benchmarks of the TOC update path: one FAKE
// record as a change record, and the TOC server's state in this process
// (an empty diskless image, the settings buffers and pool, the log length)
// so that updates, the memory log and the flusher run on a simulated cluster.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qor_textconv.h"
#include "qor_thdpool.h"
#include "toc_update.h"
#include "wextor_cli.h"
#include "wextor_state.h"

namespace wx_test {

// The addition or replacement of FAKE record `id` with data_len bytes of fill.
inline std::vector<uint8_t> fake_update(uint32_t id, uint32_t data_len, uint8_t fill = 0x5A)
{
    std::vector<uint8_t> u(sizeof(mcts_updatetoc_marker_t) + TM_SIZE + 8 + data_len, fill);
    mcts_updatetoc_marker_t e{};
    e.type = FAKE_TYPE;
    e.id[0] = id;
    e.marker_length = TM_SIZE + 8 + data_len;
    memcpy(u.data(), &e, sizeof e);
    toc_marker_t m{TM_STRUCT_ID, FAKE_TYPE, 0, static_cast<uint16_t>(8 + data_len)};
    memcpy(u.data() + sizeof e, &m, TM_SIZE);
    uint32_t head[2] = {id, data_len};
    memcpy(u.data() + sizeof e + TM_SIZE, head, sizeof head);
    return u;
}

// The server's state after wextor_init(0), with the device open; the
// initial events count as handled unless a test starts the handler.
inline void inprocess_server(uint32_t online, bool events_handled = true)
{
    toc_info_t &ti = sys_tocinfo;
    toc_ctl_alloc(512);
    qor_mutex_init(&ti.ti_pool_mtx);
    qor_cv_init(&ti.ti_pool_cv);
    ti.ti_pool = qor_thdpool_create(1, 16, 2, 0, -1, "toc_pool", nullptr, nullptr);
    ti.ti_log_size = toc_log_len(static_cast<int>(get_sys_series()));
    ti.ti_toc = static_cast<toc_header_t *>(calloc(1, 8388608));
    ti.ti_toc_alloc_size = 8388608;
    ti.ti_toc->th_struct_id = TH_STRUCT_ID;
    ti.ti_toc->th_version = TH_VER_LATEST;
    ti.ti_state = TS_READY;
    ti.ti_initial_events_handled = events_handled ? 1 : 0;
    wextor_set_online_nodes(online);
}

} // namespace wx_test
