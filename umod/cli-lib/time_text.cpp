/*
 * Time as text: local time in qor_dtformat for a time_t and for a packed
 * usec_time_t (seconds << 32 | microseconds in the low 20 bits), the
 * latter with hundredths of a second after the seconds.
 */
#include <string.h>

#include "qor_coding_bug.h"

extern "C" {

qor_u32 qor_usec_2_sec(usec_time_t t)
{
    return static_cast<qor_u32>(t >> 32);
}

qor_u32 usec_of_qor_usec(usec_time_t t)
{
    return static_cast<qor_u32>(t) & 0xFFFFF;
}

size_t qor_strftime(char *buf, size_t bufsz, time_t *tp)
{
    time_t now = tp != nullptr ? *tp : time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr)
        return 0;
    return strftime(buf, bufsz, qor_dtformat, &tm);
}

size_t qor_strf_hires_time(char *buf, size_t bufsz, usec_time_t hres_time)
{
    time_t secs = static_cast<time_t>(qor_usec_2_sec(hres_time));
    struct tm tm;
    if (localtime_r(&secs, &tm) == nullptr) {
        if (bufsz >= 14)
            strcpy(buf, "INVALID-TIME");
        else if (bufsz > 0)
            buf[0] = '\0';
        return 0;
    }
    size_t len = strftime(buf, bufsz, qor_dtformat, &tm);
    if (len == 0 || len >= bufsz)
        return 0;
    if (len + 3 >= bufsz)
        return len;
    qor_u32 hundredths = usec_of_qor_usec(hres_time) / 10000;
    if (hundredths > 99)
        hundredths = 0;
    char *first = strchr(buf, ':');
    char *second = first != nullptr ? strchr(first + 1, ':') : nullptr;
    if (second == nullptr)
        return len;
    char *gap = second + 3;
    if (gap > buf + len)
        return len;
    memmove(gap + 3, gap, static_cast<size_t>(buf + len - gap) + 1);
    gap[0] = '.';
    gap[1] = static_cast<char>('0' + hundredths / 10);
    gap[2] = static_cast<char>('0' + hundredths % 10);
    return len + 3;
}

} // extern "C"
