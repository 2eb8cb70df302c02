/*
 * The spare-part number of an event's component.  No platform of this
 * array keeps spare-part files yet, so every component gives "(NULL)".
 */
#include "em_emit.h"
#include "qor_memory.h"

extern "C" void get_comp_spn(evt_t *, char *comp_spn, int len)
{
    if (comp_spn != nullptr && len > 0)
        qor_strncpy(comp_spn, null_z, len);
}
