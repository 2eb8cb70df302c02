/*
 * Vocabulary of the storage kernel module's trace events: event names by
 * code, categories by code range, subsystem groups and kernel-task groups
 * with their mask bits, and the log-control variables of the portable
 * logging interface.
 */
#ifndef QOR_TRACE_EVENTS_H
#define QOR_TRACE_EVENTS_H

#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QOR_NUM_TRACE_EVENTS 1497

typedef struct evtmap {
    int em_event;
    const char *em_text;
} evtmap_t;

typedef struct evtcat {
    const char *ec_text;
    qor_u32 ec_mask;
    qor_u32 ec_start; /* inclusive code range */
    qor_u32 ec_last;
} evtcat_t;

typedef struct grpcat {
    const char *gc_text;
    qor_u32 gc_mask;
} grpcat_t;

typedef struct tskcat {
    const char *tc_text; /* beginning of a kernel task name */
    qor_u32 tc_mask;     /* its group mask */
} tskcat_t;

/* Ended by {0, "unknown"}. */
extern const evtmap_t qor_event_tbl[];
/* Each ended by a row with a NULL name. */
extern const evtcat_t qor_event_cat[];
extern const grpcat_t qor_group_cat[];
extern const tskcat_t qor_task_cat[];

/* Name of a trace-event code; "unknown" for a code not in the table. */
const char *qor_event_str(int event);
/* Code of a name, 0 when none. */
qor_u32 qor_str2evt(const char *name);
/* Mask of the first category whose range holds the code, else 0xFFFFFFFF. */
qor_u32 qor_evt2cat(qor_u32 event);
/* Mask of the category or group of that name, 0 when none. */
qor_u32 qor_str2cat(const char *name);
qor_u32 qor_grp2cat(const char *name);
/* Mask of the first task row that begins the task name, compared over at
 * most the 15 characters of a kernel thread name; 0 when none. */
qor_u32 qor_tsk2cat(const char *taskname);

/* Log-control variables; exported for the kernel's interface, not read in
 * user space. */
extern int qor_log_level;
extern int qor_rmm_log_level;
extern int slog_drq_timeout;
extern int num_qor_log_entry;
extern int num_qor_log_off;
extern int qor_log_load_numerator;
extern int qor_log_load_denominator;
extern int num_qor_log_v2_entry;
extern void *isnuma;
extern const char blanks[];
#define QOR_NUM_DBGMOD 21
extern const char *const dbgmod_name[QOR_NUM_DBGMOD];

#ifdef __cplusplus
}
#endif

#endif /* QOR_TRACE_EVENTS_H */
