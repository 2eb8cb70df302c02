/*
 * Texts of component kinds (short and long, over component_type_xlat) and
 * of subsystem ids.  A kind outside the table counts as undefined; a row
 * without a text gives the undefined kind's text.
 */
#include <stdio.h>

#include "em_comp.h"

namespace {

const char *or_default(const char *s, const char *def)
{
    return s != nullptr && s[0] != '\0' ? s : def;
}

constexpr size_t subsys_miss_len = 41;

} // namespace

extern "C" {

const char *component_type_to_description(int type)
{
    return or_default(component_type_xlat[sanitize_comp_type(type)].ext_sh_text, "undefined");
}

const char *component_type_to_long_desc(int type)
{
    return or_default(component_type_xlat[sanitize_comp_type(type)].ext_long_text, "Undefined");
}

/* The miss text is kept per thread, so concurrent renderers keep theirs. */
const char *subsys_id_enum_to_string(qor_u32 val)
{
    static const char *const names[] = {"Unknown", "Control_Cache_DIMM", "Data_Cache_DIMM", "IDE_Drive",
                                        "HBA"};
    if (val < sizeof names / sizeof names[0])
        return names[val];
    static thread_local char miss[subsys_miss_len];
    snprintf(miss, sizeof miss, "invalid subsys_id value (%u)", val);
    return miss;
}

} // extern "C"
