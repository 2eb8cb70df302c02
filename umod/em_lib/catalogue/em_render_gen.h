/*
 * What the generated renderers (cat_render_*.cpp) are written with: their
 * visibility, the argument readers of a decoded payload, the "FIXED: "
 * prefix and the spare-part step.
 *
 * An argument vector comes from unmarshall_event, which gives every
 * argument the payload lacks a defined value; the readers below only pick
 * the vector's entries apart as the definitions' kinds say.
 */
#ifndef EM_RENDER_GEN_H
#define EM_RENDER_GEN_H

#include <cstddef>
#include <cstring>

#include "em_catalogue.h"
#include "em_comp.h"
#include "em_evt.h"
#include "qor_memory.h"

/* Row functions of the generated types: reached through type_info_table,
 * never by name from outside the library. */
#define EM_GEN_FN extern "C" __attribute__((visibility("hidden")))

/* "FIXED: " and its NUL. */
extern "C" const char is_fixed[8];

/* The 8-, 16- and 32-bit kinds as the formats' "%u". */
inline unsigned em_gen_u(const event_arg_t &a)
{
    return static_cast<unsigned>(a.val);
}

/* CONVT_SINT32 as "%d". */
inline int em_gen_d(const event_arg_t &a)
{
    return static_cast<int>(static_cast<qor_u32>(a.val));
}

/* A 64-bit field: its entry addresses the payload's slot (or the unpacker's
 * zero); read without assuming alignment. */
inline qor_u64 em_gen_u64(const event_arg_t &a)
{
    qor_u64 v = 0;
    if (a.ptr != nullptr)
        memcpy(&v, a.ptr, sizeof v);
    return v;
}

inline unsigned long long em_gen_llu(const event_arg_t &a)
{
    return em_gen_u64(a);
}

/* Component ids: the value cut to its field's width and widened without
 * sign, whatever a producer left in the slot's upper bytes. */
inline qor_u64 em_gen_id8(const event_arg_t &a)
{
    return static_cast<qor_u8>(a.val);
}

inline qor_u64 em_gen_id16(const event_arg_t &a)
{
    return static_cast<qor_u16>(a.val);
}

inline qor_u64 em_gen_id32(const event_arg_t &a)
{
    return static_cast<qor_u32>(a.val);
}

/* Where the message of an autofix-capable type starts: after "FIXED: " when
 * the event carries its autofix flag, with room shrunk by the prefix. */
inline char *em_gen_fixed(const evt_t *evt, char *buf, size_t *room)
{
    if (evt->evt_autofix == 0)
        return buf;
    qor_copy(buf, is_fixed, sizeof is_fixed);
    *room -= sizeof is_fixed - 1;
    return buf + sizeof is_fixed - 1;
}

/* The spare-part step: at the hardware tiers the text behind the last field
 * goes to the first component, unless it is empty or "(NULL)". */
inline void em_gen_spn(const evt_t *evt, evt_component_info_t *cinfo, const char *spn)
{
    if (evt->evt_tier != EVT_TIER_HW_REPLACEMENT && evt->evt_tier != EVT_TIER_HW_CHECK)
        return;
    if (cinfo->count <= 0 || spn == nullptr || spn[0] == '\0' || qor_strcmp(spn, "(NULL)") == 0)
        return;
    qor_strncpy(cinfo->components[0].component.spn, spn, EVT_COMP_SPN_LEN);
}

/* Whether two texts are the same, for the static_asserts that tie each
 * message literal to its format text. */
template <size_t N, size_t M>
constexpr bool em_gen_same(const char (&a)[N], const char (&b)[M])
{
    if (N != M)
        return false;
    for (size_t i = 0; i < N; i++) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

#endif /* EM_RENDER_GEN_H */
