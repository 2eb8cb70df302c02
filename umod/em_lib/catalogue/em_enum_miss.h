/*
 * Private helpers of the generated enumeration converters: the row search
 * and the thread-local slots that hold miss texts.
 */
#ifndef EM_ENUM_MISS_H
#define EM_ENUM_MISS_H

#include <cstddef>
#include <cstdint>

#include "em_convert.h"

struct em_enum_row_t {
    int val;
    const char *str;
};

/* Text of the first row whose value is val, or null. */
inline const char *em_enum_find(const em_enum_row_t *rows, size_t n, uint32_t val)
{
    for (size_t i = 0; i < n; i++) {
        if (static_cast<uint32_t>(rows[i].val) == val)
            return rows[i].str;
    }
    return nullptr;
}

/* Next miss slot of the calling thread, EM_ENUM_MISS_MAX bytes. */
extern "C" __attribute__((visibility("hidden"))) char *em_enum_miss_slot(void);

#endif /* EM_ENUM_MISS_H */
