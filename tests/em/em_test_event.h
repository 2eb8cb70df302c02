// Test events of the renderers' suites besides em_conv_check.h: a
// generated event packed from its arguments, the component text of an
// event, and xmllint over a text.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "em_comp.h"
#include "em_conv_check.h"
#include "em_evt.h"
#include "em_post.h"
#include "qor_test_tmp.h"

using em_conv::raw_event;

// The text that a row function writes into a cleared buffer.
inline std::string render(void (*fn)(evt_t *, char *), evt_t *e)
{
    char buf[MAX_EVT_DATA_STRLEN];
    buf[0] = '\0';
    fn(e, buf);
    return buf;
}

inline std::string parseable(evt_t *e)
{
    char buf[MAX_EVT_DATA_STRLEN];
    evt_get_component_info_str(e, buf, 1);
    return buf;
}

inline evt_t *packed(int type, std::vector<em_arg_t> args)
{
    return em_pack_event(EVT_SEV_MAJOR, EVT_ALERT_CLASS, type, 0, args.data(),
                         static_cast<qor_u32>(args.size()), nullptr);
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
