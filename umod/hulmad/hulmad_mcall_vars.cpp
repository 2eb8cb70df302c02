// The node server's tunable variables (calls 472 to 474) and the debug
// memory and call access (488 to 490), on for this node alone when the
// touch file "hulmad_debug_calls" existed when the service started.
#include <cstdio>
#include <cstring>
#include <string>

#include "hulmad_debug_funcs.h"
#include "hulmad_mcall.h"
#include "qor_mcall_debug.h"
#include "qor_mcall_server.h"
#include "qor_node_root.h"
#include "qor_status.h"

extern "C" {

// Implements the handlers for the tunable variables and for debug access. Set and get pass through
// nvar_request, which vets the length and the name, and then work on qor_nvar_table, whose rows
// point at the live variables defined here. The debug handlers fetch the current message from the
// dispatcher and pass it on with the request. hulmad_debug_calls_init must run at start-up to
// register the table and the debug functions.
qor_u32 sched_systask_pause_start;
qor_u32 sched_systask_pause_duration = 604800;

} // extern "C"

namespace {

// The largest signed 32-bit value, used as the upper limit in each named row although the
// variables are unsigned.
constexpr qor_u32 nvar_max = 2147483647u;

mkdef_t row(qor_u32 *addr, const char *name, const char *desc)
{
    // Zeroes the fields not set below; snprintf cuts a name or description that is too long and
    // still terminates it.
    mkdef_t r{};
    r.mkd_addr = addr;
    snprintf(r.mkd_name, sizeof(r.mkd_name), "%s", name);
    snprintf(r.mkd_desc, sizeof(r.mkd_desc), "%s", desc);
    r.mkd_lolim = 0;
    r.mkd_hilim = nvar_max;
    r.mkd_id = NOT_IN_TOC_ID;
    return r;
}

// A variable request of the right length whose name ends in its field.
mvar_t *nvar_request(mcall_t *hdr)
{
    if (mcall_invlen(hdr, sizeof(mvar_t)))
        return nullptr;
    auto *m = reinterpret_cast<mvar_t *>(hdr);
    // The search is bounded by the field, so the name can be used as a string afterwards.
    if (memchr(m->mvar_var.mkv_name, '\0', sizeof(m->mvar_var.mkv_name)) != nullptr)
        return m;
    snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "Variable name is not terminated.");
    return nullptr;
}

} // namespace

extern "C" {

// The table is passed on without a length; its last listed row is left blank.
mkdef_t qor_nvar_table[QOR_NVAR_ROWS] = {
    row(&sched_systask_pause_start, "sched_systask_pause_start", "Time the system task was suspended"),
    row(&sched_systask_pause_duration, "sched_systask_pause_duration",
        "How long before resuming system tasks"),
    mkdef_t{},
};

status_t mcall_nvar_set(mcall_t **hdr)
{
    mvar_t *m = nvar_request(*hdr);
    return m ? qor_mkvar_set(qor_nvar_table, m->mvar_var.mkv_name, m->mvar_var.mkv_data, m->mvar_hdr.mc_ertxt)
             : TE_INVALID;
}

status_t mcall_nvar_get(mcall_t **hdr)
{
    // The value is written into the request itself, so the reply goes out in the buffer that came
    // in.
    mvar_t *m = nvar_request(*hdr);
    return m ? qor_mkvar_get(qor_nvar_table, m->mvar_var.mkv_name, &m->mvar_var.mkv_data,
                             m->mvar_hdr.mc_ertxt)
             : TE_INVALID;
}

status_t mcall_nvar_reset(mcall_t **)
{
    // Takes the whole table and reads nothing from the request, hence no length check.
    qor_mkvar_reset(qor_nvar_table);
    return TE_PASS;
}

status_t mcall_ns_getsetval(mcall_t **hdr)
{
    return mcall_getsetval_inner(hulmad_mcall_msg(), reinterpret_cast<mc_getsetmemval_t *>(*hdr));
}

status_t mcall_ns_callfunc(mcall_t **hdr)
{
    return mcall_callfunc_inner(hulmad_mcall_msg(), reinterpret_cast<mc_callfunc_t *>(*hdr));
}

void hulmad_debug_calls_init(void)
{
    (void)mcall_debug_register_mkdef(qor_nvar_table);
    hulmad_debug_funcs_register();
    // Looked at once, during start-up; creating the file later has no effect until the service
    // starts again.
    if (qor_node_path_exists(HULMAD_DEBUG_TOUCHFILE))
        mcall_debug_enable(0);
}

} // extern "C"
