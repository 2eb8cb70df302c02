/*
 * PCIe correctable errors: the per-function counts fed by the system-log
 * handler aer, the daily evaluation against the thresholds of
 * "/var/opt/qor/cerrs.conf" (which also gives the DIMM ECC limits), and
 * the error-threshold thread "cerrs_thread" that polls them and keeps the
 * node's PCIe error log "/var/log/qor/cerrs".
 *
 * threshold_mutex guards pcie_cerrs, cerr_seq_num, thresholds and
 * num_thresholds.  Lock order: hulmad_config_mutex, then threshold_mutex;
 * the DIMM bucket lock (hulmad_cecc.h) is taken only inside either.
 */
#ifndef HULMAD_CERRS_H
#define HULMAD_CERRS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "hulmad_conf.h"
#include "hulmad_nodecerrs.h"
#include "qor_ioctl.h"
#include "qor_lock.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CERRS_CONF         "/var/opt/qor/cerrs.conf"
#define CERRS_LOG          "/var/log/qor/cerrs"
#define CECC_DUMP_TOUCH    "/var/opt/qor/touchfiles/dump_cecc_bucket"
#define CECC_DUMP_LOG      "/var/log/qor/cecc_dump_log"
#define CERR_SLOTS         100
#define CERR_HISTORY       21
#define MAX_THRESHOLDS     10
#define CERR_FREE_ID       0xFFFFFFFFu
#define CERR_CONF_LINE     100 /* a line of at most 99 characters */
#define CERR_TXT_LEN       80
#define CERRS_ROOM_FIRST   128
#define CERRS_ROOM_MAX     16384
#define CERRS_LOG_MAX      1048576
#define CERRS_LOG_RULE_LEN 80

extern int cerr_poll_sleep; /* 180 s */

/* One counted PCI function. */
typedef struct pcie_cerr {
    qor_u32 id; /* bus << 8 | device << 3 | function; CERR_FREE_ID when free */
    qor_u32 count;
    qor_u32 total;
    qor_u32 seq;
    qor_u32 history[CERR_HISTORY]; /* 0: the most recent day */
} pcie_cerr_t;

/* At least count errors on a day, on at least times of the last days days,
 * for the functions whose id agrees with id in every bit 0 in mask. */
typedef struct cerr_threshold {
    int count;
    int times;
    int days;
    qor_u32 id;
    qor_u32 mask;
} cerr_threshold_t;

extern qor_mutex_t threshold_mutex;
extern pcie_cerr_t pcie_cerrs[CERR_SLOTS] GUARDED_BY(threshold_mutex);
extern qor_u32 cerr_seq_num GUARDED_BY(threshold_mutex);
extern cerr_threshold_t thresholds[MAX_THRESHOLDS] GUARDED_BY(threshold_mutex);
extern int num_thresholds GUARDED_BY(threshold_mutex);
extern const cerr_threshold_t default_thresholds[2];
extern int threshold_debug_mode;
extern int mcelog_buckets_initialized, asiclog_buckets_initialized;
/* The poll's counters towards an hour and a day, in seconds. */
extern int cecc_seconds, seconds;

/* Payload of EVT_NODE_PCIE_CERR; the event is 57 + the text's length. */
typedef struct node_pcie_cerr_event {
    evt_t hdr;
    qor_u32 nid;
    qor_u32 pad;
    char txt[CERR_TXT_LEN];
} node_pcie_cerr_event_t;

/* init_thresholds (hulmad_conf.h) sets everything up once per process;
 * cerr_forget_setup lets the next call read the file afresh (tests). */
void cerr_forget_setup(void);
void check_thresholds(void);
void new_aer_message(re_ent_t *rule);
pcie_cerr_t *find_matching_cerr(qor_u32 id) REQUIRES(threshold_mutex);
pcie_cerr_t *find_oldest_cerr(void) REQUIRES(threshold_mutex);
int emit_pcie_cerr_event(const pcie_cerr_t *cerr, const cerr_threshold_t *threshold);
void cerr_config_cecc_record(int type, const char *line, int line_number);
void cerr_config_pcie_record(const char *line, int line_number) REQUIRES(threshold_mutex);

/* ---- the PCIe error log ---- */

#ifdef __cplusplus
static_assert(sizeof(node_pcie_cerr_event_t) == 136, "node_pcie_cerr_event_t size");
#endif

/* The last logged figures (0 at start). */
extern qor_u64 cerrs_last_total;
extern int64_t cerrs_last_since;

/* One poll of the thread: thresholds, then the records and the log.  room
 * is the thread's room in records, doubled while answers fill it. */
void cerrs_poll(qor_u32 *room);
int cerrs_thread(void *arg);
/* 0 written, 1 failed. */
int update_cerrs_log(const getnodecerrs_ioctl_t *gnc);

#ifdef __cplusplus
}
#endif

#endif
