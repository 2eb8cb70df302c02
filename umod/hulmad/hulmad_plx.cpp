// The PCIe switch monitor: the register table's tests, discovery of the
// switch functions in libpci's device list, the snapshots, and the thread
// that takes a golden copy two minutes after start, compares every minute
// and checks the soft-error counters every fifth comparison.  The three
// snapshots are preallocated and cleared in place; only the monitor's
// thread touches them.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hulmad_monitor.h"
#include "hulmad_plx.h"
#include "hulmad_start.h"
#include "orvan_regs.h"
#include "qor_node_root.h"
#include "qor_print.h"

extern "C" {

// The first index is the number from plx_switch_number, then come the port and the row of
// plx_register. XOR rows keep the values of the first snapshot, while plx_softerr_copy raises the
// soft-error rows.
plx_switch_t plx_golden[PLX_MAX_SWITCHES];
plx_switch_t plx_cursw[PLX_MAX_SWITCHES];
plx_switch_t plx_xorsw[PLX_MAX_SWITCHES];
// Bus numbers in the order of discovery; the entries at 0 and 1 make switch 0, those at 2 and 3
// switch 1. Entries from plx_sw_count on are stale and not searched.
int plx_sw_no[PLX_MAX_SWITCHES];
int plx_sw_count = 0;
// Must be at least 1: the monitor raises its count before testing it for equality, so 0 would not
// match.
int plx_softerr_delay = PLX_SOFTERR_DELAY;
void (*plx_thread_start)(qor_thread_fn_t proc, void *arg, const char *name) = crthread_detached;

/* ---- the register table ---- */

int plx_rnum_valid(int row)
{
    return row >= 0 && row < PLX_NREG;
}

int plx_pnum_valid(int port)
{
    return port >= 0 && port < PLX_MAX_PORTS;
}

qor_u32 plx_port_to_mask(int port)
{
    // The port test keeps the shift count in range, as a negative one is undefined. Port 3 gives
    // 0x8; a bad port gives 0, which matches no row's mask.
    return plx_pnum_valid(port) ? 1u << port : 0;
}

int plx_port_ok(int port, int row)
{
    return (plx_register[row].plx_portmask & plx_port_to_mask(port)) != 0;
}

int plx_xor_ok(int row)
{
    return plx_register[row].plx_xor == PLX_KIND_XOR;
}

int plx_copy_ok(int row)
{
    return plx_register[row].plx_xor == PLX_KIND_SOFTERR;
}

int plx_read_ok(int port, int row)
{
    // The row test has to stand before plx_port_ok, which indexes the table unchecked.
    return plx_pnum_valid(port) && plx_rnum_valid(row) && plx_port_ok(port, row);
}

/* ---- discovery ---- */

int plx_switch(struct pci_dev *dev)
{
    return dev->vendor_id == PLX_VENDOR && dev->device_id == PLX_DEVICE;
}

void plx_switch_reset(void)
{
    plx_sw_count = 0;
}

static int plx_bus_index(int bus)
{
    for (int i = 0; i < plx_sw_count; i++)
        if (plx_sw_no[i] == bus)
            return i;
    return -1;
}

void plx_switch_record(struct pci_access *pacc)
{
    if (pacc == nullptr)
        return;
    // Functions on buses 4, 4, 5 and 8 leave 4, 5, 8 in plx_sw_no. The count is tested before the
    // store, so a full table takes no further bus.
    for (struct pci_dev *d = pacc->devices; d != nullptr; d = d->next)
        if (plx_switch(d) && plx_sw_count < PLX_MAX_SWITCHES && plx_bus_index(d->bus) < 0) {
            qor_print("plx_switch_record: %x\n", static_cast<unsigned>(d->bus));
            plx_sw_no[plx_sw_count++] = d->bus;
        }
}

int plx_switch_number(struct pci_dev *dev)
{
    int i = plx_bus_index(dev->bus);
    // An unknown bus must be caught before the halving, because -1 / 2 is 0 and would pass for
    // switch 0. With buses 4, 5 and 8 recorded, 4 and 5 are switch 0 and 8 is switch 1.
    return i < 0 ? -1 : i / 2;
}

int plx_port_number(struct pci_dev *dev)
{
    return dev->dev;
}

int plx_switch_valid(int snum)
{
    return snum >= 0 && snum < PLX_MAX_SWITCHES;
}

/* ---- snapshots ---- */

int plx_read_port(plx_switch_t *sw, int snum, int pnum, struct pci_dev *dev)
{
    if (snum < 0) {
        qor_print("plx_read_port: bad switch number: %d\n", snum);
        return -1;
    }
    if (!plx_pnum_valid(pnum)) {
        qor_print("plx_read_port: bad port number: %x.%x\n", static_cast<unsigned>(snum),
                  static_cast<unsigned>(pnum));
        return -1;
    }
    // Rows that do not exist on this port keep what the snapshot held, which is zero after the
    // clearing in plx_take.
    for (int row = 0; row < nplxreg; row++)
        if (plx_read_ok(pnum, row))
            sw[snum].plx_port[pnum].plx_regs[row] = mpci_readl(dev, snum, pnum, plx_register[row].plx_offset);
    return 0;
}

/* A function whose bus was not recorded (more than 20 buses) is skipped:
 * failing here would end the daemon at every snapshot after each restart. */
int plx_snapshot(plx_switch_t *sw, struct pci_access *pacc)
{
    if (pacc == nullptr)
        return 0;
    for (struct pci_dev *d = pacc->devices; d != nullptr; d = d->next) {
        if (!plx_switch(d))
            continue;
        int snum = plx_switch_number(d), pnum = plx_port_number(d);
        if (!plx_switch_valid(snum)) {
            qor_print("plx_snapshot: unexpected switch #: %x\n", static_cast<unsigned>(snum));
            continue;
        }
        if (pnum > PLX_MAX_PORTS - 1) {
            qor_print("plx_snapshot: unexpected port #: %x\n", static_cast<unsigned>(pnum));
            continue;
        }
        (void)plx_read_port(sw, snum, pnum, d);
    }
    return 0;
}

void plx_xor(const plx_switch_t *golden, const plx_switch_t *cur, plx_switch_t *xorsw)
{
    // Skipped cells are left as they were, so the caller clears xorsw first. Golden 0x10 against
    // current 0x13 gives 0x3, the changed bits; an absent switch is zero in both and gives 0.
    for (int s = 0; s < PLX_MAX_SWITCHES; s++)
        for (int p = 0; p < PLX_MAX_PORTS; p++)
            for (int row = 0; row < nplxreg; row++)
                if (plx_xor_ok(row) && plx_read_ok(p, row))
                    xorsw[s].plx_port[p].plx_regs[row] =
                        golden[s].plx_port[p].plx_regs[row] ^ cur[s].plx_port[p].plx_regs[row];
}

int plx_softerr_copy(plx_switch_t *golden, const plx_switch_t *cur)
{
    int grew = 0;
    for (int s = 0; s < PLX_MAX_SWITCHES; s++)
        for (int p = 0; p < PLX_MAX_PORTS; p++)
            for (int row = 0; row < nplxreg; row++) {
                if (!plx_copy_ok(row) || !plx_read_ok(p, row))
                    continue;
                qor_u32 now = cur[s].plx_port[p].plx_regs[row];
                qor_u32 &was = golden[s].plx_port[p].plx_regs[row];
                // The stored counter moves upward only: golden 5 and current 7 store 7, and a
                // later 3 leaves the 7 and does not count as growth.
                if (now > was) {
                    was = now;
                    grew = 1;
                }
            }
    return grew;
}

/* ---- the thread ---- */

struct pci_access *plx_pci_open(void)
{
    struct pci_access *a = pci_alloc();
    if (a == nullptr)
        return nullptr;
    // On a simulated node only the node's dump: never sysfs or proc.
    std::string dump = qor_node_file("/dev/pci.dump");
    if (plx_node_files()) {
        // Tested before pci_init because libpci's default error handler ends the process when the
        // dump cannot be opened.
        if (access(dump.c_str(), R_OK) != 0) {
            qor_print("plx_switch_monitor: cannot read %s\n", dump.c_str());
            pci_cleanup(a);
            return nullptr;
        }
        a->method = PCI_ACCESS_DUMP;
        pci_set_param(a, const_cast<char *>("dump.name"), dump.data());
    }
    pci_init(a);
    pci_scan_bus(a);
    // plx_switch reads the ids straight from the struct, so they have to be filled before any walk
    // of the list.
    for (struct pci_dev *d = a->devices; d != nullptr; d = d->next)
        (void)pci_fill_info(d, PLX_FILL_FLAGS);
    return a;
}

static void plx_take(plx_switch_t *sw, struct pci_access *pacc)
{
    memset(sw, 0, sizeof(plx_switch_t) * PLX_MAX_SWITCHES);
    if (plx_snapshot(sw, pacc) != 0)
        exit(0);
}

int plx_switch_monitor(void *)
{
    struct pci_access *pacc = plx_pci_open();
    plx_switch_reset();
    plx_switch_record(pacc);
    // A 0 from hm_wait ends the thread, by way of the cleanup at out. C++ forbids a goto past an
    // initialised variable of the same scope, so new locals belong above here or inside the loop.
    if (hm_wait(PLX_FIRST_WAIT) == 0)
        goto out;
    plx_take(plx_golden, pacc);
    plx_store_snapshot(plx_golden, pacc, "PLX Golden Copy");
    for (int count = 0;;) {
        if (hm_wait(PLX_ITER_WAIT) == 0)
            break;
        plx_take(plx_cursw, pacc);
        memset(plx_xorsw, 0, sizeof(plx_xorsw));
        plx_xor(plx_golden, plx_cursw, plx_xorsw);
        // The XOR rows of the golden copy are not refreshed, so a lasting difference is logged and
        // posted again at each comparison.
        plx_store_reg_diffs(plx_golden, plx_cursw, plx_xorsw, pacc, "Diffs");
        if (++count == plx_softerr_delay) {
            count = 0;
            // The counters are raised in the golden copy first, and the log then prints them from
            // there; one that grew is enough to have them all written.
            if (plx_softerr_copy(plx_golden, plx_cursw))
                plx_store_softerrs(plx_golden, pacc);
        }
    }
out:
    if (pacc != nullptr)
        pci_cleanup(pacc);
    return 0;
}

int plx_enabled(void)
{
    return qor_node_path_exists(PLX_ENABLED_FILE);
}

void plx_init(void)
{
    qor_u32 series = 0, rev = 0, fpga = 0;
    if (get_cbios_node_info(&series, &rev, &fpga) != 0)
        series = 0;
    // The low byte is dropped, so a series of 0x830 counts as 0x800. A failed query left 0, which
    // matches neither family.
    int family = static_cast<int>(series & 0xFF00);
    if ((family != 0x800 && family != 0x900) || !plx_enabled())
        return;
    (void)mpci_init(family);
    // mpci_readl must be set by now, or the thread's first reads could go to mpci_none_readl and
    // yield zeros.
    plx_thread_start(plx_switch_monitor, nullptr, "plx_switch_monitor");
}

} // extern "C"
