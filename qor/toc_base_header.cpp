// The headers of a fresh base image.  After compression the image's own
// header names the new base (its generation, place length and marker-area
// length, log use back to 0) and the base image's header, a copy of it,
// describes the stream behind it: th_toc_len the stream, th_disk_len header
// plus stream, no old base, the stream's CRC and the header's CRC.  The
// image's header keeps a valid CRC, so it can be written as a header block.  Every
// length is computed in 64 bits and refused above 32.
#include "qor_toc.h"

#include <cstring>

#include "tocconv.h"

extern "C" int post_compress_header_update(toc_header_t *image, void *compressed, uint32_t compressed_length)
{
    uint32_t hsize = tocconv_struct_sizes(TH_STRUCT_ID, image->th_version);
    if (hsize < TH_SIZE)
        return 1; // headers without the base fields are never written
    uint64_t disk_len = static_cast<uint64_t>(hsize) + compressed_length;
    uint64_t base_len = (disk_len + DBLK_UNTAGGED_SZ - 1) / DBLK_UNTAGGED_SZ * DBLK_UNTAGGED_SZ;
    if (disk_len > UINT32_MAX || base_len > UINT32_MAX)
        return 1;

    image->th_base_tocgen = image->th_generation;
    image->th_base_len = static_cast<uint32_t>(base_len);
    image->th_mtoc_len = image->th_uncompressed_len;
    image->th_log_used = 0;
    image->th_old_base_tocgen = 0;
    image->th_old_mtoc_len = 0;
    image->th_old_base_toc_offset = 0;
    image->th_crc32 = build_crc32(image, TH_CRC_BYTES);

    toc_header_t h;
    std::memcpy(&h, image, sizeof h);
    h.th_toc_len = compressed_length;
    h.th_disk_len = static_cast<uint32_t>(disk_len);
    h.th_data_crc32 = build_crc32(static_cast<const uint8_t *>(compressed) + hsize, compressed_length);
    h.th_crc32 = build_crc32(&h, TH_CRC_BYTES);
    std::memcpy(compressed, &h, sizeof h);
    return 0;
}

extern "C" int check_toc_header(const toc_header_t *header)
{
    if (header->th_struct_id != TH_STRUCT_ID)
        return 1;
    return header->th_version >= TH_VER_EARLIEST && header->th_version <= TH_VER_LATEST ? 0 : 1;
}
