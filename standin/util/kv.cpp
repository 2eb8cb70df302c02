/*
 * "key = value" lines, as the stand-in's configuration and settings files
 * hold them: one per line, blanks around key and value ignored, blank
 * lines and '#' comments skipped.
 */
#include "qorsim/util.h"

namespace qorsim::util {

std::string trim(std::string_view s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    size_t b = s.find_last_not_of(" \t\r\n");
    return a == std::string_view::npos ? std::string() : std::string(s.substr(a, b - a + 1));
}

bool for_each_kv(std::string_view text, const std::function<bool(const kv_line &)> &fn)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        kv_line l;
        l.line = trim(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        if (l.line.empty() || l.line[0] == '#')
            continue;
        size_t eq = l.line.find('=');
        l.has_sep = eq != std::string::npos;
        if (l.has_sep) {
            l.key = trim(std::string_view(l.line).substr(0, eq));
            l.value = trim(std::string_view(l.line).substr(eq + 1));
        }
        if (!fn(l))
            return false;
    }
    return true;
}

} // namespace qorsim::util
