/*
 * Readable forms of values that the kernel, event records and management
 * calls carry: port positions, world-wide names and bit masks of named
 * flags; the registry that names the library's tables for the command-line
 * interface; and the system-series query.
 */
#ifndef QOR_TEXTCONV_H
#define QOR_TEXTCONV_H

#include <stddef.h>
#include "qor_ioctl.h"
#include "qor_textxlat.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#define QOR_TEXTCONV_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QOR_TEXTCONV_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* Port position: node (bits 7-9), slot (3-6), port (0-2); 1024 and above
 * are not positions. */
#ifndef QOR_LPID_T_DEFINED
#define QOR_LPID_T_DEFINED
typedef qor_u16 lpid_t;
#endif
#define LPID_LIMIT 1024

/* System series code; 0: none (not known yet). */
typedef enum sys_type { SYS_TYPE_NONE = 0, SYS_TYPE_LAST = 57, SYS_TYPE_MAXVAL = 0x7FFFFFFF } sys_type_e;

/* Port position as "node:slot:port", or "unknown"; txt needs 8 bytes. */
char *loop_txbf(lpid_t id, char *txt);
/* The same within bsize bytes, with ":vpi" when the virtual port is not 0. */
char *loop_vport_txbf(lpid_t id, qor_u16 vpi, char *txt, size_t bsize);
/* loop_txbf into one static buffer, overwritten by the next call. */
char *loop_text(lpid_t id);
/* 16 upper-case hex digits, or 32 (extension first) when wwn_re is not 0;
 * txt needs 33 bytes. */
char *wwn_txbf(char *txt, qor_u64 wwn, qor_u64 wwn_re);
/* Texts of the rows whose codes share bits with mask, in table order,
 * joined by separator.  0 every bit named, 1 bits without a row remain,
 * -1 the next text would not fit (the text so far stays). */
int bitmask_to_text(const textxlat_t *table, qor_u64 mask, char *buff, size_t bsize, char separator);

/* The system series from the kernel (SCCMD_SYSSERIES); cached once it is
 * not 0. */
sys_type_e get_sys_series(void);

/* SCCMD_SYSSERIES buffer. */
typedef struct sc_sysseries {
    iohdr_t ss_hdr;
    qor_u32 ss_series;
    qor_u32 ss_pad;
} sc_sysseries_t;

QOR_TEXTCONV_STATIC_ASSERT(sizeof(sc_sysseries_t) == 600, "sc_sysseries_t size");
QOR_TEXTCONV_STATIC_ASSERT(offsetof(sc_sysseries_t, ss_series) == 592, "ss_series");

/* ---- table registry ---- */

typedef enum xlat_types {
    xlat_type_norm = 0,
    xlat_type_shift = 1, /* codes are bit numbers of a state mask */
    xlat_type_pd_f = 2,  /* disk states: the failed rows (64..127) */
    xlat_type_pd_d = 3,  /* the degraded rows (128 and above) */
    xlat_type_pd_a = 4,  /* the additional-information rows (below 64) */
    xlat_type_cast = 5,  /* xlat_array is a textxlat_t table */
    xlat_type_cast_i = 6
} xlat_types_e;

typedef struct ext_textxlat_array {
    const char *xlat_cli_name;
    const void *xlat_array; /* ext_textxlat_t table; textxlat_t
                                           for the cast types */
    xlat_types_e xlat_flags;
} ext_textxlat_array_t;

/* Ended by a row with a NULL name. */
extern const ext_textxlat_array_t ext_text_xlat_arrays[];

#ifdef __cplusplus
}
#endif

#endif /* QOR_TEXTCONV_H */
