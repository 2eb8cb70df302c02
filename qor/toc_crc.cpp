// The TOC's CRC-32 (zlib's crc32: IEEE 802.3, reflected 0xEDB88320,
// initial and final xor 0xFFFFFFFF) and the header checks built on it.
#include "qor_toc.h"

#include <zlib.h>

#include "tocconv.h"

extern "C" uint32_t build_crc32(const void *buffer, size_t length)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    auto *p = static_cast<const Bytef *>(buffer);
    // zlib takes lengths as uInt: feed larger buffers in pieces.
    while (length > 0) {
        uInt n = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
        crc = crc32(crc, p, n);
        p += n;
        length -= n;
    }
    return static_cast<uint32_t>(crc);
}

extern "C" uint32_t build_crc32_label(const void *label, size_t length)
{
    return build_crc32(label, length);
}

extern "C" int toc_header_crc_valid(const toc_header_t *header)
{
    return build_crc32(header, TH_CRC_BYTES) == header->th_crc32;
}

extern "C" int toc_header_data_crc_valid(const toc_header_t *header)
{
    // Headers below version 126 are 72 bytes long and carry no data CRC.
    uint32_t hsize = tocconv_struct_sizes(TH_STRUCT_ID, header->th_version);
    if (hsize < TH_SIZE)
        return 0;
    auto *data = reinterpret_cast<const uint8_t *>(header) + hsize;
    return build_crc32(data, header->th_toc_len) == header->th_data_crc32;
}
