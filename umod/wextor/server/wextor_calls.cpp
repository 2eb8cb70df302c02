// The TOC calls served so far: the ping count (521), the status of the
// TOCs found (527), the wait for readiness (534), the tunables (536 to
// 538), and the answer of a call whose handler is not built yet.
#include <cstdio>
#include <cstring>

#include "qor_mcall_server.h"
#include "qor_status.h"
#include "wextor_mcall.h"
#include "wextor_state.h"

namespace {

bool server_not_ready(const toc_info_t &ti)
{
    return ti.ti_state == TS_UNINITED || ti.ti_state == TS_INITING || ti.ti_state == TS_WAITING_FOR_WRITE ||
           ti.ti_initial_events_handled == 0;
}

// A tunables request of the right length whose name ends inside its
// field; else nullptr with the text set.
mkvar_t *tvar_request(mcall_t *hdr)
{
    if (mcall_invlen(hdr, sizeof(mkvar_t)))
        return nullptr;
    auto *m = reinterpret_cast<mkvar_t *>(hdr);
    if (memchr(m->mkv_name, '\0', sizeof(m->mkv_name)) != nullptr)
        return m;
    snprintf(m->mkv_hdr.mc_ertxt, sizeof(m->mkv_hdr.mc_ertxt), "Variable name is not terminated.");
    return nullptr;
}

void describe_loaded_toc(mcts_status_t *s)
{
    const toc_info_t &ti = sys_tocinfo;
    s->tss_disks_examined = static_cast<qor_u32>(ti.ti_valid_tocs);
    toc_desc_t &d = s->tss_tocs[0];
    d.sysid = ti.ti_sysid;
    memcpy(d.sysname, ti.ti_sysname, sizeof(d.sysname) - 1);
    d.gen = ti.ti_tocgen;
    d.count = static_cast<qor_u32>(ti.ti_valid_tocs);
    d.total_pdcount = ti.ti_toc->th_total_tocs;
    d.valid = 1;
    d.modified_time = ti.ti_toc->th_modified_time;
    s->tss_tocs[1].count = 0;
}

void describe_startup_tocs(mcts_status_t *s)
{
    const toc_info_t &ti = sys_tocinfo;
    s->tss_disks_examined = static_cast<qor_u32>(ti.ti_disks_examined);
    s->tss_invalid_labels = static_cast<qor_u32>(ti.ti_invalid_labels);
    s->tss_invalid_toc_headers = static_cast<qor_u32>(ti.ti_invalid_toc_headers);
    int n = 0;
    for (const toc_desc_elem_t *e = sys_startup_tocs; e != nullptr && n < TOC_DESC_MAX; e = e->tde_next)
        s->tss_tocs[n++] = e->tde_desc;
    if (n < TOC_DESC_MAX)
        s->tss_tocs[n].count = 0;
}

} // namespace

extern "C" {

status_t mcall_ts_getevtping(mcall_t **hdr)
{
    if (mcall_invlen(*hdr, sizeof(mc_getevtping_t)))
        return TE_INVALID;
    reinterpret_cast<mc_getevtping_t *>(*hdr)->mep_pingnum =
        static_cast<qor_u32>(sys_tocinfo.ti_last_evt_ping);
    return TE_PASS;
}

status_t mcall_tsstatus(mcall_t **hdr)
{
    // The reply is built in a buffer of its full size, whatever arrived.
    constexpr size_t size = sizeof(mcts_status_t);
    realloc_reply_n(hdr, (size + 63) / 64 * 64, sizeof(mcall_t));
    auto *s = reinterpret_cast<mcts_status_t *>(*hdr);
    memset(reinterpret_cast<char *>(s) + sizeof(mcall_t), 0, size - sizeof(mcall_t));
    s->tss_hdr.mc_size = static_cast<qor_u32>(size);
    if (sys_tocinfo.ti_toc != nullptr)
        describe_loaded_toc(s);
    else
        describe_startup_tocs(s);
    return TE_PASS;
}

status_t mcall_waitforready(mcall_t **) REQUIRES(toc_mtx)
{
    while (server_not_ready(sys_tocinfo))
        wextor_toc_cv_wait();
    return TE_PASS;
}

status_t mcall_tvar_set(mcall_t **hdr)
{
    mkvar_t *m = tvar_request(*hdr);
    return m ? qor_mkvar_set(qor_tvar_table, m->mkv_name, m->mkv_data, m->mkv_hdr.mc_ertxt) : TE_INVALID;
}

status_t mcall_tvar_get(mcall_t **hdr)
{
    mkvar_t *m = tvar_request(*hdr);
    return m ? qor_mkvar_get(qor_tvar_table, m->mkv_name, &m->mkv_data, m->mkv_hdr.mc_ertxt) : TE_INVALID;
}

status_t mcall_tvar_reset(mcall_t **)
{
    qor_mkvar_reset(qor_tvar_table);
    return TE_PASS;
}

status_t mcall_ts_not_built(mcall_t **hdr)
{
    snprintf((*hdr)->mc_ertxt, sizeof((*hdr)->mc_ertxt), "Call %u is not built yet.",
             static_cast<unsigned>((*hdr)->mc_opcode));
    return TE_INVALID;
}

} // extern "C"
