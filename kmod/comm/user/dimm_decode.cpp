/*
 * Which DIMM holds a cluster-memory address.  The populated slots follow
 * from the board series, the address ranges of the DIMMs from the memory
 * decode registers (the top of each segment pair; the pair's DIMMs, one per
 * channel, share the pair's range); both are built once per process on
 * first use.  A
 * memory error status that names a bank decides through the bank-to-DIMM
 * table; otherwise the address is looked up in the ranges, where bit 6
 * (the 64-byte interleave) picks one of the two DIMMs of a segment pair.
 * On Talix platforms (three channels) the decode registers are read at
 * every call and the channel comes from the 128-byte line interleave.
 */
#include <string.h>

#include <mutex>

#include "orvan_regs.h"
#include "orvan_seam.h"

namespace {

constexpr qor_u32 default_mask = 0xFF;
constexpr qor_u32 mask_alt = 0x33;
constexpr qor_u32 mask_12 = 0xFFF;
constexpr qor_u32 board_alt = 0x201;
constexpr qor_u32 board_12 = 0x202;
constexpr qor_u64 mib = 1ull << 20;
constexpr int bank_bit0 = 8;
constexpr int interleave_bit = 6;
constexpr int talix_unit_shift = 28; /* 256 MiB */
constexpr qor_u64 talix_line = 128;

/* One lock for the once-only builds: the mask and the table are set up at
 * the first use from whichever thread comes first. */
std::mutex &setup_lock()
{
    static std::mutex m;
    return m;
}

int mask_built = 0;

bool board_has_12_slots(qor_u32 series)
{
    switch ((series >> 8) & 0xFF) {
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x10: return true;
    default: return series == board_12;
    }
}

void init_mask_locked()
{
    if (mask_built++ != 0)
        return;
    qor_u32 series = 0, rev = 0, fpga = 0;
    if (get_cbios_node_info(&series, &rev, &fpga) != 0)
        return;
    if (series == board_alt) {
        dimm_mask = mask_alt;
        ulv_mbank_dc = ulv_mbank_dc_alt;
    } else if (board_has_12_slots(series)) {
        dimm_mask = mask_12;
    }
}

int slots()
{
    return IS_TALIX() ? ULV_MAX_DIMMS : ULV_DIMMS;
}

} // namespace

extern "C" {

ulv_dimm_info_t ulv_dimm[ULV_MAX_DIMMS];
int ulv_dimm_init = 0;
qor_u32 dimm_mask = default_mask;
const int ulv_mbank_dc_std[ULV_MBANKS] = {4, 0, 4, 0, 5, 1, 5, 1, 6, 2, 6, 2, 7, 3, 7, 3};
const int ulv_mbank_dc_alt[ULV_MBANKS] = {0, 2, 0, 2, 1, 3, 1, 3, -1, -1, -1, -1, -1, -1, -1, -1};
const int *ulv_mbank_dc = ulv_mbank_dc_std;

void qor_orvan_reset(void)
{
    std::lock_guard<std::mutex> g(setup_lock());
    mask_built = 0;
    ulv_dimm_init = 0;
    dimm_mask = default_mask;
    ulv_mbank_dc = ulv_mbank_dc_std;
    memset(ulv_dimm, 0, sizeof(ulv_dimm));
}

void orvan_init_dimm_mask(void)
{
    std::lock_guard<std::mutex> g(setup_lock());
    init_mask_locked();
}

void ulv_init_dimm_decode(const ulv_reg_t *regs)
{
    bool talix = IS_TALIX();
    int channels = talix ? 3 : 2;
    const qor_u32 *seg_top = &regs->ulv_mm_decode.mm_seg0_top;
    memset(ulv_dimm, 0, sizeof(ulv_dimm));
    qor_u64 cursor = 0;
    qor_u32 prev_top = 0;
    for (int p = 0; p < 4; p++) {
        qor_u32 reg = seg_top[2 * p + 1];
        qor_u32 top = talix ? (reg >> 8) & 0xFF : reg & 0xFF;
        qor_u32 units = top > prev_top ? top - prev_top : 0;
        qor_u32 size = talix ? units * 256 / 3 : units * 128 / 2;
        /* The pair's DIMMs, one per channel, share its interleaved range. */
        qor_u64 bound = cursor + static_cast<qor_u64>(channels) * size * mib;
        for (int c = 0; c < channels; c++) {
            ulv_dimm_info_t &d = ulv_dimm[p + 4 * c];
            d.dimm_size = size;
            if (size == 0)
                continue;
            d.dimm_base = cursor;
            d.dimm_bound = bound;
        }
        cursor = bound;
        prev_top = top;
    }
}

void orvan_init_dimm_decode(void)
{
    std::lock_guard<std::mutex> g(setup_lock());
    if (ulv_dimm_init != 0)
        return;
    init_mask_locked();
    ulv_reg_t regs;
    memset(&regs, 0, sizeof(regs));
    ulv_read_regs(&regs);
    ulv_init_dimm_decode(&regs);
    ulv_dimm_init++;
}

const ulv_dimm_info_t *orvan_dimm_info(int dimm)
{
    orvan_init_dimm_decode();
    if (dimm < 0 || dimm >= slots())
        return nullptr;
    return &ulv_dimm[dimm];
}

int orvan_seg2dimm(int seg)
{
    orvan_init_dimm_mask();
    int n = slots();
    if (seg < 0 || seg >= n || !(dimm_mask & (1u << seg)))
        return -1;
    return __builtin_popcount(dimm_mask & ((1u << seg) - 1));
}

int orvan_cmpa2dimm(qor_u64 cm_addr, qor_u32 reg_status)
{
    orvan_init_dimm_decode();
    if (IS_TALIX())
        return tlq_cmpa2dimm(cm_addr);
    for (int i = 0; reg_status != 0 && i < ULV_MBANKS; i++)
        if (reg_status & (1u << (bank_bit0 + i)))
            return ulv_mbank_dc[i];
    for (int p = 0; p < 4; p++) {
        const ulv_dimm_info_t &d = ulv_dimm[p];
        if (d.dimm_size != 0 && d.dimm_base <= cm_addr && cm_addr < d.dimm_bound)
            return orvan_seg2dimm(cm_addr & (1ull << interleave_bit) ? p : 4 + p);
    }
    return -1;
}

qor_u8 tlq_cmpa2chnl(qor_u64 cm_addr)
{
    qor_u64 q = cm_addr / talix_line;
    return static_cast<qor_u8>((3 - q % 3) % 3);
}

int tlq_cmpa2dimm(qor_u64 pa)
{
    ulv_reg_t regs;
    memset(&regs, 0, sizeof(regs));
    ulv_read_regs(&regs);
    const qor_u32 *seg = &regs.ulv_mm_decode.mm_seg0_top;
    qor_u64 s = pa >> talix_unit_shift;
    for (int i = 0; i < 8; i++) {
        qor_u32 lo = seg[i] & 0xFF, hi = (seg[i] >> 8) & 0xFF;
        if (seg[i] != 0 && lo <= s && s <= hi)
            return tlq_cmpa2chnl(pa) + 3 * (i / 2);
    }
    return -1;
}

} // extern "C"
