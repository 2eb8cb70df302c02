// A kernel hook for the ASIC code of the unit tests: hook 52 answers the
// series set here, hook 11 an empty register image, hook 51 fails.
#pragma once

#include <string.h>

#include "orvan_regs.h"
#include "orvan_seam.h"

namespace em_conv {

inline int &fake_series()
{
    static int series = 10;
    return series;
}

inline int fake_orvan_hook(int hook, qor_u64 a1, qor_u64, qor_u64, qor_u64)
{
    switch (hook) {
    case 52: *reinterpret_cast<int *>(a1) = fake_series(); return 0;
    case 11: memset(reinterpret_cast<void *>(a1), 0, sizeof(ulv_reg_t)); return 0;
    default: return 1;
    }
}

// Answers the series s until the end of the scope.
struct series_scope {
    explicit series_scope(int s)
    {
        fake_series() = s;
        qor_orvan_set_hook(fake_orvan_hook);
    }
    ~series_scope() { qor_orvan_set_hook(nullptr); }
    void set(int s) { fake_series() = s; }
};

} // namespace em_conv
