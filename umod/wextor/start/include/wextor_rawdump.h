/*
 * Raw TOC dumps: before power-fail saves are thrown away on the operator's
 * order, the header blocks, log area and both base places of every
 * distinct TOC disk, the server's memory log and every online node's
 * saved log area are written beneath "/var/log/qor/raw_toc_info" of this
 * node; the five newest dumps are kept (".0" newest to ".4" oldest).
 *
 * The dumps hold the configuration, secrets included: the directories are
 * 0700 and the files 0600, each created new (never through a link).
 */
#ifndef WEXTOR_RAWDUMP_H
#define WEXTOR_RAWDUMP_H

#include <stdint.h>
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RAW_TOC_DIR         "/var/log/qor/raw_toc_info"
#define RAW_TOC_KEEP        5
#define RAW_TOC_CRC_BUCKETS 101
#define RAW_PFAIL_BYTES     8396800u /* saved log area: 8 KiB header and 8 MiB of log */
#define RAW_PFAIL_SYMBOL    "pf_offsets+176"
#define RAW_PFAIL_STORAGE   "/dev/pfail_storage"

/* Always 0; every failure skips only what it concerns. */
int dump_raw_toc_info(void);

/* The steps, for tests: the rotation beneath dir (a node-local path
 * already), and one disk into the directory open at dirfd; crcs is the
 * run's table of header CRCs seen (RAW_TOC_CRC_BUCKETS buckets).  1 when
 * the disk's files were written, 0 when it was skipped. */
void raw_toc_rotate(const char *dir);
struct hashtable;
int raw_toc_dump_disk(int dirfd, struct hashtable *crcs, node_t node, uint64_t handle, uint64_t k_blocks,
                      uint32_t log_len);

#ifdef __cplusplus
}
#endif
#endif
