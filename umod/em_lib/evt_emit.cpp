/*
 * The packing core of the generated emitters: one fill of the header and
 * payload shared by the heap, stack and caller's-buffer forms, then the
 * post.  The event length is the packed size (the fixed length of a stack
 * emitter, the caller's size), at most MAX_EVENT_LEN; what does not fit is
 * cut and the last byte set to 0, and nothing is written past the length.
 */
#include <string.h>

#include "em_emit.h"
#include "em_post.h"
#include "em_wait.h"
#include "qor_memory.h"

namespace {

bool hardware_tier(int tier)
{
    return tier == EVT_TIER_HW_REPLACEMENT || tier == EVT_TIER_HW_CHECK;
}

qor_u32 cut(size_t size)
{
    return size > MAX_EVENT_LEN ? MAX_EVENT_LEN : static_cast<qor_u32>(size);
}

void fill(evt_t *e, qor_u32 len, const em_emitter_t *d, int autofix, const em_arg_t *args, qor_u32 nargs)
{
    if (autofix) {
        evt_init(e, d->cleared_severity, d->cleared_class, d->type, len);
    } else {
        evt_init(e, d->severity, d->class_, d->type, len);
        e->evt_tier = static_cast<qor_u8>(d->tier);
    }
    char *payload = reinterpret_cast<char *>(e) + EVT_HDR_LEN;
    memset(payload, 0, len - EVT_HDR_LEN);
    char spn[EM_SPN_LEN] = "";
    size_t end = em_pack_args(e, len, args, nargs, hardware_tier(d->tier) ? spn : nullptr);
    if (hardware_tier(d->tier)) {
        // The lookup reads the event's components from its arguments:
        // pack them first, then again with the number found.
        get_comp_spn(e, spn, sizeof spn);
        memset(payload, 0, len - EVT_HDR_LEN);
        end = em_pack_args(e, len, args, nargs, spn);
    }
    if (autofix)
        e->evt_autofix = 1;
    if (len == MAX_EVENT_LEN || end > len)
        reinterpret_cast<char *>(e)[len - 1] = '\0';
}

} // namespace

extern "C" {

int em_emit_heap(const em_emitter_t *d, int autofix, const em_arg_t *args, qor_u32 nargs)
{
    size_t size = EVT_HDR_LEN + em_pack_size(args, nargs) + (hardware_tier(d->tier) ? EM_SPN_SLOT : 0);
    qor_u32 len = cut(size);
    evt_t *e = static_cast<evt_t *>(em_alloc_wait(len, 0));
    fill(e, len, d, autofix, args, nargs);
    int rc = evt_post(e);
    qor_free(e, len);
    return rc;
}

int em_emit_stack(const em_emitter_t *d, int autofix, const em_arg_t *args, qor_u32 nargs, evt_t *buf,
                  qor_u32 len)
{
    fill(buf, len, d, autofix, args, nargs);
    return evt_post(buf);
}

int em_emit_caller(const em_emitter_t *d, int autofix, const em_arg_t *args, qor_u32 nargs, evt_t *evt,
                   qor_u32 sz)
{
    fill(evt, cut(sz), d, autofix, args, nargs);
    return evt_post(evt);
}

} // extern "C"
