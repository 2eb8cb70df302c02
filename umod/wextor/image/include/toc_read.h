/*
 * Reading a TOC image: from one TOC disk through a node's handle, from a
 * set of raw dump files (prefix_pheaders, prefix_base0, prefix_logs) or
 * from the memory log, into a complete version-191 image, with the server
 * state positioned to append the next log record.  Also the log-chain
 * check of power-fail saves.  Its messages go through the brief printer
 * (wextor_brief_print.h), its files through the host seams (wextor_paths.h).
 */
#ifndef TOC_READ_H
#define TOC_READ_H

#include <stdint.h>
#include "qor_print.h"
#include "qor_types.h"
#include "toc_format.h"
#include "toc_info.h"
#include "wextor_brief_print.h"
#include "wextor_paths.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOC_REASON_LEN        256
#define TOC_NO_NODE           253 /* with no prefix: no disk at all */
#define TOC_READ_PIECE_BLOCKS 254
#define TOC_LOG_BUF_BYTES     16777216u /* the log read twice over, for records that wrap */
#define TOC_IMAGE_STEP        8388608u  /* image buffers grow in these steps */
#define TOC_IMAGE_SLACK       1124u
#define TOC_IMAGE_MAX         0xFF7FFFFEull

/* Where the TOC is taken from the memory log (ti_mem_log) rather than
 * from the disk headers.  The reader's tunable sparse_read is in
 * wextor_state.h. */
extern int memory_log_present;

status_t read_toc(toc_info_t *ti, node_t node, uint64_t handle, uint64_t wwn, const char *prefix,
                  toc_header_t **image, uint32_t stop_gen, char *reason);
/* The newer of the two header blocks; 150 when none is valid and one is
 * empty (the header zeroed).  check_read_toc_header also notes that the
 * next header write goes to the other block. */
status_t pick_newest_toc_header(node_t node, uint64_t handle, const char *prefix, toc_header_t *header,
                                uint32_t *version);
status_t check_read_toc_header(toc_info_t *ti, node_t node, uint64_t handle, const char *prefix,
                               toc_header_t *header, uint32_t *version);
status_t read_base_toc(toc_info_t *ti, node_t node, uint64_t handle, uint64_t wwn, const char *prefix,
                       const toc_header_t *header, toc_header_t **image, char *reason, int alternate,
                       uint32_t *mtoc_len);
status_t read_logs(toc_info_t *ti, node_t node, uint64_t handle, uint64_t wwn, const char *prefix,
                   uint32_t version, const toc_header_t *header, toc_header_t *image, uint32_t stop_gen,
                   char *reason, uint32_t *mtoc_len);
int do_base_toc_uncompress(toc_header_t *image, const void *compressed, const toc_header_t *base_header,
                           uint64_t capacity, uint64_t wwn, char *reason, int first_try);
int read_from_disk_handle(node_t node, uint64_t handle, void *buffer, uint32_t count, uint64_t first_block);
int read_from_file(const char *path, void *buffer, uint32_t count, uint64_t first_block);
int is_log_checksum_valid(toc_info_t *ti, const uint8_t *log, uint32_t position, uint32_t generation);
int memory_log_has_baseless_toc(toc_info_t *ti);
void determine_next_pheader(toc_info_t *ti, node_t node, uint64_t handle);

#ifdef __cplusplus
}
#endif
#endif
