/*
 * Inside the audit log: bounded reads of payload fields, escaped texts,
 * the thread naming of formatters, and the hand-written formatters that
 * the generated table names.
 */
#ifndef MCALL_AUDIT_IMPL_H
#define MCALL_AUDIT_IMPL_H

#include <stddef.h>
#include <string.h>

#include "qor_mcall_log.h"
#include "qor_thread.h"

/* Room of an escaped copy of a text of w bytes: each may become \xNN. */
#define MCALL_LOG_TEXT_ROOM(w) ((w)*4 + 1)

/* Copies width bytes at off when they lie within mc_size. */
bool mcall_log_field(const mcall_t *hdr, size_t off, size_t width, void *out);

template <class T>
bool mcall_log_get(const mcall_t *hdr, size_t off, T *v)
{
    return mcall_log_field(hdr, off, sizeof(*v), v);
}

/* The text of at most width bytes (up to its NUL) at off, escaped into
 * out, when the whole field lies within mc_size. */
bool mcall_log_text(const mcall_t *hdr, size_t off, size_t width, char *out, size_t outlen);
/* At most maxlen bytes of in, up to a NUL, into out (always terminated):
 * control characters (other than those in keep) and backslashes as \xNN. */
void mcall_log_escape(const char *in, size_t maxlen, char *out, size_t outlen, const char *keep = "");
/* A formatter that names the thread itself (cut to what threads allow). */
#define MCALL_LOG_THREAD(mcls, ...)             \
    do {                                        \
        (mcls)->set_th_name = true;             \
        qor_thread_change_name(0, __VA_ARGS__); \
    } while (0)

extern "C" {
log_mcall_proc_t log_mcpd_admit;
log_mcall_proc_t log_mcpd_dnload;
log_mcall_proc_t log_mcpd_spindisk;
log_mcall_proc_t log_mcvv_copy;
log_mcall_proc_t log_mcjb_dnload;
log_mcall_proc_t log_mcrm_stop;
log_mcall_proc_t log_mc_objdesc_get;
log_mcall_proc_t log_mc_sysclock;
log_mcall_proc_t log_mcem_getlog_wait;
}

#endif /* MCALL_AUDIT_IMPL_H */
