/*
 * Lookups over the catalogue's vocabulary tables: event types, alert
 * states, tiers, component kinds and classes.  A number outside its table
 * gets the row of the invalid value.
 *
 * Classes: bits 0 to 14 are rows 0 to 14; an extended class (bit 15 set,
 * number 1 to 5 in the low bits) is row number + 14, and the extended
 * class 32768 itself (number 0) is row 20, "evt_class_ext".
 */
#include <stdio.h>
#include <string.h>

#include "em_render.h"

namespace {

constexpr int class_ext_row = 20;
constexpr int class_bits = 15;

bool is_ext_class(int class_)
{
    return (class_ & EVT_EXT_CLASS) != 0 && class_ < EVT_EXT_LAST_CLASS;
}

const class_types_t &ext_class_row(int class_)
{
    int number = class_ & EVT_EXT_CLASS_MASK;
    return classes[number == 0 ? class_ext_row : number + 14];
}

} // namespace

extern "C" {

const char *evt_type_to_type_string(int type)
{
    return type_info_table[sanitize_evt_type(type)].type_str;
}

const char *evt_type_to_description(int type)
{
    return type_info_table[sanitize_evt_type(type)].description;
}

evt_type_t evt_type_string_to_type(const char *s)
{
    if (s == nullptr)
        return EVT_UNKNOWN;
    for (int t = EVT_FIRST_TYPE; t <= EVT_LAST_TYPE; t++)
        if (strcmp(type_info_table[t].type_str, s) == 0)
            return static_cast<evt_type_t>(t);
    return EVT_UNKNOWN;
}

const char *evt_alert_state_to_type_string(int state)
{
    return alerts[sanitize_alert_state(state)].state_str;
}

const char *evt_alert_state_to_string(int state)
{
    return alerts[sanitize_alert_state(state)].description;
}

const char *evt_tier_to_type_string(int tier)
{
    return tiers[sanitize_evt_tier(tier)].tier_str;
}

const char *evt_tier_to_string(int tier)
{
    return tiers[sanitize_evt_tier(tier)].description;
}

const char *component_type_to_type_string(int ctype)
{
    const char *s = components[sanitize_comp_type(ctype)].type_str;
    return s != nullptr ? s : components[COMP_UNDEFINED].type_str;
}

int component_type_to_keycode(int ctype)
{
    return components[sanitize_comp_type(ctype)].keycode;
}

/* A class with none of the bits 1 to 14 (0, or the routing bit 0 alone)
 * gets row 0's text. */
const char *evt_class_to_type_string(int class_)
{
    if (is_ext_class(class_))
        return ext_class_row(class_).class_str;
    for (int bit = 1; bit < class_bits; bit++)
        if (class_ & (1 << bit))
            return classes[bit].class_str;
    return classes[0].class_str;
}

char *evt_class_to_string(int class_, char *buf, int len)
{
    if (is_ext_class(class_))
        return const_cast<char *>(ext_class_row(class_).description);
    if (buf == nullptr || len <= 0)
        return buf;
    buf[0] = '\0';
    int used = 0;
    for (int bit = 0; bit < class_bits; bit++) {
        if ((class_ & (1 << bit)) == 0)
            continue;
        int n = snprintf(buf + used, static_cast<size_t>(len - used), "%s%s", used ? "," : "",
                         classes[bit].description);
        if (n < 0 || n >= len - used)
            break;
        used += n;
    }
    return buf;
}

int evt_get_class_info(evt_t *e)
{
    int class_ = e->evt_class;
    if (class_ & EVT_EXT_CLASS)
        return class_;
    class_ &= 0xBDFE;
    return class_ != 0 ? class_ : EVT_NOTIFY_CLASS;
}

const char *evt_fcache_state_to_string(int state)
{
    switch (state) {
    case 1: return "ENABLED";
    case 2: return "DISABLED";
    case 3: return "CLEAR";
    default: return nullptr;
    }
}

} // extern "C"
