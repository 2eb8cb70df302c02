/*
 * A base image compressed behind its header, as a checkpoint writes it and
 * the dump editor rebuilds it.
 */
#ifndef TOC_COMPRESS_H
#define TOC_COMPRESS_H

#include <stdint.h>
#include "toc_format.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOC_CTOC_FIRST_ALLOC 16777216u
#define TOC_CTOC_GROW        4194304u
#define TOC_CTOC_BUMP        8388608u

/* The base image of th into *thc (allocated or grown, *thc_alloc_size
 * bytes); 0, or 1 when the header fix-up failed (a length past 32 bits). */
int compress_toc(toc_header_t *th, void **thc, uint32_t *thc_alloc_size, float *compression_ratio);

#ifdef __cplusplus
}
#endif
#endif
