// Value parsers of the log-message rules: name lists ORed together, a
// duration with an optional unit, a severity.  Their messages go to
// standard error.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "hulmad_names.h"

namespace {

const char *skip_space(const char *p)
{
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    return p;
}

/* Names of one table ORed together; after each, white space and one
 * optional comma with the white space behind it.  -1 for a bad name. */
int convert_list(const char *text, int (*lookup)(const char *, const char **), const char *what)
{
    int result = 0;
    const char *p = skip_space(text);
    while (*p != '\0') {
        const char *next = p;
        int v = lookup(p, &next);
        if (v == -1) {
            fprintf(stderr, "invalid %s: %s\n", what, p);
            return -1;
        }
        result |= v;
        p = skip_space(next);
        if (*p == ',')
            p = skip_space(p + 1);
    }
    return result;
}

} // namespace

extern "C" {

int convert_regex_flags(const char *text)
{
    return convert_list(text, re_flag_value, "regex flag");
}

int convert_class(const char *text)
{
    return convert_list(text, evcl_value, "event class name");
}

long convert_duration(const char *text)
{
    const char *p = skip_space(text);
    char *end = nullptr;
    errno = 0;
    unsigned long n = *p == '-' ? 0 : strtoul(p, &end, 0);
    if (end == nullptr || end == p || errno != 0) {
        fprintf(stderr, "invalid number for time duration: %s\n", text);
        return -1;
    }
    const char *rest = skip_space(end);
    if (*rest == '\0')
        return n > static_cast<unsigned long>(INT_MAX)
                   ? (fprintf(stderr, "invalid time duration: %lu\n", n), -1L)
                   : static_cast<long>(n);
    unsigned long unit = static_cast<unsigned long>(time_dur_value(rest, nullptr));
    unsigned long product = n * unit;
    if (unit == 0 || product == 0) {
        fprintf(stderr, "invalid time duration suffix: %s\n", rest);
        return -1;
    }
    if (n > static_cast<unsigned long>(INT_MAX) / unit) {
        fprintf(stderr, "invalid time duration: %lu\n", n > ULONG_MAX / unit ? ULONG_MAX : product);
        return -1;
    }
    return static_cast<long>(product);
}

int convert_severity(const char *text)
{
    int v = severity_value(text, nullptr);
    if (v == -1)
        fprintf(stderr, "invalid severity name: %s\n", text);
    return v;
}

} // extern "C"
