// Look-up in the generated type table.
#include "toc_catalogue.h"

extern "C" const toc_type_desc_t *toc_type_desc(unsigned type)
{
    if (type >= LAST_TYPE || toc_types[type].tt_name == nullptr)
        return nullptr;
    return &toc_types[type];
}
