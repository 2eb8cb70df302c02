// Valid TOC bytes for tests, the fuzz target's seeds and the benchmarks:
// records of every type with a chosen tail, markers, images with a valid
// header and log records with entries.  Record bytes follow a per-byte
// pattern so that every field holds a value of its own.
#ifndef QOR_TOC_SAMPLE_H
#define QOR_TOC_SAMPLE_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "qor_toc.h"
#include "toc_format.h"
#include "toc_walk.h"
#include "toc_rules_gen.h"

namespace qor_toc_sample {

using bytes = std::vector<uint8_t>;

// The first n bytes of b in a heap buffer of exactly that size, so that a
// read past them is an error under AddressSanitizer.
inline std::unique_ptr<uint8_t[]> exact(const bytes &b, size_t n)
{
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
    if (n)
        std::memcpy(buf.get(), b.data(), n);
    return buf;
}
inline std::unique_ptr<uint8_t[]> exact(const bytes &b)
{
    return exact(b, b.size());
}

inline bool is_type(unsigned type)
{
    return type < LAST_TYPE && toc_type_rules[type].assigned;
}

// Tail bytes of a record of `type` with n tail elements (a text: n characters).
inline uint32_t tail_bytes(unsigned type, uint32_t n)
{
    const toc_type_rule &r = toc_type_rules[type];
    switch (r.tail_rule) {
    case TOC_TAIL_LEN:
    case TOC_TAIL_COUNT: return n * r.tail_elem;
    case TOC_TAIL_BYTES: return n;
    case TOC_TAIL_TEXT: return n + 1;
    default: return 0;
    }
}

inline uint8_t pattern(unsigned type, uint32_t i, uint32_t seed)
{
    return static_cast<uint8_t>(i * 7u + seed * 31u + type * 13u + 1u);
}

// A record of `type`: the fixed part and n tail elements, every byte from
// the pattern; a count field holds n, a text tail n letters and its zero.
inline bytes record(unsigned type, uint32_t n, uint32_t seed = 0)
{
    const toc_type_rule &r = toc_type_rules[type];
    bytes b(r.size + tail_bytes(type, n));
    for (uint32_t i = 0; i < b.size(); i++)
        b[i] = pattern(type, i, seed);
    if (r.tail_rule == TOC_TAIL_COUNT || r.tail_rule == TOC_TAIL_BYTES)
        std::memcpy(b.data() + r.count_off, &n, r.count_size);
    if (r.tail_rule == TOC_TAIL_TEXT) {
        for (uint32_t i = 0; i < n; i++)
            b[r.size + i] = static_cast<uint8_t>('a' + (i + seed) % 26);
        b[r.size + n] = 0;
    }
    return b;
}

inline void put_marker(bytes &out, unsigned type, const bytes &rec, uint8_t ver = 1)
{
    toc_marker_t tm{TM_STRUCT_ID, static_cast<uint8_t>(type), ver, static_cast<uint16_t>(rec.size())};
    const auto *p = reinterpret_cast<const uint8_t *>(&tm);
    out.insert(out.end(), p, p + TM_SIZE);
    out.insert(out.end(), rec.begin(), rec.end());
}

inline toc_header_t header(uint32_t generation, uint32_t area_len)
{
    toc_header_t h{};
    h.th_struct_id = TH_STRUCT_ID;
    h.th_version = TH_VER_LATEST;
    h.th_generation = generation;
    h.th_uncompressed_len = area_len;
    h.th_mtoc_len = area_len;
    h.th_total_tocs = 3;
    h.th_base_toc_offset = TOC_BASE_A_OFFSET;
    h.th_base_tocgen = generation;
    for (int i = 0; i < 16; i++)
        h.th_uuid[i] = static_cast<uint8_t>(0xA0 + i);
    return h;
}

inline void seal(toc_header_t &h)
{
    h.th_crc32 = build_crc32(&h, TH_CRC_BYTES);
}

inline bytes joined(const toc_header_t &h, const bytes &rest)
{
    bytes b(sizeof h + rest.size());
    std::memcpy(b.data(), &h, sizeof h);
    if (!rest.empty())
        std::memcpy(b.data() + sizeof h, rest.data(), rest.size());
    return b;
}

// An image: a valid header and the given marker area.
inline bytes image(const bytes &area, uint32_t generation = 7)
{
    toc_header_t h = header(generation, static_cast<uint32_t>(area.size()));
    seal(h);
    return joined(h, area);
}

// A marker area with one record of every type, tails of `n` elements.
inline bytes all_types_area(uint32_t n, uint32_t seed = 0)
{
    bytes area;
    for (unsigned t = 1; t < LAST_TYPE; t++)
        if (is_type(t))
            put_marker(area, t, record(t, n, seed + t));
    return area;
}

struct log_entry {
    uint32_t offset;
    uint32_t old_offset;
    bytes data;
    bool v1 = false;
};

// A log record: the header (th_toc_len = entries, data CRC, CRC), the
// entries, and zero fill to 512 bytes.
inline bytes log_record(uint32_t generation, const std::vector<log_entry> &entries)
{
    bytes body;
    for (const log_entry &e : entries) {
        uint32_t len = static_cast<uint32_t>(e.data.size());
        if (e.v1) {
            toc_log_v1_t l{TLG_STRUCT_ID_V1, e.offset, len};
            const auto *p = reinterpret_cast<const uint8_t *>(&l);
            body.insert(body.end(), p, p + sizeof l);
        } else {
            toc_log_v2_t l{TLG_STRUCT_ID_V2, e.offset, e.old_offset, len};
            const auto *p = reinterpret_cast<const uint8_t *>(&l);
            body.insert(body.end(), p, p + sizeof l);
        }
        body.insert(body.end(), e.data.begin(), e.data.end());
    }
    toc_header_t h = header(generation, static_cast<uint32_t>(body.size()));
    h.th_toc_len = static_cast<uint32_t>(body.size());
    h.th_log_cnt = static_cast<uint32_t>(entries.size());
    h.th_data_crc32 = build_crc32(body.data(), body.size());
    seal(h);
    bytes b = joined(h, body);
    b.resize(toc_log_record_len(sizeof h, body.size()));
    return b;
}

// The same log record with the 72-byte header of version 125 and older.
inline bytes old_log_record(uint32_t generation, const std::vector<log_entry> &entries)
{
    bytes rec = log_record(generation, entries);
    toc_header_t h;
    std::memcpy(&h, rec.data(), sizeof h);
    bytes old(TH_SIZE_OLD + h.th_toc_len);
    std::memcpy(old.data(), rec.data(), TH_SIZE_OLD);
    std::memcpy(old.data() + TH_SIZE_OLD, rec.data() + TH_SIZE, h.th_toc_len);
    const uint32_t version = TH_VER_CRC - 1;
    std::memcpy(old.data() + offsetof(toc_header_t, th_version), &version, sizeof version);
    return old;
}

} // namespace qor_toc_sample

#endif
