/*
 * Time-stamped diagnostic lines on standard output: the line prefix
 * (local date, time to the hundredth, zone, kernel thread id, thread
 * name), the time-zone refresh, the debug-area table, the rate-limited
 * print and the in-memory text log. Lines go through the print ring
 * once it runs (print_ring.cpp), else straight to standard output.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <mutex>
#include "osdep_internal.h"

/* The prefix is joined with the caller's format; the thread name in it
 * has every '%' doubled, so the joined text is a safe format. */
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

extern "C" {

__thread char thread_name[QOR_THREAD_NAME_LEN];
int qor_print_use_timestamp = 1;
const char qor_dtformat[] = "%Y-%m-%d %T %Z";

#define DBG_ROW(area, name, on) \
    {                           \
        area, on, on, name      \
    }
halvex_debug_prints_struct_t halvex_debug_prints_table[last_debug_prints + 1] = {
    DBG_ROW(invalid_debug_prints, "invalid_debug", 0),
    DBG_ROW(vvremove_debug_prints, "vv_remove_debug", 0),
    DBG_ROW(vvcopy_debug_prints, "vv_copy_debug", 0),
    DBG_ROW(vvlocks_debug_prints, "vv_locks_debug", 0),
    DBG_ROW(vvremotecopy_debug_prints, "rc_vv_debug", 1),
    DBG_ROW(ld_debug_prints, "ld_debug", 0),
    DBG_ROW(compactcpg_debug_prints, "compact_cpg_debug", 0),
    DBG_ROW(cursor_debug_prints, "cursor_debug", 0),
    DBG_ROW(vvol_priority_debug_prints, "vvol_priority_debug", 0),
    DBG_ROW(tgtremotecopy_debug_prints, "rc_tgt_debug", 1),
    DBG_ROW(grpremotecopy_debug_prints, "rc_grp_debug", 1),
    DBG_ROW(lnkremotecopy_debug_prints, "rc_lnk_debug", 1),
    DBG_ROW(cfgremotecopy_debug_prints, "rc_cfg_debug", 1),
    DBG_ROW(genremotecopy_debug_prints, "rc_gen_debug", 1),
    DBG_ROW(dbgremotecopy_debug_prints, "rc_dbg_debug", 0),
    DBG_ROW(mtppremotecopy_debug_prints, "rc_mtpp_debug", 0),
    DBG_ROW(growevent_debug_prints, "grow_event_debug", 0),
    DBG_ROW(snapshot_debug_prints, "snapshot_debug", 0),
    DBG_ROW(toc_debug_prints, "toc_debug", 0),
    DBG_ROW(online_promote_debug_prints, "online_promote_debug", 1),
    DBG_ROW(regmove_debug_prints, "ld_regmove_debug", 1),
    DBG_ROW(vvlst_debug_prints, "vv_lst_debug", 0),
    DBG_ROW(blockless_ao_debug_prints, "blockless_ao_debug", 0),
    DBG_ROW(rmcache_debug, "rmcache_debug", 1),
    DBG_ROW(vvol_standby_debug_prints, "vvol_standby_debug", 0),
    DBG_ROW(mcallmon_debug_prints, "mcallmon_debug", 0),
    DBG_ROW(nvdimm_debug_prints, "nvdimm_debug", 1),
    DBG_ROW(cagemgmt_debug_prints, "cagemgmt_debug", 0),
    DBG_ROW(ldmir_debug_prints, "ldmir_debug", 0),
    DBG_ROW(last_debug_prints, "last_debug", 0),
};
#undef DBG_ROW

} // extern "C"

namespace {

constexpr size_t prefix_bufsz = 1024;

/* ---- time zone ---- */

std::mutex update_tz_mtx;
std::atomic<time_t> tz_last_look{0};
std::atomic<bool> tz_looked{false};
/* The "TZ=" strings handed to putenv. The environment keeps pointing at
 * them and other threads may be reading one, so none is ever freed; a
 * new one is made only when the zone changes. Each keeps the one before
 * it reachable. */
struct tz_string {
    tz_string *older;
    char env[];
};
tz_string *tz_installed;
std::atomic<unsigned> tz_generation{0}; /* counts zone changes */

/* The date and zone text of one second, per thread: formatting local
 * time is the costliest part of a line. */
struct date_cache {
    time_t sec;
    unsigned gen;
    size_t len;
    char text[64];
};
thread_local date_cache dcache;

/* Date text of secs with its length, 0 when it cannot be made. */
size_t date_text(time_t secs, const char **text)
{
    unsigned gen = tz_generation.load(std::memory_order_acquire);
    if (dcache.len == 0 || dcache.sec != secs || dcache.gen != gen) {
        struct tm tm;
        dcache.len = 0;
        if (localtime_r(&secs, &tm) == nullptr)
            return 0;
        dcache.len = strftime(dcache.text, sizeof(dcache.text), qor_dtformat, &tm);
        dcache.sec = secs;
        dcache.gen = gen;
    }
    *text = dcache.text;
    return dcache.len;
}

void install_zone(const char *zone)
{
    if (tz_installed != nullptr && strcmp(tz_installed->env + 3, zone) == 0)
        return;
    size_t len = strlen(zone) + 4;
    tz_string *t = static_cast<tz_string *>(malloc(sizeof(tz_string) + len));
    if (t == nullptr)
        return;
    snprintf(t->env, len, "TZ=%s", zone);
    t->older = tz_installed;
    putenv(t->env);
    tzset();
    tz_installed = t;
    tz_generation.fetch_add(1, std::memory_order_release);
}

void look_at_zone_link()
{
    char link[1025];
    const char *zone = "UTC";
    ssize_t n = readlink(qor_tz_link, link, sizeof(link) - 1);
    if (n > 0) {
        link[n] = '\0';
        const char *z = strstr(link, "zoneinfo/");
        if (z != nullptr && z[9] != '\0')
            zone = z + 9;
    }
    install_zone(zone);
}

bool tz_fresh(time_t now)
{
    if (!tz_looked.load(std::memory_order_acquire))
        return false;
    time_t last = tz_last_look.load(std::memory_order_relaxed);
    return now >= last && now - last < 60;
}

/* ---- line output ---- */

/* The prefix joined with the format when both fit one buffer; else the
 * prefix alone in buf and *apart set. */
const char *join_prefix(char *buf, const char *format, bool *apart)
{
    *apart = false;
    if (!qor_print_use_timestamp)
        return format;
    update_tz();
    int plen = fmt_centi_sec_date_time(buf, prefix_bufsz);
    if (plen <= 0)
        return format;
    size_t flen = strlen(format);
    if (static_cast<size_t>(plen) + flen < prefix_bufsz) {
        memcpy(buf + plen, format, flen + 1);
        return buf;
    }
    *apart = true;
    return format;
}

void print_to_stdout(const char *format, va_list ap)
{
    char buf[prefix_bufsz];
    bool apart;
    const char *fmt = join_prefix(buf, format, &apart);
    if (apart)
        fputs(buf, stdout);
    vprintf(fmt, ap);
    fflush(stdout);
}

} // namespace

extern "C" {

const char *qor_tz_link = "/etc/localtime";

void qor_tz_forget_look(void)
{
    tz_looked.store(false, std::memory_order_release);
}

void qor_init_tz_mutex(void)
{
    /* update_tz_mtx is statically initialised. */
}

void update_tz(void)
{
    time_t now = time(nullptr);
    if (tz_fresh(now))
        return;
    std::lock_guard<std::mutex> g(update_tz_mtx);
    if (tz_fresh(now))
        return;
    tz_last_look.store(now, std::memory_order_relaxed);
    look_at_zone_link();
    tz_looked.store(true, std::memory_order_release);
}

int fmt_centi_sec_date_time(char *buf, size_t sz)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        tv.tv_sec = time(nullptr);
        tv.tv_usec = 0;
    }
    if (sz == 0)
        return 0;
    const char *date;
    size_t len = date_text(tv.tv_sec, &date);
    if (len == 0 || len >= sz || sz - len < 5)
        goto empty;
    memcpy(buf, date, len + 1);

    {
        int n = snprintf(buf + len, sz - len, " {%d} ", qor_gettid());
        if (n < 0 || static_cast<size_t>(n) >= sz - len)
            goto empty;
        len += static_cast<size_t>(n);
        n = snprintf(buf + len, sz - len, "{%-19s } ", thread_name);
        if (n < 0 || static_cast<size_t>(n) >= sz - len)
            goto empty;
        len += static_cast<size_t>(n);
    }

    /* Hundredths right after the seconds: skip the date up to the first
     * blank, then the digits and ':' of the time. */
    if (sz - len - 1 >= 3) {
        char *p = strchr(buf, ' ');
        if (p != nullptr) {
            p++;
            while ((*p >= '0' && *p <= '9') || *p == ':')
                p++;
            memmove(p + 3, p, len - static_cast<size_t>(p - buf) + 1);
            int cs = static_cast<int>(tv.tv_usec / 10000);
            if (cs > 99)
                cs = 99;
            p[0] = '.';
            p[1] = static_cast<char>('0' + cs / 10);
            p[2] = static_cast<char>('0' + cs % 10);
            len += 3;
        }
    }
    return static_cast<int>(len);

empty:
    buf[0] = '\0';
    return 0;
}

int qor_vprint(const char *format, va_list ap)
{
    if (!qor_prt_async_running()) {
        print_to_stdout(format, ap);
        return 1;
    }
    char buf[prefix_bufsz];
    bool apart;
    const char *fmt = join_prefix(buf, format, &apart);
    if (apart)
        qor_print_async("%s", buf);
    qor_print_async_va(fmt, ap);
    return 1;
}

int qor_print(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    qor_vprint(format, ap);
    va_end(ap);
    return 1;
}

void qor_print_no_evt(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    qor_vprint(format, ap);
    va_end(ap);
}

void qor_cprint_va(const char *format, va_list ap)
{
    if (qor_prt_async_running())
        qor_print_async_va(format, ap);
    else
        vprintf(format, ap);
}

void qor_cprint(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    qor_cprint_va(format, ap);
    va_end(ap);
}

void qor_print_debug(halvex_debug_prints_t area, const char *format, ...)
{
    if (static_cast<int>(area) < 0 || area > last_debug_prints ||
        !halvex_debug_prints_table[area].dbg_print_on)
        return;
    va_list ap;
    va_start(ap, format);
    qor_vprint(format, ap);
    va_end(ap);
}

void qor_print_online(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    print_to_stdout(format, ap);
    va_end(ap);
}

int qor_delay_print(qor_u32 *last, qor_u32 delay_sec, const char *format, ...)
{
    qor_u32 now = static_cast<qor_u32>(time(nullptr));
    qor_u32 gap = now >= *last ? now - *last : *last - now;
    if (*last != 0 && gap <= delay_sec)
        return 0;
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    *last = now;
    return 1;
}

void qor_print_to_log(qor_logbuf_t *l, const char *format, ...)
{
    const size_t piece = 512;
    qor_mutex_enter(&l->lock);
    size_t room = static_cast<size_t>(l->start + l->len - l->end); /* includes the NUL's byte */
    char *at = l->end;
    if (room < piece + 1) {
        l->rollover_cnt++;
        at = l->start;
        room = l->len;
    }
    size_t cap = room < piece ? room : piece; /* a log smaller than one piece */
    if (cap > 0) {
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(at, cap, format, ap);
        va_end(ap);
        if (n < 0)
            n = 0;
        if (static_cast<size_t>(n) > cap - 1)
            n = static_cast<int>(cap - 1);
        at[n] = '\0';
        l->end = at + n;
    }
    qor_mutex_exit(&l->lock);
}

} // extern "C"
