// Name lookup over the generated tables: the name at the start of a text
// is folded (lower case, '-' as '_'), found by binary search as a prefix of
// the sorted names, and taken when it is a whole name or an abbreviation
// that no second name shares.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "hulmad_names.h"

namespace {

constexpr int on_stack_max = 127;

/* Copies the folded name into buf (room for max_len + 1); its length, or
 * -1 when it is longer than max_len. */
int fold_name(const char *p, char *buf, int max_len, const char **end)
{
    int n = 0;
    for (;; p++) {
        unsigned char ch = static_cast<unsigned char>(*p);
        char out;
        if (isupper(ch))
            out = static_cast<char>(tolower(ch));
        else if (isalnum(ch))
            out = static_cast<char>(ch);
        else if (ch == '-' || ch == '_')
            out = '_';
        else
            break;
        if (n == max_len)
            return -1;
        buf[n++] = out;
    }
    buf[n] = '\0';
    *end = p;
    return n;
}

/* Index of the found name, or -1 (not found or ambiguous). */
int find_name(const char *key, int len, int ct, const char *const *names)
{
    int lo = 0, hi = ct - 1, hit = -1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = strncmp(key, names[mid], static_cast<size_t>(len));
        if (c == 0) {
            hit = mid;
            break;
        }
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    if (hit < 0)
        return -1;
    if (names[hit][len] == '\0')
        return hit;
    // Walk back over the earlier names that share the prefix; an exact
    // one wins.
    int first = hit;
    for (int i = hit - 1; i >= 0 && strncmp(key, names[i], static_cast<size_t>(len)) == 0; i--) {
        first = i;
        if (names[i][len] == '\0')
            return i;
    }
    // An abbreviation: taken only when the next name does not share it.
    if (first + 1 < ct && strncmp(key, names[first + 1], static_cast<size_t>(len)) == 0)
        return -1;
    return first;
}

const char *reverse(int value, int ct, const char *const *names, const int *values)
{
    for (int i = 0; i < ct; i++)
        if (values[i] == value)
            return names[i];
    return "** INVALID **";
}

} // namespace

extern "C" {

int string_to_value(const char *name, const char **next, int name_ct, int max_name_len,
                    const char *const *names, const int *name_idx_to_val)
{
    const char *p = name;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (!isalpha(static_cast<unsigned char>(*p)))
        return -1;
    char small[on_stack_max + 1];
    char *buf = max_name_len <= on_stack_max
                    ? small
                    : static_cast<char *>(malloc(static_cast<size_t>(max_name_len) + 1));
    if (buf == nullptr)
        return -1;
    const char *end = p;
    int len = fold_name(p, buf, max_name_len, &end);
    int idx = len > 0 ? find_name(buf, len, name_ct, names) : -1;
    if (buf != small)
        free(buf);
    if (idx < 0)
        return -1;
    if (next != nullptr) {
        while (*end == ' ' || *end == '\t')
            end++;
        *next = end;
    }
    return name_idx_to_val[idx];
}

#define HULMAD_LOOKUP(fn, key, KEY, type)                                                                  \
    type fn(const char *name, const char **next)                                                           \
    {                                                                                                      \
        int v = string_to_value(name, next, KEY##_NAME_CT, KEY##_MAX_NAME_LEN, key##_names, key##_values); \
        return static_cast<type>(v == -1 ? KEY##_NOT_FOUND : v);                                           \
    }
HULMAD_LOOKUP(severity_value, severity, SEVERITY, int)
HULMAD_LOOKUP(evcl_value, evcl, EVCL, int)
HULMAD_LOOKUP(re_flag_value, re_flag, RE_FLAG, int)
HULMAD_LOOKUP(time_dur_value, time_dur, TIME_DUR, int)
#undef HULMAD_LOOKUP

#define HULMAD_ENUM(fn, rev, key, KEY, type)                                                              \
    type fn(const char *name)                                                                             \
    {                                                                                                     \
        int v =                                                                                           \
            string_to_value(name, nullptr, KEY##_NAME_CT, KEY##_MAX_NAME_LEN, key##_names, key##_values); \
        return static_cast<type>(v == -1 ? KEY##_NOT_FOUND : v);                                          \
    }                                                                                                     \
    const char *rev(type value)                                                                           \
    {                                                                                                     \
        return reverse(value, KEY##_NAME_CT, key##_names, key##_values);                                  \
    }
HULMAD_ENUM(component_enum, component_name, component, COMPONENT, component_enum_t)
HULMAD_ENUM(logm_enum, logm_name, logm, LOGM, logm_enum_t)
HULMAD_ENUM(hdl_type_enum, hdl_type_name, hdl_type, HDL_TYPE, hdl_type_enum_t)
HULMAD_ENUM(smart_attr_enum, smart_attr_name, smart_attr, SMART_ATTR, smart_attr_enum_t)
#undef HULMAD_ENUM

} // extern "C"
