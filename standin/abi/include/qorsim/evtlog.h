/*
 * The simulated event log: a file of records, each the 16-byte log prefix
 * (magic, version, alert id, padding) and then the whole event, its 48-byte
 * header and the payload, total_len bytes in all. Records follow one
 * another without padding; a position is a byte offset within one file, so
 * every file starts at 0. Little-endian. C and C++.
 *
 * The system's own evt_log_t is the same record; the writer here (library
 * qorsim_evtlog_writer) makes such files: the tests' logs, the demo's.
 */
#ifndef QORSIM_EVTLOG_H
#define QORSIM_EVTLOG_H

#include "qorsim/em.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QORSIM_EVTLOG_MAGIC     0x12344321
#define QORSIM_EVTLOG_VERSION   731 /* the event catalogue's version */
#define QORSIM_EVTLOG_PREFIX    16u
#define QORSIM_EVTLOG_EVENT_MAX (1u << 20) /* largest total_len the writer writes */
#define QORSIM_EVT_DEBUG_CLASS  256u
#define QORSIM_EVT_EXT_CLASS    32768u

/* One record's fixed part: the prefix and the event header. */
typedef struct qorsim_evt_log {
    int32_t magic;
    int32_t version;
    uint32_t alertid;
    uint32_t pad;
    qorsim_evt_t event;
} qorsim_evt_log_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_evt_log_t) == 64, "evt_log_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_log_t, alertid) == 8, "alertid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_log_t, event) == QORSIM_EVTLOG_PREFIX, "event");

/* Encodes one record (e->total_len bytes of event: the header, then
 * total_len - 48 bytes of payload, zeros when payload is NULL) into out;
 * its length, or 0 when total_len is outside 48..QORSIM_EVTLOG_EVENT_MAX
 * or the record does not fit in room. */
size_t qorsim_evtlog_encode(uint32_t alertid, const qorsim_evt_t *e, const void *payload, void *out,
                            size_t room);
/* Appends one record to the file at path (created 0644); 0 or -errno. */
int qorsim_evtlog_append(const char *path, uint32_t alertid, const qorsim_evt_t *e, const void *payload);

#ifdef __cplusplus
}
#endif

#endif /* QORSIM_EVTLOG_H */
