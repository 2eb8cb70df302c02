/*
 * Reading fixed payload records.  A record comes from the kernel, a peer
 * or a stored log, so its total_len may be shorter than the record: every
 * renderer reads its record through em_record, which copies at most
 * total_len bytes into a zeroed record, and prints a char[N] field with
 * precision N (EM_FIXED), so an unterminated name never runs past it.
 * Also the bounded formatting that the renderers write with, and port
 * positions.
 */
#ifndef EM_RECORD_READ_H
#define EM_RECORD_READ_H

#include <string.h>

#include <algorithm>

#include "em_evt.h"
#include "qor_textxlat.h"

/* The record T of e: the bytes e has of it (at most total_len), the rest 0. */
template <typename T>
T em_record(const evt_t *e)
{
    T r;
    memset(&r, 0, sizeof r);
    size_t n = std::min({sizeof r, static_cast<size_t>(e->total_len), static_cast<size_t>(MAX_EVENT_LEN)});
    memcpy(&r, e, std::max(n, std::min(sizeof r, sizeof(evt_t))));
    return r;
}

/* "%.*s" arguments of a fixed-width text field. */
#define EM_FIXED(field) static_cast<int>(sizeof(field)), (field)

/* A fixed-width field as a terminated text in out (sizeof field + 1). */
template <size_t N>
const char *em_fixed_text(const char (&field)[N], char (&out)[N + 1])
{
    size_t n = strnlen(field, N);
    memcpy(out, field, n);
    out[n] = '\0';
    return out;
}

/* Formats into a renderer's text buffer (MAX_EVT_DATA_STRLEN bytes), cut to
 * fit; the length the whole text would have. */
int em_putf(char *buf, const char *format, ...) QOR_PRINTF(2, 3);
/* The same into a short-text buffer (MAX_EVT_SHORTDESC_STRLEN bytes). */
int em_short_putf(char *buf, const char *format, ...) QOR_PRINTF(2, 3);

/* Node, slot and port of a port position; 0xFFFC (no port) gives 253, -7
 * and -8. */
struct em_lpid {
    int node, slot, port;
};

inline em_lpid em_lpid_parts(qor_u16 pos)
{
    if (pos == 0xFFFC)
        return {253, -7, -8};
    return {(pos >> 7) & 7, (pos >> 3) & 15, pos & 7};
}

/* The port position of a node, slot and port. */
inline qor_u16 em_lpid_of(unsigned node, unsigned slot, unsigned port)
{
    return static_cast<qor_u16>((port & 7) + ((node & 7) << 7) + (slot & 15) * 8);
}

/* A table text that may be null, as printf of glibc shows it. */
inline const char *em_text_or_null(const char *s)
{
    return s != nullptr ? s : "(null)";
}

/* The text of code in table (findtext), never null. */
inline const char *em_findtext(const textxlat_t *table, int64_t code)
{
    return em_text_or_null(findtext(table, code));
}

#endif /* EM_RECORD_READ_H */
