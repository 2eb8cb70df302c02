/*
 * Coding-bug reports: recoverable programming errors are posted as events
 * of type 262 (and printed) and the program goes on, unless the report is
 * fatal (severity 0) or the process runs in developer mode, when it stops.
 * Also the bounded formatting call that reports a truncation so, the two
 * time-to-text functions and the helpers of the packed time usec_time_t.
 */
#ifndef QOR_CODING_BUG_H
#define QOR_CODING_BUG_H

#include <stdarg.h>
#include <stddef.h>
#include <time.h>

#include "em_evt.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define qor_dtformat "%Y-%m-%d %T %Z"

/* sev 0 (EVT_SEV_FATAL) stops the process after the report. */
void qor_coding_bug(evt_severity_t sev, const char *file_pz, unsigned line, const char *fmt, ...)
    QOR_PRINTF(4, 5);
void qor_vcoding_bug(evt_severity_t sev, const char *file_pz, unsigned line, const char *fmt, va_list ap)
    QOR_PRINTF(4, 0);

/* snprintf into buf; a text that does not fit is kept cut and reported as
 * a coding bug of severity 3 for the caller's file and line. */
void snprintf_must_fit(const char *file_pz, int line, char *buf, size_t b_size, const char *fmt, ...)
    QOR_PRINTF(5, 6);

/* Local time in qor_dtformat (tp NULL: now); 0 when it does not fit. */
size_t qor_strftime(char *buf, size_t bufsz, time_t *tp);
/* The same for a packed time, with hundredths after the seconds. */
size_t qor_strf_hires_time(char *buf, size_t bufsz, usec_time_t hres_time);

qor_u32 qor_usec_2_sec(usec_time_t t);
qor_u32 usec_of_qor_usec(usec_time_t t);

void free_memory(char *ptr);

#ifdef __cplusplus
}
#endif

#endif /* QOR_CODING_BUG_H */
