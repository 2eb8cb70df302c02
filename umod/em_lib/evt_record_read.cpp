/*
 * Bounded formatting into the text and short-text buffers of the
 * hand-written renderers.
 */
#include <stdarg.h>
#include <stdio.h>

#include "em_record_read.h"

int em_putf(char *buf, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, MAX_EVT_DATA_STRLEN, format, ap);
    va_end(ap);
    return n;
}

int em_short_putf(char *buf, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, MAX_EVT_SHORTDESC_STRLEN, format, ap);
    va_end(ap);
    return n;
}
