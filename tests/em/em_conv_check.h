// Shared by the tests of the hand-written renderers: an event built from
// payload bytes at their offsets, and the checks that a renderer gives its
// text, short text or components both when called directly and through
// its type's row.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "em_comp.h"
#include "em_render.h"
#include "qor_textxlat.h"

namespace em_conv {

// An event of type with payload bytes written at their offsets.
struct raw_event {
    evt_largest_evt_t e{};
    explicit raw_event(int type, qor_u32 len = MAX_EVENT_LEN, int nid = 1)
    {
        evt_init(&e.hdr, EVT_SEV_MAJOR, EVT_ALERT_CLASS, type, len);
        e.hdr.evt_id.nid = static_cast<node_t>(nid);
    }
    template <typename T>
    raw_event &put(size_t off, T v)
    {
        memcpy(reinterpret_cast<char *>(&e) + off, &v, sizeof v);
        return *this;
    }
    raw_event &text(size_t off, const char *s)
    {
        memcpy(reinterpret_cast<char *>(&e) + off, s, strlen(s) + 1);
        return *this;
    }
    raw_event &fill(size_t off, size_t n, char c)
    {
        memset(reinterpret_cast<char *>(&e) + off, c, n);
        return *this;
    }
    raw_event &autofix(int v = 1)
    {
        e.hdr.evt_autofix = static_cast<qor_u16>(v);
        return *this;
    }
    evt_t *hdr() { return &e.hdr; }
};

// The text of code in a code-to-text table, "(null)" for a null row.
inline std::string t(const textxlat_t *table, int64_t code)
{
    const char *s = findtext(table, code);
    return s != nullptr ? s : "(null)";
}

struct text_case {
    raw_event ev;
    conv_data_to_str fn;
    std::string want;
};

// The text of fn, and the same through the row of the event's type.
inline void expect_text(text_case &k, const char *what)
{
    static char direct[MAX_EVT_DATA_STRLEN], row[MAX_EVT_DATA_STRLEN];
    direct[0] = '\0';
    k.fn(k.ev.hdr(), direct);
    EXPECT_EQ(direct, k.want) << what;
    evt_type_data_to_alert_string(k.ev.hdr(), row);
    EXPECT_EQ(row, k.want) << what << " through the row of type " << k.ev.e.hdr.type;
}

inline void expect_short(text_case &k, const char *what)
{
    char direct[MAX_EVT_SHORTDESC_STRLEN] = "", row[MAX_EVT_SHORTDESC_STRLEN];
    k.fn(k.ev.hdr(), direct);
    EXPECT_EQ(direct, k.want) << what;
    evt_type_data_to_short_string(k.ev.hdr(), row);
    EXPECT_EQ(row, k.want) << what << " through the row of type " << k.ev.e.hdr.type;
}

struct comp_case {
    raw_event ev;
    get_evt_compinfo fn;
    const char *want; // parseable component text
};

inline void expect_comps(comp_case &k, const char *what)
{
    evt_component_info_t direct{}, row{};
    k.fn(k.ev.hdr(), &direct);
    evt_get_component_info(k.ev.hdr(), &row);
    EXPECT_EQ(memcmp(&direct, &row, sizeof row), 0) << what << ": the row names another function";
    static char buf[MAX_EVT_DATA_STRLEN];
    evt_get_component_info_str(k.ev.hdr(), buf, 1);
    EXPECT_STREQ(buf, k.want) << what;
}

} // namespace em_conv
