/*
 * The interconnect ASIC as the kernel shows it: the register image (hook
 * 11), the board identity (hook 51), the platform family (hook 52), and
 * the register image as text for diagnosis.
 */
#include <stdio.h>
#include <string.h>

#include "qor_hook.h"
#include "qor_ioctl.h"
#include "orvan_regs.h"
#include "orvan_seam.h"
#include "qor_print.h"

namespace {

// Asks the kernel about the interconnect ASIC through numbered hooks and prints a register image
// as text. The queries pass through hook(), which calls a replacement set by qor_orvan_set_hook or
// else qor_krn_hook; that replacement pointer is the only changeable state defined here. The print
// functions never ask the kernel: they read an image the caller supplies, such as one filled by a
// successful ulv_read_regs. Each block's rows come from a constant table of byte offsets and
// labels, so a register is added to the dump by adding a row.
constexpr int talix_first = 13;
constexpr int talix_last = 21;
// Width of the label column: shorter labels are filled up with dots and longer ones cut.
constexpr size_t label_width = 33;

// Null selects the kernel hook. The pointer is read without a lock, so set it before other threads
// make queries.
int (*hook_fn)(int, qor_u64, qor_u64, qor_u64, qor_u64) = nullptr;

int hook(int no, qor_u64 a1, qor_u64 a2, qor_u64 a3, qor_u64 a4)
{
    if (hook_fn != nullptr)
        return hook_fn(no, a1, a2, a3, a4);
    return qor_krn_hook(no, a1, a2, a3, a4);
}

// Hook arguments are 64-bit integers, so the places for results are passed as numeric addresses.
qor_u64 addr(const void *p)
{
    return static_cast<qor_u64>(reinterpret_cast<uintptr_t>(p));
}

/* ---- dump ---- */

struct reg_row {
    qor_u32 offset; /* within the block */
    const char *label;
};

constexpr reg_row central_rows[] = {
    {0, "Error status"},
    {4, "Error status mask"},
    {8, "XCB engine status"},
    {12, "Remote copy broadcast mapping"},
    {16, "Interrupt status register"},
    {20, "Interrupt mask register"},
    {24, "XCB buffer base & size register"},
    {28, "Performance counter config"},
    {32, "Performance counter 0"},
    {36, "Performance counter 1"},
    {40, "Admin send command"},
    {44, "Admin send data"},
    {48, "Link BIST timer register"},
    {52, "Link timeout"},
    {56, "Link general configuration"},
};

// The offsets jump from 4 to 28; registers that have no row are left out of the dump.
constexpr reg_row clus_mem_rows[] = {
    {0, "Memory error address"},
    {4, "Memory error status"},
    {28, "XCB queue producer"},
    {32, "XCB queue consumer"},
};

constexpr reg_row mem_control_rows[] = {
    {0, "DIMM 0/1 control"},  {4, "DIMM 2/3 control"}, {8, "DIMM 4/5 control"},
    {12, "DIMM 6/7 control"}, {56, "Memory mode"},     {60, "Memory refresh timing"},
};

constexpr reg_row pci_rows[] = {
    {4, "PCI error status"},
    {28, "XCB queue producer"},
    {32, "XCB queue consumer"},
};

constexpr reg_row link_rows[] = {
    {0, "Link configuration"},
    {4, "Link error status"},
    {8, "Remote int. receive data"},
    {12, "Remote copy mapping"},
    {16, "Receive protection range base"},
    {20, "Receive protection range bounds"},
    {24, "Remote receive counter"},
    {28, "XCB queue producer"},
    {32, "XCB queue consumer"},
    {36, "Link tranining offset"},
    {40, "Link tranining mask"},
    {44, "Link tranining seed"},
    {48, "Link tranining rcv seed"},
    {60, "Link producer store barrier"},
};

void print_block_title(size_t block, const char *title)
{
    qor_cprint("0x%08lx|      : %s\n", static_cast<unsigned long>(block), title);
}

// Prints the offset in the whole image and then the one within the block: offset 28 in a block at
// 0x100 shows as 0x0000011c and 0x0000001c.
void print_reg(const ulv_reg_t *regs, size_t block, qor_u32 offset, const char *label)
{
    qor_u32 value;
    // Copying the four bytes avoids reading the image through a pointer of another type.
    memcpy(&value, reinterpret_cast<const char *>(regs) + block + offset, sizeof(value));
    char padded[label_width + 1];
    size_t len = strlen(label);
    if (len > label_width)
        len = label_width;
    memcpy(padded, label, len);
    // "Link timeout" has 12 characters, so 21 dots follow it. The buffer has one byte more than
    // the column for the terminator.
    memset(padded + len, '.', label_width - len);
    padded[label_width] = '\0';
    qor_cprint("0x%08lx|0x%08lx:   %s: 0x%08x\n", (block + offset), static_cast<unsigned long>(offset),
               padded, value);
}

// N is deduced from the table, so the loop covers a row added later without a separate count.
template <size_t N>
void print_rows(const ulv_reg_t *regs, size_t block, const reg_row (&rows)[N])
{
    for (const reg_row &r : rows)
        print_reg(regs, block, r.offset, r.label);
}

} // namespace

extern "C" {

void qor_orvan_set_hook(int (*fn)(int, qor_u64, qor_u64, qor_u64, qor_u64))
{
    hook_fn = fn;
}

qor_bool orvan_hooks_reachable(void)
{
    // A replacement hook needs no open handle, and a handle other than -1 is already there. Only
    // when both are lacking does sc_open_try decide the answer.
    if (hook_fn != nullptr || __atomic_load_n(&sys_handle, __ATOMIC_ACQUIRE) != -1)
        return 1;
    return sc_open_try() ? 1 : 0;
}

int orvan_sys_series(void)
{
    int series = 0;
    // A failed hook gives 0, which lies outside the range orvan_is_talix tests, so a failure there
    // reads as "no".
    if (hook(QOR_HOOK_SYS_SERIES, addr(&series), 0, 0, 0) != 0)
        return 0;
    return series;
}

qor_bool orvan_is_talix(void)
{
    int series = orvan_sys_series();
    // Both bounds are included: 13 and 21 qualify, 12 and 22 do not.
    return series >= talix_first && series <= talix_last;
}

// The caller provides room for a whole ulv_reg_t and gets the hook's own result, so the image is
// to be used only after a 0.
int ulv_read_regs(ulv_reg_t *regs)
{
    return hook(QOR_HOOK_ASIC_REGS, addr(regs), 0, 0, 0);
}

int get_cbios_node_info(qor_u32 *brdsrs, qor_u32 *brdsrsrev, qor_u32 *brdfpga)
{
    return hook(QOR_HOOK_BIOS_INFO, addr(brdsrs), addr(brdsrsrev), addr(brdfpga), 0);
}

void ulv_print_mm_decode(const ulv_reg_t *regs)
{
    size_t block = offsetof(ulv_reg_t, ulv_mm_decode);
    print_block_title(block, "Memory Decode Register Block");
    for (int n = 0; n < 8; n++) {
        char label[label_width + 1];
        // Each segment covers two banks and has one 4-byte register: n = 3 gives "Segment 3 (bank
        // 6+7) Top" at offset 12. The longest label, for n = 7, still fits the column.
        snprintf(label, sizeof(label), "Segment %d (bank %d+%d) Top", n, 2 * n, 2 * n + 1);
        print_reg(regs, block, static_cast<qor_u32>(4 * n), label);
    }
}

void ulv_print_mm_ctrl(const ulv_reg_t *regs)
{
    size_t block = offsetof(ulv_reg_t, ulv_mem_control);
    print_block_title(block, "Memory Control Register Block");
    print_rows(regs, block, mem_control_rows);
}

void ulv_print_pci_regs(const ulv_reg_t *regs, int pci)
{
    // A bad index prints nothing; without this test the offset below would fall outside the array
    // of blocks.
    if (pci < 0 || pci >= ULV_NUM_PCI)
        return;
    size_t block = offsetof(ulv_reg_t, ulv_pci) + static_cast<size_t>(pci) * sizeof(ulv_pci_t);
    char title[40];
    snprintf(title, sizeof(title), "Per PCI Register Block %d", pci);
    print_block_title(block, title);
    print_rows(regs, block, pci_rows);
}

void ulv_print_link_regs(const ulv_reg_t *regs, int link)
{
    if (link < 0 || link >= ULV_NUM_LINKS)
        return;
    // The blocks lie back to back, so block n starts n times the block size after the first.
    size_t block = offsetof(ulv_reg_t, ulv_link) + static_cast<size_t>(link) * sizeof(ulv_link_t);
    char title[40];
    snprintf(title, sizeof(title), "Per Link Register Block %d", link);
    print_block_title(block, title);
    print_rows(regs, block, link_rows);
}

// Walks the image block by block; the two loops pass only indexes that the per-block functions
// accept.
void ulv_print_regs(const ulv_reg_t *regs)
{
    qor_cprint("Orvan Registers\n0x%08lx|      : Central Register Block\n", 0ul);
    print_rows(regs, offsetof(ulv_reg_t, ulv_creg), central_rows);
    print_block_title(offsetof(ulv_reg_t, ulv_clus_mem), "Cluster Memory Register Block");
    print_rows(regs, offsetof(ulv_reg_t, ulv_clus_mem), clus_mem_rows);
    ulv_print_mm_decode(regs);
    ulv_print_mm_ctrl(regs);
    for (int pci = 0; pci < ULV_NUM_PCI; pci++)
        ulv_print_pci_regs(regs, pci);
    for (int link = 0; link < ULV_NUM_LINKS; link++)
        ulv_print_link_regs(regs, link);
}

} // extern "C"
