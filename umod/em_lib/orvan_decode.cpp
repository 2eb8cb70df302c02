/*
 * Decoding of the ASIC's saved error registers: the generation tests of
 * the system series, one register line (head, bit names wrapped at column
 * 77, closing bracket), and the lines of each register layout.
 *
 * Room: *lim counts the bytes left at *pos, the terminator included; a
 * piece is written only when it fits with its terminator, so the text is
 * always terminated inside the room.
 */
#include <stdio.h>
#include <string.h>

#include "em_orvan.h"
#include "qor_print.h"

// Turns a saved set of error registers into text, one line per non-zero register. The entry point
// orvan_err_regs_to_str picks a layout and a table of bit names from the system series; the
// layout's function lists its registers in print order, and orvan_decode_reg_h writes each one
// through put and orvan_decode_reg. All of them share the caller's lim and pos, which move forward
// together, and a result of 0 for lack of room stops the remaining lines. The DIMM format below is
// also a marker: orvan_decode_reg_h recognizes it by its address, not by its text.
extern "C" const char dimm_id_str[] = "DIMM %d\n";

namespace {

// Both ends are inclusive, so {22, 27} covers six series numbers.
struct series_range {
    int first, last;
};

// Series 28 and 29 fall in the gap and match no table here, so orvan_is_orvan accepts them. The
// same holds for 38, 49 and 50 in the next table.
constexpr series_range brenna[] = {{22, 27}, {30, 34}};
constexpr series_range brenna2[] = {{35, 37}, {39, 48}, {51, 61}};
constexpr series_range talix[] = {{13, 21}};

// The array length is deduced from the argument, so a table can gain ranges without any change at
// the callers.
template <size_t N>
bool in(int series, const series_range (&ranges)[N])
{
    for (const auto &r : ranges)
        if (series >= r.first && series <= r.last)
            return true;
    return false;
}

// Has to stay above the longest expanded head: snprintf returns the untruncated length, and put
// copies that many characters plus the terminator.
constexpr int head_max = 96;

/* Writes text (len characters) at *pos when it fits with its terminator. */
bool put(const char *text, int len, int *lim, char **pos)
{
    // Equality is refused because the terminator needs a byte too: with 10 bytes left, 9
    // characters fit and leave *lim at 1. A negative len, the failure result of snprintf, is
    // refused as well.
    if (len < 0 || len >= *lim)
        return false;
    // The extra byte copies the terminator. *pos then stops on it, so the next piece overwrites it
    // and the text stays continuous.
    memcpy(*pos, text, static_cast<size_t>(len) + 1);
    *pos += len;
    *lim -= len;
    return true;
}

/* The formats are the fixed line heads of this file; a head that shows a
 * 64-bit value says so with "ll". */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int format_head(char (&out)[head_max], const char *fmt, qor_u64 reg, int pci, int lnk)
{
    // The argument width must match the conversion in fmt. Since the test is a plain search, a
    // head whose wording contains a double l would be taken for a 64-bit one.
    bool wide = strstr(fmt, "ll") != nullptr;
    auto narrow = static_cast<unsigned>(reg);
    auto full = static_cast<unsigned long long>(reg);
    // A link number wins over a PCI number, and whichever is used fills the first conversion of
    // the head. With neither, the register value is the only argument.
    if (lnk != ORVAN_NO_LINK)
        return wide ? snprintf(out, sizeof out, fmt, lnk, full) : snprintf(out, sizeof out, fmt, lnk, narrow);
    if (static_cast<qor_u32>(pci) != ORVAN_NO_PCI)
        return wide ? snprintf(out, sizeof out, fmt, pci, full) : snprintf(out, sizeof out, fmt, pci, narrow);
    return wide ? snprintf(out, sizeof out, fmt, full) : snprintf(out, sizeof out, fmt, narrow);
}
#pragma GCC diagnostic pop

/* The DIMM line of this generation. */
int format_dimm(char (&out)[head_max], qor_u64 reg)
{
    // The number is packed differently per generation: 7 gives "DIMM 1.2" on TALIX (7 % 3, 7 / 3),
    // 0x010203 gives "DIMM 1.2.3" on the ZVK family, and elsewhere it is printed as it is.
    int v = static_cast<int>(reg);
    if (IS_TALIX())
        return snprintf(out, sizeof out, "DIMM %d.%d\n", v % 3, v / 3);
    if (IS_ZVKFAMILY())
        return snprintf(out, sizeof out, "DIMM %d.%d.%d\n", (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    return snprintf(out, sizeof out, dimm_id_str, v);
}

/* Register lines of one layout: {value, head, kind, pci, link}. */
struct line {
    qor_u64 reg;
    const char *fmt;
    // Index into the bit-name table. A kind equal to maxtype means there are no names, so the head
    // is written alone and must bring its own line ending.
    qor_u32 kind;
    int pci, lnk;
};

// Stops at the first line that lacks room. Registers that are zero count as success and leave no
// text, so callers list every register unconditionally.
template <size_t N>
bool lines(const line (&ls)[N], qor_u32 maxtype, const orvan_decode_t *list, int *lim, char **pos)
{
    for (const auto &l : ls)
        if (!orvan_decode_reg_h(l.reg, l.fmt, l.kind, maxtype, list, l.pci, l.lnk, lim, pos))
            return false;
    return true;
}

constexpr int np = static_cast<int>(ORVAN_NO_PCI);
constexpr int nl = ORVAN_NO_LINK;

/* The address line and its DIMM line (first and second generation). */
bool mem_addr_lines(qor_u32 addr_div64, qor_u32 status, const char *fmt, qor_u32 maxtype,
                    const orvan_decode_t *list, int *lim, char **pos)
{
    // The register counts in units of 64 bytes. Widening before the multiplication keeps the high
    // bits: 0x08000000 becomes 0x200000000, which 32 bits could not hold.
    qor_u64 addr = static_cast<qor_u64>(addr_div64) * 64;
    if (addr == 0)
        return true;
    int dimm = orvan_cmpa2dimm(addr, status);
    // Passing maxtype as the kind suppresses names and bracket. The address head ends in " - ", so
    // the DIMM text continues on the same line and supplies the line feed.
    return orvan_decode_reg_h(addr, fmt, maxtype, maxtype, list, np, nl, lim, pos) &&
           orvan_decode_reg_h(static_cast<qor_u32>(dimm), dimm_id_str, maxtype, maxtype, list, np, nl, lim,
                              pos);
}

/* Link lines, when a link reported. */
bool link_lines(int link, qor_u32 config, qor_u32 status, const char *cfmt, const char *sfmt, qor_u32 ckind,
                qor_u32 skind, qor_u32 maxtype, const orvan_decode_t *list, int *lim, char **pos)
{
    if (link == ORVAN_NO_LINK)
        return true;
    const line ls[] = {{config, cfmt, ckind, np, link}, {status, sfmt, skind, np, link}};
    return lines(ls, maxtype, list, lim, pos);
}

} // namespace

extern "C" {

int orvan_is_brenna(void)
{
    return in(orvan_sys_series(), brenna);
}

int orvan_is_brenna2(void)
{
    return in(orvan_sys_series(), brenna2);
}

int orvan_is_zvkfamily(void)
{
    int s = orvan_sys_series();
    return in(s, brenna) || in(s, brenna2);
}

// Defined by exclusion, so a series number that no table lists also counts as this generation.
int orvan_is_orvan(void)
{
    int s = orvan_sys_series();
    return !in(s, talix) && !in(s, brenna) && !in(s, brenna2);
}

// Writes the names of the set bits, highest bit first, and returns the length without the
// terminator. pos is the column already reached on the line, and type must be below maxtype. A cut
// result has length lim - 1, a complete one that wrote names at most lim - 2; orvan_decode_reg_h
// relies on this difference.
int orvan_decode_reg(qor_u32 reg, qor_u32 type, qor_u32 maxtype, const orvan_decode_t *decode_list, char *str,
                     int pos, int lim, int col, int indent)
{
    QOR_ASSERT(type < maxtype);
    const char *const *names = decode_list[type];
    int column = col > 0 ? pos % col : 0, count = 0;
    bool cut = false;
    auto emit = [&](char c) {
        // Holds back one byte for the terminator; cut then ends the outer loop as well.
        if (count >= lim - 1) {
            cut = true;
            return false;
        }
        str[count++] = c;
        return true;
    };
    for (int bit = ORVAN_REG_BITS - 1; bit >= 0 && !cut; bit--) {
        if (!(reg & (1u << bit)))
            continue;
        const char *name = names[bit];
        int len = static_cast<int>(strlen(name));
        // Wraps before a name that would pass col: with col 77 and column 70, 7 characters still
        // fit and 8 go to a new line. Names are not split, so one longer than col gets a line of
        // its own.
        if (len + column > col) {
            if (!emit('\n'))
                break;
            for (int i = 0; i < indent && emit(' '); i++)
                ;
            column = 0;
        }
        for (int i = 0; i < len && emit(name[i]); i++)
            column++;
    }
    // Drops the last character written, which is the separator ending the last name. Cut text
    // keeps its full length so that the caller can detect the cut.
    if (!cut && count > 0)
        count--;
    if (lim > 0)
        str[count] = '\0';
    return count;
}

// Writes one register line and returns 1, or 0 when room runs out; text that was already written
// stays, terminated, with lim and pos advanced past it.
int orvan_decode_reg_h(qor_u64 reg, const char *fmt, qor_u32 dc_type, qor_u32 maxtype,
                       const orvan_decode_t *decode_list, int pci, int lnk, int *lim, char **pos)
{
    // Compares addresses, so callers must pass dimm_id_str itself; an equal literal would go
    // through format_head. The distinction matters because DIMM 0 is a real number to print, while
    // a zero register is skipped.
    bool dimm = fmt == dimm_id_str;
    if (reg == 0 && !dimm)
        return 1;
    char head[head_max];
    int n = dimm ? format_dimm(head, reg) : format_head(head, fmt, reg, pci, lnk);
    if (!put(head, n, lim, pos))
        return 0;
    if (dc_type >= maxtype)
        return 1;
    // The head length n is passed as the starting column, so the first wrap allows for the head
    // already on the line.
    int names = orvan_decode_reg(static_cast<qor_u32>(reg), dc_type, maxtype, decode_list, *pos, n, *lim,
                                 ORVAN_WRAP_COL, 0);
    // Must be computed before *lim is reduced. With 70 bytes left, 69 means the names were cut,
    // while 68 is the most a complete list can return.
    bool cut = names >= *lim - 1;
    *pos += names;
    *lim -= names;
    if (cut)
        return 0;
    return put("]\n", 2, lim, pos) ? 1 : 0;
}

int ulv_err_regs_to_str(orvan_err_regs_t *regs, int *lim, char **pos, const orvan_decode_t *decode_list)
{
    const ulv_err_regs_t &r = regs->u.ulv_err;
    constexpr qor_u32 max = ULVREG_KINDS;
    const line head[] = {
        {r.ulv_creg_err, "Central error reg [0x%08x] [", 1, np, nl},
        {r.ulv_xcb_status, "XCB status reg [0x%08x] [", 2, np, nl},
        {r.ulv_mem_err_status, "MEM error reg [0x%08x] [", 6, np, nl},
    };
    // The CSR entries use max as their kind and end in a line feed themselves; the two status
    // entries share name list 5.
    const line pci[] = {
        {r.ulv_pci0_err_status, "PCI0 error reg [0x%08x] [", 5, np, nl},
        {r.ulv_pci0_csr_addr, "PCI0 CSR 0x%08x\n", max, np, nl},
        {r.ulv_pci1_err_status, "PCI1 error reg [0x%08x] [", 5, np, nl},
        {r.ulv_pci1_csr_addr, "PCI1 CSR 0x%08x\n", max, np, nl},
    };
    return lines(head, max, decode_list, lim, pos) &&
           mem_addr_lines(r.ulv_mem_err_addr, r.ulv_mem_err_status, "MEM ADDR 0x%016llx - ", max, decode_list,
                          lim, pos) &&
           lines(pci, max, decode_list, lim, pos) &&
           link_lines(r.ulv_link_err, r.ulv_link_config, r.ulv_link_err_status,
                      "Link %d config reg [0x%08x] [", "Link %d status reg [0x%08x] [", 3, 4, max,
                      decode_list, lim, pos);
}

int tlq_err_regs_to_str(orvan_err_regs_t *regs, int *lim, char **pos, const orvan_decode_t *decode_list)
{
    const tlq_err_regs_t &r = regs->u.tlq_err;
    constexpr qor_u32 max = TLQREG_KINDS;
    const line head[] = {
        {r.tlq_creg_err, "Central error reg [0x%08x] [", 1, np, nl},
        {r.tlq_xcb_status, "XCB status reg [0x%08x] [", 2, np, nl},
        {r.tlq_mem_err_status, "MEM error reg [0x%08x] [", 7, np, nl},
    };
    if (!lines(head, max, decode_list, lim, pos) ||
        !mem_addr_lines(r.tlq_mem_err_addr, r.tlq_mem_err_status, "MEM ADDR 0x%016llx - ", max, decode_list,
                        lim, pos))
        return 0;
    // The loop index fills the %d of each head, so the lines show which of the three PCI entries
    // reported.
    for (int i = 0; i < 3; i++) {
        const line pci[] = {
            {r.tlq_pci_err[i].tlq_err_status, "PCI%d error status [0x%08x] [", 5, i, nl},
            {r.tlq_pci_err[i].tlq_err_cmd, "PCI%d error cmd [0x%08x] [", 6, i, nl},
        };
        if (!lines(pci, max, decode_list, lim, pos))
            return 0;
    }
    return link_lines(r.tlq_link_err, r.tlq_link_config, r.tlq_link_err_status,
                      "Link %d config reg [0x%08x] [", "Link %d status reg [0x%08x] [", 3, 4, max,
                      decode_list, lim, pos);
}

/* The PCI error-data register has no bit names: its head is closed at once. */
int zvk_err_regs_to_str(orvan_err_regs_t *regs, int *lim, char **pos, const orvan_decode_t *decode_list)
{
    const zvk_err_regs_t &r = regs->u.zvk_err;
    constexpr qor_u32 max = ZVKREG_KINDS;
    const line head[] = {
        {r.zvk_xcb_status, "XCB status reg [%#010x] [", 0, np, nl},
        {r.zvk_mem_err_status, "MemComm error reg [%#010x] [", 4, np, nl},
    };
    if (!lines(head, max, decode_list, lim, pos))
        return 0;
    // Here the address is used without scaling and the DIMM number comes from its own field, so
    // mem_addr_lines does not apply. The DIMM is printed only along with a non-zero address.
    if (r.zvk_mem_err_addr != 0 &&
        (!orvan_decode_reg_h(r.zvk_mem_err_addr, "MEM ADDR %#018llx - ", max, max, decode_list, np, nl, lim,
                             pos) ||
         !orvan_decode_reg_h(r.zvk_dimm, dimm_id_str, max, max, decode_list, np, nl, lim, pos)))
        return 0;
    for (int i = 0; i < 3; i++) {
        const zvk_pci_err_t &p = r.zvk_pci_err[i];
        // The order of this chain is the order of the text. The closing bracket is added by hand
        // only for non-zero data, because a zero register writes no head to close.
        if (!orvan_decode_reg_h(p.zvk_err_status, "PCI%d error status [%#010x] [", 3, max, decode_list, i, nl,
                                lim, pos) ||
            !orvan_decode_reg_h(p.zvk_err_data_lo, "PCI%d error data [%#010x] [", max, max, decode_list, i,
                                nl, lim, pos) ||
            (p.zvk_err_data_lo != 0 && !put("]\n", 2, lim, pos)))
            return 0;
        const line rest[] = {
            {p.corr_err_status, "PCI%d error CORR [%#010x] [", 5, i, nl},
            {p.uncorr_err_status, "PCI%d error UCORR [%#010x] [", 6, i, nl},
        };
        if (!lines(rest, max, decode_list, lim, pos))
            return 0;
    }
    return link_lines(r.zvk_link_err, r.zvk_link_config, r.zvk_link_err_status,
                      "Link %d config reg [%#010x] [", "Link %d status reg [%#010x] [", 1, 2, max,
                      decode_list, lim, pos);
}

// The series decides which member of the union is read, so the registers must come from a system
// of the series being reported. Both BRENNA generations share one layout and differ in their name
// tables; a series that matches no test is read as the ULV layout.
int orvan_err_regs_to_str(orvan_err_regs_t *regs, int *lim, char **pos)
{
    if (IS_BRENNA2())
        return zvk_err_regs_to_str(regs, lim, pos, zvk2reg_decode);
    if (IS_BRENNA())
        return zvk_err_regs_to_str(regs, lim, pos, zvkreg_decode);
    if (IS_TALIX())
        return tlq_err_regs_to_str(regs, lim, pos, tlqreg_decode);
    return ulv_err_regs_to_str(regs, lim, pos, ulvreg_decode);
}

} // extern "C"
