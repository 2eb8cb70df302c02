/*
 * Row type that the catalogue's text tables share with the code-to-text
 * tables of the common runtime: a code with a short and a long text.  The
 * guard lets the runtime's own declaration of the same row stand in its
 * place.
 */
#ifndef EM_CAT_BASE_H
#define EM_CAT_BASE_H

#include <stdint.h>

#ifndef QOR_EXT_TEXTXLAT_DEFINED
#define QOR_EXT_TEXTXLAT_DEFINED
typedef struct ext_textxlat {
    int64_t ext_txcode;
    const char *ext_sh_text;
    const char *ext_long_text;
} ext_textxlat_t;
#endif

#endif /* EM_CAT_BASE_H */
