/*
 * The interconnect ASIC: the image of its registers that the kernel hands
 * out (hook 11), the board identity (hook 51), the decoding of a cluster-
 * memory address into the DIMM that holds it, the register dump text, and
 * the error-register snapshot that ASIC error events carry for the three
 * ASIC generations.
 */
#ifndef ORVAN_REGS_H
#define ORVAN_REGS_H

#include <stddef.h>
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#define ORVAN_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ORVAN_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ---- register image (1024 bytes, all registers 32-bit) ---- */

typedef struct ulv_creg {
    qor_u32 creg_err_status;
    qor_u32 creg_err_mask;
    qor_u32 creg_xcb_status;
    qor_u32 creg_rc_bcast_map;
    qor_u32 creg_int_status;
    qor_u32 creg_int_mask;
    qor_u32 creg_xcb_base_size;
    qor_u32 creg_perf_config;
    qor_u32 creg_perf_count0;
    qor_u32 creg_perf_count1;
    qor_u32 creg_admin_cmd;
    qor_u32 creg_admin_data;
    qor_u32 creg_link_bist_timer;
    qor_u32 creg_link_timeout;
    qor_u32 creg_link_gen_config;
    qor_u32 creg_rsvd;
} ulv_creg_t;

typedef struct ulv_clus_mem {
    qor_u32 cm_mem_err_addr;
    qor_u32 cm_mem_err_status;
    qor_u32 cm_rsvd0[5];
    qor_u32 cm_xcbq_producer;
    qor_u32 cm_xcbq_consumer;
    qor_u32 cm_rsvd1[7];
} ulv_clus_mem_t;

/* Segment n covers banks 2n and 2n+1.  Low byte: the top of the segment;
 * on Talix platforms the first and (second byte) last 256 MiB unit. */
typedef struct ulv_mm_decode {
    qor_u32 mm_seg0_top;
    qor_u32 mm_seg1_top;
    qor_u32 mm_seg2_top;
    qor_u32 mm_seg3_top;
    qor_u32 mm_seg4_top;
    qor_u32 mm_seg5_top;
    qor_u32 mm_seg6_top;
    qor_u32 mm_seg7_top;
    qor_u32 mm_rsvd[8];
} ulv_mm_decode_t;

typedef struct ulv_mem_control {
    qor_u32 mc_dimm01_control;
    qor_u32 mc_dimm23_control;
    qor_u32 mc_dimm45_control;
    qor_u32 mc_dimm67_control;
    qor_u32 mc_rsvd[10];
    qor_u32 mc_mem_mode;
    qor_u32 mc_refresh_timing;
} ulv_mem_control_t;

typedef struct ulv_pci {
    qor_u32 pci_rsvd0;
    qor_u32 pci_err_status;
    qor_u32 pci_rsvd1[5];
    qor_u32 pci_xcbq_producer;
    qor_u32 pci_xcbq_consumer;
    qor_u32 pci_rsvd2[7];
} ulv_pci_t;

typedef struct ulv_link {
    qor_u32 lk_config;
    qor_u32 lk_err_status;
    qor_u32 lk_rint_rcv_data;
    qor_u32 lk_rc_map;
    qor_u32 lk_rcv_prot_base;
    qor_u32 lk_rcv_prot_bounds;
    qor_u32 lk_remote_rcv_count;
    qor_u32 lk_xcbq_producer;
    qor_u32 lk_xcbq_consumer;
    qor_u32 lk_train_offset;
    qor_u32 lk_train_mask;
    qor_u32 lk_train_seed;
    qor_u32 lk_train_rcv_seed;
    qor_u32 lk_rsvd[2];
    qor_u32 lk_prod_store_barrier;
} ulv_link_t;

#define ULV_NUM_PCI   2
#define ULV_NUM_LINKS 7

typedef struct ulv_reg {
    ulv_creg_t ulv_creg;
    ulv_clus_mem_t ulv_clus_mem;
    ulv_mm_decode_t ulv_mm_decode;
    ulv_mem_control_t ulv_mem_control;
    ulv_pci_t ulv_pci[ULV_NUM_PCI];
    qor_u32 ulv_rsvd[32];
    ulv_link_t ulv_link[ULV_NUM_LINKS];
    qor_u32 ulv_padding[16];
} ulv_reg_t;

ORVAN_STATIC_ASSERT(sizeof(ulv_creg_t) == 64, "ulv_creg_t size");
ORVAN_STATIC_ASSERT(sizeof(ulv_clus_mem_t) == 64, "ulv_clus_mem_t size");
ORVAN_STATIC_ASSERT(sizeof(ulv_mm_decode_t) == 64, "ulv_mm_decode_t size");
ORVAN_STATIC_ASSERT(sizeof(ulv_mem_control_t) == 64, "ulv_mem_control_t size");
ORVAN_STATIC_ASSERT(sizeof(ulv_pci_t) == 64, "ulv_pci_t size");
ORVAN_STATIC_ASSERT(sizeof(ulv_link_t) == 64, "ulv_link_t size");
ORVAN_STATIC_ASSERT(sizeof(ulv_reg_t) == 1024, "ulv_reg_t size");
ORVAN_STATIC_ASSERT(offsetof(ulv_reg_t, ulv_clus_mem) == 64, "ulv_clus_mem");
ORVAN_STATIC_ASSERT(offsetof(ulv_reg_t, ulv_mm_decode) == 128, "ulv_mm_decode");
ORVAN_STATIC_ASSERT(offsetof(ulv_reg_t, ulv_mem_control) == 192, "ulv_mem_control");
ORVAN_STATIC_ASSERT(offsetof(ulv_reg_t, ulv_pci) == 256, "ulv_pci");
ORVAN_STATIC_ASSERT(offsetof(ulv_reg_t, ulv_rsvd) == 384, "ulv_rsvd");
ORVAN_STATIC_ASSERT(offsetof(ulv_reg_t, ulv_link) == 512, "ulv_link");
ORVAN_STATIC_ASSERT(offsetof(ulv_reg_t, ulv_padding) == 960, "ulv_padding");
ORVAN_STATIC_ASSERT(offsetof(ulv_clus_mem_t, cm_xcbq_producer) == 28, "cm_xcbq_producer");
ORVAN_STATIC_ASSERT(offsetof(ulv_mem_control_t, mc_mem_mode) == 56, "mc_mem_mode");
ORVAN_STATIC_ASSERT(offsetof(ulv_pci_t, pci_xcbq_producer) == 28, "pci_xcbq_producer");
ORVAN_STATIC_ASSERT(offsetof(ulv_link_t, lk_prod_store_barrier) == 60, "lk_prod_store_barrier");

/* ---- DIMM decode ---- */

#define ULV_MAX_DIMMS 12
#define ULV_DIMMS     8 /* off Talix platforms */
#define ULV_MBANKS    16

typedef struct ulv_dimm_info {
    qor_u32 dimm_size; /* MiB; 0: empty */
    qor_u64 dimm_base; /* address range [base, bound) */
    qor_u64 dimm_bound;
} ulv_dimm_info_t;

extern ulv_dimm_info_t ulv_dimm[ULV_MAX_DIMMS];
extern int ulv_dimm_init; /* builds of ulv_dimm */
extern qor_u32 dimm_mask; /* bit n: slot n populated */
extern const int ulv_mbank_dc_std[ULV_MBANKS];
extern const int ulv_mbank_dc_alt[ULV_MBANKS];
extern const int *ulv_mbank_dc; /* bank-to-DIMM table in use */

/* The system series of hook 52, 0 when the hook fails.  Asks at every call. */
int orvan_sys_series(void);
/* Whether hooks 11, 51 and 52 can be asked without ending the process: a
 * test seam is set, or the control device is open or opens now. */
qor_bool orvan_hooks_reachable(void);
/* The system series of hook 52 lies in 13..21: three channels per memory
 * segment and 12 DIMM slots instead of two and 8.  Asks at every call. */
qor_bool orvan_is_talix(void);
#ifndef IS_TALIX
#define IS_TALIX() orvan_is_talix()
#endif

/* Hook 11: the register image; the hook's result. */
int ulv_read_regs(ulv_reg_t *regs);
/* Hook 51: board series, revision, FPGA version; 0 on success. */
int get_cbios_node_info(qor_u32 *brdsrs, qor_u32 *brdsrsrev, qor_u32 *brdfpga);

void orvan_init_dimm_mask(void);
void orvan_init_dimm_decode(void);
void ulv_init_dimm_decode(const ulv_reg_t *regs);
/* NULL for dimm 12 or more (8 off Talix platforms). */
const ulv_dimm_info_t *orvan_dimm_info(int dimm);
/* -1 when slot seg is not populated, else its index among the populated. */
int orvan_seg2dimm(int seg);
/* DIMM index of a cluster-memory address, -1 when none. */
int orvan_cmpa2dimm(qor_u64 cm_addr, qor_u32 reg_status);
int tlq_cmpa2dimm(qor_u64 pa);
qor_u8 tlq_cmpa2chnl(qor_u64 cm_addr);

/* ---- register dump (no line prefix) ---- */

void ulv_print_regs(const ulv_reg_t *regs);
void ulv_print_mm_decode(const ulv_reg_t *regs);
void ulv_print_mm_ctrl(const ulv_reg_t *regs);
void ulv_print_pci_regs(const ulv_reg_t *regs, int pci);
void ulv_print_link_regs(const ulv_reg_t *regs, int link);

/* ---- error registers saved in ASIC error events (104 bytes) ---- */

typedef struct ulv_err_regs { /* first generation */
    int ulv_link_err;         /* link that reported, -1: none */
    qor_u32 ulv_creg_err;
    qor_u32 ulv_xcb_status;
    qor_u32 ulv_mem_err_addr;
    qor_u32 ulv_mem_err_status;
    qor_u32 ulv_pci0_err_status;
    qor_u32 ulv_pci0_csr_addr;
    qor_u32 ulv_pci1_err_status;
    qor_u32 ulv_pci1_csr_addr;
    qor_u32 ulv_link_config;
    qor_u32 ulv_link_err_status;
} ulv_err_regs_t;

typedef struct tlq_pci_err {
    qor_u32 tlq_err_status;
    qor_u32 tlq_err_addr_lo;
    qor_u32 tlq_err_addr_hi;
    qor_u32 tlq_err_cmd;
    qor_u32 tlq_err_data_lo;
    qor_u32 tlq_err_data_hi;
} tlq_pci_err_t;

typedef struct tlq_err_regs { /* second generation */
    int tlq_link_err;
    qor_u32 tlq_creg_err;
    qor_u32 tlq_xcb_status;
    qor_u32 tlq_mem_err_addr;
    qor_u32 tlq_mem_err_status;
    tlq_pci_err_t tlq_pci_err[3];
    qor_u32 tlq_link_config;
    qor_u32 tlq_link_err_status;
} tlq_err_regs_t;

typedef struct zvk_pci_err {
    qor_u32 zvk_err_status;
    qor_u32 zvk_err_addr_lo;
    qor_u32 zvk_err_addr_hi;
    qor_u32 zvk_err_data_lo;
    qor_u32 corr_err_status;
    qor_u32 uncorr_err_status;
} zvk_pci_err_t;

typedef struct zvk_err_regs { /* third generation */
    int zvk_link_err;
    qor_u32 zvk_link_config;
    qor_u32 zvk_link_err_status;
    qor_u32 zvk_dimm;
    qor_u32 zvk_xcb_status;
    qor_u32 zvk_mem_err_status;
    qor_u64 zvk_mem_err_addr;
    zvk_pci_err_t zvk_pci_err[3];
} zvk_err_regs_t;

typedef struct orvan_err_regs {
    union {
        ulv_err_regs_t ulv_err;
        tlq_err_regs_t tlq_err;
        zvk_err_regs_t zvk_err;
    } u;
} orvan_err_regs_t;

ORVAN_STATIC_ASSERT(sizeof(ulv_err_regs_t) == 44, "ulv_err_regs_t size");
ORVAN_STATIC_ASSERT(sizeof(tlq_err_regs_t) == 100, "tlq_err_regs_t size");
ORVAN_STATIC_ASSERT(sizeof(zvk_err_regs_t) == 104, "zvk_err_regs_t size");
ORVAN_STATIC_ASSERT(sizeof(orvan_err_regs_t) == 104, "orvan_err_regs_t size");
ORVAN_STATIC_ASSERT(offsetof(ulv_err_regs_t, ulv_link_err_status) == 40, "ulv_link_err_status");
ORVAN_STATIC_ASSERT(offsetof(tlq_err_regs_t, tlq_pci_err) == 20, "tlq_pci_err");
ORVAN_STATIC_ASSERT(offsetof(tlq_err_regs_t, tlq_link_config) == 92, "tlq_link_config");
ORVAN_STATIC_ASSERT(offsetof(tlq_err_regs_t, tlq_link_err_status) == 96, "tlq_link_err_status");
ORVAN_STATIC_ASSERT(offsetof(zvk_err_regs_t, zvk_mem_err_status) == 20, "zvk_mem_err_status");
ORVAN_STATIC_ASSERT(offsetof(zvk_err_regs_t, zvk_mem_err_addr) == 24, "zvk_mem_err_addr");
ORVAN_STATIC_ASSERT(offsetof(zvk_err_regs_t, zvk_pci_err) == 32, "zvk_pci_err");

#ifdef __cplusplus
}
#endif

#endif /* ORVAN_REGS_H */
