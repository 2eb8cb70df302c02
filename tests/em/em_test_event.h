// Test events of the renderers' suites: a fixed payload written byte by
// byte, a generated event packed from its arguments, the component text of
// an event, and xmllint over a text.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "em_comp.h"
#include "em_evt.h"
#include "em_post.h"
#include "qor_test_tmp.h"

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
    evt_t *hdr() { return &e.hdr; }
};

inline std::string parseable(evt_t *e)
{
    char buf[MAX_EVT_DATA_STRLEN];
    evt_get_component_info_str(e, buf, 1);
    return buf;
}

inline evt_t *packed(int type, std::vector<em_arg_t> args)
{
    return em_pack_event(EVT_SEV_MAJOR, EVT_ALERT_CLASS, type, 0, args.data(), static_cast<qor_u32>(args.size()),
                         nullptr);
}

inline em_arg_t u(qor_u64 v, convert_type_enum_t k = CONVT_UINT32)
{
    return {k, v, nullptr};
}

inline em_arg_t s(const char *v)
{
    return {CONVT_STRING, 0, v};
}

// Writes text to a temporary file and runs xmllint --noout over it.
inline int xmllint(const std::string &text)
{
    std::string path = qor_test_tmp_template("xml");
    int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::string cmd = "xmllint --noout " + path + " 2>&1";
    int rc = system(cmd.c_str());
    unlink(path.c_str());
    return rc;
}

inline bool have_xmllint()
{
    return system("xmllint --version >/dev/null 2>&1") == 0;
}
