/*
 * Reading a generated event back: the display descriptor of its type
 * (binary search of display_desc_list) and the argument vector of its
 * packed payload.  The reader follows the descriptor but never reads past
 * total_len: an event packed short (or by another layout) yields defined
 * values for the arguments it lacks instead of bytes beyond the record.
 */
#include <string.h>

#include "em_display.h"
#include "em_evt.h"

namespace {

constexpr qor_u64 zero_slot = 0;
constexpr char empty_text[] = "";

bool is_enum_kind(qor_u32 k)
{
    return k >= EM_CONVT_ENUM_FIRST && k <= EM_CONVT_ENUM_LAST;
}

/* Payload bytes of the event and the cursor over them. */
struct cursor {
    const char *base;
    qor_u32 end; /* total_len, clamped to the largest event */
    qor_u32 at;

    qor_u32 left() const { return at < end ? end - at : 0; }

    /* The 8-byte slot at the cursor, or nullptr when it is not all there. */
    const char *slot()
    {
        if (left() < 8)
            return nullptr;
        const char *p = base + at;
        at += 8;
        return p;
    }

    /* The string at the cursor, or nullptr when its NUL is missing. */
    const char *string()
    {
        qor_u32 room = left();
        const char *p = base + at;
        size_t n = strnlen(p, room);
        if (n == room) {
            at = end;
            return nullptr;
        }
        at += static_cast<qor_u32>((n + 8) & ~static_cast<size_t>(7));
        return p;
    }
};

qor_u64 slot_value(const char *p)
{
    qor_u64 v;
    memcpy(&v, p, sizeof v);
    return v;
}

event_arg_t take_arg(cursor &c, qor_u32 k, bool enum_to_str)
{
    event_arg_t a;
    a.val = 0;
    if (k > EM_CONVT_ENUM_LAST)
        k = CONVT_VOID;
    if (k == CONVT_UINT64 || k == CONVT_SINT64) {
        const char *p = c.slot();
        a.ptr = p != nullptr ? static_cast<const void *>(p) : &zero_slot;
    } else if (k == CONVT_STRING) {
        const char *p = c.string();
        a.str = p != nullptr ? p : empty_text;
    } else if (is_enum_kind(k) && enum_to_str) {
        const char *p = c.slot();
        a.str = p != nullptr ? enum_to_str_table[k - EM_CONVT_ENUM_FIRST](static_cast<qor_u32>(slot_value(p)))
                             : empty_text;
    } else if (k == CONVT_INT || (k >= CONVT_UINT8 && k <= CONVT_SINT32) || k == CONVT_POINTER ||
               is_enum_kind(k)) {
        const char *p = c.slot();
        a.val = p != nullptr ? slot_value(p) : 0;
    }
    return a;
}

} // namespace

extern "C" {

const event_display_desc_t *find_display_desc_check(evt_type_t type)
{
    int low = 0, high = EM_DISPLAY_DESC_ROWS - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        const event_display_desc_t *d = display_desc_list[mid];
        if (d->evd_num == type)
            return d;
        if (d->evd_num > type)
            high = mid - 1;
        else
            low = mid + 1;
    }
    return nullptr;
}

const event_display_desc_t *find_display_desc(evt_type_t type)
{
    const event_display_desc_t *fdp = find_display_desc_check(type);
    QOR_ASSERT(fdp);
    return fdp;
}

size_t find_display_desc_length(evt_t *e)
{
    return strlen(find_display_desc(static_cast<evt_type_t>(e->type))->evd_format);
}

void evt_unmarshall(evt_t *e, event_argv_t *argv, bool enum_to_str)
{
    const event_display_desc_t *d = find_display_desc(static_cast<evt_type_t>(e->type));
    memset(argv, 0x7F, sizeof *argv);
    cursor c{reinterpret_cast<const char *>(e), e->total_len < MAX_EVENT_LEN ? e->total_len : MAX_EVENT_LEN,
             EVT_HDR_LEN};
    qor_u32 n = d->evd_arg_ct < EVT_MAX_ARGS ? d->evd_arg_ct : EVT_MAX_ARGS;
    for (qor_u32 i = 0; i < n; i++)
        argv->eav_dta[i] = take_arg(c, static_cast<qor_u32>(d->evd_arg_type[i]), enum_to_str);
    argv->eav_ct = n;
    if ((e->evt_tier == EVT_TIER_HW_REPLACEMENT || e->evt_tier == EVT_TIER_HW_CHECK) && n < EVT_MAX_ARGS) {
        const char *spn = c.string();
        argv->eav_dta[n].str = spn != nullptr ? spn : empty_text;
        argv->eav_ct = n + 1;
    }
}

void unmarshall_event(evt_t *e, event_argv_t *argv)
{
    evt_unmarshall(e, argv, true);
}

const char *event_enum_to_str(qor_u32 kind, qor_u32 value)
{
    if (!is_enum_kind(kind))
        return empty_text;
    return enum_to_str_table[kind - EM_CONVT_ENUM_FIRST](value);
}

convert_enum_limits_t find_convert_enum_limits(void)
{
    return convert_enum_limits_t{EM_CONVT_ENUM_FIRST, EM_CONVT_ENUM_LAST};
}

} // extern "C"
