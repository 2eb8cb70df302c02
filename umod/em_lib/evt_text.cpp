/*
 * Posting text events: the plain and component text posts, the printf
 * forms with their "(<process> : <thread id>) " prefix and standard-output
 * copy, and the process name that the prefix shows.
 */
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "em_components.h"
#include "em_text.h"

namespace {

// Builds text events in a buffer from evt_alloc, hands them to evt_post and frees them with the
// size they were allocated with. The plain posts measure their string first and allocate to fit,
// while the printf forms take MAX_EVENT_LEN, format in place through put_printf and then lower
// total_len to the bytes used. The process name in the prefix lives in the shared pname, which
// evt_get_pname fills under pname_lock when it is still empty.
int thread_id()
{
    return static_cast<int>(syscall(SYS_gettid));
}

/* The command name of a stat line: the text between the first '(' and the
 * last ')', so names with blanks or parentheses come out whole. */
void stat_name(const char *line, char *out, size_t size)
{
    // A line without a usable pair of parentheses leaves the name empty, which evt_get_pname takes
    // as not yet read and tries again on its next call.
    out[0] = '\0';
    const char *open = strchr(line, '(');
    const char *close = strrchr(line, ')');
    if (open == nullptr || close == nullptr || close <= open)
        return;
    // In "12 (a b) S" the parentheses sit at 3 and 7, so n is 3 and the name is "a b". The size -
    // 1 limit keeps a byte for the NUL.
    size_t n = std::min(static_cast<size_t>(close - open - 1), size - 1);
    memcpy(out, open + 1, n);
    out[n] = '\0';
}

qor_u32 clamp_len(size_t fixed, size_t text)
{
    // The 1 is the text's NUL. An overlong string is cut by this cap instead of making the event
    // larger than MAX_EVENT_LEN.
    return static_cast<qor_u32>(std::min(fixed + text + 1, static_cast<size_t>(MAX_EVENT_LEN)));
}

/* Copies str behind the fixed part of e and cuts it to the event's end. */
void put_text(evt_t *e, size_t off, const char *str)
{
    char *base = reinterpret_cast<char *>(e);
    // The copy is sized by total_len, so evt_alloc must have set it already. With total_len at off
    // + 6, five characters are copied and the sixth byte becomes the NUL.
    memcpy(base + off, str, e->total_len - off - 1);
    base[e->total_len - 1] = '\0';
}

/* Writes the prefix (when asked) and the formatted text from off within
 * room bytes; returns the bytes used, the text's NUL included, and the
 * text's start through *text. */
__attribute__((format(printf, 6, 0))) size_t put_printf(char *base, size_t off, size_t room, int show_pidname,
                                                        const char **text, const char *format, va_list ap)
{
    size_t plen = 0;
    if (show_pidname) {
        // Must run before pname is formatted below, since the first prefix finds it empty.
        evt_get_pname(thread_id());
        int n = snprintf(base + off, room, "(%s : %d) ", pname, thread_id());
        // snprintf returns the length it wanted, not the length it wrote. With room 100 and a
        // result of 120, plen becomes 99, which leaves one byte for the text's NUL.
        plen = n < 0 ? 0 : std::min(static_cast<size_t>(n), room - 1);
    }
    char *t = base + off + plen;
    int n = vsnprintf(t, room - plen, format, ap);
    // "disk" gives n = 4 and kept = 5, the NUL included. A failed format keeps one byte, which the
    // next line turns into an empty text.
    size_t kept = n < 0 ? 1 : std::min(static_cast<size_t>(n) + 1, room - plen);
    t[kept - 1] = '\0';
    *text = t;
    return plen + kept;
}

void check_kinds(int ctype, int cont_type)
{
    QOR_ASSERT((ctype >= COMP_UNDEFINED) && (ctype < COMP_LAST));
    QOR_ASSERT((cont_type >= COMP_UNDEFINED) && (cont_type < COMP_LAST));
}

__attribute__((format(printf, 10, 0))) int comp_vprintf(int severity, int class_, int type, int ctype,
                                                        qor_u64 cid, int cont_type, qor_u64 cont_id,
                                                        int show_pidname, int print_stdout,
                                                        const char *format, va_list ap)
{
    // The record carries component fields, so a plain notify is posted under the component type.
    // This has to precede evt_alloc, which is given the type.
    if (type == EVT_NOTIFY)
        type = EVT_NOTIFY_COMP;
    auto *e = reinterpret_cast<evt_comp_str_t *>(evt_alloc(severity, class_, type, MAX_EVENT_LEN));
    check_kinds(ctype, cont_type);
    e->component_type = ctype;
    e->component_id = cid;
    e->container_type = cont_type;
    e->container_id = cont_id;
    const char *text = nullptr;
    size_t used = put_printf(reinterpret_cast<char *>(e), EVT_COMP_STR_TEXT_OFF, EVT_COMP_PRINTF_ROOM,
                             show_pidname, &text, format, ap);
    // text points behind the prefix, so the printed copy goes out without it. Passing it through
    // "%s" keeps percent signs in the text from being read as conversions.
    if (print_stdout)
        qor_print("%s", text);
    // Only the bytes used are posted, but evt_free below still needs MAX_EVENT_LEN, the size that
    // was allocated.
    e->hdr.total_len = static_cast<qor_u32>(EVT_COMP_STR_TEXT_OFF + used);
    int err = evt_post(&e->hdr);
    evt_free(&e->hdr, MAX_EVENT_LEN);
    return err;
}

} // namespace

extern "C" {

void evt_get_pname(int id)
{
    qor::mutex_guard g(&pname_lock);
    if (pname[0] == '\0') {
        char path[64], line[512];
        snprintf(path, sizeof path, "/proc/%d/stat", id);
        // The "e" mode sets close-on-exec, so a program started by another thread meanwhile does
        // not inherit the descriptor.
        if (FILE *f = fopen(path, "re")) {
            if (fgets(line, sizeof line, f) != nullptr)
                stat_name(line, pname, sizeof pname);
            fclose(f);
        }
    }
}

int evt_post_str(int severity, int class_, int type, char *str)
{
    qor_u32 len = clamp_len(EVT_HDR_LEN, strlen(str));
    evt_t *e = evt_alloc(severity, class_, type, len);
    put_text(e, EVT_HDR_LEN, str);
    int err = evt_post(e);
    evt_free(e, len);
    return err;
}

int evt_post_comp_str(int severity, int class_, int type, int component_type, qor_u64 component_id,
                      int container_type, qor_u64 container_id, char *str)
{
    // The unsigned cast turns a negative type into a huge value, so one comparison checks both
    // ends of the range.
    QOR_ASSERT((unsigned)component_type < COMP_LAST);
    QOR_ASSERT((unsigned)container_type < COMP_LAST);
    qor_u32 len = clamp_len(EVT_COMP_STR_TEXT_OFF, strlen(str));
    auto *e = reinterpret_cast<evt_comp_str_t *>(evt_alloc(severity, class_, type, len));
    e->component_id = component_id;
    e->container_id = container_id;
    e->component_type = component_type;
    e->container_type = container_type;
    put_text(&e->hdr, EVT_COMP_STR_TEXT_OFF, str);
    int err = evt_post(&e->hdr);
    evt_free(&e->hdr, len);
    return err;
}

int evt_comp_printf(int severity, int class_, int type, int ctype, qor_u64 cid, int cont_type,
                    qor_u64 cont_id, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int err = comp_vprintf(severity, class_, type, ctype, cid, cont_type, cont_id, 1, 1, format, ap);
    va_end(ap);
    return err;
}

int evt_comp_printf_options(int severity, int class_, int type, int ctype, qor_u64 cid, int cont_type,
                            qor_u64 cont_id, int show_pidname, int print_stdout, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int err = comp_vprintf(severity, class_, type, ctype, cid, cont_type, cont_id, show_pidname, print_stdout,
                           format, ap);
    va_end(ap);
    return err;
}

int evt_vv_printf(int severity, int class_, dskid_t vv_id, char *vv_name, qor_u32 domain_id,
                  char *domain_name, const char *format, ...)
{
    auto *e =
        reinterpret_cast<evt_notify_vv_str_t *>(evt_alloc(severity, class_, EVT_NOTIFY_VV, MAX_EVENT_LEN));
    e->nv_vv_id = vv_id;
    // A null name is stored as an empty string, and a long one is cut to the field with its NUL
    // kept.
    snprintf(e->nv_vv_name, sizeof e->nv_vv_name, "%s", vv_name != nullptr ? vv_name : "");
    e->nv_domain_id = domain_id;
    snprintf(e->nv_domain_name, sizeof e->nv_domain_name, "%s", domain_name != nullptr ? domain_name : "");
    const char *text = nullptr;
    va_list ap;
    va_start(ap, format);
    size_t used = put_printf(reinterpret_cast<char *>(e), EVT_NOTIFY_VV_TEXT_OFF, EVT_VV_PRINTF_ROOM, 1,
                             &text, format, ap);
    va_end(ap);
    qor_print("%s", text);
    e->nv_hdr.total_len = static_cast<qor_u32>(EVT_NOTIFY_VV_TEXT_OFF + used);
    int err = evt_post(&e->nv_hdr);
    evt_free(&e->nv_hdr, MAX_EVENT_LEN);
    return err;
}

} // extern "C"
