/*
 * The TOC's byte formats outside the records: the image header and the
 * marker framing, the reserved area of a TOC disk (label, two header blocks,
 * the circular log, base places A and B) and log records with their
 * entries.  The kernels' buffers are in toc_kinfo.h, the records inside the
 * image in toc_records_gen.h.
 *
 * Every multi-byte field is little-endian and is read in place, so this
 * header refuses a big-endian host.  The structs are packed: a marker and
 * its record sit at any byte offset of an image; copy a field out (or use
 * the accessors) rather than taking a pointer to a member.  Disk positions
 * are in 512-byte blocks unless a name says bytes.
 */
#ifndef TOC_FORMAT_H
#define TOC_FORMAT_H

#include <stddef.h>
#include <stdint.h>
#include "toc_records_gen.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "TOC formats are little-endian and read in place"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the image header ---- */

#define TH_STRUCT_ID        0x42444854u /* "THDB" */
#define TH_VER_EARLIEST     2
#define TH_VER_LATEST       191
#define TH_VER              TH_VER_LATEST
#define TH_VER_CRC          126 /* first version with the long header */
#define TH_VER_NEWEST_KNOWN 999 /* 192..999: newer, shown, never used */
#define TH_SIZE             100 /* header at TH_VER_CRC and later */
#define TH_SIZE_OLD         72  /* header below TH_VER_CRC */
#define TH_CRC_BYTES        96  /* th_crc32 covers bytes 0..95 */
#define TH_VER_SMALL_PREFIX 61  /* below: 1024 more bytes per image */

typedef struct __attribute__((packed)) toc_header {
    uint32_t th_struct_id;
    uint32_t th_toc_len;
    uint32_t th_toc_empty_len;
    uint32_t th_version;
    uint32_t th_generation;
    uint32_t th_uncompressed_len;
    uint32_t th_total_tocs;
    uint32_t th_base_toc_offset;
    uint32_t th_disk_len;
    uint32_t th_mtoc_len;
    uint32_t th_base_len;
    uint32_t th_log_used;
    uint32_t th_log_cnt;
    uint32_t th_modified_time;
    uint8_t th_uuid[16];
    uint32_t th_base_tocgen;
    uint32_t th_log_start;
    uint32_t th_old_base_tocgen;
    uint32_t th_old_mtoc_len;
    uint32_t th_old_base_toc_offset;
    uint32_t th_data_crc32;
    uint32_t th_crc32;
} toc_header_t;

TOC_STATIC_ASSERT(sizeof(toc_header_t) == 100, "toc_header_t size");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_toc_len) == 4, "th_toc_len");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_toc_empty_len) == 8, "th_toc_empty_len");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_version) == 12, "th_version");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_generation) == 16, "th_generation");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_uncompressed_len) == 20, "th_uncompressed_len");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_total_tocs) == 24, "th_total_tocs");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_base_toc_offset) == 28, "th_base_toc_offset");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_disk_len) == 32, "th_disk_len");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_mtoc_len) == 36, "th_mtoc_len");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_base_len) == 40, "th_base_len");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_log_used) == 44, "th_log_used");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_log_cnt) == 48, "th_log_cnt");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_modified_time) == 52, "th_modified_time");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_uuid) == 56, "th_uuid");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_base_tocgen) == 72, "th_base_tocgen");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_log_start) == 76, "th_log_start");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_old_base_tocgen) == 80, "th_old_base_tocgen");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_old_mtoc_len) == 84, "th_old_mtoc_len");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_old_base_toc_offset) == 88, "th_old_base_toc_offset");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_data_crc32) == 92, "th_data_crc32");
TOC_STATIC_ASSERT(offsetof(toc_header_t, th_crc32) == 96, "th_crc32");

/* ---- markers ---- */

#define TM_STRUCT_ID 0x424B4D54u /* "TMKB" */
#define TM_SIZE      8

typedef struct __attribute__((packed)) toc_marker {
    uint32_t tm_struct_id;
    uint8_t tm_type;
    uint8_t tm_ver;
    uint16_t tm_len; /* record bytes after the marker */
    uint8_t tm_data[];
} toc_marker_t;

TOC_STATIC_ASSERT(sizeof(toc_marker_t) == 8, "toc_marker_t size");
TOC_STATIC_ASSERT(offsetof(toc_marker_t, tm_type) == 4, "tm_type");
TOC_STATIC_ASSERT(offsetof(toc_marker_t, tm_ver) == 5, "tm_ver");
TOC_STATIC_ASSERT(offsetof(toc_marker_t, tm_len) == 6, "tm_len");
TOC_STATIC_ASSERT(offsetof(toc_marker_t, tm_data) == 8, "tm_data");

/* ---- log entries ---- */

#define TLG_STRUCT_ID_V2 0xFFF2u
#define TLG_STRUCT_ID_V1 0xFFF1u /* read, never written */

typedef struct __attribute__((packed)) toc_log_v2 {
    uint32_t tlg_struct_id;
    uint32_t tlg_offset;     /* from the image start, header included */
    uint32_t tlg_old_offset; /* the same in the old base's image; 0: none */
    uint32_t tlg_len;        /* bytes that follow */
} toc_log_v2_t;
typedef toc_log_v2_t toc_log_t;

typedef struct __attribute__((packed)) toc_log_v1 {
    uint32_t tlg_struct_id;
    uint32_t tlg_offset;
    uint32_t tlg_len;
} toc_log_v1_t;

TOC_STATIC_ASSERT(sizeof(toc_log_v2_t) == 16, "toc_log_v2_t size");
TOC_STATIC_ASSERT(offsetof(toc_log_v2_t, tlg_offset) == 4, "v2 tlg_offset");
TOC_STATIC_ASSERT(offsetof(toc_log_v2_t, tlg_old_offset) == 8, "v2 tlg_old_offset");
TOC_STATIC_ASSERT(offsetof(toc_log_v2_t, tlg_len) == 12, "v2 tlg_len");
TOC_STATIC_ASSERT(sizeof(toc_log_v1_t) == 12, "toc_log_v1_t size");
TOC_STATIC_ASSERT(offsetof(toc_log_v1_t, tlg_offset) == 4, "v1 tlg_offset");
TOC_STATIC_ASSERT(offsetof(toc_log_v1_t, tlg_len) == 8, "v1 tlg_len");

/* ---- disk label ---- */

#define LH_CRC_BYTES 56 /* lh_crc32 covers bytes 0..55 */

typedef struct __attribute__((packed)) label_header {
    uint64_t lh_magic;
    uint32_t lh_sysid;
    char lh_sysname[32];
    uint64_t lh_wwn;
    uint32_t lh_serial_num;
    uint32_t lh_crc32;
} label_header_t;

TOC_STATIC_ASSERT(sizeof(label_header_t) == 60, "label_header_t size");
TOC_STATIC_ASSERT(offsetof(label_header_t, lh_sysid) == 8, "lh_sysid");
TOC_STATIC_ASSERT(offsetof(label_header_t, lh_sysname) == 12, "lh_sysname");
TOC_STATIC_ASSERT(offsetof(label_header_t, lh_wwn) == 44, "lh_wwn");
TOC_STATIC_ASSERT(offsetof(label_header_t, lh_serial_num) == 52, "lh_serial_num");
TOC_STATIC_ASSERT(offsetof(label_header_t, lh_crc32) == 56, "lh_crc32");

/* ---- the reserved area of a TOC disk ----
 *
 * Invariants of the area (the writers keep them; readers rely on them):
 *  1. Block 16 holds the label, blocks 17 and 18 the two header blocks, the
 *     log area is L bytes from byte 9728, base place A starts at 0x802600
 *     (behind the largest log), B at A + S blocks, and the area ends at
 *     K - 4096 blocks.
 *  2. Header writes alternate between blocks 17 and 18, so a crash while
 *     one is written leaves the other's older valid header; a reader takes
 *     the valid header with the highest generation.
 *  3. Successive bases alternate between A and B: a crash while a base is
 *     written leaves the headers naming the previous base, still intact.
 *  4. A log record carries the CRC of its header and of its entries: a
 *     record torn by a crash fails them and is not replayed.
 */

#define DBLK_UNTAGGED_SZ     512
#define TOC_LABEL_BLOCK      16
#define TOC_PHEADER_BLOCK0   17
#define TOC_PHEADER_BLOCK1   18
#define TOC_LOG_BLOCK        19
#define TOC_LOG_START        9728u    /* byte of the log area */
#define TOC_LOG_LEN_SMALL    4194304u /* series 21 and lower */
#define TOC_LOG_LEN_LARGE    8388608u
#define TOC_LOG_SMALL_SERIES 21
#define TOC_BASE_A_BLOCK     16403u
#define TOC_BASE_A_OFFSET    0x802600u /* byte of base place A */
#define TOC_AREA_TAIL_BLOCKS 4096u     /* kept free before K */
#define TOC_CHUNK_BLOCKS_DEF 524288u   /* K while none is known */
#define TOC_CHUNK_BLOCKS_DIF 2097152u  /* K on a node with DIF */
#define TOC_LOG_FILL         512u      /* records fill to this, from the log start */

/* Blocks of one base place: floor((K - 4096 - 16403) / 2); 0 when K is too small. */
uint64_t toc_base_place_blocks(uint64_t k_blocks);
/* First block of base place B. */
uint64_t toc_base_b_block(uint64_t k_blocks);
/* Log length L of a system series. */
uint32_t toc_log_len(int sys_series);
/* Log bytes to read for an image of a version: 8 MiB for 126 to 130, th_log_used
 * (not circular) up to 125, else L. */
uint64_t toc_log_read_len(uint32_t version, uint32_t log_used, int sys_series);

/* ---- operations on headers ---- */

/* 0 when the header is valid (magic, version 2..191, th_crc32 of bytes 0..95), 1 otherwise. */
int check_toc_header_crc(const toc_header_t *header);

/* The 100-byte version-191 form of the header at the start of a 512-byte
 * block: copied when already 191, else converted by the conversion library
 * with its header-only flag.  0 on success, 1 when the version cannot be
 * converted. */
int translate_toc_header(toc_header_t *out100, const void *block512);

/* (header_size + length) rounded up to 512, plus 1024 below version 61;
 * computed in 64 bits (a caller refuses a result above UINT32_MAX). */
uint64_t get_tocsize_ver(uint32_t version, uint32_t header_size, uint64_t length);

/* 1 when bit n of a map of `bits` bits is set; 0 when clear or n >= bits. */
int qor_bmap_is_set(const uint32_t *map, uint32_t bits, uint32_t n);

/* What a header block holds. */
typedef enum toc_header_kind {
    TOC_HDR_VALID = 0,  /* translated and CRC-checked */
    TOC_HDR_EMPTY = 1,  /* right magic, generation 0 */
    TOC_HDR_NEWER = 2,  /* version 192..999, taken unchanged */
    TOC_HDR_INVALID = 3 /* wrong magic, bad CRC, garbage version */
} toc_header_kind_t;

/* Classify a 512-byte header block; for VALID and NEWER *out is the
 * 100-byte header to use (NEWER: the bytes unchanged). */
toc_header_kind_t toc_header_block_kind(const void *block512, toc_header_t *out);

#ifdef __cplusplus
}
#endif
#endif
