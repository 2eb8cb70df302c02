// Stands in for the power-fail branch of the fresh start until the replay
// of saves exists: an online node whose save of the memory log holds a
// generation stops the attempt, so that no save is cleared unread.  Only
// the fixed part of the save's record is fetched.
#include "qor_ioctl.h"
#include "qor_status.h"
#include "toc_choose.h"
#include "toc_kinfo.h"
#include "wextor_state.h"

extern "C" status_t toc_pfail_interim_guard(toc_info_t *)
{
    uint32_t online = wextor_online_nodes();
    bool found = false;
    auto *tli = static_cast<toclog_info_t *>(ioctl_alloc(SCCMD_TOCLOG_RETRIEVEPFAILINFO, TOCLOG_INFO_HDR));
    for (int n = 0; n < WEXTOR_NODES && !found; n++) {
        if (!((online >> n) & 1u))
            continue;
        ioctl_reinit(tli, SCCMD_TOCLOG_RETRIEVEPFAILINFO, TOCLOG_INFO_HDR);
        tli->tli_hdr.io_node = static_cast<node_t>(n);
        found = ioctl_check(tli) >= 0 && tli->tli_generation != 0;
    }
    ioctl_free(&tli);
    if (!found)
        return 0;
    clear_startup_tocs();
    append_fake_toc_desc("Powerfail save found; its replay is not built yet.");
    return TE_NOTREADY;
}
