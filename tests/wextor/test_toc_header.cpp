// Header blocks (valid, empty, newer, invalid), translation of other
// versions, image sizes in 64 bits, and the disk-area positions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qor_toc.h"
#include "toc_format.h"
#include "tocconv.h"

namespace {

// Builds one header block. The 0xEE fill makes the bytes behind the header non-zero, so code that
// reads past the header does not find convenient zeros.
std::vector<uint8_t> block(uint32_t magic, uint32_t version, uint32_t generation, bool good_crc)
{
    std::vector<uint8_t> b(DBLK_UNTAGGED_SZ, 0xEE);
    toc_header_t h{};
    h.th_struct_id = magic;
    h.th_version = version;
    h.th_generation = generation;
    h.th_toc_len = 4096;
    h.th_uncompressed_len = 4096;
    h.th_base_toc_offset = TOC_BASE_A_OFFSET;
    // The CRC is computed last because it has to cover the fields set above. Flipping one bit of
    // the result gives a CRC that is certain to be wrong.
    h.th_crc32 = build_crc32(&h, TH_CRC_BYTES) ^ (good_crc ? 0u : 0x10u);
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

TEST(TocHeader, BlockKinds)
{
    // The rows fix the order of the tests. Generation 0 is empty even with a bad CRC and at
    // version 5000, so that is settled before CRC and version range. Versions 192 to 999 count as
    // newer without a CRC match, while 1000 is invalid even with a good one. From 126 to 191 the
    // CRC decides.
    struct row {
        const char *what;
        uint32_t magic, version, generation;
        bool good_crc;
        toc_header_kind_t kind;
    } rows[] = {
        {"valid 191", TH_STRUCT_ID, 191, 9, true, TOC_HDR_VALID},
        {"wrong magic", 0x42444855, 191, 9, true, TOC_HDR_INVALID},
        {"generation 0 is empty", TH_STRUCT_ID, 191, 0, false, TOC_HDR_EMPTY},
        {"empty of any version", TH_STRUCT_ID, 5000, 0, false, TOC_HDR_EMPTY},
        {"bad CRC at 191", TH_STRUCT_ID, 191, 9, false, TOC_HDR_INVALID},
        {"version 500 without CRC", TH_STRUCT_ID, 500, 9, false, TOC_HDR_NEWER},
        {"version 192", TH_STRUCT_ID, 192, 9, false, TOC_HDR_NEWER},
        {"version 999", TH_STRUCT_ID, 999, 9, false, TOC_HDR_NEWER},
        {"version 1000 is garbage", TH_STRUCT_ID, 1000, 9, true, TOC_HDR_INVALID},
        {"version 150 converts", TH_STRUCT_ID, 150, 9, true, TOC_HDR_VALID},
        {"version 126 converts", TH_STRUCT_ID, 126, 9, true, TOC_HDR_VALID},
        {"bad CRC at 150", TH_STRUCT_ID, 150, 9, false, TOC_HDR_INVALID},
        {"version 125 holds no CRC", TH_STRUCT_ID, 125, 9, true, TOC_HDR_INVALID},
        {"version 1", TH_STRUCT_ID, 1, 9, true, TOC_HDR_INVALID},
    };
    for (const row &r : rows) {
        std::vector<uint8_t> b = block(r.magic, r.version, r.generation, r.good_crc);
        toc_header_t out{};
        EXPECT_EQ(toc_header_block_kind(b.data(), &out), r.kind) << r.what;
        // A newer block cannot be translated, but its version and generation are still handed out.
        if (r.kind == TOC_HDR_NEWER) {
            EXPECT_EQ(out.th_version, r.version) << r.what;
            EXPECT_EQ(out.th_generation, r.generation) << r.what;
        }
        // A valid block comes out in the 191 form whatever version went in, and its CRC has to
        // hold for that form: a block of version 150 reports 191 here.
        if (r.kind == TOC_HDR_VALID) {
            EXPECT_EQ(out.th_version, 191u) << r.what;
            EXPECT_EQ(out.th_generation, r.generation) << r.what;
            EXPECT_EQ(check_toc_header_crc(&out), 0) << r.what;
        }
    }
}

TEST(TocHeader, TranslateCopiesTheCurrentVersionUnchanged)
{
    // The CRC is wrong on purpose. Translation at 191 must neither reject nor repair it, and a
    // recomputed CRC would show in the memcmp.
    std::vector<uint8_t> b = block(TH_STRUCT_ID, 191, 3, false);
    toc_header_t out;
    ASSERT_EQ(translate_toc_header(&out, b.data()), 0);
    EXPECT_EQ(std::memcmp(&out, b.data(), sizeof out), 0);
}

TEST(TocHeader, CheckWithoutCrc)
{
    toc_header_t h{};
    h.th_struct_id = TH_STRUCT_ID;
    // This check accepts versions from 2 up, although toc_header_block_kind refuses 125 and below.
    // The CRC field is left at zero throughout, so a result of 0 says nothing about the CRC.
    for (uint32_t v : {2u, 100u, 191u}) {
        h.th_version = v;
        EXPECT_EQ(check_toc_header(&h), 0) << v;
    }
    for (uint32_t v : {0u, 1u, 192u, 500u}) {
        h.th_version = v;
        EXPECT_EQ(check_toc_header(&h), 1) << v;
    }
    h.th_version = 191;
    h.th_struct_id = 0;
    EXPECT_EQ(check_toc_header(&h), 1);
}

TEST(TocHeader, TocSizes)
{
    // Header and contents are added and rounded up to 512: 100 + 412 fills 512 exactly, and one
    // byte more takes 1024. Versions up to 60 add another 1024, so version 2 with a 72-byte header
    // and no contents needs 1536.
    struct row {
        uint32_t version, hsize;
        uint64_t len, want;
    } rows[] = {
        {191, 100, 412, 512},       {191, 100, 413, 1024}, {191, 100, 0, 512},     {191, 100, 924, 1024},
        {60, 100, 412, 512 + 1024}, {61, 100, 412, 512},   {2, 72, 0, 512 + 1024},
    };
    for (const row &r : rows)
        EXPECT_EQ(get_tocsize_ver(r.version, r.hsize, r.len), r.want) << r.version << " " << r.len;
}

TEST(TocHeader, TocSizeNearTwoToThe32DoesNotWrap)
{
    // 100 + 0xFFFFFFF0 would wrap to 84 in 32 bits and round to a 512-byte buffer.
    uint64_t n = get_tocsize_ver(191, 100, 0xFFFFFFF0u);
    // The true sum is 4294967380, and rounding up to 512 gives 4294967808, just past the 32-bit
    // range.
    EXPECT_GT(n, uint64_t{UINT32_MAX});
    EXPECT_EQ(n % 512, 0u);
    EXPECT_GE(n, uint64_t{100} + 0xFFFFFFF0u);
}

TEST(TocHeader, StructSizesByVersion)
{
    EXPECT_EQ(tocconv_struct_sizes(TH_STRUCT_ID, 191), 100u);
    EXPECT_EQ(tocconv_struct_sizes(TH_STRUCT_ID, 126), 100u);
    // The header grows from 72 to 100 bytes between versions 125 and 126, the same step at which
    // block() headers begin to be accepted. An unknown version gives size 0, not a guess.
    EXPECT_EQ(tocconv_struct_sizes(TH_STRUCT_ID, 125), 72u);
    EXPECT_EQ(tocconv_struct_sizes(TH_STRUCT_ID, 2), 72u);
    EXPECT_EQ(tocconv_struct_sizes(TH_STRUCT_ID, 192), 0u);
    EXPECT_EQ(tocconv_struct_sizes(TM_STRUCT_ID, 191), 8u);
}

TEST(TocHeader, ImageConversionIsIdentityAt191Only)
{
    std::vector<uint8_t> b = block(TH_STRUCT_ID, 191, 3, true);
    // The conversion takes the address of the pointer, so the buffer comes from malloc and
    // whatever buf holds after the calls is what gets freed.
    void *buf = std::malloc(b.size());
    std::memcpy(buf, b.data(), b.size());
    EXPECT_NE(tocconv_conversions(&buf, b.size(), 191, TOCCONV_IMAGE), 0);
    EXPECT_EQ(std::memcmp(buf, b.data(), b.size()), 0);
    // Here the return value 0 means refusal. The header still says 191, but the version passed in
    // is 150.
    EXPECT_EQ(tocconv_conversions(&buf, b.size(), 150, TOCCONV_IMAGE), 0);
    // The bytes are 150 in little-endian order. Now the argument is 191 and the header disagrees,
    // which is refused too: both must say 191.
    std::memcpy(static_cast<uint8_t *>(buf) + offsetof(toc_header_t, th_version), "\x96\0\0\0", 4);
    EXPECT_EQ(tocconv_conversions(&buf, b.size(), 191, TOCCONV_IMAGE), 0);
    std::free(buf);
}

TEST(TocArea, Positions)
{
    EXPECT_EQ(uint64_t{TOC_BASE_A_BLOCK} * DBLK_UNTAGGED_SZ, uint64_t{TOC_BASE_A_OFFSET});
    EXPECT_EQ(uint64_t{TOC_PHEADER_BLOCK0} * DBLK_UNTAGGED_SZ, 8704u);
    EXPECT_EQ(uint64_t{TOC_LOG_BLOCK} * DBLK_UNTAGGED_SZ, uint64_t{TOC_LOG_START});
    // Place B starts 16403 blocks plus one place length into the disk: 16403 + 251894 = 268297. It
    // ends at 520191, one block below the limit of 524288 - 4096, because the odd block is lost
    // when the space is halved.
    EXPECT_EQ(toc_base_place_blocks(524288), 251894u);
    EXPECT_EQ(toc_base_b_block(524288), 268297u);
    EXPECT_EQ(toc_base_place_blocks(2097152), 1038326u);
    EXPECT_EQ(toc_base_b_block(2097152), 1054729u);
    EXPECT_LE(toc_base_b_block(524288) + toc_base_place_blocks(524288), 524288u - 4096u);
    // A disk too small for the layout gets length 0; an unsigned subtraction that wrapped would
    // give a huge place instead.
    EXPECT_EQ(toc_base_place_blocks(1000), 0u);
    // The largest log ends before base place A.
    EXPECT_LE(uint64_t{TOC_LOG_START} + TOC_LOG_LEN_LARGE, uint64_t{TOC_BASE_A_OFFSET});
}

TEST(TocArea, LogLengths)
{
    EXPECT_EQ(toc_log_len(21), TOC_LOG_LEN_SMALL);
    EXPECT_EQ(toc_log_len(22), TOC_LOG_LEN_LARGE);
    // For version 191 the last argument picks the length, with the step between 21 and 22.
    // Versions 128 and 130 read the large length even at 21, and 131 is the first to follow the
    // argument. At 125 the second argument is returned as it is.
    EXPECT_EQ(toc_log_read_len(191, 0, 21), TOC_LOG_LEN_SMALL);
    EXPECT_EQ(toc_log_read_len(191, 0, 30), TOC_LOG_LEN_LARGE);
    EXPECT_EQ(toc_log_read_len(128, 0, 21), TOC_LOG_LEN_LARGE);
    EXPECT_EQ(toc_log_read_len(130, 0, 21), TOC_LOG_LEN_LARGE);
    EXPECT_EQ(toc_log_read_len(131, 0, 21), TOC_LOG_LEN_SMALL);
    EXPECT_EQ(toc_log_read_len(125, 12345, 30), 12345u);
}

TEST(TocBitmap, ValidTocMap)
{
    // 128 words of 32 bits give 4096 bits. Bit 31 of word 127 is number 127 * 32 + 31 = 4095, the
    // last one.
    uint32_t map[128] = {};
    map[0] = 1u << 5;
    map[127] = 1u << 31;
    EXPECT_EQ(qor_bmap_is_set(map, 4096, 5), 1);
    EXPECT_EQ(qor_bmap_is_set(map, 4096, 4), 0);
    EXPECT_EQ(qor_bmap_is_set(map, 4096, 4095), 1);
    EXPECT_EQ(qor_bmap_is_set(map, 4096, 4096), 0);
    // The bit is set, but the limit excludes it. Numbers at or past the limit read as clear, so
    // UINT32_MAX must not lead to an access outside the array.
    EXPECT_EQ(qor_bmap_is_set(map, 4095, 4095), 0);
    EXPECT_EQ(qor_bmap_is_set(map, 4096, UINT32_MAX), 0);
}

} // namespace
