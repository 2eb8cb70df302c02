// One entry that runs every TOC reader on any bytes: the header-block
// check and translation, the marker walk with every record accessor and
// key function over the bytes as an image and as a bare marker area, and
// the log-entry walk over the bytes as a log record.  The fuzz target and
// the corruption loop of the unit tests call it; it returns a sum of what
// it read so that no read is optimised away.
#ifndef QOR_TOC_EXERCISE_H
#define QOR_TOC_EXERCISE_H

#include <cstdint>
#include <cstring>

#include "qor_toc.h"
#include "toc_catalogue.h"
#include "toc_format.h"
#include "toc_walk.h"

namespace qor_toc_exercise {

inline uint64_t touch(const uint8_t *p, size_t n)
{
    uint64_t s = 0;
    for (size_t i = 0; i < n; i++)
        s += p[i];
    return s;
}

inline uint64_t fields(const toc_layout_desc_t *lay, const uint8_t *rec)
{
    uint64_t s = 0;
    for (uint32_t i = 0; i < lay->ld_nfields; i++) {
        const toc_field_desc_t &f = lay->ld_fields[i];
        uint64_t v = 0;
        std::memcpy(&v, rec + f.fd_offset, f.fd_elem_size < 8 ? f.fd_elem_size : 8);
        s += v;
    }
    return s;
}

inline uint64_t markers(toc_marker_walk_t &w)
{
    uint64_t s = 0;
    toc_marker_ref_t m;
    toc_walk_status_t st;
    while ((st = toc_marker_next(&w, &m)) == TOC_WALK_OK) {
        s += get_marker_length(m.tm) + get_marker_id1(m.type, m.tm) + get_marker_id2(m.type, m.tm) +
             get_marker_id3(m.type, m.tm);
        const void *rec = toc_record(&m);
        if (rec != nullptr) {
            const toc_type_desc_t *td = toc_type_desc(m.type);
            s += fields(td->tt_layout, static_cast<const uint8_t *>(rec));
            if (const void *pgr = toc_record_as(&m, PGR_TYPE))
                s += toc_pgr_valid_regs(static_cast<const toc_pgr_entry_t *>(pgr));
        }
        toc_tail_t t;
        if (toc_record_tail(&m, &t) == 0)
            s += touch(t.data, static_cast<size_t>(t.count) * (t.elem_size ? t.elem_size : 1));
    }
    return s + static_cast<uint64_t>(st);
}

inline uint64_t log_entries(const uint8_t *data, size_t size)
{
    uint64_t s = 0;
    toc_log_walk_t w;
    if (toc_log_walk_init(&w, data, size) != TOC_WALK_OK)
        return 1;
    s += toc_header_data_crc_valid(reinterpret_cast<const toc_header_t *>(data));
    toc_log_ref_t e;
    while (toc_log_next(&w, &e) == TOC_WALK_OK)
        s += e.offset + e.old_offset + touch(e.data, e.len);
    return s;
}

inline uint64_t run(const uint8_t *data, size_t size)
{
    uint64_t s = 0;
    if (size >= DBLK_UNTAGGED_SZ) {
        toc_header_t h;
        s += toc_header_block_kind(data, &h);
        if (translate_toc_header(&h, data) == 0)
            s += check_toc_header_crc(&h) + check_toc_header(&h) + toc_header_crc_valid(&h);
    }
    if (size >= sizeof(label_header_t)) {
        label_header_t l;
        std::memcpy(&l, data, sizeof l);
        s += check_label_sanity(l.lh_wwn, &l);
    }
    toc_marker_walk_t w;
    if (toc_image_walk_init(&w, data, size) == TOC_WALK_OK)
        s += markers(w);
    toc_marker_walk_init(&w, data, size, 0);
    s += markers(w);
    s += log_entries(data, size);
    return s;
}

} // namespace qor_toc_exercise

#endif
