/*
 * Code-to-text tables.  A table is a constant array of rows that ends with
 * a row of code -1; that row's text is the text of every code the table
 * lacks.  Codes need not be sorted or unique: every lookup scans from the
 * first row and takes the first match, so no lookup needs a lock.
 */
#ifndef QOR_TEXTXLAT_H
#define QOR_TEXTXLAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct textxlat {
    int64_t tx_code;
    const char *tx_text;
} textxlat_t;

/* The guard lets headers that share this row type declare it themselves. */
#ifndef QOR_EXT_TEXTXLAT_DEFINED
#define QOR_EXT_TEXTXLAT_DEFINED
typedef struct ext_textxlat {
    int64_t ext_txcode;
    const char *ext_sh_text;
    const char *ext_long_text;
} ext_textxlat_t;
#endif

/* Text of the first row with this code, else the closing row's text. */
const char *findtext(const textxlat_t *table, int64_t code);
/* As findtext, but NULL when no row has the code. */
const char *findtext_exact(const textxlat_t *table, uint32_t code);
/* Long text when longdesc is non-zero, else the short text. */
const char *ext_findtext(const ext_textxlat_t *table, int64_t code, int longdesc);

/* Low 32 bits of the code of the first row whose text is text, else
 * 0xFFFFFFFF. */
unsigned int findcode(const textxlat_t *table, const char *text);
/* As findcode, for the first row whose text begins with text. */
unsigned int findcode_begtxt(const textxlat_t *table, const char *text);
/* findcode over the short or the long texts. */
unsigned int ext_findcode_shdesc(const ext_textxlat_t *table, const char *text);
unsigned int ext_findcode_longdesc(const ext_textxlat_t *table, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* QOR_TEXTXLAT_H */
