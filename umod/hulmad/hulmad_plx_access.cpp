// The switch monitor's register access: one read operation chosen by the
// board family, reads through libpci (20 ms each) or through a read-only
// mapping of the extended configuration space in "/dev/mem" (30 + 30 +
// 60 ms, the base read afresh from the chipset register each time), and
// the read trace.  On a simulated node "/dev/mem" is the node's image
// beneath its root, never the host's.
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "hulmad_plx.h"
#include "qor_node_root.h"
#include "qor_print.h"
#include "qordev.h"

namespace {

void real_wait_ms(unsigned msec)
{
    // tv_nsec has to stay below one second, hence the split: 1500 ms become 1 s and 500000000 ns.
    struct timespec ts = {static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
    (void)nanosleep(&ts, nullptr);
}

int open_dev_mem()
{
    // O_SYNC asks Linux for an uncached mapping, so that register reads reach the hardware.
    return open(qor_node_file("/dev/mem").c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
}

} // namespace

extern "C" {

void (*hm_wait_ms)(unsigned msec) = real_wait_ms;
// Until mpci_init has chosen an operation, reads give 0 and a message.
mpci_readl_fn mpci_readl = mpci_none_readl;
// Non-zero makes mpci_map_readl return 0 after the trace line, without mapping anything; reads
// through libpci go on as usual.
int plx_debug = 0;
int plx_logit = 1;

FILE *plx_open_file(const char *path, int create)
{
    std::string full = qor_node_file(path);
    // With create an existing file is emptied, by O_TRUNC and not by fdopen; without it a missing
    // file is an error. O_NOFOLLOW makes the open fail when the last path component is a symbolic
    // link.
    int fd = create ? open(full.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)
                    : open(full.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    FILE *fp = fdopen(fd, create ? "w+" : "r+");
    // A failed fdopen leaves the descriptor with this function; after success the caller's fclose
    // closes it.
    if (fp == nullptr)
        close(fd);
    return fp;
}

int plx_node_files(void)
{
    return qordev_is_sim() || *qor_node_root() != '\0';
}

void plx_reg_delay(int msec)
{
    // The test also keeps a negative value from turning into a huge unsigned wait.
    if (msec > 0)
        hm_wait_ms(static_cast<unsigned>(msec));
}

int plx_read_logit(int snum, int pnum, qor_u32 offset)
{
    if (plx_logit == 0)
        return 0;
    // A read of switch 0, port 0, offset 4 empties the trace and starts it anew. Other reads
    // append, and return 1 while the file does not exist.
    FILE *fp = plx_open_file(PLX_DEBUG_LOG, snum == 0 && pnum == 0 && offset == 4);
    if (fp == nullptr) {
        qor_print("plx_read_logit: Error opening %s\n", PLX_DEBUG_LOG);
        return 1;
    }
    if (fseek(fp, 0, SEEK_END) != 0) {
        qor_print("plx_read_logit: Error seeking to end\n");
        fclose(fp);
        return 1;
    }
    fprintf(fp, "read %x.%x.%x\n", static_cast<unsigned>(snum), static_cast<unsigned>(pnum), offset);
    fclose(fp);
    return 0;
}

int mpci_init(int board_family)
{
    switch (board_family) {
    case 0x800: mpci_readl = mpci_varek_readl; break;
    case 0x900: mpci_readl = mpci_zerath_readl; break;
    default: mpci_readl = mpci_none_readl; break;
    }
    return 1;
}

qor_u32 mpci_varek_readl(struct pci_dev *dev, int s, int p, qor_u32 offset)
{
    // The first 256 bytes are conventional configuration space; offsets from 256 on lie in the
    // extended space and go through the mapping. So 0xfc is read by libpci and 0x100 from memory.
    return offset < 256 ? mpci_proc_readl(dev, s, p, offset) : mpci_map_readl(dev, s, p, offset);
}

qor_u32 mpci_zerath_readl(struct pci_dev *dev, int s, int p, qor_u32 offset)
{
    return mpci_proc_readl(dev, s, p, offset);
}

qor_u32 mpci_none_readl(struct pci_dev *, int s, int p, qor_u32 offset)
{
    qor_print("mpci_none_read: %x.%x.%x\n", static_cast<unsigned>(s), static_cast<unsigned>(p), offset);
    return 0;
}

qor_u32 mpci_proc_readl(struct pci_dev *dev, int s, int p, qor_u32 offset)
{
    (void)plx_read_logit(s, p, offset);
    plx_reg_delay(MPCI_PROC_DELAY_MS);
    return pci_read_long(dev, static_cast<int>(offset));
}

unsigned long mpci_pcie_cfgaddr(int bus, int dev, int func, int addr)
{
    // Each function has 4096 bytes, so addr must stay below that to keep out of the func bits. Bus
    // 2, device 3, function 1, addr 0 give 0x200000 | 0x18000 | 0x1000 = 0x219000.
    unsigned long off = (static_cast<unsigned long>(bus) << 20) | (static_cast<unsigned long>(dev) << 15) |
                        (static_cast<unsigned long>(func) << 12) | static_cast<unsigned long>(addr);
    if (off >= MPCI_CFG_TOTAL_SIZE) {
        qor_print("mpci_pcie_cfgaddr: conf_off=%lx > TOTAL SIZE %d\n", off, MPCI_CFG_TOTAL_SIZE);
        // Zero cannot mark the failure, as it is the valid offset of bus 0, device 0, function 0.
        return ~0UL;
    }
    return off;
}

qor_u32 mmcfg_read(void)
{
    int fd = open_dev_mem();
    if (fd < 0) {
        qor_print("mmcfg_read: open /dev/mem failed\n");
        return 0;
    }
    // mmap takes page-aligned offsets only, so the page is mapped and the register's place in it
    // is added to the pointer below.
    void *map = mmap(nullptr, MPCI_BASE_REG_MAP, PROT_READ, MAP_SHARED, fd, MPCI_BASE_REG_PAGE);
    if (map == MAP_FAILED) {
        qor_print("mmcfg_read: map %d failed\n", static_cast<int>(MPCI_BASE_REG_PAGE));
        close(fd);
        return 0;
    }
    qor_u32 word = *reinterpret_cast<volatile qor_u32 *>(static_cast<char *>(map) + MPCI_BASE_REG_OFF);
    munmap(map, MPCI_BASE_REG_MAP);
    close(fd);
    // The low half of the word becomes address bits 31 to 16 and the high half falls away:
    // 0x0000e000 gives 0xe0000000. A zero low half gives 0, which mpci_mmap treats as a failure.
    return word << 16;
}

int mpci_mmap(mpci_base_t *m, unsigned long dev_offset, size_t length)
{
    // The fields are set before anything can fail, so mpci_unmap finds nothing to release after an
    // early return.
    m->mpci_vaddr = nullptr;
    m->mpci_length = 0;
    m->mpci_fd = -1;
    m->mpci_paddr = mmcfg_read();
    if (m->mpci_paddr == 0)
        return 0;
    m->mpci_fd = open_dev_mem();
    if (m->mpci_fd < 0) {
        qor_print("mpci_mmap: open /dev/mem failed\n");
        return 0;
    }
    // The sum must be page-aligned, which is why mpci_map_readl passes the function's start and
    // adds the register offset afterwards. Base 0xe0000000 and offset 0x219000 map 0xe0219000.
    void *map = mmap(nullptr, length, PROT_READ, MAP_SHARED, m->mpci_fd,
                     static_cast<off_t>(m->mpci_paddr + static_cast<off_t>(dev_offset)));
    if (map == MAP_FAILED) {
        qor_print("mpci_mmap: map of /dev/mem failed\n");
        close(m->mpci_fd);
        m->mpci_fd = -1;
        return 0;
    }
    m->mpci_vaddr = map;
    m->mpci_length = length;
    return 1;
}

void mpci_unmap(mpci_base_t *m)
{
    if (m->mpci_vaddr != nullptr)
        munmap(m->mpci_vaddr, m->mpci_length);
    if (m->mpci_fd >= 0)
        close(m->mpci_fd);
    m->mpci_vaddr = nullptr;
    m->mpci_fd = -1;
}

void *mpci_cfg_vaddr(mpci_base_t *m)
{
    return m->mpci_vaddr;
}

qor_u32 mpci_map_readl(struct pci_dev *dev, int s, int p, qor_u32 offset)
{
    (void)plx_read_logit(s, p, offset);
    if (plx_debug != 0)
        return 0;
    unsigned long at = mpci_pcie_cfgaddr(dev->bus, dev->dev, dev->func, 0);
    if (at == ~0UL) {
        qor_print("mpci_readl: bad address for device %x.%x.%x\n", static_cast<unsigned>(dev->bus),
                  static_cast<unsigned>(dev->dev), static_cast<unsigned>(dev->func));
        return 0;
    }
    mpci_base_t m;
    if (mpci_mmap(&m, at, MPCI_FUNC_SIZE) == 0) {
        qor_print("mpci_map_readl: mmap failed\n");
        return 0;
    }
    // The mapping already stands while the delays run. The two libpci reads between them drop
    // their results; the value comes from the mapping after the third delay.
    plx_reg_delay(MPCI_MAP_DELAY1_MS);
    (void)pci_read_long(dev, 0);
    plx_reg_delay(MPCI_MAP_DELAY2_MS);
    (void)pci_read_long(dev, 4);
    plx_reg_delay(MPCI_MAP_DELAY3_MS);
    // offset counts bytes, hence the char pointer, and must lie within the mapped MPCI_FUNC_SIZE.
    // The value is taken before the unmapping, after which the address is invalid.
    qor_u32 v = *reinterpret_cast<volatile qor_u32 *>(static_cast<char *>(mpci_cfg_vaddr(&m)) + offset);
    mpci_unmap(&m);
    return v;
}

} // extern "C"
