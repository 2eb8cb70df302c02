/*
 * Helpers of the hand-written renderers: bounded appends to a text buffer
 * and trimming of trailing white space.
 */
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "em_render.h"

namespace {

__attribute__((format(printf, 3, 0))) int vappend(char *buf, size_t size, const char *format, va_list ap)
{
    size_t len = strnlen(buf, size);
    if (len + 1 >= size)
        return static_cast<int>(len);
    return vsnprintf(buf + len, size - len, format, ap);
}

} // namespace

extern "C" {

int evt_appendf(char *buf, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vappend(buf, MAX_EVT_DATA_STRLEN, format, ap);
    va_end(ap);
    return n;
}

int erbuff_appendf(char *buf, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vappend(buf, EM_ERBUFF_LEN, format, ap);
    va_end(ap);
    return n;
}

void trim_trailing_spaces(char *s)
{
    size_t n = strlen(s);
    while (n > 0 && isspace(static_cast<unsigned char>(s[n - 1])))
        n--;
    s[n] = '\0';
}

} // extern "C"
