/*
 * The platform's event-log reader as the stand-in plays it, over the file
 * format of qorsim/evtlog.h. System code declares these functions with its
 * own types (the same layouts); a program includes one side only.
 *
 * evt_process_eventlog reads one log file from byte `pos` through the
 * block reader `read(info, pos, buf, len)`, which returns the bytes read
 * (0 at the end of the file) or a negative value on failure. Each record
 * is judged first: magic, version, type 1..1048, severity 0..6, ordering
 * at most 5, (class & 0x87FF) at most 32773, node below 8 and total_len
 * 48..QORSIM_EVTLOG_EVENT_MAX (a logged event may be longer than a posted
 * one; a caller that keeps less cuts it). A damaged record, or one that the
 * file ends inside, ends the read with a text and sets *damaged.
 *
 * A sound record whose time lies before `start` is passed over; one after
 * `end` completes the read (no later record can match); both are packed
 * times (seconds << 32 | microseconds), 0 = no limit. Every other record
 * goes to `handler(info, record)`, the record whole and aligned (it lives
 * until the handler returns); a handler that returns 1 stops the read
 * without taking that record. On return *next_pos is where a later read
 * resumes: the record that stopped the read, or 0 when the file was read
 * to its end; *complete is 1 only when a record after `end` was met.
 *
 * Returns 0, or non-zero with the reason in errbuf (at least
 * QORSIM_EVTLOG_ERR_LEN bytes) when the block reader fails or a record is
 * damaged. `check` is 1 (every record is judged; no other value is used).
 */
#ifndef QORSIM_EVTLOG_READER_H
#define QORSIM_EVTLOG_READER_H

#include "qorsim/evtlog.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*qorsim_evtlog_read_fn)(void *info, uint32_t pos, void *buf, uint32_t len);
typedef int (*qorsim_evtlog_handler_fn)(void *info, qorsim_evt_log_t *record);

int evt_process_eventlog(void *info, uint64_t start, uint64_t end, uint32_t pos, qorsim_evtlog_read_fn read,
                         qorsim_evtlog_handler_fn handler, char *errbuf, int check, uint32_t *next_pos,
                         int *complete, int *damaged);
/* Renders the event's header as one <Event> element (format 1, XML; any
 * other format gives -1) into buf; its length, or -1 when it and its NUL
 * do not fit in room. */
int ef_print_evt(int format, const qorsim_evt_t *e, uint32_t alertid, char *buf, int room);
/* 1 for an internal event: the debug class. */
int evt_is_internal_event(const qorsim_evt_t *e);

#ifdef __cplusplus
}
#endif

#endif /* QORSIM_EVTLOG_READER_H */
