/*
 * Describing TOC images as text: the header block, one block per marker
 * and the lines of every record type, printed with plain printf (no
 * time-stamp prefix).  The per-type printers are generated
 * (toc_printers_gen.h); each walks its type's field descriptors.
 */
#ifndef TOC_DESCRIBE_H
#define TOC_DESCRIBE_H

#include <stdint.h>
#include "toc_format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Read the TOC of a dump prefix (generation 0: the newest) and print it;
 * 0, or 1 with the read's reason printed. */
int print_toc_file(const char *fname, uint32_t generation);

/* Print an image held in avail bytes (print_toc: the image's own
 * th_uncompressed_len behind its header is taken as available). */
void print_toc(const toc_header_t *header);
void print_toc_avail(const toc_header_t *header, uint64_t avail);
void print_toc_header(const toc_header_t *header);
void print_marker(const toc_header_t *header, const toc_marker_t *marker);
void print_toc_mrk_data(const toc_marker_t *marker);

/* The lines of one record of a type from its descriptors. */
void toc_describe_record(unsigned type, const void *record, uint32_t len);

#ifdef __cplusplus
}
#endif
#endif
