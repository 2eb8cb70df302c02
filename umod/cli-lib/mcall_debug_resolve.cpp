/*
 * Resolving the name of a debug request: a registered variable, or a
 * registered variable followed by '+' and an offset in decimal, "0x"
 * hexadecimal or leading-0 octal; a registered function by its name.
 * Nothing else resolves: an address given as a number, or any other name,
 * is refused, and the text "0" keeps its own refusal.  The program's
 * symbol table is never consulted.
 */
#include <string.h>

#include <charconv>
#include <string_view>

#include "mcall_debug_impl.h"
#include "qor_memory.h"
#include "qor_status.h"

namespace {

constexpr const char *not_registered = "not a registered name";

/* The whole text as an unsigned number in one of the three notations. */
bool parse_number(std::string_view s, qor_u64 *v)
{
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    if (s.empty())
        return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), *v, base);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

/* "0" and its like: a NULL pointer asked for, refused as such. */
bool is_null_text(std::string_view s)
{
    qor_u64 v = 1;
    return parse_number(s, &v) && v == 0;
}

/* The text of a name that resolves to nothing. */
void unresolved(std::string_view text, char *ertxt)
{
    if (is_null_text(text))
        erbuff_printf(ertxt, "Cowardly refusing to dereference NULL pointer");
    else
        erbuff_printf(ertxt, "Unable to resolve symbol %.*s: %s", (int)text.size(), text.data(),
                      not_registered);
}

} // namespace

const dbg_var *dbg_lookup_var(const char *symbol, qor_u64 *offset, char *ertxt)
{
    std::string_view text(symbol, strnlen(symbol, GSMV_SYMBOL_LEN));
    *offset = 0;
    if (const dbg_var *v = dbg_find_var(text))
        return v;
    size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        const dbg_var *v = dbg_find_var(text.substr(0, plus));
        if (v == nullptr) {
            erbuff_printf(ertxt, "Unable to resolve symbol part of %.*s: %s", (int)text.size(), text.data(),
                          not_registered);
            return nullptr;
        }
        if (!parse_number(text.substr(plus + 1), offset)) {
            erbuff_printf(ertxt, "Unable to resolve offset part of %.*s", (int)text.size(), text.data());
            return nullptr;
        }
        return v;
    }
    unresolved(text, ertxt);
    return nullptr;
}

bool dbg_check_range(const dbg_var &v, qor_u64 offset, qor_u64 len, bool is_write, char *ertxt)
{
    if (offset > v.size || !dbg_in_object(v, v.addr + offset, len, is_write) ||
        !dbg_os_range_ok(v.addr + offset, len, is_write)) {
        dbg_range_refused(ertxt, is_write);
        return false;
    }
    return true;
}

const dbg_func *dbg_lookup_func(const char *name, char *ertxt)
{
    std::string_view text(name, strnlen(name, CF_FUNCNAME_LEN));
    if (const dbg_func *f = dbg_find_func(text))
        return f;
    unresolved(text, ertxt);
    return nullptr;
}

extern "C" void *resolve_complex_symbol(const char *symbol, char *ertxt, int is_write, qor_u64 len)
{
    qor_u64 offset = 0;
    const dbg_var *v = dbg_lookup_var(symbol, &offset, ertxt);
    if (v == nullptr || !dbg_check_range(*v, offset, len, is_write != 0, ertxt))
        return nullptr;
    return v->addr + offset;
}
