/*
 * RAID-N layouts: for each supported set size N and fault tolerance M the
 * block layout of one stripe, found by its layout code or by (N, M).
 *
 * Layout code: N as two BCD digits in bits 8-15, M in bits 4-7, variant in
 * bits 0-3 (0xA standard, 0xB alternative): N = 10, M = 2 is 0x102A.  Code 0
 * ends the table.
 */
#ifndef QOR_RAID_H
#define QOR_RAID_H

#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef qor_u32 wrn_disk_map; /* bit map of disks */

struct wrn_block_desc {
    qor_u8 disk;
    int8_t index; /* row on the disk; negative: a temporary block */
};

struct wrn_block_list {
    qor_u8 size;
    const struct wrn_block_desc *list;
};

/* One recipe step: dst becomes the exclusive-or of the src blocks. */
struct wrn_xors {
    struct wrn_block_desc dst;
    qor_u8 size;
    int8_t group;
    const struct wrn_block_desc *src;
};

/* Rebuild recipe for one pattern of failed disks. */
typedef struct wrn_fail {
    const struct wrn_fail *next;
    wrn_disk_map failed;
    qor_u8 rotate;
    qor_u8 list_size;
    qor_u8 totgrps;
    const struct wrn_xors *const *list;
} wrn_fail_t;

typedef struct wrn_encoding {
    qor_u16 num_blocks;      /* data, parity and temporary blocks */
    qor_u16 num_disk_blocks; /* N * stripe_size */
    qor_u16 num_data_blocks; /* D * stripe_size */
    int8_t num_temp_blocks;
    int8_t xor_overflow_block; /* -128: none */
    qor_u8 N;
    qor_u8 D;
    qor_u8 M;
    qor_u8 stripe_size; /* rows of blocks per disk in one stripe */
    qor_u8 H;           /* rows holding data */
    qor_u8 Q;           /* rows holding parity */
    qor_u8 rep;         /* N / stripe_size */
    qor_u8 write_crossover;
    qor_u8 legal; /* 1: standard layout, 0: alternative */
    const wrn_fail_t *failures;
    const struct wrn_block_list *parity; /* one list per parity block */
} wrn_encoding_t;

typedef struct wrn_layout_entry {
    qor_u16 wrnent_idcode;
    const wrn_encoding_t *wrnent_encoding;
} wrn_layout_entry_t;

#define WRN_NUM_LAYOUTS 34

/* Ended by a row of code 0. */
extern const wrn_layout_entry_t wrn_layout_table[];
/* Non-zero: a lookup by (N, M) prefers the alternative layout. */
extern qor_u32 wrn_layout_optimal;

const wrn_layout_entry_t *wrn_find_layout_by_code(qor_u16 code);
const wrn_layout_entry_t *wrn_find_layout(qor_u32 n, qor_u32 m);
/* chunksize rounded down to a multiple of stripe_size * stepsize of the
 * layout; 0 for a code not in the table or a zero row size. */
qor_u32 wrn_chunklet_blocks(qor_u16 code, qor_u32 stepsize, qor_u32 chunksize);

#ifdef __cplusplus
}
#endif

#endif /* QOR_RAID_H */
