// Arming one injection of the TOC server from a test, as the add call does.
#pragma once

#include <cstdio>

#include "toc_inject.h"

namespace wx_test {

// Arms action a at point p; true when armed (or, at point 0, when it ran).
inline bool arm(uint32_t p, uint32_t a, uint32_t device = 0xFFFFFFFEu, int value = 0, const char *name = "",
                const char *text = "", uint32_t device_count = 0)
{
    qor_inj_ifc_t i{};
    i.inj_point = p;
    i.inj_action = a;
    i.inj_device_id = device;
    i.inj_value = value;
    i.inj_device_count = device_count;
    snprintf(i.inj_name, sizeof(i.inj_name), "%s", name);
    snprintf(i.inj_text_buf, sizeof(i.inj_text_buf), "%s", text);
    return register_inj(&i) == 0;
}

} // namespace wx_test
