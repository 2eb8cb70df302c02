/*
 * The audit line of one management call: "Received from user=..." for a
 * request, "Replied    to user=... (Status ...)" for a reply, the detail
 * of the opcode's formatter and, for a failed reply, its error text.  The
 * line is built inside an EVT_MCALL event, printed through qor_print and
 * posted; the handling thread takes the opcode's name.
 *
 * The caller id is the client's claim: it is printed (cut to its 32 bytes
 * and escaped) and never trusted.
 */
#include <stdarg.h>
#include <stdio.h>

#include "em_post.h"
#include "mcall_audit_impl.h"
#include "qor_status.h"
#include "qor_thread.h"

extern "C" {
int mcall_log_all = 0;
}

namespace {

bool table_checked;

void check_table()
{
    for (qor_u32 i = 0; i <= last_mcall_ix; i++)
        if (mcall_xlat[i].op != i + 1)
            qor_panic(
                "mcall_xlat[] table in mcalllog.c is wrong for %s:\n\tvalue is 0x%X but should be 0x%X.  Please fix.\n",
                mcall_xlat[i].str, (unsigned)mcall_xlat[i].op, (unsigned)(i + 1));
    __atomic_store_n(&table_checked, true, __ATOMIC_RELAXED);
}

} // namespace

extern "C" {

void add_log_state_text(mcall_log_state_t *mcls, const char *format, ...)
{
    if (mcls->charsleft <= 1)
        return;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(mcls->evt_txt, (size_t)mcls->charsleft, format, ap);
    va_end(ap);
    if (n < 0) {
        mcls->evt_txt[0] = '\0';
        return;
    }
    if (n < mcls->charsleft) {
        mcls->evt_txt += n;
        mcls->charsleft -= n;
        return;
    }
    mcls->evt_txt += mcls->charsleft - 1;
    mcls->charsleft = 1;
}

void mcall_logentry(int is_return, mcall_t *hdr, int status)
{
    mcall_log_state_t st;
    memset(&st, 0, sizeof(st));
    st.charsleft = MCALL_LOG_TEXT_LEN;
    st.evt_txt = st.txt_evt.data;
    st.is_return = is_return != 0;

    if (!__atomic_load_n(&table_checked, __ATOMIC_RELAXED))
        check_table();

    qor_u32 ix = (qor_u32)hdr->mc_opcode - 1;
    const mcall_xlat_t *row;
    char invalid[32];
    const char *name;
    if (ix >= last_mcall_ix) {
        row = &mcall_xlat[last_mcall_ix];
        snprintf(invalid, sizeof(invalid), "Invalid mcall: %d", (int)hdr->mc_opcode);
        name = invalid;
    } else {
        row = &mcall_xlat[ix];
        name = row->str;
    }

    /* An unrecorded call of a plain row: only the thread's name changes. */
    if (row->log_fn == log_default && !log_default(hdr, &st)) {
        qor_thread_change_name(0, "%s", name);
        return;
    }

    char caller[MCALL_LOG_TEXT_ROOM(MC_CALLERID_LEN)];
    mcall_log_escape(hdr->mc_callerid, MC_CALLERID_LEN, caller, sizeof(caller));
    if (st.is_return)
        add_log_state_text(&st, "Replied    to user=\"%s\" (Status %s) %s", caller,
                           findtext(texlat_short, status), name);
    else
        add_log_state_text(&st, "Received from user=\"%s\" %s", caller, name);

    bool record = row->log_fn(hdr, &st);
    if (!st.set_th_name)
        qor_thread_change_name(0, "%s", name);
    if (!record)
        return;

    if (st.is_return && status != 0) {
        /* The server's own text: its line breaks stay, other control
         * characters are escaped. */
        char ertxt[MCALL_LOG_TEXT_ROOM(MC_ERTXT_LEN)];
        mcall_log_escape(hdr->mc_ertxt, MC_ERTXT_LEN, ertxt, sizeof(ertxt), "\n");
        add_log_state_text(&st, "\n  Error message: %s", ertxt);
    }
    qor_print("%s\n", st.txt_evt.data);
    evt_post_params(&st.txt_evt.hdr, EVT_SEV_INFO, EVT_DEBUG_CLASS, EVT_MCALL,
                    (qor_u32)(sizeof(evt_t) + MCALL_LOG_TEXT_LEN + 1 - st.charsleft));
}

} // extern "C"
