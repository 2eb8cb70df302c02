/*
 * Packing a generated event: the arguments in descriptor order as 8-byte
 * slots and padded strings, the spare-part text behind them for the
 * hardware tiers, cut at MAX_EVENT_LEN with the last byte set to 0.
 */
#include <string.h>

#include "em_emit.h"
#include "em_evt.h"
#include "em_post.h"

namespace {

const char *text_of(const char *s)
{
    return s != nullptr ? s : null_z;
}

bool hardware_tier(int tier)
{
    return tier == EVT_TIER_HW_REPLACEMENT || tier == EVT_TIER_HW_CHECK;
}

/* Writes what fits of n bytes at *at; the cut is made by the caller. */
void put(char *base, size_t cap, size_t &at, const void *src, size_t n)
{
    if (at < cap)
        memcpy(base + at, src, n < cap - at ? n : cap - at);
    at += n;
}

void put_str(char *base, size_t cap, size_t &at, const char *s)
{
    size_t len = strlen(s), size = (len + 8) & ~static_cast<size_t>(7);
    size_t start = at;
    put(base, cap, at, s, len + 1);
    at = start + size; /* the padding stays zero: the event is zero-filled */
}

} // namespace

extern "C" {

const char null_z[] = "(NULL)";

qor_u32 em_pack_str_size(const char *s)
{
    return static_cast<qor_u32>((strlen(text_of(s)) + 8) & ~static_cast<size_t>(7));
}

qor_u32 em_pack_size(const em_arg_t *args, qor_u32 nargs)
{
    size_t size = 0;
    for (qor_u32 i = 0; i < nargs; i++)
        size += args[i].kind == CONVT_STRING ? em_pack_str_size(args[i].str) : 8;
    return static_cast<qor_u32>(size);
}

size_t em_pack_args(evt_t *e, qor_u32 len, const em_arg_t *args, qor_u32 nargs, const char *spn)
{
    char *base = reinterpret_cast<char *>(e);
    size_t at = EVT_HDR_LEN;
    for (qor_u32 i = 0; i < nargs; i++) {
        if (args[i].kind == CONVT_STRING)
            put_str(base, len, at, text_of(args[i].str));
        else
            put(base, len, at, &args[i].val, 8);
    }
    if (spn != nullptr)
        put_str(base, len, at, spn);
    return at;
}

evt_t *em_pack_event(int severity, int class_, int type, int tier, const em_arg_t *args, qor_u32 nargs,
                     const char *spn)
{
    size_t size = EVT_HDR_LEN + em_pack_size(args, nargs);
    if (hardware_tier(tier))
        size += em_pack_str_size(spn);
    qor_u32 len = size > MAX_EVENT_LEN ? MAX_EVENT_LEN : static_cast<qor_u32>(size);
    evt_t *e = evt_alloc(severity, class_, type, len);
    e->evt_tier = static_cast<qor_u8>(tier);
    em_pack_args(e, len, args, nargs, hardware_tier(tier) ? text_of(spn) : nullptr);
    if (size > MAX_EVENT_LEN)
        reinterpret_cast<char *>(e)[MAX_EVENT_LEN - 1] = '\0';
    return e;
}

} // extern "C"
