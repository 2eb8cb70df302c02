/*
 * The node server's event-log reads (calls 478, 479 and 485): the request
 * and reply records, the read state of one request and the page read shared
 * by 478 and 479 (the event-log reader they stand on: hulmad_evtlog_reader.h).
 *
 * A log base name has the current file and ten older generations; file
 * number 0 to 9 is the generation ".<9 - n>" (0 the oldest), 10 the current
 * file. A client pages through a log by sending back the token, the limits
 * and the flags of the previous reply until `done` is set.
 */
#ifndef HULMAD_EVTLOG_H
#define HULMAD_EVTLOG_H

#include <stddef.h>
#include <time.h>

#include "em_evt.h"
#include "hulmad_evtlog_reader.h"
#include "qor_mcall.h"

#ifdef __cplusplus
extern "C" {
#define HM_EL_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define HM_EL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define EVTLOG_FILENUM_CURRENT 10
#define EVTLOG_PAGE_ROOM       32000 /* record room of a 478 or 479 reply */
#define EVTLOG_START_SLACK     1200  /* seconds a first file may start after the start time */
#define EVTLOG_FNAME_LEN       32
#define EVTLOG_XML_VERSION     1
#define EVTLOG_BASES           3

/* The log base names: all events, without debug events, alerts. */
extern const char *const evtlog_bases[EVTLOG_BASES];

typedef struct mcem_token {
    int filenum;
    qor_u32 pos;  /* within the file; 0 = its start */
    int pr_state; /* the repository's state at the first read */
    node_t nid;   /* its serving node at the first read */
    qor_u8 pad[3];
} mcem_token_t;
HM_EL_STATIC_ASSERT(sizeof(mcem_token_t) == 16, "mcem_token_t size");

typedef struct mcem_log_read_cmn {
    long tz_secs;
    char tz_name[100];
    qor_u32 pad;
    time_t start_time; /* seconds; 0 = no limit */
    time_t end_time;
    int show_debug;
    int show_sp_only;
    int error;
    int done;
    mcem_token_t tok;
    char mclr_fname[EVTLOG_FNAME_LEN]; /* base name; empty = the default */
    int num_events;
    qor_u32 pad2;
} mcem_log_read_cmn_t;
HM_EL_STATIC_ASSERT(offsetof(mcem_log_read_cmn_t, start_time) == 112, "start_time");
HM_EL_STATIC_ASSERT(offsetof(mcem_log_read_cmn_t, show_debug) == 128, "show_debug");
HM_EL_STATIC_ASSERT(offsetof(mcem_log_read_cmn_t, done) == 140, "done");
HM_EL_STATIC_ASSERT(offsetof(mcem_log_read_cmn_t, tok) == 144, "tok");
HM_EL_STATIC_ASSERT(offsetof(mcem_log_read_cmn_t, mclr_fname) == 160, "mclr_fname");
HM_EL_STATIC_ASSERT(offsetof(mcem_log_read_cmn_t, num_events) == 192, "num_events");
HM_EL_STATIC_ASSERT(sizeof(mcem_log_read_cmn_t) == 200, "mcem_log_read_cmn_t size");

typedef struct mcem_log_read {
    mcall_t hdr;
    qor_u32 pad;
    mcem_log_read_cmn_t log_evt_hdr;
    int log_count; /* 4-byte words of records */
    char log_data[];
} mcem_log_read_t;
HM_EL_STATIC_ASSERT(offsetof(mcem_log_read_t, log_evt_hdr) == 1152, "log_evt_hdr");
HM_EL_STATIC_ASSERT(offsetof(mcem_log_read_t, log_count) == 1352, "log_count");
HM_EL_STATIC_ASSERT(offsetof(mcem_log_read_t, log_data) == 1356, "log_data");
HM_EL_STATIC_ASSERT(sizeof(mcem_log_read_t) == 1360, "mcem_log_read_t size");

typedef struct mcem_log_read_xml {
    mcall_t hdr;
    qor_u32 pad;
    mcem_log_read_cmn_t log_evt_hdr;
    int count; /* length of the text, without its NUL */
    char data[];
} mcem_log_read_xml_t;
HM_EL_STATIC_ASSERT(offsetof(mcem_log_read_xml_t, count) == 1352, "count");
HM_EL_STATIC_ASSERT(offsetof(mcem_log_read_xml_t, data) == 1356, "data");
HM_EL_STATIC_ASSERT(sizeof(mcem_log_read_xml_t) == 1360, "mcem_log_read_xml_t size");

#define EVTLOG_REPLY_SIZE (offsetof(mcem_log_read_t, log_data) + EVTLOG_PAGE_ROOM + 4) /* 33360 */
HM_EL_STATIC_ASSERT(EVTLOG_REPLY_SIZE == 33360, "page reply size");

typedef struct mcem_log_stats {
    mcall_t hdr;
    qor_u32 pad;
    time_t first_entry; /* seconds */
} mcem_log_stats_t;
HM_EL_STATIC_ASSERT(offsetof(mcem_log_stats_t, first_entry) == 1152, "first_entry");
HM_EL_STATIC_ASSERT(sizeof(mcem_log_stats_t) == 1160, "mcem_log_stats_t size");

/* ---- the read state of one request ---- */

typedef struct info_fname {
    int pr_state;
    node_t nid;
    char fname[200]; /* the file to read */
    int err;         /* the block reader's last failure */
} info_fname_t;

typedef struct info_evt {
    info_fname_t iev_fname; /* first: the block reader's view */
    char *iev_buf;          /* where the next record goes */
    int iev_buflen;         /* room left */
    int iev_cnt;            /* records delivered */
    int iev_show_debug;
    int iev_show_sp_only;
} info_evt_t;

typedef struct info_evt_stats {
    info_fname_t ies_fname; /* first: the block reader's view */
    int ies_log_stats;      /* 1 once a record was seen */
    evt_time_t ies_first_entry_time;
} info_evt_stats_t;

/* ---- the node server's side ---- */

/* The block reader over the file store: info starts with an info_fname_t.
 * A failure leaves its code in err and returns it negated. */
int readpr_fn(void *info, qor_u32 pos, void *buf, qor_u32 len);
int handle_evt_bin(void *info, evt_log_t *record);
int handle_evt_xml(void *info, evt_log_t *record);
int handle_evt_stats(void *info, evt_log_t *record);
/* The packed time of the file's first record, 0 when it has none or cannot
 * be read. */
evt_time_t evt_firsttime_token(info_fname_t *fname_tok, char *errbuf);
/* The file number to start at for a start time (seconds). */
int evt_get_filenum_token_for_starttime(time_t start, const char *base, info_fname_t *fname_tok);
/* The page read common to 478 and 479; errbuf is the reply's mc_ertxt. */
status_t mcall_log_read_cmn(mcem_log_read_cmn_t *cmn, info_evt_t *info, evt_handler_fn handler, char *errbuf);

status_t mcall_log_read(mcall_t **hdr);
status_t mcall_log_read_xml(mcall_t **hdr);
status_t mcall_log_stats(mcall_t **hdr);

#ifdef __cplusplus
}
#endif

#endif /* HULMAD_EVTLOG_H */
