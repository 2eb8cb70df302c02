/*
 * What the renderers share inside the library: bounded reads of a payload
 * and the developer-mode acknowledgement.
 */
#ifndef EM_RENDER_IMPL_H
#define EM_RENDER_IMPL_H

#include <string.h>

#include <algorithm>

#include "em_evt.h"

/* Bytes of e readable from off, bounded by total_len (0 past its end). */
inline size_t em_room_at(const evt_t *e, size_t off)
{
    size_t end = std::min<size_t>(e->total_len, MAX_EVENT_LEN);
    return end > off ? end - off : 0;
}

/* The T at off of e, or 0 when it lies beyond total_len. */
template <typename T>
T em_field_at(const evt_t *e, size_t off)
{
    T v{};
    if (em_room_at(e, off) >= sizeof v)
        memcpy(&v, reinterpret_cast<const char *>(e) + off, sizeof v);
    return v;
}

/* Acknowledges e when the library handed it out and holds it unacked. */
void em_render_ack(const evt_t *e);

#endif /* EM_RENDER_IMPL_H */
