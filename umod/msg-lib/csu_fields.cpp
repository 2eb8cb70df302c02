/*
 * Argument fields of a structured line: each argument of a text formatted
 * by its own conversion and followed by ';'.  String arguments are probed
 * before they are read, so a bad pointer gives a "<BADPTR:...>;" field
 * instead of a fault; a conversion other than s, d, x or X (with flags,
 * width and length) gives "<BADFMT:...>;".  Also the bounded appends the
 * builders share.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "csu_internal.h"
#include "qor_print.h"

/* The formats passed to snprintf here are one conversion of a catalogue text
 * (checked when the catalogue is built) or of a caller's literal format,
 * each rebuilt from the scanner's accepted characters and ';'. */
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

const char *csu_scan_conv(const char *p, csu_conv *c)
{
    const char *q = p + 1;
    q += strspn(q, "-+ #0");
    q += strspn(q, "0123456789");
    int longs = 0;
    bool shorts = false;
    if (q[0] == 'h') {
        shorts = true;
        q += q[1] == 'h' ? 2 : 1;
    } else if (q[0] == 'l') {
        longs = q[1] == 'l' ? 2 : 1;
        q += longs;
    }
    c->start = p;
    c->arg = csu_arg::none;
    if (*q == '\0') {
        c->len = static_cast<size_t>(q - p);
        return q;
    }
    char letter = *q++;
    c->len = static_cast<size_t>(q - p);
    if (c->len >= CSU_CONV_MAX)
        return q;
    if (letter == 's' && !shorts && longs == 0)
        c->arg = csu_arg::str;
    else if (letter == 'd' || letter == 'x' || letter == 'X')
        c->arg = longs == 2 ? csu_arg::i64 : longs == 1 ? csu_arg::lng : csu_arg::i32;
    return q;
}

size_t csu_fit(int n, size_t room)
{
    if (n < 0 || room == 0)
        return 0;
    return static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

size_t csu_put(char *buf, size_t buflen, size_t used, const char *s)
{
    if (used >= buflen)
        return used;
    return used + csu_fit(snprintf(buf + used, buflen - used, "%s", s), buflen - used);
}

extern "C" int csu_badptr(const void *ptr, size_t size)
{
    /* Writing the bytes into a pipe reads them in the kernel: an unreadable
     * address fails with EFAULT instead of faulting here.  The raw system
     * call, as the probe may cover bytes past a string's terminator. */
    int fds[2];
    if (ptr == nullptr || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    const char *p = static_cast<const char *>(ptr);
    char sink[4096];
    int bad = 0;
    while (size > 0 && !bad) {
        size_t n = size < sizeof sink ? size : sizeof sink;
        ssize_t w = syscall(SYS_write, fds[1], p, n);
        if (w != static_cast<ssize_t>(n))
            bad = 1;
        else if (read(fds[0], sink, n) != w)
            bad = 1;
        p += n;
        size -= n;
    }
    close(fds[0]);
    close(fds[1]);
    return bad;
}

int csu_badstr(const char *s)
{
    /* Formatting reads a string to its terminator, so probe every page up to
     * it, not only the first bytes. */
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uintptr_t a = reinterpret_cast<uintptr_t>(s);
    if (s == nullptr)
        return 1;
    for (;;) {
        size_t chunk = page - a % page;
        const void *p = reinterpret_cast<const void *>(a);
        if (csu_badptr(p, chunk))
            return 1;
        if (memchr(p, '\0', chunk) != nullptr)
            return 0;
        a += chunk;
    }
}

/* One argument field at buf + used, advancing used; false on a bad pointer
 * (its field is written). */
static bool csu_arg_field(char *buf, size_t buflen, size_t *used, const csu_conv &c, va_list *ap)
{
    char f[CSU_CONV_MAX + 2];
    memcpy(f, c.start, c.len);
    f[c.len] = ';';
    f[c.len + 1] = '\0';
    size_t room = buflen - *used;
    char *at = buf + *used;
    int n = -1;
    bool ok = true;
    switch (c.arg) {
    case csu_arg::str: {
        const char *s = va_arg(*ap, const char *);
        ok = !csu_badstr(s);
        n = ok ? snprintf(at, room, f, s) : snprintf(at, room, "<BADPTR:%p>;", static_cast<const void *>(s));
        break;
    }
    case csu_arg::i32: n = snprintf(at, room, f, va_arg(*ap, int)); break;
    case csu_arg::lng: n = snprintf(at, room, f, va_arg(*ap, long)); break;
    case csu_arg::i64: n = snprintf(at, room, f, va_arg(*ap, long long)); break;
    case csu_arg::none: break;
    }
    *used += csu_fit(n, room);
    return ok;
}

extern "C" int csu_parse_args(char *buf, size_t buflen, const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    size_t used = 0;
    int rc = 0;
    const char *p = fmt;
    if (buflen > 0)
        buf[0] = '\0';
    while (p != nullptr && (p = strchr(p, '%')) != nullptr && used + 1 < buflen) {
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        csu_conv c;
        p = csu_scan_conv(p, &c);
        if (c.arg == csu_arg::none) {
            char conv[CSU_CONV_MAX];
            snprintf(conv, sizeof conv, "%.*s", static_cast<int>(c.len), c.start);
            qor_print("%s bad format specifier: %s\n", "csu_parse_args", conv);
            snprintf(buf + used, buflen - used, "<BADFMT:%s>;", conv);
            rc = -1;
            break;
        }
        if (!csu_arg_field(buf, buflen, &used, c, &aq)) {
            rc = -1;
            break;
        }
    }
    va_end(aq);
    return rc < 0 ? -1 : static_cast<int>(used);
}
