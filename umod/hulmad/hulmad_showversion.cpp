// The version configuration "showversion.cfg" of the node: which packages
// the version call reports and how, reread when its modification time
// changes.  A line is five comma fields: package (or prefix*), long name,
// type, show level, storage-OS flag; any other line is ignored.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hulmad_mcall.h"
#include "qor_node_root.h"
#include "qor_print.h"

extern "C" {

// Turns the configuration text into a linked list of packages under one global head.
// reread_showversion_config compares the file's time with list_mtime, frees the old list and
// passes each line to entry_of, which trims it, splits it, converts the fields and returns a heap
// entry or null. A walk of the list must not overlap a reread, since that frees the entries being
// walked.
showversion_package_t *showversion_package_list;

} // extern "C"

namespace {

constexpr std::string_view blanks = " \t\r";

struct timespec list_mtime; // guarded by showversion_mutex

std::string_view trim(std::string_view s)
{
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// The comma fields of a line; several commas in a row count as one.
std::vector<std::string_view> fields_of(std::string_view line)
{
    // The views point into the line and last only as long as its buffer. "a,,b," gives "a" and
    // "b": the empty middle field is skipped below and the empty last one is popped at the end.
    std::vector<std::string_view> out;
    size_t p = 0;
    while (p <= line.size()) {
        size_t c = line.find(',', p);
        std::string_view f = line.substr(p, c == std::string_view::npos ? std::string_view::npos : c - p);
        // An empty first field is kept, so a leading comma does not move the long name into the
        // package's place; entry_of then rejects the line.
        if (!trim(f).empty() || out.empty() || c == std::string_view::npos)
            out.push_back(trim(f));
        if (c == std::string_view::npos)
            break;
        p = c + 1;
    }
    if (!out.empty() && out.back().empty())
        out.pop_back();
    return out;
}

// Decimal, octal with 0 or hexadecimal with 0x, filling the field.
bool int_field(std::string_view f, int *v)
{
    std::string s(f);
    if (s.empty())
        return false;
    char *end = nullptr;
    // strtol tells overflow only through errno, so it is cleared first. The range test below stops
    // a 64-bit long from being cut: 4294967296 would otherwise become 0.
    errno = 0;
    long x = strtol(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || x < -2147483647L - 1 || x > 2147483647L)
        return false;
    *v = static_cast<int>(x);
    return true;
}

bool type_field(std::string_view f, showversion_type_t *t)
{
    static constexpr std::pair<std::string_view, showversion_type_t> types[] = {
        {"RELEASE", SV_RELEASE}, {"NORMAL", SV_NORMAL}, {"MULTIPLE", SV_MULTIPLE}, {"SNMP", SV_SNMP}};
    for (auto [name, value] : types)
        if (f == name) {
            *t = value;
            return true;
        }
    return false;
}

showversion_package_t *entry_of(std::string_view line)
{
    line = trim(line);
    if (line.empty() || line[0] == '#')
        return nullptr;
    std::vector<std::string_view> f = fields_of(line);
    showversion_package_t e{};
    // The conversions write into the local e, so a line that fails at a later field has allocated
    // nothing.
    if (f.size() != 5 || f[0].empty() || !type_field(f[2], &e.type) || !int_field(f[3], &e.showlevel) ||
        !int_field(f[4], &e.is_qor_version))
        return nullptr;
    auto *n = static_cast<showversion_package_t *>(calloc(1, sizeof(e)));
    if (n == nullptr)
        return nullptr;
    *n = e;
    // The fields point into the buffer getline reuses for the next line, so the entry needs copies
    // of its own; free_showversion_cfg_entry releases them.
    n->package = strndup(f[0].data(), f[0].size());
    n->longname = strndup(f[1].data(), f[1].size());
    return n;
}

void drop_list()
{
    while (showversion_package_list != nullptr) {
        showversion_package_t *next = showversion_package_list->next;
        free_showversion_cfg_entry(showversion_package_list);
        showversion_package_list = next;
    }
}

} // namespace

extern "C" {

void free_showversion_cfg_entry(showversion_package_t *entry)
{
    if (entry == nullptr)
        return;
    free(entry->package);
    free(entry->longname);
    free(entry);
}

void reread_showversion_config(void)
{
    std::string path = qor_node_file(SHOWVERSION_CFG);
    struct stat st;
    bool have = stat(path.c_str(), &st) == 0;
    // An empty list does not count as current, so a file without a valid entry is read again at
    // the next call.
    if (showversion_package_list != nullptr && have && st.st_mtim.tv_sec == list_mtime.tv_sec &&
        st.st_mtim.tv_nsec == list_mtime.tv_nsec)
        return;
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        qor_print("Tried to read %s but it could not be opened.\n", SHOWVERSION_CFG);
        // The list is dropped only after a successful open, so the former entries stay in use
        // here.
        return;
    }
    drop_list();
    // tail is the address of the link to fill next, which keeps the file's order and needs no
    // special case for the first entry.
    showversion_package_t **tail = &showversion_package_list;
    char *line = nullptr;
    size_t room = 0;
    ssize_t n;
    while ((n = getline(&line, &room, f)) >= 0) {
        std::string_view l(line, static_cast<size_t>(n));
        if (!l.empty() && l.back() == '\n')
            l.remove_suffix(1);
        if (showversion_package_t *e = entry_of(l)) {
            *tail = e;
            tail = &e->next;
        }
    }
    free(line);
    // Taken from the open file, not from the earlier stat, so the time belongs to the text just
    // read even if the path was replaced in between.
    if (fstat(fileno(f), &st) == 0)
        list_mtime = st.st_mtim;
    fclose(f);
}

} // extern "C"
