/*
 * evtcat's views of the generated event types: an event packed from the
 * command line's arguments, typed by its type's display descriptor (an
 * enumeration as its number), and rendered through its row of
 * type_info_table as message, alert metadata or components; and the
 * descriptors themselves.
 *
 *   evtcat render|meta|comps [--autofix] [--tier T] [--spn S] TYPE ARGS...
 *   evtcat render TYPE --hex PAYLOAD [--autofix] [--tier T]
 *                   any type, its payload (the bytes after the header) in
 *                   hex: text, short text, XML, components and metadata
 *   evtcat descs
 *   evtcat desc TYPE
 */
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "em_comp.h"
#include "em_display.h"
#include "em_render.h"
#include "evtcat.h"
#include "evtcat_names.inc"

namespace {

struct evtcat_opts {
    bool autofix = false;
    unsigned long long tier = 0;
    const char *spn = nullptr;
};

const char *evtcat_convt_name(qor_u32 kind)
{
    const char *n = kind <= EM_CONVT_ENUM_LAST ? evtcat_convt_names[kind] : nullptr;
    return n != nullptr ? n : "?";
}

const char *evtcat_comp_name(int kind)
{
    const char *n = kind >= 0 && kind < COMP_LAST ? evtcat_comp_names[kind] : nullptr;
    return n != nullptr ? n : "?";
}

/* A signed 32-bit argument, stored sign-extended as the emitters store it. */
bool evtcat_s32(const char *s, qor_u64 *out)
{
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 0);
    if (*s == '\0' || errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<qor_u64>(v);
    return true;
}

/* The argument of kind k, or false when the text does not fit it. */
bool evtcat_arg(qor_u32 k, const char *text, em_arg_t *a)
{
    unsigned long long v = 0;
    a->kind = static_cast<convert_type_enum_t>(k);
    a->val = 0;
    a->str = nullptr;
    switch (k) {
    case CONVT_STRING: a->str = text; return true;
    case CONVT_SINT32: return evtcat_s32(text, &a->val);
    case CONVT_UINT8: return evtcat_number(text, 0xFF, &v) && ((a->val = v), true);
    case CONVT_UINT16: return evtcat_number(text, 0xFFFF, &v) && ((a->val = v), true);
    case CONVT_UINT64:
    case CONVT_POINTER: return evtcat_number(text, ~0ull, &v) && ((a->val = v), true);
    default: /* CONVT_UINT32 and the enumerations */
        return evtcat_number(text, 0xFFFFFFFFull, &v) && ((a->val = v), true);
    }
}

/* Options before the type; the index of the type argument, or -1. */
int evtcat_options(int argc, char **argv, evtcat_opts *o)
{
    int i = 0;
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string_view opt = argv[i];
        if (opt == "--autofix") {
            o->autofix = true;
        } else if (opt == "--tier" && i + 1 < argc && evtcat_number(argv[i + 1], EVT_TIER_LAST, &o->tier)) {
            i++;
        } else if (opt == "--spn" && i + 1 < argc) {
            o->spn = argv[++i];
        } else {
            return -1;
        }
    }
    return i < argc ? i : -1;
}

void evtcat_print_comp(const char *what, int n, const component_t &c)
{
    printf("%s %d: %s (%d)", what, n, evtcat_comp_name(c.type), static_cast<int>(c.type));
    if (c.id_specified)
        printf(" id %llu", static_cast<unsigned long long>(c.id));
    else
        printf(" no id");
    printf(" name %s spn %s\n", evtcat_quote(c.name).c_str(), evtcat_quote(c.spn).c_str());
}

void evtcat_print_comps(evt_t *e)
{
    evt_component_info_t info;
    evt_get_component_info(e, &info);
    for (int i = 0; i < info.count; i++) {
        evtcat_print_comp("component", i + 1, info.components[i].component);
        for (int j = 0; j < info.components[i].count; j++)
            evtcat_print_comp("  container", j + 1, info.components[i].containers[j]);
    }
}

int evtcat_show(std::string_view view, evt_t *e)
{
    static char buf[MAX_EVT_DATA_STRLEN];
    if (view == "render") {
        evt_type_data_to_alert_string(e, buf);
        printf("%s\n", buf);
    } else if (view == "meta") {
        buf[0] = '\0';
        conv_data_to_str meta = type_info_table[e->type].get_alertmeta_fn;
        if (meta != nullptr)
            meta(e, buf);
        printf("%s\n", buf);
    } else {
        evtcat_print_comps(e);
    }
    return EVTCAT_OK;
}

bool evtcat_unhex(const char *hex, unsigned char *out, size_t room, size_t *len)
{
    size_t n = strlen(hex);
    if (n % 2 != 0 || n / 2 > room)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out[i / 2] = static_cast<unsigned char>(strtoul(pair, nullptr, 16));
    }
    *len = n / 2;
    return true;
}

/* render TYPE --hex PAYLOAD [--autofix] [--tier T], the options before the
 * type in o: argv[0] is the type. */
int evtcat_render_raw(long type, evtcat_opts o, int argc, char **argv)
{
    static evt_largest_evt_t ev;
    const char *hex = nullptr;
    bool bad = false;
    for (int i = 1; i < argc && !bad; i++) {
        std::string_view opt = argv[i];
        if (opt == "--hex" && i + 1 < argc && hex == nullptr)
            hex = argv[++i];
        else if (opt == "--autofix")
            o.autofix = true;
        else if (opt == "--tier" && i + 1 < argc && evtcat_number(argv[i + 1], EVT_TIER_LAST, &o.tier))
            i++;
        else
            bad = true;
    }
    size_t len = 0;
    if (bad || hex == nullptr ||
        !evtcat_unhex(hex, reinterpret_cast<unsigned char *>(&ev) + EVT_HDR_LEN, MAX_EVENT_LEN - EVT_HDR_LEN,
                      &len)) {
        fprintf(stderr, "usage: evtcat render TYPE --hex PAYLOAD [--autofix] [--tier T] (at most %d bytes)\n",
                MAX_EVENT_LEN - EVT_HDR_LEN);
        return EVTCAT_USAGE;
    }
    evt_init(&ev.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, static_cast<int>(type),
             static_cast<qor_u32>(EVT_HDR_LEN + len));
    ev.hdr.evt_autofix = o.autofix ? 1 : 0;
    ev.hdr.evt_tier = static_cast<qor_u8>(o.tier);
    static char buf[MAX_EVT_DATA_STRLEN];
    evt_type_data_to_string(&ev.hdr, buf);
    printf("text: %s\n", buf);
    evt_type_data_to_short_string(&ev.hdr, buf);
    printf("short: %s\n", buf);
    evt_type_data_to_xml(&ev.hdr, buf);
    printf("XML: %s\n", buf);
    evtcat_print_comps(&ev.hdr);
    buf[0] = '\0';
    conv_data_to_str meta = type_info_table[type].get_alertmeta_fn;
    if (meta != nullptr)
        meta(&ev.hdr, buf);
    printf("metadata: %s\n", meta != nullptr ? buf : "(none)");
    return EVTCAT_OK;
}

void evtcat_print_desc(const event_display_desc_t *d)
{
    printf("%d %s: %u argument%s, component %s: %s\n", static_cast<int>(d->evd_num),
           evtcat_evt_names[d->evd_num] != nullptr ? evtcat_evt_names[d->evd_num] : "?", d->evd_arg_ct,
           d->evd_arg_ct == 1 ? "" : "s", evtcat_comp_name(static_cast<int>(d->evd_comp_id)),
           evtcat_quote(d->evd_format).c_str());
}

} // namespace

int evtcat_event(const char *view, int argc, char **argv)
{
    evtcat_opts o;
    int at = evtcat_options(argc, argv, &o);
    if (at < 0) {
        fprintf(stderr, "usage: evtcat %s [--autofix] [--tier T] [--spn S] <type> <args...>\n", view);
        return EVTCAT_USAGE;
    }
    long type = evtcat_find_type(argv[at]);
    if (type >= 0 && at + 1 < argc && strcmp(argv[at + 1], "--hex") == 0 && strcmp(view, "render") == 0)
        return evtcat_render_raw(type, o, argc - at, argv + at);
    const event_display_desc_t *d =
        type < 0 ? nullptr : find_display_desc_check(static_cast<evt_type_t>(type));
    if (d == nullptr) {
        fprintf(stderr, "evtcat: %s is no generated event type\n", argv[at]);
        return EVTCAT_NOT_FOUND;
    }
    int nargs = argc - at - 1;
    if (nargs != static_cast<int>(d->evd_arg_ct)) {
        fprintf(stderr, "evtcat: type %ld takes %u arguments, given %d\n", type, d->evd_arg_ct, nargs);
        return EVTCAT_USAGE;
    }
    em_arg_t args[EVT_MAX_ARGS];
    for (int i = 0; i < nargs; i++) {
        qor_u32 k = static_cast<qor_u32>(d->evd_arg_type[i]);
        if (!evtcat_arg(k, argv[at + 1 + i], &args[i])) {
            fprintf(stderr, "evtcat: argument %d (%s) is no %s\n", i + 1, argv[at + 1 + i],
                    evtcat_convt_name(k));
            return EVTCAT_USAGE;
        }
    }
    static evt_largest_evt_t ev;
    evt_init(&ev.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, static_cast<int>(type), MAX_EVENT_LEN);
    ev.hdr.evt_autofix = o.autofix ? 1 : 0;
    ev.hdr.evt_tier = static_cast<qor_u8>(o.tier);
    bool hw = o.tier == EVT_TIER_HW_REPLACEMENT || o.tier == EVT_TIER_HW_CHECK;
    size_t len = em_pack_args(&ev.hdr, MAX_EVENT_LEN, args, static_cast<qor_u32>(nargs),
                              hw ? (o.spn != nullptr ? o.spn : "") : nullptr);
    if (len > MAX_EVENT_LEN) {
        len = MAX_EVENT_LEN;
        reinterpret_cast<char *>(&ev)[MAX_EVENT_LEN - 1] = '\0';
    }
    ev.hdr.total_len = static_cast<qor_u32>(len);
    return evtcat_show(view, &ev.hdr);
}

int evtcat_descs()
{
    for (const event_display_desc_t *d : display_desc_list)
        evtcat_print_desc(d);
    return EVTCAT_OK;
}

int evtcat_desc(const char *arg)
{
    long type = evtcat_find_type(arg);
    const event_display_desc_t *d =
        type < 0 ? nullptr : find_display_desc_check(static_cast<evt_type_t>(type));
    if (d == nullptr) {
        fprintf(stderr, "evtcat: %s has no display descriptor\n", arg);
        return EVTCAT_NOT_FOUND;
    }
    evtcat_print_desc(d);
    const em_def_fields_t *f = em_find_def_fields(static_cast<int>(type));
    for (qor_u32 i = 0; i < d->evd_arg_ct; i++) {
        qor_u32 k = static_cast<qor_u32>(d->evd_arg_type[i]);
        const char *name = f != nullptr && static_cast<int>(i) < f->count ? f->names[i] : "";
        printf("  f%u %s (%u)%s%s\n", i + 1, evtcat_convt_name(k), k, name[0] != '\0' ? " " : "", name);
    }
    return EVTCAT_OK;
}
