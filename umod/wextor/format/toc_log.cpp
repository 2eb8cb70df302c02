// Log records: the walk over a record's entries, the record length in the
// area and copies in and out of the circular log area.
//
// Framing of the log area (L bytes from disk byte 9728):
//  1. A record is a header of the record's version, th_log_cnt entries
//     packed without alignment, then zeros up to the next multiple of 512
//     counted from the area's start; a record whose entries end on 512 has
//     no fill.
//  2. Records start on multiples of 512, so the next one starts at
//     (start + length) mod L, and a record may itself wrap from the end of
//     the area to its start: readers copy it out as one before walking it.
//  3. The entries lie inside th_toc_len bytes behind the header; a walk
//     that finds an entry passing that end, or an unknown entry id, stops
//     with an error instead of reading further.
#include "toc_walk.h"

#include <cstring>

#include "tocconv.h"

namespace {

uint32_t load_u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

extern "C" toc_walk_status_t toc_log_walk_init(toc_log_walk_t *w, const void *record, size_t avail)
{
    std::memset(w, 0, sizeof *w);
    if (record == nullptr || avail < TH_SIZE_OLD)
        return TOC_WALK_ERR_SHORT;
    toc_header_t h;
    std::memcpy(&h, record, TH_SIZE_OLD); // the fields used here exist at every version
    if (h.th_struct_id != TH_STRUCT_ID)
        return TOC_WALK_ERR_ID;
    uint32_t hsize = tocconv_struct_sizes(TH_STRUCT_ID, h.th_version);
    if (hsize == 0)
        return TOC_WALK_ERR_ID;
    uint64_t end = static_cast<uint64_t>(hsize) + h.th_toc_len;
    if (end > avail)
        return TOC_WALK_ERR_SHORT;
    w->rec = static_cast<const uint8_t *>(record);
    w->end = static_cast<size_t>(end);
    w->pos = hsize;
    w->left = h.th_log_cnt;
    return TOC_WALK_OK;
}

extern "C" toc_walk_status_t toc_log_next(toc_log_walk_t *w, toc_log_ref_t *out)
{
    if (w->left == 0)
        return TOC_WALK_END;
    size_t room = w->end - w->pos;
    if (room < sizeof(uint32_t))
        return TOC_WALK_ERR_SHORT;
    const uint8_t *p = w->rec + w->pos;
    uint32_t id = load_u32(p);
    size_t hdr;
    if (id == TLG_STRUCT_ID_V2) {
        hdr = sizeof(toc_log_v2_t);
        if (room < hdr)
            return TOC_WALK_ERR_SHORT;
        out->offset = load_u32(p + offsetof(toc_log_v2_t, tlg_offset));
        out->old_offset = load_u32(p + offsetof(toc_log_v2_t, tlg_old_offset));
        out->len = load_u32(p + offsetof(toc_log_v2_t, tlg_len));
    } else if (id == TLG_STRUCT_ID_V1) {
        hdr = sizeof(toc_log_v1_t);
        if (room < hdr)
            return TOC_WALK_ERR_SHORT;
        out->offset = load_u32(p + offsetof(toc_log_v1_t, tlg_offset));
        out->old_offset = 0;
        out->len = load_u32(p + offsetof(toc_log_v1_t, tlg_len));
    } else {
        return TOC_WALK_ERR_ID;
    }
    if (out->len > room - hdr)
        return TOC_WALK_ERR_SHORT;
    out->struct_id = id;
    out->data = p + hdr;
    out->at = w->pos;
    w->pos += hdr + out->len;
    w->left--;
    return TOC_WALK_OK;
}

extern "C" uint64_t toc_log_record_len(uint32_t header_size, uint64_t entries_len)
{
    uint64_t n = static_cast<uint64_t>(header_size) + entries_len;
    return (n + TOC_LOG_FILL - 1) / TOC_LOG_FILL * TOC_LOG_FILL;
}

extern "C" int toc_log_copy_out(const uint8_t *area, uint32_t area_len, uint32_t pos, void *dst, size_t len)
{
    if (pos >= area_len || len > area_len)
        return -1;
    size_t first = area_len - pos < len ? area_len - pos : len;
    std::memcpy(dst, area + pos, first);
    std::memcpy(static_cast<uint8_t *>(dst) + first, area, len - first);
    return 0;
}

extern "C" int toc_log_copy_in(uint8_t *area, uint32_t area_len, uint32_t pos, const void *src, size_t len)
{
    if (pos >= area_len || len > area_len)
        return -1;
    size_t first = area_len - pos < len ? area_len - pos : len;
    std::memcpy(area + pos, src, first);
    std::memcpy(area, static_cast<const uint8_t *>(src) + first, len - first);
    return 0;
}

extern "C" uint32_t toc_log_next_pos(uint32_t area_len, uint32_t pos, uint64_t rec_len)
{
    return area_len == 0 ? 0 : static_cast<uint32_t>((pos + rec_len) % area_len);
}
