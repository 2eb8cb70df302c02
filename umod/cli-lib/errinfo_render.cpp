/*
 * Rendering of structured errors.  The formats of err_defn_table are
 * rendered by hand: each conversion, whatever its letter, is replaced by
 * the text of the next parameter, copied verbatim.  Parameter texts are
 * never handed to a printf-like function, neither as a format nor as an
 * argument, so a text holding '%' (or a header received from a peer with
 * any code and count) renders safely.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

#include "qor_errinfo.h"

namespace {

/* Text appended to a caller's buffer, cut to fit; always terminated. */
class bounded_text {
public:
    bounded_text(char *buf, size_t size) : buf_(buf), size_(size)
    {
        if (size_ > 0)
            buf_[0] = '\0';
    }
    void put(std::string_view s)
    {
        if (size_ == 0)
            return;
        size_t room = size_ - 1 - len_;
        size_t n = s.size() < room ? s.size() : room;
        memcpy(buf_ + len_, s.data(), n);
        len_ += n;
        buf_[len_] = '\0';
    }

private:
    char *buf_;
    size_t size_;
    size_t len_ = 0;
};

/* Length of the conversion that starts at fmt[0] == '%' (not "%%"): flags,
 * width, precision, length modifiers and the conversion character. */
size_t conversion_length(std::string_view fmt)
{
    size_t i = 1;
    auto skip = [&](std::string_view set) {
        while (i < fmt.size() && set.find(fmt[i]) != std::string_view::npos)
            i++;
    };
    skip("-+ #0'");
    skip("0123456789*");
    if (i < fmt.size() && fmt[i] == '.') {
        i++;
        skip("0123456789*");
    }
    skip("hlLqjzt");
    return i < fmt.size() ? i + 1 : fmt.size();
}

/* fmt with its conversions replaced by args in order; conversions beyond
 * the arguments give empty texts. */
void render(char *buf, size_t size, std::string_view fmt, const std::string_view *args, int nargs)
{
    bounded_text out(buf, size);
    int next = 0;
    while (!fmt.empty()) {
        size_t pct = fmt.find('%');
        out.put(fmt.substr(0, pct));
        if (pct == std::string_view::npos)
            break;
        fmt.remove_prefix(pct);
        if (fmt.size() > 1 && fmt[1] == '%') {
            out.put("%");
            fmt.remove_prefix(2);
            continue;
        }
        if (next < nargs)
            out.put(args[next]);
        next++;
        fmt.remove_prefix(conversion_length(fmt));
    }
}

std::string_view slot_text(const err_parm_t &slot)
{
    return {slot.value, strnlen(slot.value, ERR_PARM_LEN - 1)};
}

} // namespace

extern "C" {

void errinfo_get_textstr(char *buf, size_t size, const err_info_t *ei)
{
    unsigned code = static_cast<unsigned>(ei->code);
    const char *fmt = err_defn_table[code <= ERR_LAST ? code : ERR_LAST].formatstr;
    int count = ei->parms.count;
    if (count == ERR_MERGED_PARMS) {
        std::string merged;
        for (const err_parm_t &slot : ei->parms.parm)
            merged += slot_text(slot);
        std::string_view arg = merged;
        render(buf, size, fmt, &arg, 1);
        return;
    }
    std::string_view args[ERR_MAXPARMS];
    if (count < 0 || count > ERR_MAXPARMS)
        count = 0;
    for (int i = 0; i < count; i++)
        args[i] = slot_text(ei->parms.parm[i]);
    render(buf, size, fmt, args, count);
}

int errinfo_printf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

void errinfo_set_internal(char *buf, size_t size, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n < 0)
        text[0] = '\0';
    std::string_view arg = text;
    render(buf, size, err_defn_table[ERR_QOR_INTERNAL_ERROR].formatstr, &arg, 1);
}

} // extern "C"
