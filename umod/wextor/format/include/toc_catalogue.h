/*
 * The record catalogue as data: per type its name and layout, per layout
 * its fields with offset, element size and kind, dimensions, bit field and
 * print form.  The describe printer walks these tables; the tables and the
 * structs of toc_records_gen.h are generated from the same record tables.
 */
#ifndef TOC_CATALOGUE_H
#define TOC_CATALOGUE_H

#include <stdint.h>
#include "toc_records_gen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How the describe output shows a field. */
typedef enum toc_print_form {
    TOC_PF_DEC = 0,
    TOC_PF_SIGNED,
    TOC_PF_HEX,
    TOC_PF_WWN,
    TOC_PF_OCTAL, /* port location ids */
    TOC_PF_IPV4,  /* network byte order */
    TOC_PF_UUID,
    TOC_PF_TEXT,
    TOC_PF_SBYTES, /* bytes shown as signed numbers */
    TOC_PF_SECRET, /* never shown */
    TOC_PF_NONE    /* padding: not printed */
} toc_print_form_t;

typedef enum toc_field_kind {
    TOC_FK_U8 = 0,
    TOC_FK_U16,
    TOC_FK_U32,
    TOC_FK_U64,
    TOC_FK_S16,
    TOC_FK_S32,
    TOC_FK_S64,
    TOC_FK_CHAR,
    TOC_FK_STRUCT /* an element layout (fd_layout) */
} toc_field_kind_t;

struct toc_layout_desc;

typedef struct toc_field_desc {
    const char *fd_name;
    uint16_t fd_offset;
    uint16_t fd_elem_size; /* one element; the field is the product of fd_dim */
    uint8_t fd_kind;       /* toc_field_kind_t */
    uint8_t fd_form;       /* toc_print_form_t */
    uint8_t fd_bit_first;  /* bit field: first bit and width; width 0: none */
    uint8_t fd_bit_width;
    uint16_t fd_dim[2]; /* 0: no such dimension; a tail has none */
    const struct toc_layout_desc *fd_layout;
} toc_field_desc_t;

typedef struct toc_layout_desc {
    const char *ld_name;
    uint32_t ld_size;    /* fixed part */
    uint32_t ld_nfields; /* fields of the fixed part */
    const toc_field_desc_t *ld_fields;
    const toc_field_desc_t *ld_tail; /* NULL: no tail */
} toc_layout_desc_t;

typedef struct toc_type_desc {
    uint8_t tt_type;
    const char *tt_name; /* NULL: not a record type */
    const toc_layout_desc_t *tt_layout;
} toc_type_desc_t;

/* Indexed by type number 0 .. LAST_TYPE - 1. */
extern const toc_type_desc_t toc_types[LAST_TYPE];

/* The entry of a record type; NULL for 0, unassigned types and LAST_TYPE on. */
const toc_type_desc_t *toc_type_desc(unsigned type);

#ifdef __cplusplus
}
#endif
#endif
