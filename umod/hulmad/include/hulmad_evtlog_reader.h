/*
 * Stands in for the platform's event-log reader (used by the event-log reads).
 *
 * A log file is a run of records without padding, each an evt_log_t (the
 * 16-byte prefix and the event header) followed by the rest of its event,
 * total_len bytes of event in all. A position is a byte offset within one
 * file, so every file starts at 0.
 *
 * evt_process_eventlog reads one file from byte `pos` through the block
 * reader `read(info, pos, buf, len)`, which returns the bytes read (0 at the
 * end of the file) or a negative value on failure. Each record is judged by
 * sane_event_log; a damaged record, or one that the file ends inside, ends
 * the read with a text and sets *damaged. A sound record whose time lies
 * before `start` is passed over; one after `end` completes the read (no later
 * record can match); both are packed times, 0 = no limit. Every other record
 * goes to `handler(info, record)`, whole, aligned and followed by zeros up to
 * MAX_EVENT_LEN bytes of event (it lives until the handler returns); a
 * handler that returns 1 stops the read without taking that record. On
 * return *next_pos is where a later read resumes: the record that stopped
 * the read, or 0 when the file was read to its end; *complete is 1 only when
 * a record after `end` was met. Returns 0, or non-zero with the reason in
 * errbuf (EVT_READER_ERRLEN bytes) when the block reader fails or a record
 * is damaged. `check` is 1 (every record is judged; no other value is used).
 */
#ifndef HULMAD_EVTLOG_READER_H
#define HULMAD_EVTLOG_READER_H

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EVT_READER_ERRLEN 256 /* room of its error text */

/* Bytes read at pos (0 at the end of the file), or a negative value on
 * failure. */
typedef int (*evt_read_fn)(void *info, qor_u32 pos, void *buf, qor_u32 len);
/* 0 to go on, 1 to stop before this record. */
typedef int (*evt_handler_fn)(void *info, evt_log_t *record);

int evt_process_eventlog(void *info, evt_time_t start, evt_time_t end, qor_u32 pos, evt_read_fn read,
                         evt_handler_fn handler, char *errbuf, int check, qor_u32 *next_pos, int *complete,
                         int *damaged);
/* One event as an <Event> element (format 1, XML; any other format gives
 * -1) into buf: its header's fields, the type's key and the event's text by
 * its row of the catalogue (xml_conv_fn). Its length, or -1 (buf emptied)
 * when it and its NUL do not fit in room. */
int ef_print_evt(int format, evt_t *e, qor_u32 alertid, char *buf, int room);
/* 1 for an internal event: the debug class (not an extended class). */
int evt_is_internal_event(evt_t *e);

#ifdef __cplusplus
}
#endif

#endif /* HULMAD_EVTLOG_READER_H */
