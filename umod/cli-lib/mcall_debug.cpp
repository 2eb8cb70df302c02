/*
 * Serving the debug get, set and call: the gates every request passes, in
 * order, the record checks, and the hand-over of a resolved address to
 * the memory engine or of the arguments to a registered function.  Each
 * refusal is 8 with its text in mc_ertxt, before anything is read or
 * written; every request ends with its audit line.
 */
#include <stdio.h>
#include <string.h>

#include "cli_internal.h"
#include "mcall_debug_impl.h"
#include "qor_mcall_server.h"
#include "qor_print.h"
#include "qor_status.h"
#include "ulv_list.h"

namespace {

constexpr mcops_e_t get_opcodes[] = {MC_GETMEMVAL,   MCNS_GETMEMVAL,  MCTS_GETMEMVAL,
                                     MCEM_GETMEMVAL, MCNET_GETMEMVAL, MC_TORLIK_GETMEMVAL};

bool is_get_opcode(mcops_e_t op)
{
    for (mcops_e_t g : get_opcodes)
        if (op == g)
            return true;
    return false;
}

status_t refuse(mcall_t *hdr, const char *text)
{
    snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "%s", text);
    return TE_INVALID;
}

/* Gates 1 to 3: developer mode, the program's enabling, the origin. */
status_t admit(const ulvipc_msg_t *msg, mcall_t *hdr)
{
    if (!cli_developer_mode())
        return refuse(hdr, "Debug access needs developer mode");
    cluster_t nodes = 0;
    if (!dbg_enabled(&nodes))
        return refuse(hdr, "Debug access is not enabled in this program");
    mcall_origin_t o;
    if (mcall_request_origin(msg, &o) != TE_PASS || !o.mo_privileged)
        return refuse(hdr, "Debug access is not allowed from this caller");
    if ((nodes & (1u << o.mo_node)) == 0) {
        snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "Debug access is not allowed from node %u",
                 (unsigned)o.mo_node);
        return TE_INVALID;
    }
    return TE_PASS;
}

/* Gates 1 to 3, then the record's length and its name's terminator. */
status_t admit_record(const ulvipc_msg_t *msg, mcall_t *hdr, qor_u32 length, const char *name, size_t width)
{
    if (admit(msg, hdr) != TE_PASS || mcall_invlen(hdr, length) != 0)
        return TE_INVALID;
    if (memchr(name, '\0', width) != nullptr)
        return TE_PASS;
    snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "Name is not terminated within %zu bytes", width);
    return TE_INVALID;
}

bool is_list(const getset_memval_t &mv)
{
    return mv.gsmv_style == GSMV_LIST || mv.gsmv_style == GSMV_ULVDLIST;
}

/* The bytes the request reaches from its address: size x count, one for
 * a string, for a list dump its head; at most GSMV_MAX_BYTES. */
status_t request_range(mcall_t *hdr, const getset_memval_t &mv, qor_u64 *len)
{
    qor_u64 bytes = is_list(mv) ? mv.gsmv_size : (qor_u64)mv.gsmv_size * mv.gsmv_count;
    if (bytes > GSMV_MAX_BYTES) {
        snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "Too many values at once (max %u bytes)",
                 GSMV_MAX_BYTES);
        return TE_INVALID;
    }
    if (mv.gsmv_style == GSMV_ULVDLIST)
        bytes = sizeof(ulv_dlist_t);
    else if (mv.gsmv_size == 0 || bytes == 0)
        bytes = 1;
    *len = bytes;
    return TE_PASS;
}

/* A list dump only of a variable registered with the same shape. */
status_t list_shape(mcall_t *hdr, const dbg_var &v, const getset_memval_t &mv)
{
    if (!is_list(mv))
        return TE_PASS;
    if (v.elem_size == 0) {
        snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "%s is not registered as a list", v.name);
        return TE_INVALID;
    }
    if (mv.gsmv_size != v.elem_size || mv.gsmv_offset != v.link_offset) {
        snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "%s is a list of %u-byte elements linked at %u",
                 v.name, v.elem_size, v.link_offset);
        return TE_INVALID;
    }
    return TE_PASS;
}

/* The engine's check admits, beside v, what this request reaches: the
 * elements of a list, or a string up to its NUL. */
status_t hand_to_engine(const dbg_var &v, char *addr, bool is_get, getset_memval_t &mv, char *ertxt)
{
    dbg_request_ctx ctx = {&v, is_list(mv), nullptr, nullptr};
    if (is_get && mv.gsmv_style == GSMV_SIMPLE && mv.gsmv_size == 0) {
        ctx.string = addr;
        ctx.string_nul = dbg_string_end(v, addr);
        if (ctx.string_nul == nullptr)
            return dbg_range_refused(ertxt, false);
    }
    mv.gsmv_actual_address = (qor_u64)(uintptr_t)addr;
    dbg_set_context(&ctx);
    status_t rc = common_getsetval_inner(addr, is_get ? 1 : 0, &mv, ertxt);
    dbg_set_context(nullptr);
    return rc;
}

status_t serve_memory(const ulvipc_msg_t *msg, mc_getsetmemval_t *m)
{
    mcall_t *hdr = &m->gmv_hdr;
    getset_memval_t &mv = m->gmv_val;
    qor_u64 len = 0, offset = 0;
    if (admit_record(msg, hdr, sizeof(*m), mv.gsmv_symbol, sizeof(mv.gsmv_symbol)) != TE_PASS ||
        request_range(hdr, mv, &len) != TE_PASS)
        return TE_INVALID;
    const bool is_get = is_get_opcode(hdr->mc_opcode);
    const dbg_var *v = dbg_lookup_var(mv.gsmv_symbol, &offset, hdr->mc_ertxt);
    if (v == nullptr || list_shape(hdr, *v, mv) != TE_PASS ||
        !dbg_check_range(*v, offset, len, !is_get, hdr->mc_ertxt))
        return TE_INVALID;
    return hand_to_engine(*v, v->addr + offset, is_get, mv, hdr->mc_ertxt);
}

status_t serve_call(const ulvipc_msg_t *msg, mc_callfunc_t *m)
{
    mcall_t *hdr = &m->cf_hdr;
    callfunc_t &cf = m->cf_cf;
    if (admit_record(msg, hdr, sizeof(*m), cf.cf_funcname, sizeof(cf.cf_funcname)) != TE_PASS)
        return TE_INVALID;
    const dbg_func *f = dbg_lookup_func(cf.cf_funcname, hdr->mc_ertxt);
    if (f == nullptr)
        return TE_INVALID;
    cf.cf_retval = f->adapter(cf.cf_args);
    return TE_PASS;
}

} // namespace

extern "C" {

status_t mcall_getsetval_inner(const ulvipc_msg_t *msg, mc_getsetmemval_t *m)
{
    dbg_audit audit = {};
    if (m->gmv_hdr.mc_size == sizeof(*m))
        dbg_audit_memory(&audit, m);
    m->gmv_hdr.mc_ertxt[0] = '\0';
    status_t rc = serve_memory(msg, m);
    dbg_audit_record(msg, &m->gmv_hdr, audit, rc);
    return rc;
}

status_t mcall_callfunc_inner(const ulvipc_msg_t *msg, mc_callfunc_t *m)
{
    dbg_audit audit = {};
    if (m->cf_hdr.mc_size == sizeof(*m))
        dbg_audit_call(&audit, m);
    m->cf_hdr.mc_ertxt[0] = '\0';
    status_t rc = serve_call(msg, m);
    dbg_audit_record(msg, &m->cf_hdr, audit, rc);
    return rc;
}

int startfunc_testfunc(qor_u32 first, qor_u64 second, int16_t third, qor_u32 fourth)
{
    qor_print("startfunc_testfunc: %u %llu %d %d\n", first, (unsigned long long)second, third, (int)fourth);
    return 42;
}

} // extern "C"
