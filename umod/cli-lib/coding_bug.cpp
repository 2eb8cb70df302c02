/*
 * Coding-bug reports and the bounded formatting call that makes them for
 * truncated texts.  A report is posted as event 262 through the event
 * library (which prints it too); before the library is initialised it is
 * only printed.  The panic of a fatal report takes the message as an
 * argument, never as a format.
 */
#include <stdio.h>
#include <stdlib.h>

#include "cli_internal.h"
#include "em_components.h"
#include "em_text.h"
#include "qor_coding_bug.h"
#include "qor_comm_memory.h"

namespace {

const char coding_bug_format[] = "coding bug in %s line %d: %s";

void report(evt_severity_t sev, const char *file_pz, unsigned line, const char *msg)
{
    if (em_has_inited())
        evt_comp_printf(sev, EVT_NOTIFY_CLASS, EVT_CODING_BUG, COMP_SW_SYSTEM, 0, COMP_UNDEFINED, 0,
                        coding_bug_format, file_pz, static_cast<int>(line), msg);
    else
        qor_print(coding_bug_format, file_pz, static_cast<int>(line), msg);
}

bool developer_mode()
{
    return em_has_inited() ? in_developer_mode : cli_developer_mode();
}

} // namespace

extern "C" {

void qor_vcoding_bug(evt_severity_t sev, const char *file_pz, unsigned line, const char *fmt, va_list ap)
{
    char scratch[2];
    va_list measure;
    va_copy(measure, ap);
    int n = vsnprintf(scratch, sizeof scratch, fmt, measure);
    va_end(measure);
    int size = n < 0 ? 1 : n + 1;
    char *msg = static_cast<char *>(get_memoryn(size));
    if (n < 0)
        msg[0] = '\0';
    else
        vsnprintf(msg, static_cast<size_t>(size), fmt, ap);
    report(sev, file_pz, line, msg);
    if (developer_mode() || sev == EVT_SEV_FATAL)
        qor_panic("%s", msg);
    free_memory(msg);
}

void qor_coding_bug(evt_severity_t sev, const char *file_pz, unsigned line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qor_vcoding_bug(sev, file_pz, line, fmt, ap);
    va_end(ap);
}

void snprintf_must_fit(const char *file_pz, int line, char *buf, size_t b_size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, b_size, fmt, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) >= b_size)
        qor_coding_bug(EVT_SEV_MINOR, file_pz, static_cast<unsigned>(line),
                       "message overflowed %ld byte buffer by %ld bytes with format: %s",
                       static_cast<long>(b_size), static_cast<long>(n) - static_cast<long>(b_size) + 1, fmt);
}

void free_memory(char *ptr)
{
    if (ptr != nullptr)
        free(ptr);
}

} // extern "C"
