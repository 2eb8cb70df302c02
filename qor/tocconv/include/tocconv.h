/*
 * The TOC conversion library: the length of a TOC structure at a TOC
 * version, and the conversion of an image or a header block between
 * versions.  Only version 191 record layouts are defined, so images convert
 * only at 191 (unchanged); headers convert from 126 to 191.
 */
#ifndef TOCCONV_H
#define TOCCONV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOCCONV_IMAGE  0 /* flag: the whole image */
#define TOCCONV_HEADER 1 /* flag: a header block only */

/* Length of the structure at a version; 0 when not known. */
uint32_t tocconv_struct_sizes(uint32_t struct_id, uint32_t version);

/* Convert *buffer (length bytes, malloc'd) to to_version, in place or into
 * a new malloc'd buffer that replaces it.  Non-zero on success. */
int tocconv_conversions(void **buffer, size_t length, uint32_t to_version, int flag);

#ifdef __cplusplus
}
#endif
#endif
