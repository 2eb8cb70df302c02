/*
 * The audit line of a debug request, served or refused:
 *   Debug OPCODE from node=N pid=P symbol="S" style=T offset=O size=Z count=C (Status X)
 *   Debug OPCODE from node=N pid=P function="F" (Status X)
 * with the origin from the request's descriptor and, for a failure, its
 * error text; the fields are left out when the record was incomplete.
 * Texts are escaped whole: an error text may quote the caller's name.  Values are never recorded.  The line is printed through
 * qor_print and posted as EVT_MCALL, as every audit line is.
 */
#include <stdio.h>
#include <string.h>

#include "em_post.h"
#include "mcall_audit_impl.h"
#include "mcall_debug_impl.h"
#include "qor_status.h"

void dbg_audit_memory(dbg_audit *a, const mc_getsetmemval_t *m)
{
    const getset_memval_t &mv = m->gmv_val;
    a->detail = true;
    a->memory = true;
    memcpy(a->name, mv.gsmv_symbol, GSMV_SYMBOL_LEN);
    a->style = (qor_u32)mv.gsmv_style;
    a->offset = mv.gsmv_offset;
    a->size = mv.gsmv_size;
    a->count = mv.gsmv_count;
}

void dbg_audit_call(dbg_audit *a, const mc_callfunc_t *m)
{
    static_assert(CF_FUNCNAME_LEN == GSMV_SYMBOL_LEN, "one name buffer serves both");
    a->detail = true;
    a->memory = false;
    memcpy(a->name, m->cf_cf.cf_funcname, CF_FUNCNAME_LEN);
}

void dbg_audit_record(const ulvipc_msg_t *msg, const mcall_t *hdr, const dbg_audit &a, status_t status)
{
    mcall_log_state_t st;
    memset(&st, 0, sizeof(st));
    st.charsleft = MCALL_LOG_TEXT_LEN;
    st.evt_txt = st.txt_evt.data;

    add_log_state_text(&st, "Debug %s from node=%u pid=%u", mcall_opcode_to_str(hdr->mc_opcode),
                       (unsigned)msg->msg_src_nid, (unsigned)msg->msg_src_pid);
    if (a.detail) {
        char name[MCALL_LOG_TEXT_ROOM(GSMV_SYMBOL_LEN)];
        mcall_log_escape(a.name, GSMV_SYMBOL_LEN, name, sizeof(name));
        if (a.memory)
            add_log_state_text(&st, " symbol=\"%s\" style=%u offset=%u size=%u count=%u", name, a.style,
                               a.offset, a.size, a.count);
        else
            add_log_state_text(&st, " function=\"%s\"", name);
    }
    add_log_state_text(&st, " (Status %s)", findtext(texlat_short, status));
    if (status != TE_PASS) {
        char ertxt[MCALL_LOG_TEXT_ROOM(MC_ERTXT_LEN)];
        mcall_log_escape(hdr->mc_ertxt, MC_ERTXT_LEN, ertxt, sizeof(ertxt));
        add_log_state_text(&st, "\n  Error message: %s", ertxt);
    }
    qor_print("%s\n", st.txt_evt.data);
    evt_post_params(&st.txt_evt.hdr, EVT_SEV_INFO, EVT_DEBUG_CLASS, EVT_MCALL,
                    (qor_u32)(sizeof(evt_t) + MCALL_LOG_TEXT_LEN + 1 - st.charsleft));
}
