/*
 * Text of an event's components: for each component its containers (last
 * first), then the component, as "<kind>:<id>:<name>" (parseable) or
 * "<Kind> <id>(<name>)" for people.  The id's form depends on the kind: a
 * port position, a disk's world-wide name, a subsystem, a DIMM, a sled.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "em_comp.h"
#include "qor_ioctl.h"
#include "qor_platform.h"

namespace {

/* A piece being built; a piece that does not fit marks the whole failed. */
struct piece {
    char text[2 * EVT_COMP_NAME_LEN + 128];
    size_t len = 0;

    void put(const char *s)
    {
        size_t n = strnlen(s, sizeof text - 1 - len);
        memcpy(text + len, s, n);
        len += n;
        text[len] = '\0';
    }

    void put(char c)
    {
        if (len + 1 < sizeof text) {
            text[len++] = c;
            text[len] = '\0';
        }
    }

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(text + len, sizeof text - len, fmt, ap);
        va_end(ap);
        if (n > 0)
            len = std::min(len + static_cast<size_t>(n), sizeof text - 1);
    }
};

/* Platform forms of the DIMM ids.  The platform is asked only while the
 * control device is open (a renderer must not open it); otherwise the
 * generic form. */
enum class dimm_form { generic, zerath, solen };

dimm_form dimm_platform()
{
    if (__atomic_load_n(&sys_handle, __ATOMIC_ACQUIRE) < 0)
        return dimm_form::generic;
    if (is_zerath())
        return dimm_form::zerath;
    return is_solen() ? dimm_form::solen : dimm_form::generic;
}

void add_dimm(piece &p, const char *tag, unsigned board, unsigned channel, unsigned dimm)
{
    switch (dimm_platform()) {
    case dimm_form::zerath: p.add("%s %u:%u", tag, channel, dimm); break;
    case dimm_form::solen: p.add("%s DIMM %u.%u.%u", tag, board, channel, dimm); break;
    default: p.add("DIMM%u.%u.%u", board, channel, dimm); break;
    }
}

/* A jpos_t id: jp_jbid (u32), jp_jside, jp_sled, jp_disk (u8 each). */
void add_sled(piece &p, qor_u64 id)
{
    auto jbid = static_cast<qor_u32>(id & 0xFFFFFFFFu);
    unsigned side = (id >> 32) & 0xFF, sled = (id >> 40) & 0xFF, disk = (id >> 48) & 0xFF;
    if (jbid == 0xFFFFFFFAu)
        p.add("N/A");
    else if (side == 1)
        p.add("%d:0.%u:%u", static_cast<int>(jbid), sled, disk);
    else if (side == 2)
        p.add("%d:1.%u:%u", static_cast<int>(jbid), sled, disk);
    else
        p.add("%d:%u:%u", static_cast<int>(jbid), sled, disk);
}

/* The kind as stored: any int (see set_entry in evt_comp.cpp). */
void add_id(piece &p, const component_t *c)
{
    qor_u64 id = c->id;
    switch (em_comp_kind(c)) {
    case COMP_SW_PORT: {
        auto pos = static_cast<qor_u16>(id);
        if (pos == 0xFFFC)
            p.add("%d:%d:%d", 253, -7, -8);
        else
            p.add("%d:%d:%d", (pos >> 7) & 7, (pos >> 3) & 15, pos & 7);
        break;
    }
    case COMP_HW_DISK: p.add("%016llX", static_cast<unsigned long long>(id)); break;
    case COMP_HW_SUBSYS_DEV: p.add("%s", subsys_id_enum_to_string(static_cast<qor_u32>(id))); break;
    case COMP_HW_SUBSYS_INSTANCE: {
        auto v = static_cast<qor_u32>(id);
        unsigned sub = v >> 24, board = (v >> 8) & 15, channel = (v >> 4) & 15, dimm = v & 15;
        if (sub == 1)
            add_dimm(p, "CC", board, channel, dimm);
        else if (sub == 2)
            add_dimm(p, "DC", board, channel, dimm);
        else
            p.add("%u", v & 0xFFFFFFu);
        break;
    }
    case COMP_SW_CAGE_SLED: add_sled(p, id); break;
    default: p.add("%llu", static_cast<unsigned long long>(id)); break;
    }
}

void add_name(piece &p, const component_t *c, char sep, bool parseable)
{
    if (c->name[0] == '\0')
        return;
    if (parseable || !c->id_specified) {
        p.put(sep);
        p.put(c->name);
        return;
    }
    switch (component_should_display_wwn(em_comp_kind(c))) {
    case 0:
        p.add("(%s) (WWN %016llX%016llX)", c->name, static_cast<unsigned long long>(c->wwn_re),
              static_cast<unsigned long long>(c->wwn));
        break;
    case 1: p.add("(%s) (WWN %016llX)", c->name, static_cast<unsigned long long>(c->wwn)); break;
    default: p.add("(%s)", c->name); break;
    }
}

} // namespace

extern "C" {

int evt_append_component_info_int(component_t *c, char *buf, int buflen, const char *prefix, int parseable)
{
    char sep = parseable ? ':' : ' ';
    piece p;
    p.put(prefix);
    p.put(parseable ? component_type_to_description(em_comp_kind(c))
                    : component_type_to_long_desc(em_comp_kind(c)));
    if (c->id_specified) {
        p.put(sep);
        add_id(p, c);
    }
    add_name(p, c, sep, parseable != 0);
    if (buflen <= 0 || p.len + 1 >= sizeof p.text || p.len >= static_cast<size_t>(buflen)) {
        if (buflen > 0)
            buf[0] = '\0';
        return -1;
    }
    memcpy(buf, p.text, p.len + 1);
    return static_cast<int>(p.len);
}

void evt_get_component_info_str(evt_t *e, char *buf, int parseable)
{
    evt_component_info_t info;
    evt_get_component_info(e, &info);
    buf[0] = '\0';
    if (info.count <= 0) {
        strcpy(buf, "Undefined");
        return;
    }
    const char *next_comp = parseable ? ";" : "; ", *next_piece = parseable ? "," : ", ";
    int used = 0;
    for (int i = 0; i < info.count && i < EVT_MAX_COMPONENTS; i++) {
        component_info_t *ci = &info.components[i];
        const char *prefix = i == 0 ? "" : next_comp;
        for (int k = std::min(ci->count, EVT_MAX_CONTAINERS) - 1; k >= -1; k--) {
            component_t *c = k >= 0 ? &ci->containers[k] : &ci->component;
            int n =
                evt_append_component_info_int(c, buf + used, MAX_EVT_DATA_STRLEN - used, prefix, parseable);
            if (n < 0)
                return;
            used += n;
            prefix = next_piece;
        }
    }
}

} // extern "C"
