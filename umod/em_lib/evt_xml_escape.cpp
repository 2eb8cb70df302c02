/*
 * Escaping of element content: the one rule by which every XML text of the
 * event library is written (see em_xml.h).
 */
#include <stdio.h>
#include <string.h>

#include "em_xml.h"

namespace {

bool cont(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

/* Length of the valid UTF-8 sequence at s (lead byte at least 0x80), or 0.
 * Overlong forms, surrogates, code points above 0x10FFFF and the
 * non-characters U+FFFE and U+FFFF are not valid here. */
size_t utf8_len(const unsigned char *s)
{
    unsigned char c = s[0];
    if (c >= 0xC2 && c <= 0xDF)
        return cont(s[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (s[1] < lo || s[1] > hi || !cont(s[2]))
            return 0;
        if (c == 0xEF && s[1] == 0xBF && (s[2] == 0xBE || s[2] == 0xBF))
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return s[1] >= lo && s[1] <= hi && cont(s[2]) && cont(s[3]) ? 4 : 0;
    }
    return 0;
}

} // namespace

extern "C" int em_xml_escape(char *buf, size_t bufsz, const char *val)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(val);
    size_t used = 0;
    char ref[8];
    while (*s != '\0') {
        const char *piece = ref;
        size_t len = 1, step = 1;
        unsigned char c = *s;
        if (c == '&') {
            piece = "&amp;", len = 5;
        } else if (c == '<') {
            piece = "&lt;", len = 4;
        } else if (c == '>') {
            piece = "&gt;", len = 4;
        } else if (c == '\t' || c == '\n' || c == '\r' || c == 127) {
            len = static_cast<size_t>(snprintf(ref, sizeof ref, "&#%d;", c));
        } else if (c < 32) {
            ref[0] = '~';
        } else if (c < 128) {
            ref[0] = static_cast<char>(c);
        } else if ((step = utf8_len(s)) != 0) {
            piece = reinterpret_cast<const char *>(s), len = step;
        } else {
            ref[0] = '~', step = 1;
        }
        if (used + len >= bufsz) {
            if (bufsz > 0)
                buf[0] = '\0';
            return -1;
        }
        memcpy(buf + used, piece, len);
        used += len;
        s += step;
    }
    if (bufsz == 0)
        return -1;
    buf[used] = '\0';
    return static_cast<int>(used);
}
