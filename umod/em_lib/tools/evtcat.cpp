/*
 * evtcat: prints entries of the event catalogue's vocabulary tables so that
 * they can be checked from a shell.
 *
 *   evtcat comp <kind>           a component kind: code, COMP_ name or type string
 *   evtcat enum <kind> <value>   an enumeration value's text: kind by code or name
 *   evtcat key <type>            an event type's alert key: number or EVT_ name
 *   evtcat xml <document>        states, classes, types or comptypes as an XML document
 *   evtcat render|meta|comps [--autofix] [--tier T] [--spn S] <type> <args...>
 *                                a generated event's message, alert metadata or
 *                                components, its arguments typed by its descriptor
 *   evtcat render <type> --hex <payload> [--autofix] [--tier T]
 *                                any type from its payload bytes: text, short
 *                                text, XML, components and metadata
 *   evtcat descs                 the display descriptors, one a line
 *   evtcat desc <type>           one display descriptor with its argument kinds
 *   evtcat row <type>            a type row: key text, description, functions
 *   evtcat rows                  every type row, one a line
 *   evtcat type <key text>       the type of a key text (0 when none)
 *
 * Exit status: 0 printed, 1 no such entry, 2 usage.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "em_catalogue.h"
#include "evtcat.h"
#include "evtcat_names.inc"

bool evtcat_number(const char *s, unsigned long long max, unsigned long long *out)
{
    if (*s == '\0' || *s == '-' || *s == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s, &end, 0);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

/* A text in double quotes with its line feeds, quotes, backslashes and other
 * control bytes escaped, so empty and multi-line texts stay visible. */
std::string evtcat_quote(const char *text)
{
    if (text == nullptr)
        return "(none)";
    std::string out = "\"";
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 32 || c == 127) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

long evtcat_find_type(const char *arg)
{
    unsigned long long v;
    if (evtcat_number(arg, EM_EVT_TYPE_ROWS - 1, &v))
        return static_cast<long>(v);
    for (long t = 0; t < EM_EVT_TYPE_ROWS; t++) {
        if (evtcat_evt_names[t] != nullptr && strcmp(evtcat_evt_names[t], arg) == 0)
            return t;
    }
    return -1;
}

namespace {

int evtcat_usage()
{
    fprintf(stderr, "usage: evtcat comp <code|COMP_NAME|type_string>\n"
                    "       evtcat enum <code|kind> <value>\n"
                    "       evtcat key <type|EVT_NAME>\n"
                    "       evtcat xml states|classes|types|comptypes\n"
                    "       evtcat render|meta|comps [--autofix] [--tier T] [--spn S] <type> <args...>\n"
                    "       evtcat render <type> --hex <payload> [--autofix] [--tier T]\n"
                    "       evtcat descs\n"
                    "       evtcat desc <type>\n"
                    "       evtcat row <type|EVT_NAME>\n"
                    "       evtcat rows\n"
                    "       evtcat type <key text>\n");
    return EVTCAT_USAGE;
}

/* Kind code of a component argument; COMP_LAST when there is none. */
long evtcat_find_comp(const char *arg)
{
    unsigned long long v;
    if (evtcat_number(arg, 0xFFFFFFFFull, &v))
        return static_cast<long>(v);
    for (int k = 0; k < COMP_LAST; k++) {
        const char *name = evtcat_comp_names[k];
        const char *ts = components[k].type_str;
        if ((name != nullptr && strcmp(name, arg) == 0) || (ts != nullptr && strcmp(ts, arg) == 0))
            return k;
    }
    return -1;
}

int evtcat_comp(const char *arg)
{
    long code = evtcat_find_comp(arg);
    if (code < 0) {
        fprintf(stderr, "evtcat: no component kind %s\n", arg);
        return EVTCAT_NOT_FOUND;
    }
    long row = code;
    if (row >= COMP_LAST) {
        /* The lookups read any code outside the kinds as COMP_UNDEFINED. */
        printf("kind %ld is no kind; it reads as kind 0\n", code);
        row = 0;
    }
    const char *name = evtcat_comp_names[row];
    printf("kind %ld %s\n", row, name != nullptr ? name : "(no enumerator)");
    printf("type string: %s\n", evtcat_quote(components[row].type_str).c_str());
    printf("short text: %s\n", evtcat_quote(component_type_xlat[row].ext_sh_text).c_str());
    printf("long text: %s\n", evtcat_quote(component_type_xlat[row].ext_long_text).c_str());
    printf("keycode base: 0x%X\n", static_cast<unsigned>(components[row].keycode));
    return EVTCAT_OK;
}

/* Conversion code of an enumeration argument, or 0 when there is none. */
unsigned evtcat_find_enum(const char *arg)
{
    unsigned long long v;
    if (evtcat_number(arg, 0xFFFFFFFFull, &v))
        return v >= EM_CONVT_ENUM_FIRST && v <= EM_CONVT_ENUM_LAST ? static_cast<unsigned>(v) : 0;
    for (unsigned i = 0; i < EM_ENUM_TO_STR_SLOTS; i++) {
        const char *kind = evtcat_enum_kinds[i];
        if (kind != nullptr && strcmp(kind, arg) == 0)
            return i + EM_CONVT_ENUM_FIRST;
    }
    return 0;
}

int evtcat_enum(const char *kind_arg, const char *value_arg)
{
    unsigned code = evtcat_find_enum(kind_arg);
    if (code == 0) {
        fprintf(stderr, "evtcat: no enumeration kind %s\n", kind_arg);
        return EVTCAT_NOT_FOUND;
    }
    unsigned long long value;
    if (!evtcat_number(value_arg, 0xFFFFFFFFull, &value)) {
        fprintf(stderr, "evtcat: value %s is not a 32-bit number\n", value_arg);
        return EVTCAT_USAGE;
    }
    const char *kind = evtcat_enum_kinds[code - EM_CONVT_ENUM_FIRST];
    const char *text = enum_to_str_table[code - EM_CONVT_ENUM_FIRST](static_cast<uint32_t>(value));
    printf("%s (%u) %llu: %s\n", kind != nullptr ? kind : "(no enumeration)", code, value,
           evtcat_quote(text).c_str());
    return EVTCAT_OK;
}

int evtcat_key(const char *arg)
{
    long type = evtcat_find_type(arg);
    if (type < 0) {
        fprintf(stderr, "evtcat: no event type %s\n", arg);
        return EVTCAT_NOT_FOUND;
    }
    const char *name = evtcat_evt_names[type] != nullptr ? evtcat_evt_names[type] : "(no enumerator)";
    /* The closing row (keycode 0) ends the search before its type could match. */
    for (const keycode_types_t *k = keycodes; k->keycode != 0; k++) {
        if (k->e_type != type)
            continue;
        unsigned kind = k->keycode >> 16;
        printf("%s (%ld): keycode 0x%X (%u), kind %u %s, sequence %u\n", name, type, k->keycode, k->keycode,
               kind, kind < COMP_LAST && evtcat_comp_names[kind] ? evtcat_comp_names[kind] : "?",
               k->keycode & 0xFFFFu);
        const char *const texts[] = {k->desc1, k->desc2, k->desc3, k->desc4, k->desc5, k->desc6};
        for (int i = 0; i < 6 && texts[i] != nullptr; i++)
            printf("desc%d: %s\n", i + 1, evtcat_quote(texts[i]).c_str());
        return EVTCAT_OK;
    }
    printf("%s (%ld): no keycode (0)\n", name, type);
    return EVTCAT_OK;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return evtcat_usage();
    std::string_view cmd = argv[1];
    if (cmd == "comp" && argc == 3)
        return evtcat_comp(argv[2]);
    if (cmd == "enum" && argc == 4)
        return evtcat_enum(argv[2], argv[3]);
    if (cmd == "key" && argc == 3)
        return evtcat_key(argv[2]);
    if (cmd == "render" || cmd == "meta" || cmd == "comps")
        return evtcat_event(argv[1], argc - 2, argv + 2);
    if (cmd == "row" && argc == 3)
        return evtcat_row(argv[2]);
    if (cmd == "rows" && argc == 2)
        return evtcat_rows();
    if (cmd == "type" && argc == 3)
        return evtcat_type(argv[2]);
    if (cmd == "descs" && argc == 2)
        return evtcat_descs();
    if (cmd == "desc" && argc == 3)
        return evtcat_desc(argv[2]);
    if (cmd == "xml" && argc == 3) {
        int rc = evtcat_xml(argv[2]);
        return rc == EVTCAT_USAGE ? evtcat_usage() : rc;
    }
    return evtcat_usage();
}
