/*
 * TOC support functions: the CRC that makes and checks every TOC CRC, the
 * header and label checks, the key words and length of a marker, the TOC's
 * forms of chunklet and RAID-set states, the header of a freshly compressed
 * base image, and two bit-mask helpers.  The layouts are the TOC formats of
 * umod/wextor/format/include.
 */
#ifndef QOR_TOC_H
#define QOR_TOC_H

#include <stddef.h>
#include <stdint.h>
#include "toc_format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Label magic: the bytes "TOCLABEL" in disk order. */
#define QOR_LABEL_MAGIC 0x4C4542414C434F54ull

/* CRC-32 (IEEE 802.3, reflected, initial and final xor 0xFFFFFFFF). */
uint32_t build_crc32(const void *buffer, size_t length);
uint32_t build_crc32_label(const void *label, size_t length);

/* Non-zero when th_crc32 matches bytes 0..95, respectively when
 * th_data_crc32 matches the th_toc_len bytes behind the header of its
 * version; the caller holds those bytes behind the header. */
int toc_header_crc_valid(const toc_header_t *header);
int toc_header_data_crc_valid(const toc_header_t *header);

/* 0 when the label has the magic, its CRC over bytes 0..55 and the WWN of
 * the disk; 1 wrong magic, 2 bad CRC, 3 another disk's label. */
int check_label_sanity(uint64_t wwn, const label_header_t *label);

/* 0 for a usable header: the magic and a version of 2 to 191.  The CRC is
 * not tested: an image in memory changes its header after it was read. */
int check_toc_header(const toc_header_t *header);

/* Key words of a marker's record (0 for words the type does not use, and
 * for a record too short to hold the field); the full marker length. */
uint32_t get_marker_id1(int type, const toc_marker_t *tm);
uint32_t get_marker_id2(int type, const toc_marker_t *tm);
uint32_t get_marker_id3(int type, const toc_marker_t *tm);
uint32_t get_marker_length(const toc_marker_t *tm);

/* Chunklet states (chstate_e) and RAID-set states (rset_state_e). */
enum {
    cs_none = 0,
    cs_normal = 1,
    cs_failed = 2,
    cs_logging = 3,
    cs_playback = 4,
    cs_passthru = 5,
    cs_pinned = 6,
    cs_pinned_playback = 7,
    cs_svcmag = 8
};
enum { rs_none = 0, rs_normal = 1, rs_pinned = 2, rs_playback = 3 };

/* The state the TOC keeps for a kernel state: passthru is normal, logging
 * and playback are failed, pinned playback is pinned; a set in playback is
 * pinned.  Other states are kept as they are. */
int get_toc_state(int chunklet_state);
int map_toc_ldstate(int rset_state);

/* Block size of the TOC disks' I/O, learnt at start: 512. */
uint32_t dif_capability_init(void);

/* Number of the highest set bit counted from 1 (0 for 0); set bits. */
int qor_hibit(uint64_t mask);
int qor_one_bits(uint64_t mask);

/* Complete the header of a base image whose stream of compressed_length
 * bytes was written behind the header's place in `compressed`: the image
 * header `image` becomes the current base (th_base_tocgen, th_base_len,
 * th_mtoc_len; th_log_used 0) and is copied to the front of `compressed`
 * with the stream's lengths, no old base and both CRCs.  0 on success, 1
 * when the lengths do not fit 32 bits or the version is unknown. */
int post_compress_header_update(toc_header_t *image, void *compressed, uint32_t compressed_length);

/* Read or write count blocks of block_size bytes at first_block through
 * the handle that `node` has for a disk (flags: 0).  NULL on success, else
 * the command buffer holding the failure, which the caller frees with
 * ioctl_free. */
void *node_handle_read(uint8_t node, uint64_t handle, int flags, void *buffer, uint32_t block_size,
                       uint32_t count, uint64_t first_block);
void *node_handle_write(uint8_t node, uint64_t handle, int flags, const void *buffer, uint32_t block_size,
                        uint32_t count, uint64_t first_block);

#ifdef __cplusplus
}
#endif
#endif
