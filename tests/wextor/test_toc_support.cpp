// TOC support functions: state mappings, bit helpers, the base-image
// header after compression and header conversion between versions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qor_toc.h"
#include "qor_toc_sample.h"
#include "tocconv.h"

namespace {

namespace s = qor_toc_sample;

// Each pair gives a state and the state the TOC keeps for it. States of work in progress collapse
// to a lasting one: logging and playback become failed, passthru becomes normal and a pinned
// playback stays pinned. The input state is printed on a mismatch, which tells the failing row.
TEST(TocSupport, ChunkletStatesTheTocKeeps)
{
    const int want[][2] = {
        {cs_none, cs_none},      {cs_normal, cs_normal},          {cs_failed, cs_failed},
        {cs_logging, cs_failed}, {cs_playback, cs_failed},        {cs_passthru, cs_normal},
        {cs_pinned, cs_pinned},  {cs_pinned_playback, cs_pinned}, {cs_svcmag, cs_svcmag},
    };
    for (const auto &w : want)
        EXPECT_EQ(get_toc_state(w[0]), w[1]) << w[0];
    // RAID sets go through a mapping of their own, in which a set in playback is kept as pinned.
    const int sets[][2] = {
        {rs_none, rs_none}, {rs_normal, rs_normal}, {rs_pinned, rs_pinned}, {rs_playback, rs_pinned}};
    for (const auto &w : sets)
        EXPECT_EQ(map_toc_ldstate(w[0]), w[1]) << w[0];
}

TEST(TocSupport, BitsAndBlockSize)
{
    // The highest bit is counted from 1, so that 0 is free to mean that no bit is set: 0x80 is bit
    // 7 counted from zero and gives 8, and the top bit of 64 gives 64.
    EXPECT_EQ(qor_hibit(0), 0);
    EXPECT_EQ(qor_hibit(1), 1);
    EXPECT_EQ(qor_hibit(0x80), 8);
    EXPECT_EQ(qor_hibit(0x8000000000000000ull), 64);
    EXPECT_EQ(qor_one_bits(0), 0);
    EXPECT_EQ(qor_one_bits(0xF0F0), 8);
    EXPECT_EQ(qor_one_bits(~0ull), 64);
    EXPECT_EQ(dif_capability_init(), 512u);
}

TEST(TocSupport, BaseImageHeaderAfterCompression)
{
    // The sample header has generation 12 and 5000 uncompressed bytes. The log and old-base fields
    // are filled in first, so that the zeros expected below prove that the call cleared them.
    toc_header_t image = s::header(12, 5000);
    image.th_log_used = 7000;
    image.th_old_base_tocgen = 9;
    image.th_old_mtoc_len = 4000;
    image.th_old_base_toc_offset = TOC_BASE_A_OFFSET;
    // The call writes its header into the first 100 bytes, and the 777 bytes after them play the
    // compressed data. They get varying values so that the data CRC covers real content.
    std::vector<uint8_t> buf(100 + 777);
    for (size_t i = 100; i < buf.size(); i++)
        buf[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(post_compress_header_update(&image, buf.data(), 777), 0);

    EXPECT_EQ(image.th_base_tocgen, 12u);
    EXPECT_EQ(image.th_log_used, 0u);
    // The base takes whole 512-byte blocks: 100 + 777 = 877 bytes round up to 1024.
    EXPECT_EQ(image.th_base_len, 1024u);
    EXPECT_EQ(image.th_mtoc_len, 5000u);
    EXPECT_EQ(image.th_old_base_tocgen, 0u);
    EXPECT_EQ(check_toc_header_crc(&image), 0) << "the image's header is a valid header block";

    toc_header_t h;
    std::memcpy(&h, buf.data(), sizeof h);
    EXPECT_EQ(h.th_toc_len, 777u);
    EXPECT_EQ(h.th_disk_len, 877u);
    EXPECT_EQ(h.th_uncompressed_len, 5000u);
    EXPECT_EQ(h.th_generation, 12u);
    EXPECT_EQ(h.th_base_toc_offset, TOC_BASE_A_OFFSET);
    EXPECT_EQ(std::memcmp(h.th_uuid, image.th_uuid, 16), 0);
    // The OR is zero just when the three old-base fields are all zero.
    EXPECT_EQ(h.th_old_base_tocgen | h.th_old_mtoc_len | h.th_old_base_toc_offset, 0u);
    EXPECT_EQ(check_toc_header_crc(&h), 0);
    // The data CRC runs over the bytes behind the header, so this check needs the buffer itself
    // and not the copy in h.
    EXPECT_NE(toc_header_data_crc_valid(reinterpret_cast<const toc_header_t *>(buf.data())), 0);
}

TEST(TocSupport, BaseImageHeaderRefusesWhatDoesNotFit)
{
    toc_header_t image = s::header(12, 5000);
    std::vector<uint8_t> buf(100);
    // 100 + 0xFFFFFFF0 passes 32 bits: refused rather than wrapped.
    EXPECT_EQ(post_compress_header_update(&image, buf.data(), 0xFFFFFFF0u), 1);
    EXPECT_EQ(image.th_log_used, 0u + s::header(12, 5000).th_log_used);
    // A length of 0 would fit into the 100 bytes, so it is the version that gets this call
    // refused.
    image.th_version = 100;
    EXPECT_EQ(post_compress_header_update(&image, buf.data(), 0), 1);
}

// The version is set before the block is sealed, so that the CRC matches the header as it stands.
// Flipping one bit of the stored CRC afterwards gives a block whose CRC alone is wrong. The rest
// of the 512 bytes is zero.
std::vector<uint8_t> old_block(uint32_t version, bool good_crc)
{
    toc_header_t h = s::header(4, 100);
    h.th_version = version;
    s::seal(h);
    if (!good_crc)
        h.th_crc32 ^= 1;
    std::vector<uint8_t> b(512, 0);
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

// The conversion gets the address of a malloc'ed pointer, so the helper works on a heap copy and
// reads back and frees whatever p points to after the call. The bytes are copied back after a
// refusal too. len is the length the call is told and may differ from the size of the block.
bool convert(std::vector<uint8_t> &b, uint32_t to, int flag, size_t len = 512)
{
    void *p = std::malloc(b.size());
    std::memcpy(p, b.data(), b.size());
    int ok = tocconv_conversions(&p, len, to, flag);
    std::memcpy(b.data(), p, b.size());
    std::free(p);
    return ok != 0;
}

TEST(TocConv, HeaderConversion)
{
    // These versions carry a CRC that the conversion has to renew, because the header's version
    // changes with it.
    for (uint32_t v : {126u, 160u, 190u}) {
        std::vector<uint8_t> b = old_block(v, true);
        ASSERT_TRUE(convert(b, 191, TOCCONV_HEADER)) << v;
        const auto *h = reinterpret_cast<const toc_header_t *>(b.data());
        EXPECT_EQ(h->th_version, 191u);
        EXPECT_EQ(check_toc_header_crc(h), 0) << v;

        std::vector<uint8_t> bad = old_block(v, false);
        ASSERT_TRUE(convert(bad, 191, TOCCONV_HEADER)) << v;
        EXPECT_EQ(check_toc_header_crc(reinterpret_cast<const toc_header_t *>(bad.data())), 1)
            << v << ": a bad CRC stays bad";
    }
    std::vector<uint8_t> b = old_block(125, true);
    EXPECT_FALSE(convert(b, 191, TOCCONV_HEADER)) << "no CRC below 126";
    b = old_block(191, true);
    EXPECT_TRUE(convert(b, 191, TOCCONV_HEADER));
    // b is at version 191 by now, so this asks for a step down, which is refused.
    EXPECT_FALSE(convert(b, 150, TOCCONV_HEADER));
    // 99 bytes are one too few for the 100-byte header.
    EXPECT_FALSE(convert(b, 191, TOCCONV_HEADER, 99));
    EXPECT_FALSE(convert(b, 191, 7));
    b[0] = 'X';
    EXPECT_FALSE(convert(b, 191, TOCCONV_HEADER));
    // A null block behind a valid pointer is answered with 0 as well.
    void *none = nullptr;
    EXPECT_EQ(tocconv_conversions(&none, 512, 191, TOCCONV_HEADER), 0);
}

} // namespace
