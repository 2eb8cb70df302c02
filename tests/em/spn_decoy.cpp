// A shared library that exports two of the system manager's lookup names,
// as any loaded or preloaded object could: the spare-part lookups must
// never call it.  Its records would key every disk as "DECOY".
#include <cstring>

#include "em_spn.h"

namespace {

int calls = 0;

} // namespace

extern "C" {

disk_t *em_find_disk(qor_u32)
{
    static disk_t d;
    calls++;
    memset(&d, 0, sizeof d);
    strcpy(d.d_devid, "DECOY");
    d.d_jpos.jp_jbid = 1;
    return &d;
}

jbod_t *em_find_jbod(qor_u32)
{
    calls++;
    return nullptr;
}

int spn_decoy_calls(void)
{
    return calls;
}

} // extern "C"
