/*
 * The PCIe switch monitor: register access (one read operation chosen by
 * the platform family, through libpci or a mapping of the extended
 * configuration space in "/dev/mem"), the register table, discovery of
 * the switch functions, the golden, current and XOR snapshots, their logs
 * and the EVT_NODE_PCIE_LINK event.  Every wait goes through the clock
 * seam: seconds through hm_wait, register waits through hm_wait_ms.
 */
#ifndef HULMAD_PLX_H
#define HULMAD_PLX_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" { /* libpci's header declares C functions without saying so */
#endif
#include <pci/pci.h>
#ifdef __cplusplus
}
#endif

#include "em_evt.h"
#include "qor_thread.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- register access ---- */

/* Register waits in milliseconds; replaceable by tests.  The default
 * sleeps once: a wait cut short by a signal is not resumed. */
extern void (*hm_wait_ms)(unsigned msec);

#define MPCI_BASE_REG_PAGE  0xFE616000u
#define MPCI_BASE_REG_MAP   0x2000u
#define MPCI_BASE_REG_OFF   0x400u
#define MPCI_CFG_TOTAL_SIZE 0x10000000
#define MPCI_FUNC_SIZE      4096u
#define MPCI_PROC_DELAY_MS  20
#define MPCI_MAP_DELAY1_MS  30
#define MPCI_MAP_DELAY2_MS  30
#define MPCI_MAP_DELAY3_MS  60
#define PLX_DEBUG_LOG       "/var/log/qor/plx_debug_log"

typedef struct mpci_base {
    void *mpci_vaddr;
    qor_u32 mpci_paddr;
    size_t mpci_length;
    int mpci_fd;
} mpci_base_t;

typedef qor_u32 (*mpci_readl_fn)(struct pci_dev *dev, int s, int p, qor_u32 offset);
/* The selected read; mpci_none_readl until mpci_init. */
extern mpci_readl_fn mpci_readl;
extern int plx_debug; /* not 0: mapped reads return 0 untouched */
extern int plx_logit; /* not 0: every read is traced to PLX_DEBUG_LOG */

/* Selects the read by board family (0x800, 0x900, other); returns 1. */
int mpci_init(int board_family);
qor_u32 mpci_varek_readl(struct pci_dev *dev, int s, int p, qor_u32 offset);
qor_u32 mpci_zerath_readl(struct pci_dev *dev, int s, int p, qor_u32 offset);
qor_u32 mpci_none_readl(struct pci_dev *dev, int s, int p, qor_u32 offset);
qor_u32 mpci_proc_readl(struct pci_dev *dev, int s, int p, qor_u32 offset);
qor_u32 mpci_map_readl(struct pci_dev *dev, int s, int p, qor_u32 offset);
/* The configuration area's base, 0 on failure; read afresh every call. */
qor_u32 mmcfg_read(void);
/* 1 when length bytes at dev_offset into the configuration area are mapped. */
int mpci_mmap(mpci_base_t *m, unsigned long dev_offset, size_t length);
void mpci_unmap(mpci_base_t *m);
void *mpci_cfg_vaddr(mpci_base_t *m);
/* (bus << 20) | (dev << 15) | (func << 12) | addr, or -1 past 256 buses. */
unsigned long mpci_pcie_cfgaddr(int bus, int dev, int func, int addr);
void plx_reg_delay(int msec);
/* 0 done or switched off, 1 when the trace log could not be opened or
 * positioned. */
int plx_read_logit(int snum, int pnum, qor_u32 offset);

/* A node file for update ("r+"), or created empty ("w+"); never through
 * a symbolic link. */
FILE *plx_open_file(const char *path, int create);

/* 1 on a simulated node (or beneath a test's root): "/dev/mem" and
 * libpci's dump "/dev/pci.dump" are the node's files, never the host's
 * devices or libpci's sysfs and proc methods. */
int plx_node_files(void);

/* ---- register table ---- */

#define PLX_NREG          282
#define PLX_MAX_SWITCHES  20
#define PLX_MAX_PORTS     10
#define PLX_PORT_REGS     4096
#define PLX_SOFTERR_DELAY 5
#define PLX_VENDOR        0x10B5
#define PLX_DEVICE        0x8648
#define PLX_FILL_FLAGS    37 /* identity, base addresses, class */
#define PLX_EVTBUF_LEN    768
#define PLX_LOG_LIMIT     4194305L
#define PLX_ENABLED_FILE  "/common/etc/plx_enabled"
#define PLX_GOLDEN_LOG    "/var/log/qor/plx_golden_log"
#define PLX_LOG           "/var/log/qor/plx_log"
#define PLX_FIRST_WAIT    120
#define PLX_ITER_WAIT     60

/* plx_xor: the row's kind. */
enum { PLX_KIND_LOG = 0, PLX_KIND_XOR = 1, PLX_KIND_SOFTERR = 2 };

typedef struct plx_register {
    const char *plx_name;
    qor_u32 plx_offset;
    int plx_xor;
    qor_u32 plx_portmask;
} plx_register_t;

extern const plx_register_t plx_register[PLX_NREG];
extern const int nplxreg;

typedef struct plx_port {
    qor_u32 plx_regs[PLX_PORT_REGS];
} plx_port_t;
typedef struct plx_switch {
    plx_port_t plx_port[PLX_MAX_PORTS];
} plx_switch_t;

extern plx_switch_t plx_golden[PLX_MAX_SWITCHES];
extern plx_switch_t plx_cursw[PLX_MAX_SWITCHES];
extern plx_switch_t plx_xorsw[PLX_MAX_SWITCHES];
extern int plx_sw_no[PLX_MAX_SWITCHES];
extern int plx_sw_count;
extern int plx_softerr_delay;
extern char plx_evtbuf[PLX_EVTBUF_LEN];

int plx_rnum_valid(int row);
int plx_pnum_valid(int port);
qor_u32 plx_port_to_mask(int port);
int plx_port_ok(int port, int row);
int plx_xor_ok(int row);
int plx_copy_ok(int row);
int plx_read_ok(int port, int row);

/* ---- discovery ---- */

int plx_switch(struct pci_dev *dev);
void plx_switch_record(struct pci_access *pacc);
int plx_switch_number(struct pci_dev *dev);
int plx_port_number(struct pci_dev *dev);
int plx_switch_valid(int snum);
/* Forgets the recorded buses (a new device list). */
void plx_switch_reset(void);

/* ---- snapshots and logs ---- */

int plx_snapshot(plx_switch_t *sw, struct pci_access *pacc);
int plx_read_port(plx_switch_t *sw, int snum, int pnum, struct pci_dev *dev);
void plx_xor(const plx_switch_t *golden, const plx_switch_t *cur, plx_switch_t *xorsw);
/* 1 when any soft-error counter of cur was above golden's (and replaced it). */
int plx_softerr_copy(plx_switch_t *golden, const plx_switch_t *cur);
void plx_store_snapshot(const plx_switch_t *sw, struct pci_access *pacc, const char *banner);
void plx_store_reg_diffs(const plx_switch_t *golden, const plx_switch_t *cur, const plx_switch_t *xorsw,
                         struct pci_access *pacc, const char *banner);
void plx_store_softerrs(const plx_switch_t *golden, struct pci_access *pacc);
int plx_log_port(const plx_switch_t *sw, const char *banner, int snum, int pnum, int bus, int dev, int func);
int plx_log_port_xor(const plx_switch_t *golden, const plx_switch_t *cur, const plx_switch_t *xorsw,
                     const char *banner, int snum, int pnum, int bus, int dev, int func);
int plx_log_softerr(const plx_switch_t *golden, int snum, int pnum, int bus, int dev, int func);
/* Prints "plx_log_overflow (%u bytes)" and returns 1 when fp's end lies at
 * PLX_LOG_LIMIT or beyond. */
int plx_log_overflow(FILE *fp);

/* ---- the event ---- */

#define PLX_EVT_LEN   312
#define PLX_STATE_LEN 256
/* The node number takes an 8-byte argument slot, as the catalogue reads
 * every integer argument; the text follows it. */
typedef struct plx_evt {
    evt_t hdr;
    qor_u32 nid;
    qor_u8 pad[4];
    char state[PLX_STATE_LEN];
} plx_evt_t;

/* flag 0: a major service alert; 1: a debug event, autofixed. */
int evt_node_pcie_link_event(plx_evt_t *e, int flag, qor_u32 nid, const char *state);

/* ---- the thread ---- */

/* The monitor's device list; NULL when none could be made. */
struct pci_access *plx_pci_open(void);
int plx_switch_monitor(void *arg);
int plx_enabled(void);
/* init_server's last step: the thread on families 0x800 and 0x900 with
 * the marker file present. */
void plx_init(void);
/* How plx_init starts the thread (crthread_detached); replaceable by tests. */
extern void (*plx_thread_start)(qor_thread_fn_t proc, void *arg, const char *name);

#ifdef __cplusplus
}
#endif

#endif
