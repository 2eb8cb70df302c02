/*
 * RAID-N layout table and its look-ups.  The exclusive-or recipes of the
 * encodings (parity and failures) are read only by the storage kernel
 * module's I/O engine; user space needs the geometry alone, so they are
 * left empty here.
 */
#include "qor_raid.h"

namespace {

/* Columns in the order of the layout tables: geometry, then block counts. */
constexpr wrn_encoding_t wrn_layout(qor_u8 n, qor_u8 d, qor_u8 m, qor_u8 stripe_size, qor_u8 h, qor_u8 q,
                                    qor_u8 rep, qor_u8 write_crossover, qor_u8 legal, qor_u16 num_blocks,
                                    qor_u16 num_disk_blocks, qor_u16 num_data_blocks, int8_t num_temp_blocks,
                                    int8_t xor_overflow_block)
{
    // The values are matched by position and must follow the member order of wrn_encoding_t, which
    // puts the block counts first, unlike the parameters. Many neighbours share a type, so two
    // swapped ones would compile without complaint. The two recipe pointers are null and must not
    // be followed.
    return wrn_encoding_t{num_blocks,
                          num_disk_blocks,
                          num_data_blocks,
                          num_temp_blocks,
                          xor_overflow_block,
                          n,
                          d,
                          m,
                          stripe_size,
                          h,
                          q,
                          rep,
                          write_crossover,
                          legal,
                          nullptr,
                          nullptr};
}

//                                                       N    D    M   ss    H    Q  rep   wc legal blks disk data temp overflow
constexpr wrn_encoding_t wrn_enc_031a = wrn_layout(3, 2, 1, 1, 1, 0, 1, 1, 1, 5, 3, 2, 2, -128);
// Read a row as N = D + M, disk = N * ss, data = D * ss and blks = disk + temp. Here 4 = 3 + 1,
// disk is 4 * 1 = 4, data is 3 * 1 = 3, and blks is 4 + 2 = 6. All rows keep these sums, which
// makes them a quick test for a new one.
constexpr wrn_encoding_t wrn_enc_041a = wrn_layout(4, 3, 1, 1, 1, 0, 1, 1, 1, 6, 4, 3, 2, -128);
constexpr wrn_encoding_t wrn_enc_051a = wrn_layout(5, 4, 1, 1, 1, 0, 1, 2, 1, 7, 5, 4, 2, -128);
constexpr wrn_encoding_t wrn_enc_061a = wrn_layout(6, 5, 1, 1, 1, 0, 1, 2, 1, 8, 6, 5, 2, -128);
constexpr wrn_encoding_t wrn_enc_071a = wrn_layout(7, 6, 1, 1, 1, 0, 1, 3, 1, 9, 7, 6, 2, -128);
constexpr wrn_encoding_t wrn_enc_081a = wrn_layout(8, 7, 1, 1, 1, 0, 1, 3, 1, 10, 8, 7, 2, -128);
constexpr wrn_encoding_t wrn_enc_091a = wrn_layout(9, 8, 1, 1, 1, 0, 1, 4, 1, 11, 9, 8, 2, -128);
// With M of 2 or more, H + Q equals ss and ss * rep equals N. This row has 3 + 2 = 5 and 5 * 1 =
// 5; the next has 2 + 1 = 3 and 3 * 2 = 6.
constexpr wrn_encoding_t wrn_enc_052a = wrn_layout(5, 3, 2, 5, 3, 2, 1, 6, 1, 29, 25, 15, 4, -128);
constexpr wrn_encoding_t wrn_enc_062a = wrn_layout(6, 4, 2, 3, 2, 1, 2, 5, 1, 23, 18, 12, 5, -128);
constexpr wrn_encoding_t wrn_enc_072a = wrn_layout(7, 5, 2, 7, 5, 2, 1, 14, 1, 53, 49, 35, 4, -128);
constexpr wrn_encoding_t wrn_enc_082a = wrn_layout(8, 6, 2, 4, 3, 1, 2, 9, 1, 37, 32, 24, 5, -128);
constexpr wrn_encoding_t wrn_enc_092a = wrn_layout(9, 7, 2, 9, 7, 2, 1, 24, 1, 85, 81, 63, 4, -128);
constexpr wrn_encoding_t wrn_enc_102a = wrn_layout(10, 8, 2, 5, 4, 1, 2, 15, 1, 57, 50, 40, 7, -128);
constexpr wrn_encoding_t wrn_enc_112a = wrn_layout(11, 9, 2, 11, 9, 2, 1, 38, 1, 125, 121, 99, 4, -128);
constexpr wrn_encoding_t wrn_enc_122a = wrn_layout(12, 10, 2, 6, 5, 1, 2, 23, 1, 77, 72, 60, 5, -128);
constexpr wrn_encoding_t wrn_enc_132a = wrn_layout(13, 11, 2, 13, 11, 2, 1, 54, 1, 173, 169, 143, 4, -128);
constexpr wrn_encoding_t wrn_enc_142a = wrn_layout(14, 12, 2, 7, 6, 1, 2, 32, 1, 105, 98, 84, 7, -128);
constexpr wrn_encoding_t wrn_enc_152a = wrn_layout(15, 13, 2, 15, 13, 2, 1, 74, 1, 229, 225, 195, 4, -128);
constexpr wrn_encoding_t wrn_enc_162a = wrn_layout(16, 14, 2, 8, 7, 1, 2, 42, 1, 153, 128, 112, 25, -12);
// The 17 * 17 = 289 disk blocks do not fit in 8 bits, so the block counts need their 16-bit type
// although the geometry columns manage with 8.
constexpr wrn_encoding_t wrn_enc_172a = wrn_layout(17, 15, 2, 17, 15, 2, 1, 96, 1, 323, 289, 255, 34, -5);
constexpr wrn_encoding_t wrn_enc_182a = wrn_layout(18, 16, 2, 9, 8, 1, 2, 54, 1, 193, 162, 144, 31, -16);
constexpr wrn_encoding_t wrn_enc_202a = wrn_layout(20, 18, 2, 10, 9, 1, 2, 68, 1, 228, 200, 180, 28, -11);
constexpr wrn_encoding_t wrn_enc_063a = wrn_layout(6, 3, 3, 2, 1, 1, 3, 2, 1, 17, 12, 6, 5, -128);
constexpr wrn_encoding_t wrn_enc_073a = wrn_layout(7, 4, 3, 7, 4, 3, 1, 8, 1, 54, 49, 28, 5, -128);
constexpr wrn_encoding_t wrn_enc_083a = wrn_layout(8, 5, 3, 8, 5, 3, 1, 12, 1, 77, 64, 40, 13, -128);
constexpr wrn_encoding_t wrn_enc_093a = wrn_layout(9, 6, 3, 3, 2, 1, 3, 7, 1, 33, 27, 18, 6, -128);
constexpr wrn_encoding_t wrn_enc_103a = wrn_layout(10, 7, 3, 10, 7, 3, 1, 25, 1, 121, 100, 70, 21, -128);
constexpr wrn_encoding_t wrn_enc_123a = wrn_layout(12, 9, 3, 4, 3, 1, 3, 14, 1, 57, 48, 36, 9, -128);
constexpr wrn_encoding_t wrn_enc_183a = wrn_layout(18, 15, 3, 6, 5, 1, 3, 33, 1, 133, 108, 90, 25, -16);
constexpr wrn_encoding_t wrn_enc_084a = wrn_layout(8, 4, 4, 4, 2, 2, 2, 6, 1, 40, 32, 16, 8, -128);
constexpr wrn_encoding_t wrn_enc_094a = wrn_layout(9, 5, 4, 9, 5, 4, 1, 16, 1, 101, 81, 45, 20, -128);
// The three b rows repeat the geometry of their a partners but use fewer temporary blocks: 4
// instead of 5 here, 4 instead of 7 and 4 instead of 25 below. They also carry 0 in the legal
// column, which the look-ups here do not consult.
constexpr wrn_encoding_t wrn_enc_062b = wrn_layout(6, 4, 2, 3, 2, 1, 2, 5, 0, 22, 18, 12, 4, -128);
constexpr wrn_encoding_t wrn_enc_102b = wrn_layout(10, 8, 2, 5, 4, 1, 2, 15, 0, 54, 50, 40, 4, -128);
constexpr wrn_encoding_t wrn_enc_162b = wrn_layout(16, 14, 2, 8, 7, 1, 2, 42, 0, 132, 128, 112, 4, -128);

// The last hex digit of a code is its variant: 0x062B & 0xF gives 0xB, 0x062A & 0xF gives 0xA.
constexpr qor_u16 wrn_variant_mask = 0xF;
constexpr qor_u16 wrn_variant_alt = 0xB;

} // namespace

extern "C" {

// The digits of a code spell N, M and the variant, so 0x162A is N 16, M 2, variant A. Order
// matters: the B rows come after the A rows, so a search that takes its first match finds A. The
// row with code 0 ends each scan and has to stay last.
const wrn_layout_entry_t wrn_layout_table[] = {
    {0x031A, &wrn_enc_031a},
    {0x041A, &wrn_enc_041a},
    {0x051A, &wrn_enc_051a},
    {0x061A, &wrn_enc_061a},
    {0x071A, &wrn_enc_071a},
    {0x081A, &wrn_enc_081a},
    {0x091A, &wrn_enc_091a},
    {0x052A, &wrn_enc_052a},
    {0x062A, &wrn_enc_062a},
    {0x072A, &wrn_enc_072a},
    {0x082A, &wrn_enc_082a},
    {0x092A, &wrn_enc_092a},
    {0x102A, &wrn_enc_102a},
    {0x112A, &wrn_enc_112a},
    {0x122A, &wrn_enc_122a},
    {0x132A, &wrn_enc_132a},
    {0x142A, &wrn_enc_142a},
    {0x152A, &wrn_enc_152a},
    {0x162A, &wrn_enc_162a},
    {0x172A, &wrn_enc_172a},
    {0x182A, &wrn_enc_182a},
    {0x202A, &wrn_enc_202a},
    {0x063A, &wrn_enc_063a},
    {0x073A, &wrn_enc_073a},
    {0x083A, &wrn_enc_083a},
    {0x093A, &wrn_enc_093a},
    {0x103A, &wrn_enc_103a},
    {0x123A, &wrn_enc_123a},
    {0x183A, &wrn_enc_183a},
    {0x084A, &wrn_enc_084a},
    {0x094A, &wrn_enc_094a},
    {0x062B, &wrn_enc_062b},
    {0x102B, &wrn_enc_102b},
    {0x162B, &wrn_enc_162b},
    {0, nullptr},
};

// The extra one is the end row. A layout added without raising WRN_NUM_LAYOUTS fails to compile.
static_assert(sizeof(wrn_layout_table) / sizeof(wrn_layout_table[0]) == WRN_NUM_LAYOUTS + 1);

// Nonzero makes wrn_find_layout prefer a B variant where one exists; 0 makes it take the first
// match.
qor_u32 wrn_layout_optimal = 1;

// Returns a pointer into the constant table, which the caller must not free, or null for an
// unknown code. Code 0 gives null too, because the scan stops at the end row before comparing.
const wrn_layout_entry_t *wrn_find_layout_by_code(qor_u16 code)
{
    for (const wrn_layout_entry_t *row = wrn_layout_table; row->wrnent_idcode != 0; ++row)
        if (row->wrnent_idcode == code)
            return row;
    return nullptr;
}

// For N 6 and M 2 this returns 0x062B by default and 0x062A when wrn_layout_optimal is 0. N 5 and
// M 2 has no B row and gives 0x052A either way; N 19 gives null.
const wrn_layout_entry_t *wrn_find_layout(qor_u32 n, qor_u32 m)
{
    const wrn_layout_entry_t *found = nullptr;
    for (const wrn_layout_entry_t *row = wrn_layout_table; row->wrnent_idcode != 0; ++row) {
        const wrn_encoding_t *enc = row->wrnent_encoding;
        if (enc->N != n || enc->M != m)
            continue;
        if (!wrn_layout_optimal)
            return row;
        if ((row->wrnent_idcode & wrn_variant_mask) == wrn_variant_alt)
            return row;
        // Only a fallback so far: the scan goes on, as a B row for the same geometry may still
        // follow.
        found = row;
    }
    return found;
}

// Rounds a chunklet down to whole stripes. For code 0x062A the stripe size is 3, so a step of 32
// makes a unit of 96, and 1000 blocks become 1000 - 40 = 960. A chunklet smaller than one unit
// gives 0, as does an unknown code.
qor_u32 wrn_chunklet_blocks(qor_u16 code, qor_u32 stepsize, qor_u32 chunksize)
{
    const wrn_layout_entry_t *row = wrn_find_layout_by_code(code);
    if (row == nullptr)
        return 0;
    qor_u32 unit = row->wrnent_encoding->stripe_size * stepsize;
    // A step size of 0 ends here, before the remainder below would divide by zero.
    if (unit == 0)
        return 0;
    return chunksize - chunksize % unit;
}

} // extern "C"
