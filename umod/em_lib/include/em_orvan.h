/*
 * Decoding of the interconnect ASIC's saved error registers into text: one
 * line per non-zero register with its value and the names of its set bits
 * (highest first, wrapped at column 77), and the failing memory address
 * with its DIMM.  The ASIC generation follows the node's system series,
 * asked of kernel hook 52 at every test; nothing is cached.
 */
#ifndef EM_ORVAN_H
#define EM_ORVAN_H

#include "orvan_regs.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORVAN_REG_BITS 32
#define ORVAN_WRAP_COL 77
#define ORVAN_NO_PCI   0xFFFFFFFFu
#define ORVAN_NO_LINK  (-1)

/* One register kind's bit names, index = bit number (32 names). */
typedef const char *const *orvan_decode_t;

/* Bit-name tables, generated from their data file. */
extern const char *const ulv_cerr_dc[ORVAN_REG_BITS];
extern const char *const tlq_cerr_dc[ORVAN_REG_BITS];
extern const char *const ulv_xor_st_dc[ORVAN_REG_BITS];
extern const char *const tlq_xor_st_dc[ORVAN_REG_BITS];
extern const char *const zvk_xor_st_dc[ORVAN_REG_BITS];
extern const char *const ulv_link_conf_dc[ORVAN_REG_BITS];
extern const char *const tlq_link_conf_dc[ORVAN_REG_BITS];
extern const char *const ulv_link_err_dc[ORVAN_REG_BITS];
extern const char *const tlq_link_err_dc[ORVAN_REG_BITS];
extern const char *const ulv_pci_err_dc[ORVAN_REG_BITS];
extern const char *const tlq_pci_err_st_dc[ORVAN_REG_BITS];
extern const char *const tlq_pci_err_cmd_dc[ORVAN_REG_BITS];
extern const char *const ulv_mem_err_dc[ORVAN_REG_BITS];
extern const char *const tlq_mem_err_dc[ORVAN_REG_BITS];
extern const char *const zvk_link_conf_dc[ORVAN_REG_BITS];
extern const char *const zvk_link_err_dc[ORVAN_REG_BITS];
extern const char *const zvk2_link_err_dc[ORVAN_REG_BITS];
extern const char *const zvk_pci_err_st_dc[ORVAN_REG_BITS];
extern const char *const zvk_mem_err_dc[ORVAN_REG_BITS];
extern const char *const zvk_pci_corr_dc[ORVAN_REG_BITS];
extern const char *const zvk_pci_ucorr_dc[ORVAN_REG_BITS];

/* Decode lists per generation, index = register kind (null: unused). */
#define ULVREG_KINDS 7
#define TLQREG_KINDS 8
#define ZVKREG_KINDS 7
extern const orvan_decode_t ulvreg_decode[ULVREG_KINDS];
extern const orvan_decode_t tlqreg_decode[TLQREG_KINDS];
extern const orvan_decode_t zvkreg_decode[ZVKREG_KINDS];
extern const orvan_decode_t zvk2reg_decode[ZVKREG_KINDS];

/* The DIMM line; printed per generation as "DIMM %d.%d\n" or
 * "DIMM %d.%d.%d\n". */
extern const char dimm_id_str[];

/* Generation tests of the system series (IS_TALIX: orvan_regs.h). */
int orvan_is_brenna(void);
int orvan_is_brenna2(void);
int orvan_is_zvkfamily(void);
int orvan_is_orvan(void);
#define IS_BRENNA()    orvan_is_brenna()
#define IS_BRENNA2()   orvan_is_brenna2()
#define IS_ZVKFAMILY() orvan_is_zvkfamily()
#define IS_ORVAN()     orvan_is_orvan()

/* Appends the decoded registers at *pos within the room *lim, moving both
 * past the text written.  1 when everything fitted, 0 when the room ran
 * out (the text so far stays, terminated). */
int orvan_err_regs_to_str(orvan_err_regs_t *regs, int *lim, char **pos);
int ulv_err_regs_to_str(orvan_err_regs_t *regs, int *lim, char **pos, const orvan_decode_t *decode_list);
int tlq_err_regs_to_str(orvan_err_regs_t *regs, int *lim, char **pos, const orvan_decode_t *decode_list);
int zvk_err_regs_to_str(orvan_err_regs_t *regs, int *lim, char **pos, const orvan_decode_t *decode_list);

/* One register line: nothing for a zero value (the DIMM line excepted);
 * the head fmt with (lnk, value), (pci, value) or the value; then, for a
 * kind below maxtype, its bit names and "]\n".  1 on success, 0 when the
 * room ran out. */
int orvan_decode_reg_h(qor_u64 reg, const char *fmt, qor_u32 dc_type, qor_u32 maxtype,
                       const orvan_decode_t *decode_list, int pci, int lnk, int *lim, char **pos);

/* The names of reg's set bits into str, highest first, the column starting
 * at pos mod col and wrapping before a name that would pass col; at most
 * lim - 1 characters, always terminated, the last trailing blank taken
 * back when nothing was cut.  The number of characters written. */
int orvan_decode_reg(qor_u32 reg, qor_u32 type, qor_u32 maxtype, const orvan_decode_t *decode_list, char *str,
                     int pos, int lim, int col, int indent);

#ifdef __cplusplus
}
#endif

#endif /* EM_ORVAN_H */
