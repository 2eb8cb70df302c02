/*
 * Bounded walks over TOC bytes: the markers of a marker area (or of a whole
 * image), the records and tails behind them, the entries of a log record,
 * and the framing of records in the circular log area.  Every walk takes a
 * byte span and never reads past it: a marker or entry that would pass the
 * span's end, a wrong struct id or a type outside the catalogue ends the
 * walk with an error and leaves the walk positioned on the culprit.
 */
#ifndef TOC_WALK_H
#define TOC_WALK_H

#include <stddef.h>
#include <stdint.h>
#include "toc_format.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum toc_walk_status {
    TOC_WALK_OK = 0,        /* *out describes the next item */
    TOC_WALK_END = 1,       /* span used up, all-zero marker, or count reached */
    TOC_WALK_ERR_SHORT = 2, /* item passes the end of its span */
    TOC_WALK_ERR_ID = 3,    /* wrong struct id */
    TOC_WALK_ERR_TYPE = 4   /* type 0, unassigned or LAST_TYPE and above */
} toc_walk_status_t;

/* One marker found by a walk. */
typedef struct toc_marker_ref {
    const toc_marker_t *tm;
    const uint8_t *data; /* tm_len record bytes */
    size_t offset;       /* of the marker, from the walk's origin */
    uint8_t type;
    uint8_t ver;
    uint16_t len;
} toc_marker_ref_t;

typedef struct toc_marker_walk {
    const uint8_t *span;
    size_t len;
    size_t pos;    /* next marker (or the faulty one) */
    size_t origin; /* added to pos in toc_marker_ref_t.offset */
} toc_marker_walk_t;

/* Walk the markers of `len` bytes; offsets are reported as origin + position. */
void toc_marker_walk_init(toc_marker_walk_t *w, const void *span, size_t len, size_t origin);

/* Walk the marker area of an image held in `avail` bytes (offsets from the
 * image start).  TOC_WALK_ERR_SHORT when the header or th_uncompressed_len
 * bytes of markers do not fit, TOC_WALK_ERR_ID for a wrong header magic. */
toc_walk_status_t toc_image_walk_init(toc_marker_walk_t *w, const void *image, size_t avail);

toc_walk_status_t toc_marker_next(toc_marker_walk_t *w, toc_marker_ref_t *out);

/* The record of a marker when it holds at least the fixed part of its
 * type, else NULL.  toc_record_as also wants the given type. */
const void *toc_record(const toc_marker_ref_t *m);
const void *toc_record_as(const toc_marker_ref_t *m, unsigned type);

/* The variable tail of a record. */
typedef struct toc_tail {
    const uint8_t *data;
    uint32_t count; /* elements (a text: characters before its zero) */
    uint32_t elem_size;
} toc_tail_t;

/* 0 and *out for a record of its fixed size or more; -1 for a short record
 * or a text tail without its zero.  Counts never exceed what tm_len holds;
 * a negative count field gives none. */
int toc_record_tail(const toc_marker_ref_t *m, toc_tail_t *out);

/* Registrations of a PGR_TYPE record that are valid: reg_count, at most 16. */
uint32_t toc_pgr_valid_regs(const toc_pgr_entry_t *r);

/* ---- log records ---- */

/* One entry of a log record (both entry forms). */
typedef struct toc_log_ref {
    uint32_t struct_id; /* TLG_STRUCT_ID_V2 or _V1 */
    uint32_t offset;
    uint32_t old_offset; /* 0 for the V1 form */
    uint32_t len;
    const uint8_t *data; /* len bytes to copy into the image */
    size_t at;           /* entry offset from the record start */
} toc_log_ref_t;

typedef struct toc_log_walk {
    const uint8_t *rec;
    size_t end; /* header size + th_toc_len */
    size_t pos;
    uint32_t left; /* entries still expected (th_log_cnt) */
} toc_log_walk_t;

/* Walk the entries of a log record held in `avail` bytes; the entries are
 * kept inside th_toc_len bytes behind the header of the record's version. */
toc_walk_status_t toc_log_walk_init(toc_log_walk_t *w, const void *record, size_t avail);
toc_walk_status_t toc_log_next(toc_log_walk_t *w, toc_log_ref_t *out);

/* Length of a log record in the area: header and entries, filled to 512. */
uint64_t toc_log_record_len(uint32_t header_size, uint64_t entries_len);

/* Copy between a circular log area of `area_len` bytes and a flat buffer,
 * wrapping at the area's end.  -1 when pos is outside the area or len is
 * larger than the area. */
int toc_log_copy_out(const uint8_t *area, uint32_t area_len, uint32_t pos, void *dst, size_t len);
int toc_log_copy_in(uint8_t *area, uint32_t area_len, uint32_t pos, const void *src, size_t len);

/* Position of the record that follows one of `rec_len` bytes at pos. */
uint32_t toc_log_next_pos(uint32_t area_len, uint32_t pos, uint64_t rec_len);

#ifdef __cplusplus
}
#endif
#endif
