/*
 * Tunable variables and memory value access.
 *
 * A daemon exposes some 32-bit settings by name in a table of mkdef_t
 * rows (an empty name ends the table); get, set and reset follow the
 * rules here, with limits and texts. The functions take no lock: a
 * program serving them from several threads serialises them itself.
 *
 * The memory engine reads or writes process memory for the debug
 * get/set calls. See common_getsetval_inner for who may reach it.
 */
#ifndef QOR_MKDEF_H
#define QOR_MKDEF_H

#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MKD_NAME_LEN 48
#define MKD_DESC_LEN 48

/* Whether and where the TOC server keeps a variable in the TOC. */
typedef enum var_toc_id {
    NOT_IN_TOC_ID = 0,
    CHINIT_FORCE_ID = 1,
    OVERWRITE_TOC_AREA_ID = 2,
    OVERWRITE_CHUNKLET_AREA_ID = 3,
    FIRST_INVALID_VAR_ID = 4
} var_toc_id_e;

struct mkdef;
typedef status_t (*mkdef_set_fp)(struct mkdef *def, qor_u32 value, char *erbuf);
typedef status_t (*mkdef_get_fp)(struct mkdef *def, qor_u32 *value, char *erbuf);

typedef struct mkdef {
    qor_u32 *mkd_addr;           /* NULL when the functions do the work */
    char mkd_name[MKD_NAME_LEN]; /* empty: end of the table */
    char mkd_desc[MKD_DESC_LEN];
    qor_u32 mkd_lolim; /* both 0: no range check */
    qor_u32 mkd_hilim;
    mkdef_set_fp mkd_setfunc;  /* NULL: store directly */
    mkdef_get_fp mkd_getfunc;  /* NULL: read directly */
    qor_u32 mkd_disable_reset; /* keeps its value on reset */
    var_toc_id_e mkd_id;
    qor_u32 mkd_default; /* what reset restores */
} mkdef_t;

/* Set once the defaults of a table have been recorded. */
extern qor_u32 mkvar_defaults_initialized;

/* Error texts go into a caller's buffer of 512 bytes. */
void qor_mkvar_initialize_defaults(mkdef_t *table);
status_t qor_mkvar_set(mkdef_t *def, const char *name, qor_u32 data, char *erbuf);
status_t qor_mkvar_infoback_set(mkdef_t *def, mkdef_t *var, qor_u32 data, char *erbuf);
status_t qor_mkvar_get(mkdef_t *def, const char *name, qor_u32 *data, char *erbuf);
void qor_mkvar_reset(mkdef_t *table);
status_t qor_mkvar_rdonly(mkdef_t *def, qor_u32 data, char *erbuf);

/* Memory value access */

#define GSMV_SYMBOL_LEN 64
#define GSMV_MAX_BYTES  131072

typedef enum gsmv_style {
    GSMV_SIMPLE = 0,              /* values, an array or a string at the address */
    GSMV_LIST = 1,                /* singly linked list; link at gsmv_offset */
    GSMV_ULVDLIST = 2,            /* ulv_dlist_t head; links at gsmv_offset */
    GSMV_ADDR = 3,                /* the address itself */
    GSMV_STYLE_WIDTH = 0x7fffffff /* a peer's value of any 32-bit width is representable */
} gsmv_style_t;

typedef struct getset_memval {
    char gsmv_symbol[GSMV_SYMBOL_LEN];
    qor_u64 gsmv_actual_address;
    gsmv_style_t gsmv_style;
    qor_u32 gsmv_size;   /* 1, 2, 4 or 8; 0 for a string */
    qor_u32 gsmv_offset; /* of the link inside a list element */
    qor_u32 gsmv_count;  /* elements; list dumps: bytes returned */
    char gsmv_val[GSMV_MAX_BYTES];
} getset_memval_t;

/*
 * The serving program's check of one range before the engine touches it:
 * 0 when the len bytes from addr may be read (is_write 0) or written;
 * otherwise non-zero with a text in ertxt (512 bytes).
 */
typedef status_t (*gsmv_range_check_fp)(const void *addr, qor_u64 len, int is_write, char *ertxt);

/* Installs the check; the engine refuses every request until one is. */
void common_getsetval_set_check(gsmv_range_check_fp check);

/*
 * One memory get (is_get non-zero) or set at addr, by mv->gsmv_style;
 * 0, or 8 (TE_INVALID) with a text in ertxt (512 bytes).
 *
 * Contract: this reads and writes whatever addr and the list links lead
 * to. Only a program that serves the debug memory calls may reach it,
 * after its server has admitted the caller and resolved addr itself
 * (symbol and range check); addr is never taken from mv, whose
 * gsmv_symbol and gsmv_actual_address are not read here. Every range the
 * engine touches (the values, each list element and each link it
 * follows) is first passed to the check installed with
 * common_getsetval_set_check; without one the engine refuses.
 */
status_t common_getsetval_inner(void *addr, int is_get, getset_memval_t *mv, char *ertxt);

#ifdef __cplusplus
}
#endif

#endif /* QOR_MKDEF_H */
