/*
 * The management-call audit log: every request a server receives and
 * every reply it sends becomes one line, printed through qor_print and
 * posted as the debug event EVT_MCALL (type 29).  mcall_xlat names every
 * opcode, says whether its calls are recorded and which formatter adds the
 * line's detail; the handling thread is renamed after the opcode.
 *
 * Formatters read a payload field only when it lies within mc_size; a
 * line whose fields are missing carries no detail.  Texts from the caller
 * (names, the caller id) are cut to their field's width and their control
 * characters and backslashes written as \xNN, so no caller can forge a line
 * or a thread name.
 */
#ifndef QOR_MCALL_LOG_H
#define QOR_MCALL_LOG_H

#include <stdbool.h>
#include "em_evt.h"
#include "qor_mcall.h"
#include "qor_textxlat.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MCALL_LOG_TEXT_LEN  720 /* room of one line */
#define MCALL_XLAT_ROWS     909
#define MCALL_XLAT_NAME_LEN 32

/* The event a line is built in: the header, then the text. */
typedef struct evt_txt {
    evt_t hdr;
    char data[MCALL_LOG_TEXT_LEN];
} evt_txt_t;

QOR_MCALL_STATIC_ASSERT(sizeof(evt_txt_t) == 768, "evt_txt_t size");

typedef struct mcall_log_state {
    int charsleft;    /* room left in data, the NUL's byte included */
    char *evt_txt;    /* where the next text goes */
    bool set_th_name; /* the formatter has named the thread */
    bool is_return;   /* a reply */
    evt_txt_t txt_evt;
} mcall_log_state_t;

/* Adds detail to the line and says whether the line is recorded. */
typedef bool log_mcall_proc_t(mcall_t *hdr, mcall_log_state_t *mcls);

typedef struct mcall_xlat {
    mcops_e_t op;
    int log; /* 1: calls of this opcode are recorded */
    log_mcall_proc_t *log_fn;
    char str[MCALL_XLAT_NAME_LEN];
} mcall_xlat_t;

/* Row i describes opcode i + 1. */
extern const mcall_xlat_t mcall_xlat[MCALL_XLAT_ROWS];
extern const qor_u32 last_mcall_ix;
/* Non-zero: every call is recorded, and formatters keep every line. */
extern int mcall_log_all;
/* Short names of status codes for diagnostics; ends with -1 "undefined". */
extern const textxlat_t diagtexlat[];

/* MC_SYSCLOCK: a first time of 0 asks for every node's time; any other
 * value is the time to set (seconds since the epoch). */
#define SYSCLOCK_TIMES 8
typedef struct sysclock {
    mcall_t sysclock_hdr;
    qor_u32 sysclock_pad;
    qor_u64 sysclock_time[SYSCLOCK_TIMES];
} sysclock_t;

QOR_MCALL_STATIC_ASSERT(offsetof(sysclock_t, sysclock_time) == 1152, "sysclock_time");
QOR_MCALL_STATIC_ASSERT(sizeof(sysclock_t) == 1216, "sysclock_t size");

/* Records one request (is_return 0) or one reply with its status. */
void mcall_logentry(int is_return, mcall_t *hdr, int status);
void add_log_state_text(mcall_log_state_t *mcls, const char *format, ...) QOR_PRINTF(2, 3);

log_mcall_proc_t log_default;
log_mcall_proc_t log_invalid;

#ifdef __cplusplus
}
#endif

#endif /* QOR_MCALL_LOG_H */
