/*
 * Helpers of the hand-written renderers (em_hand_impl.h).
 */
#include "em_hand_impl.h"

// The array is zeroed before the lookup, so a false return still leaves it defined, and
// unmarshall_event runs only for types that have a display description.
bool em_event_args(evt_t *e, event_argv_t *argv)
{
    memset(argv, 0, sizeof *argv);
    if (find_display_desc_check(static_cast<evt_type_t>(e->type)) == nullptr)
        return false;
    unmarshall_event(e, argv);
    return true;
}

bool em_arg_equal(const event_display_desc_t *d, const event_argv_t &a, const event_argv_t &b, int i)
{
    // The kind decides which union member is valid: strings and enumerations compare as text,
    // 64-bit values through their pointer, the rest by val.
    convert_type_enum_t kind = d->evd_arg_type[i];
    if (kind == CONVT_STRING || kind >= EM_CONVT_ENUM_FIRST)
        return strcmp(a.eav_dta[i].str, b.eav_dta[i].str) == 0;
    if (kind == CONVT_UINT64 || kind == CONVT_SINT64)
        return *static_cast<const qor_u64 *>(a.eav_dta[i].ptr) ==
               *static_cast<const qor_u64 *>(b.eav_dta[i].ptr);
    return a.eav_dta[i].val == b.eav_dta[i].val;
}

const char *em_ctime(int64_t t, char *out)
{
    time_t tt = static_cast<time_t>(t);
    // ctime_r needs 26 bytes in out, and its text ends in a newline.
    if (ctime_r(&tt, out) == nullptr)
        out[0] = '\0';
    return out;
}

int em_bappendf(char *buf, size_t size, const char *format, ...)
{
    size_t len = strnlen(buf, size);
    // This also catches size 0 and a buffer with no NUL.
    if (len + 1 >= size)
        return -1;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf + len, size - len, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size - len) {
        // A cut append is undone, so buf keeps its earlier text whole; success returns the total
        // length.
        buf[len] = '\0';
        return -1;
    }
    return static_cast<int>(len) + n;
}
