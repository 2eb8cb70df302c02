// The TOC CRC against Python's zlib.crc32 (vectors made at build time), the
// standard check value, and header and label CRCs over bytes laid out by
// offset rather than through the structs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qor_toc.h"
#include "toc_format.h"

namespace {

// Only the seed, size and expected CRC are stored; xorshift_bytes rebuilds the input from the
// seed. The members must stay in this order, because crc_vectors.inc fills them by position.
struct crc_vector {
    uint32_t seed;
    uint32_t size;
    uint32_t crc;
};
const crc_vector vectors[] = {
#include "crc_vectors.inc"
};

// Each step shifts the 32-bit state three times and emits its low byte. The shifts and their order
// are tied to the expected CRCs: changing one changes the bytes and every non-empty vector with
// them. A seed of 0 would give only zeros.
std::vector<uint8_t> xorshift_bytes(uint32_t x, size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

// Shifting writes the value low byte first on any host, so 0x42444854 lands as 54 48 44 42, the
// text "THDB". There is no bounds check: off + 4 must stay within b.
void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put64(std::vector<uint8_t> &b, size_t off, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(TocCrc, MatchesPythonZlibUpToOneMiB)
{
    for (const crc_vector &v : vectors) {
        std::vector<uint8_t> b = xorshift_bytes(v.seed, v.size);
        EXPECT_EQ(build_crc32(b.data(), b.size()), v.crc) << "size " << v.size;
    }
}

TEST(TocCrc, CheckValue)
{
    EXPECT_EQ(build_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(build_crc32_label("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(build_crc32("", 0), 0u);
}

// A version-191 header written byte by byte at its documented offsets.
std::vector<uint8_t> header_bytes()
{
    std::vector<uint8_t> b(512, 0);
    put32(b, 0, 0x42444854); // th_struct_id
    put32(b, 4, 1000);       // th_toc_len
    put32(b, 12, 191);       // th_version
    put32(b, 16, 42);        // th_generation
    put32(b, 20, 1000);      // th_uncompressed_len
    put32(b, 28, 0x802600);  // th_base_toc_offset
    for (int i = 0; i < 16; i++)
        b[56 + i] = static_cast<uint8_t>(i * 3); // th_uuid
    put32(b, 72, 41);                            // th_base_tocgen
    // The CRC goes in last, since it covers bytes 0 to 95; a covered field written after it would
    // invalidate the header.
    put32(b, 96, build_crc32(b.data(), 96));     // th_crc32
    return b;
}

TEST(TocCrc, HeaderCrcOverBytesLaidOutByOffset)
{
    std::vector<uint8_t> b = header_bytes();
    EXPECT_EQ(std::memcmp(b.data(), "THDB", 4), 0);
    // h points into b's own storage, so the later edit of b[100] is seen through it. b must not be
    // resized while h is in use.
    const auto *h = reinterpret_cast<const toc_header_t *>(b.data());
    EXPECT_EQ(check_toc_header_crc(h), 0);
    EXPECT_NE(toc_header_crc_valid(h), 0);
    // 95 is the last covered byte and 96 the first byte of the stored CRC, so both sides of the
    // comparison get damaged.
    for (size_t off : {size_t{4}, size_t{16}, size_t{60}, size_t{95}, size_t{96}}) {
        std::vector<uint8_t> c = b;
        c[off] ^= 0x40;
        EXPECT_EQ(check_toc_header_crc(reinterpret_cast<const toc_header_t *>(c.data())), 1) << off;
    }
    b[100] ^= 1; // beyond the header: not covered
    EXPECT_EQ(check_toc_header_crc(h), 0);
}

TEST(TocCrc, DataCrcCoversTheTocLenBytesBehindTheHeader)
{
    std::vector<uint8_t> b(100 + 300);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(i * 5);
    put32(b, 0, 0x42444854);
    put32(b, 4, 300);
    put32(b, 12, 191);
    put32(b, 92, build_crc32(b.data() + 100, 300));
    const auto *h = reinterpret_cast<const toc_header_t *>(b.data());
    EXPECT_NE(toc_header_data_crc_valid(h), 0);
    // Byte 399 is the last one covered: 100 header bytes plus a th_toc_len of 300.
    b[399] ^= 1;
    EXPECT_EQ(toc_header_data_crc_valid(h), 0);
}

TEST(TocCrc, LabelCrcOverBytesLaidOutByOffset)
{
    const uint64_t wwn = 0x5000C500A1B2C3D4ull;
    std::vector<uint8_t> b(512, 0);
    std::memcpy(b.data(), "TOCLABEL", 8); // lh_magic
    put32(b, 8, 1234567);                 // lh_sysid
    std::memcpy(b.data() + 12, "cluster-a", 9);
    put64(b, 44, wwn); // lh_wwn
    put32(b, 52, 99);  // lh_serial_num
    put32(b, 56, build_crc32(b.data(), 56));
    const auto *l = reinterpret_cast<const label_header_t *>(b.data());
    EXPECT_EQ(l->lh_crc32, build_crc32_label(l, LH_CRC_BYTES));
    EXPECT_EQ(check_label_sanity(wwn, l), 0);
    // The label and its CRC are still intact here, so only the WWN comparison can reject it.
    EXPECT_NE(check_label_sanity(wwn + 1, l), 0);
    // Byte 20 is the final letter of "cluster-a", which occupies bytes 12 to 20, inside the 56
    // covered bytes.
    b[20] ^= 1;
    EXPECT_NE(check_label_sanity(wwn, l), 0);
    b[20] ^= 1;
    b[0] = 'X';
    EXPECT_NE(check_label_sanity(wwn, l), 0);
}

} // namespace
