/*
 * The range checks of debug memory access: inside a registered object,
 * and readable or writable as the operating system sees it, without a
 * fault and without changing the memory.
 *
 * Readable: one byte of every page of the range (its first and last
 * byte included) is copied out by the kernel, through process_vm_readv of
 * this process, or, where that call is not allowed, by writing it to a
 * pipe; a bad address fails the call instead of faulting.  Writable: every
 * byte of the range lies in mappings that /proc/self/maps shows writable.
 *
 * The memory engine's check (mcall_debug_engine_check) applies the same
 * rules to every range it touches, with the request context of the
 * calling thread.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "mcall_debug_impl.h"
#include "qor_memory.h"
#include "qor_status.h"

namespace {

thread_local const dbg_request_ctx *current;

constexpr size_t batch = 64;

uintptr_t page_size()
{
    static const uintptr_t p = (uintptr_t)sysconf(_SC_PAGESIZE);
    return p;
}

bool pipe_readable(const uintptr_t *pts, size_t n)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    bool ok = true;
    for (size_t i = 0; i < n && ok; i++) {
        char c;
        ok = write(fds[1], reinterpret_cast<const void *>(pts[i]), 1) == 1 && read(fds[0], &c, 1) == 1;
    }
    close(fds[0]);
    close(fds[1]);
    return ok;
}

bool points_readable(const uintptr_t *pts, size_t n)
{
    struct iovec remote[batch];
    char scratch[batch];
    for (size_t i = 0; i < n; i++)
        remote[i] = {reinterpret_cast<void *>(pts[i]), 1};
    struct iovec local = {scratch, n};
    ssize_t got = process_vm_readv(getpid(), &local, 1, remote, n, 0);
    if (got < 0 && (errno == ENOSYS || errno == EPERM))
        return pipe_readable(pts, n);
    return got == (ssize_t)n;
}

/* One byte of every page, and the last byte. */
bool os_readable(uintptr_t a, qor_u64 len)
{
    const uintptr_t mask = page_size() - 1, last = a + (uintptr_t)len - 1, last_page = last & ~mask;
    uintptr_t pts[batch];
    size_t n = 0;
    for (uintptr_t pg = a & ~mask;; pg += page_size()) {
        pts[n++] = std::max(pg, a);
        const bool final = pg == last_page;
        if (final && pts[n - 1] != last)
            pts[n++] = last;
        if (final || n >= batch - 1) {
            if (!points_readable(pts, n))
                return false;
            n = 0;
        }
        if (final)
            return true;
    }
}

std::string read_maps()
{
    std::string text;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    close(fd);
    return text;
}

struct mapping {
    uintptr_t start = 0, end = 0;
    bool writable = false;
};

/* "start-end perms ..." */
bool parse_mapping(std::string_view line, mapping *m)
{
    const char *p = line.data(), *e = line.data() + line.size();
    auto r = std::from_chars(p, e, m->start, 16);
    if (r.ec != std::errc() || r.ptr == e || *r.ptr != '-')
        return false;
    r = std::from_chars(r.ptr + 1, e, m->end, 16);
    if (r.ec != std::errc() || e - r.ptr < 3 || r.ptr[0] != ' ')
        return false;
    m->writable = r.ptr[2] == 'w';
    return true;
}

/* The mappings are listed in ascending order. */
bool os_writable(uintptr_t a, qor_u64 len)
{
    const uintptr_t end = a + (uintptr_t)len;
    const std::string maps = read_maps();
    uintptr_t cur = a;
    for (size_t at = 0; at < maps.size();) {
        size_t nl = maps.find('\n', at);
        std::string_view line(maps.data() + at, (nl == std::string::npos ? maps.size() : nl) - at);
        at = nl == std::string::npos ? maps.size() : nl + 1;
        mapping m;
        if (!parse_mapping(line, &m) || m.end <= cur)
            continue;
        if (m.start > cur || !m.writable)
            return false;
        cur = m.end;
        if (cur >= end)
            return true;
    }
    return false;
}

bool wraps(const void *p, qor_u64 len)
{
    uintptr_t a = (uintptr_t)p;
    return len > UINTPTR_MAX - a;
}

} // namespace

bool dbg_in_object(const dbg_var &v, const void *p, qor_u64 len, bool is_write)
{
    uintptr_t a = (uintptr_t)p, base = (uintptr_t)v.addr;
    if (a < base || (is_write && !v.writable))
        return false;
    qor_u64 off = a - base;
    return off <= v.size && len <= v.size - off;
}

bool dbg_os_range_ok(const void *p, qor_u64 len, bool is_write)
{
    if (len == 0)
        return true;
    if (wraps(p, len))
        return false;
    return is_write ? os_writable((uintptr_t)p, len) : os_readable((uintptr_t)p, len);
}

const char *dbg_string_end(const dbg_var &v, const char *p)
{
    const char *end = v.addr + v.size;
    while (p >= v.addr && p < end) {
        size_t chunk = std::min<size_t>((size_t)(end - p), page_size() - (uintptr_t)p % page_size());
        if (!dbg_os_range_ok(p, chunk, false))
            return nullptr;
        if (const void *nul = memchr(p, '\0', chunk))
            return static_cast<const char *>(nul);
        p += chunk;
    }
    return nullptr;
}

status_t dbg_range_refused(char *ertxt, bool is_write)
{
    erbuff_printf(ertxt, "Given address range is not in %s address space",
                  is_write ? "writable" : "readable");
    return TE_INVALID;
}

void dbg_set_context(const dbg_request_ctx *ctx)
{
    current = ctx;
}

extern "C" status_t mcall_debug_engine_check(const void *addr, qor_u64 len, int is_write, char *ertxt)
{
    const dbg_request_ctx *ctx = current;
    const char *p = static_cast<const char *>(addr);
    bool w = is_write != 0, admitted;
    if (ctx == nullptr || ctx->var == nullptr)
        admitted = dbg_var_holding(p, len, w) != nullptr;
    else if (dbg_in_object(*ctx->var, p, len, w))
        admitted = true;
    else if (w)
        admitted = false;
    else if (ctx->list)
        admitted = true;
    else
        admitted = ctx->string != nullptr && p >= ctx->string && p <= ctx->string_nul;
    if (!admitted || !dbg_os_range_ok(p, len, w))
        return dbg_range_refused(ertxt, w);
    return TE_PASS;
}
