// The TOC conversion library.  Header blocks of versions 126 to 190 share
// the 100-byte layout of version 191 and convert by their version word; a
// header whose CRC held before keeps a valid CRC after, one whose CRC did
// not stays invalid.  Headers below 126 hold no CRC and are never
// converted (a reader must not take them as checked).  Images convert only
// as the identity at 191: the record layouts of other versions are not
// defined here.
#include "tocconv.h"

#include <cstring>

#include "qor_toc.h"

namespace {

bool known_version(uint32_t v)
{
    return v >= TH_VER_EARLIEST && v <= TH_VER_LATEST;
}

uint32_t load_u32(const uint8_t *p, size_t off)
{
    uint32_t v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

void store_u32(uint8_t *p, size_t off, uint32_t v)
{
    std::memcpy(p + off, &v, sizeof v);
}

int convert_header(uint8_t *b, size_t length, uint32_t to_version)
{
    if (length < TH_SIZE || to_version != TH_VER_LATEST)
        return 0;
    if (load_u32(b, offsetof(toc_header_t, th_struct_id)) != TH_STRUCT_ID)
        return 0;
    uint32_t from = load_u32(b, offsetof(toc_header_t, th_version));
    if (from == TH_VER_LATEST)
        return 1;
    if (from < TH_VER_CRC || from > TH_VER_LATEST)
        return 0;
    bool was_valid = build_crc32(b, TH_CRC_BYTES) == load_u32(b, offsetof(toc_header_t, th_crc32));
    store_u32(b, offsetof(toc_header_t, th_version), TH_VER_LATEST);
    uint32_t crc = build_crc32(b, TH_CRC_BYTES);
    store_u32(b, offsetof(toc_header_t, th_crc32), was_valid ? crc : ~crc);
    return 1;
}

int convert_image(const uint8_t *b, size_t length, uint32_t to_version)
{
    if (length < TH_SIZE || load_u32(b, offsetof(toc_header_t, th_struct_id)) != TH_STRUCT_ID)
        return 0;
    return to_version == TH_VER_LATEST && load_u32(b, offsetof(toc_header_t, th_version)) == TH_VER_LATEST;
}

} // namespace

extern "C" uint32_t tocconv_struct_sizes(uint32_t struct_id, uint32_t version)
{
    if (!known_version(version))
        return 0;
    switch (struct_id) {
    case TH_STRUCT_ID: return version >= TH_VER_CRC ? TH_SIZE : TH_SIZE_OLD;
    case TM_STRUCT_ID: return sizeof(toc_marker_t);
    case TLG_STRUCT_ID_V2: return sizeof(toc_log_v2_t);
    case TLG_STRUCT_ID_V1: return sizeof(toc_log_v1_t);
    default: return 0;
    }
}

extern "C" int tocconv_conversions(void **buffer, size_t length, uint32_t to_version, int flag)
{
    if (buffer == nullptr || *buffer == nullptr)
        return 0;
    auto *b = static_cast<uint8_t *>(*buffer);
    if (flag == TOCCONV_HEADER)
        return convert_header(b, length, to_version);
    if (flag == TOCCONV_IMAGE)
        return convert_image(b, length, to_version);
    return 0;
}
