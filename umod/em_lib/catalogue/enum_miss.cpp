/*
 * Miss slots of the enumeration converters.  A converter that does not list
 * a value writes its miss text into the calling thread's next slot, taken in
 * turn from a ring of EM_ENUM_MISS_SLOTS.  Rendering one event converts at
 * most 28 fields (a duplicate test renders two events), so the texts of one
 * rendering never overwrite each other, and threads never share a slot.
 */
#include "em_enum_miss.h"

extern "C" char *em_enum_miss_slot(void)
{
    static thread_local char slots[EM_ENUM_MISS_SLOTS][EM_ENUM_MISS_MAX];
    static thread_local unsigned next;

    char *slot = slots[next];
    next = (next + 1) % EM_ENUM_MISS_SLOTS;
    return slot;
}
