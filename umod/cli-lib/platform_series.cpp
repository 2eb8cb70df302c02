/*
 * Platform predicates and counts of the system series.  Each predicate
 * names a set of series codes; its answer is computed on its first call
 * with a known series and kept for the life of the process.  While the
 * kernel still reports series 0 nothing is kept, so a process that starts
 * before the series is known does not see every predicate false for ever.
 */
#include <atomic>

#include "qor_platform.h"
#include "qor_textconv.h"
#include "platform_internal.h"

namespace {

/* Codes lo to hi as bits of a 64-bit set. */
constexpr qor_u64 codes(unsigned lo, unsigned hi)
{
    qor_u64 m = 0;
    for (unsigned c = lo; c <= hi; c++)
        m |= 1ull << c;
    return m;
}

/* A set of series: the codes of a mask, or every code above a bound. */
struct series_set {
    qor_u64 mask;
    int above; /* -1: the mask alone */

    constexpr bool has(qor_u32 series) const
    {
        if (above >= 0)
            return series > (qor_u32)above;
        return series < 64 && ((mask >> series) & 1);
    }
};

enum predicate {
    P_VAREK,
    P_DIF,
    P_DAISY,
    P_ZERATH,
    P_SAS,
    P_VAREKX,
    P_SOLEN,
    P_JORVIK,
    P_PELLAR,
    P_TAMSIN,
    P_KALDUR,
    P_COUNT
};

constexpr series_set sets[P_COUNT] = {
    {codes(22, 23), -1},
    {0, 21},
    {0, 25},
    {codes(26, 34) | codes(39, 42), -1},
    {codes(24, 27) | codes(30, 34) | codes(39, 42) | codes(46, 48), -1},
    {codes(35, 36), -1},
    {codes(35, 37) | codes(43, 45) | codes(51, 61), -1},
    {codes(39, 42), -1},
    {codes(46, 48), -1},
    {codes(52, 61), -1},
    {codes(22, 27) | codes(30, 37) | codes(39, 48) | codes(51, 61), -1},
};

constexpr qor_u64 three_fans = codes(37, 37) | codes(43, 45) | codes(51, 61);
constexpr qor_u64 two_fans = codes(22, 23) | codes(35, 36);

/* -1 unknown, else the cached answer. */
std::atomic<int> cached[P_COUNT] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

int ask(predicate p)
{
    int v = cached[p].load(std::memory_order_relaxed);
    if (v >= 0)
        return v;
    qor_u32 series = (qor_u32)get_sys_series();
    v = sets[p].has(series) ? 1 : 0;
    if (series != SYS_TYPE_NONE)
        cached[p].store(v, std::memory_order_relaxed);
    return v;
}

bool in(qor_u64 mask, qor_u32 series)
{
    return series < 64 && ((mask >> series) & 1);
}

} // namespace

void platform_reset_series_cache()
{
    for (auto &c : cached)
        c.store(-1, std::memory_order_relaxed);
}

extern "C" {

int is_varek(void)
{
    return ask(P_VAREK);
}
int is_dif_node(void)
{
    return ask(P_DIF);
}
int is_daisy_chain_sys(void)
{
    return ask(P_DAISY);
}
int is_zerath(void)
{
    return ask(P_ZERATH);
}
int is_sas_node(void)
{
    return ask(P_SAS);
}
int is_varekx(void)
{
    return ask(P_VAREKX);
}
int is_solen(void)
{
    return ask(P_SOLEN);
}
int is_jorvik(void)
{
    return ask(P_JORVIK);
}
int is_pellar(void)
{
    return ask(P_PELLAR);
}
int is_tamsin(void)
{
    return ask(P_TAMSIN);
}
int is_kaldur_node(void)
{
    return ask(P_KALDUR);
}

int is_dual_boot_platform(void)
{
    return is_solen();
}
int is_strled_platform(void)
{
    return is_solen() || is_pellar();
}
int is_brenna2(void)
{
    return is_solen() || is_jorvik();
}

qor_u8 get_systemfan_count(void)
{
    qor_u32 series = (qor_u32)get_sys_series();
    if (in(three_fans, series))
        return 3;
    if (in(two_fans, series))
        return 2;
    return 1;
}

int asic_dev_cnt(void)
{
    return is_varek() || is_solen() ? 2 : 1;
}

} // extern "C"
