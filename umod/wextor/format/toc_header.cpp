// Image headers: validity, translation of other versions to 191, the kind
// of a header block, image sizes and the valid-TOC bit map.
#include "toc_format.h"

#include <cstdlib>
#include <cstring>

#include "qor_toc.h"
#include "tocconv.h"

// Returns 0 for a good header and 1 otherwise, so a caller tests for non-zero to reject.
extern "C" int check_toc_header_crc(const toc_header_t *header)
{
    if (header->th_struct_id != TH_STRUCT_ID)
        return 1;
    if (header->th_version < TH_VER_EARLIEST || header->th_version > TH_VER_LATEST)
        return 1;
    return toc_header_crc_valid(header) ? 0 : 1;
}

extern "C" int translate_toc_header(toc_header_t *out100, const void *block512)
{
    uint32_t version;
    // The version is read at its fixed offset before the layout is known, which relies on
    // th_version having the same place in other versions.
    std::memcpy(&version, static_cast<const uint8_t *>(block512) + offsetof(toc_header_t, th_version),
                sizeof version);
    if (version == TH_VER_LATEST) {
        std::memcpy(out100, block512, sizeof *out100);
        return 0;
    }
    void *copy = std::malloc(DBLK_UNTAGGED_SZ);
    if (copy == nullptr)
        return 1;
    std::memcpy(copy, block512, DBLK_UNTAGGED_SZ);
    // The conversion gets the address of the pointer, so the copy-out and the free below use
    // whatever copy points to afterwards.
    int ok = tocconv_conversions(&copy, DBLK_UNTAGGED_SZ, TH_VER_LATEST, TOCCONV_HEADER);
    if (ok)
        std::memcpy(out100, copy, sizeof *out100);
    std::free(copy);
    return ok ? 0 : 1;
}

extern "C" toc_header_kind_t toc_header_block_kind(const void *block512, toc_header_t *out)
{
    toc_header_t h;
    std::memcpy(&h, block512, sizeof h);
    if (h.th_struct_id != TH_STRUCT_ID)
        return TOC_HDR_INVALID;
    // Generation 0 is tested before version and CRC, so a block with the right id counts as empty
    // whatever its other fields hold.
    if (h.th_generation == 0)
        return TOC_HDR_EMPTY;
    if (h.th_version > TH_VER_NEWEST_KNOWN)
        return TOC_HDR_INVALID;
    // Newer but known versions are handed out as they stand, neither translated nor CRC-checked.
    if (h.th_version > TH_VER_LATEST) {
        *out = h;
        return TOC_HDR_NEWER;
    }
    if (translate_toc_header(&h, block512) != 0 || check_toc_header_crc(&h) != 0)
        return TOC_HDR_INVALID;
    *out = h;
    return TOC_HDR_VALID;
}

extern "C" uint64_t get_tocsize_ver(uint32_t version, uint32_t header_size, uint64_t length)
{
    // 64-bit throughout: a header size plus a length near 2^32 must not wrap.
    uint64_t n = static_cast<uint64_t>(header_size) + length;
    // Rounds up to whole blocks: with 512-byte blocks, 513 becomes 1024 and 512 stays 512.
    n = (n + DBLK_UNTAGGED_SZ - 1) / DBLK_UNTAGGED_SZ * DBLK_UNTAGGED_SZ;
    if (version < TH_VER_SMALL_PREFIX)
        n += 2 * DBLK_UNTAGGED_SZ;
    return n;
}

extern "C" int qor_bmap_is_set(const uint32_t *map, uint32_t bits, uint32_t n)
{
    if (n >= bits)
        return 0;
    // Bit 35, for example, is bit 3 of map[1].
    return (map[n / 32] >> (n % 32)) & 1u;
}
