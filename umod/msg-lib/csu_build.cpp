/*
 * Line builders: the structured message of a key (time stamp, QORSTRUCTMSG,
 * CSUC, key, one field per argument, an empty field, the formatted text),
 * the error message followed by its corrective action, the debug line, and
 * the closing newline.  A key missing from the catalogue gives the
 * unknown-key line; a full buffer cuts the line, which stays terminated.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "csu_internal.h"
#include "qor_print.h"

/* Texts formatted here are catalogue formats, checked when the catalogue is
 * built, or the caller's format of csu_debug; arguments are never formats. */
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

extern "C" {

char csu_timbuf[CSU_TIMBUF_LEN];

int csu_time(char *buf, size_t buflen)
{
    if (buflen < CSU_TIME_MIN)
        return -1;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    size_t n = strftime(buf, buflen, qor_dtformat, &tm);
    if (n == 0) /* a zone name too long for buf: its offset instead */
        n = strftime(buf, buflen, "%Y-%m-%d %T %z", &tm);
    if (n == 0)
        buf[0] = '\0';
    return static_cast<int>(n);
}

int csu_prefix(char *buf, size_t buflen, const char *key, int args, va_list ap)
{
    if (buflen < CSU_PREFIX_ROOM)
        return -1;
    if (key == nullptr)
        key = "";
    csu_time(csu_timbuf, sizeof csu_timbuf);
    size_t used =
        csu_fit(snprintf(buf, buflen, "%s;%s;%s;%s;", csu_timbuf, "QORSTRUCTMSG", "CSUC", key), buflen);
    if (csu_getfmt(key) == nullptr) {
        const char *unknown = csu_getfmt("OUT_CATKEYUNKNOWN");
        int n = unknown != nullptr ? snprintf(buf + used, buflen - used, unknown, key) : 0;
        if (n <= 0)
            snprintf(buf + used, buflen - used, "Message key \"%s\" was not located in the catalog.", key);
        return -1;
    }
    if (args) {
        int n = csu_parse_args(buf + used, buflen - used, csu_getfmt(key), ap);
        if (n < 0) {
            qor_print("%s parse error: %s\n", "csu_prefix", buf);
            return -1;
        }
        used += static_cast<size_t>(n);
    }
    if (buflen - used >= 2)
        used = csu_put(buf, buflen, used, ";");
    return static_cast<int>(used);
}

void csu_addeom(char *buf, size_t buflen)
{
    if (buf == nullptr || buflen < 2)
        return;
    size_t len = strlen(buf);
    if (len > 0 && buf[len - 1] == '\n')
        return;
    if (len + 2 <= buflen) {
        buf[len] = '\n';
        buf[len + 1] = '\0';
    } else {
        buf[len - 1] = '\n';
    }
}

} // extern "C"

/* The structured message of key without its closing newline; -1 when the
 * prefix failed (the buffer then holds what the prefix wrote). */
static int csu_keyed_line(char *buf, size_t buflen, const char *key, va_list ap)
{
    buf[0] = '\0';
    int n = csu_prefix(buf, buflen, key, 1, ap);
    if (n < 0)
        return -1;
    size_t used = static_cast<size_t>(n);
    if (buflen - used > 1) {
        va_list aq;
        va_copy(aq, ap);
        if (vsnprintf(buf + used, buflen - used, csu_getfmt(key), aq) < 0)
            buf[used] = '\0';
        va_end(aq);
    }
    return 0;
}

extern "C" {

char *csu_output_always(const char *key, char *buf, size_t buflen, ...)
{
    if (buf == nullptr || buflen == 0)
        return buf;
    va_list ap;
    va_start(ap, buflen);
    csu_keyed_line(buf, buflen, key, ap);
    va_end(ap);
    csu_addeom(buf, buflen);
    return buf;
}

char *csu_error(const char *key, char *buf, size_t buflen, ...)
{
    if (buf == nullptr || buflen == 0)
        return buf;
    va_list ap;
    va_start(ap, buflen);
    int rc = csu_keyed_line(buf, buflen, key, ap);
    const char *action = csu_getca(key);
    if (rc == 0 && action != nullptr && action[0] != '\0') {
        size_t used = strlen(buf);
        if (used > 0 && buf[used - 1] == '\n') /* the error's own closing newline */
            buf[--used] = '\0';
        used = csu_put(buf, buflen, used, "\n;");
        if (buflen - used > 1) {
            int n = csu_prefix(buf + used, buflen - used, action, 0, ap);
            if (n < 0) {
                va_end(ap);
                return buf; /* no room for the action: left without its newline */
            }
            csu_put(buf, buflen, used + static_cast<size_t>(n), csu_getfmt(action));
        }
    }
    va_end(ap);
    csu_addeom(buf, buflen);
    return buf;
}

char *csu_debug(char *buf, size_t buflen, const char *fmt, ...)
{
    if (buf == nullptr || buflen == 0)
        return buf;
    if (fmt == nullptr)
        fmt = "";
    csu_time(csu_timbuf, sizeof csu_timbuf);
    size_t used = csu_fit(snprintf(buf, buflen, "%s;%s;;", csu_timbuf, "QORDEBUGLOG"), buflen);
    va_list ap;
    va_start(ap, fmt);
    if (csu_parse_args(buf + used, buflen - used, fmt, ap) < 0) {
        buf[used] = '\0';
        csu_put(buf, buflen, used, fmt);
        qor_print("%s parse error: %s\n", "csu_debug", buf);
        va_end(ap);
        return buf;
    }
    va_list aq;
    va_copy(aq, ap);
    if (vsnprintf(buf + used, buflen - used, fmt, aq) < 0)
        buf[used] = '\0';
    va_end(aq);
    va_end(ap);
    size_t len = strlen(buf);
    if (buflen - len <= 2) {
        if (buflen >= 2) {
            buf[buflen - 2] = '\n';
            buf[buflen - 1] = '\0';
        }
    } else {
        buf[len] = '\n';
        buf[len + 1] = '\0';
    }
    return buf;
}

} // extern "C"
