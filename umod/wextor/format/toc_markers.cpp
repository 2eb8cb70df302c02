// The marker walk and record access.  A marker is read only when its 8
// header bytes lie inside the span, and handed out only when its tm_len
// record bytes do too; records and tails are handed out only when tm_len
// holds them.
#include "toc_walk.h"

#include <cstring>

#include "toc_rules_gen.h"

namespace {

const toc_type_rule *rule_of(unsigned type)
{
    // The range test must come first, because type comes from the image and indexes the table.
    if (type >= LAST_TYPE || !toc_type_rules[type].assigned)
        return nullptr;
    return &toc_type_rules[type];
}

int64_t load_count(const uint8_t *p, const toc_type_rule &r)
{
    // Starting from zero lets a count narrower than four bytes fill just the low end of u on a
    // little-endian machine. Sign is applied to four-byte counts alone, so a narrower one comes
    // back non-negative.
    uint32_t u = 0;
    std::memcpy(&u, p + r.count_off, r.count_size);
    if (r.count_signed && r.count_size == 4)
        return static_cast<int32_t>(u);
    return u;
}

} // namespace

extern "C" void toc_marker_walk_init(toc_marker_walk_t *w, const void *span, size_t len, size_t origin)
{
    w->span = static_cast<const uint8_t *>(span);
    // A null span becomes an empty one, so the first toc_marker_next returns TOC_WALK_END.
    w->len = span == nullptr ? 0 : len;
    w->pos = 0;
    w->origin = origin;
}

extern "C" toc_walk_status_t toc_image_walk_init(toc_marker_walk_t *w, const void *image, size_t avail)
{
    // The walk is made empty before any check, so a caller that goes on after an error gets
    // TOC_WALK_END and no stale pointer.
    toc_marker_walk_init(w, nullptr, 0, TH_SIZE);
    if (image == nullptr || avail < TH_SIZE)
        return TOC_WALK_ERR_SHORT;
    toc_header_t h;
    std::memcpy(&h, image, sizeof h);
    if (h.th_struct_id != TH_STRUCT_ID)
        return TOC_WALK_ERR_ID;
    // The subtraction cannot wrap, since avail was found to be at least TH_SIZE above.
    if (h.th_uncompressed_len > avail - TH_SIZE)
        return TOC_WALK_ERR_SHORT;
    toc_marker_walk_init(w, static_cast<const uint8_t *>(image) + TH_SIZE, h.th_uncompressed_len, TH_SIZE);
    return TOC_WALK_OK;
}

extern "C" toc_walk_status_t toc_marker_next(toc_marker_walk_t *w, toc_marker_ref_t *out)
{
    size_t left = w->len - w->pos;
    if (left == 0)
        return TOC_WALK_END;
    if (left < TM_SIZE)
        return TOC_WALK_ERR_SHORT;
    const uint8_t *p = w->span + w->pos;
    toc_marker_t tm;
    std::memcpy(&tm, p, TM_SIZE);
    // An all-zero marker header is fill and ends the walk normally. It must be tested before the
    // struct id, which would otherwise report it as an error.
    if (tm.tm_struct_id == 0 && tm.tm_type == 0 && tm.tm_ver == 0 && tm.tm_len == 0)
        return TOC_WALK_END;
    if (tm.tm_struct_id != TM_STRUCT_ID)
        return TOC_WALK_ERR_ID;
    if (rule_of(tm.tm_type) == nullptr)
        return TOC_WALK_ERR_TYPE;
    // With 40 bytes left and 8 for the marker header, a tm_len of 32 passes and 33 fails. This
    // keeps pos from passing len, on which the subtraction at the top of the next call depends.
    if (tm.tm_len > left - TM_SIZE)
        return TOC_WALK_ERR_SHORT;
    // Walks run forward: start fetching the lines ahead (a prefetch never faults).
    __builtin_prefetch(p + 1024);
    // tm and data point into the span itself, so the reference is usable just as long as the span
    // is.
    out->tm = reinterpret_cast<const toc_marker_t *>(p);
    out->data = p + TM_SIZE;
    out->offset = w->origin + w->pos;
    out->type = tm.tm_type;
    out->ver = tm.tm_ver;
    out->len = tm.tm_len;
    w->pos += TM_SIZE + tm.tm_len;
    return TOC_WALK_OK;
}

extern "C" const void *toc_record(const toc_marker_ref_t *m)
{
    const toc_type_rule *r = rule_of(m->type);
    // A record longer than the fixed size is accepted, as the surplus is its tail.
    if (r == nullptr || m->len < r->size)
        return nullptr;
    return m->data;
}

extern "C" const void *toc_record_as(const toc_marker_ref_t *m, unsigned type)
{
    return m->type == type ? toc_record(m) : nullptr;
}

extern "C" int toc_record_tail(const toc_marker_ref_t *m, toc_tail_t *out)
{
    const toc_type_rule *r = rule_of(m->type);
    if (r == nullptr || m->len < r->size)
        return -1;
    uint32_t room = m->len - r->size;
    out->data = m->data + r->size;
    out->elem_size = r->tail_elem;
    out->count = 0;
    switch (r->tail_rule) {
    case TOC_TAIL_NONE: out->elem_size = 0; return 0;
    case TOC_TAIL_LEN: out->count = room / r->tail_elem; return 0;
    case TOC_TAIL_COUNT:
    case TOC_TAIL_BYTES: {
        int64_t want = load_count(m->data, *r);
        uint32_t fits = room / r->tail_elem;
        // The stored count is cut to what the record holds: a count of 5 with 24 bytes of room and
        // 8-byte elements gives 3, and a negative count gives 0.
        out->count = want <= 0 ? 0 : (want < fits ? static_cast<uint32_t>(want) : fits);
        return 0;
    }
    case TOC_TAIL_TEXT: {
        // The terminator must lie inside the record, so an empty tail fails too. The count leaves
        // the terminator out.
        const void *z = std::memchr(out->data, 0, room);
        if (z == nullptr)
            return -1;
        out->count = static_cast<uint32_t>(static_cast<const uint8_t *>(z) - out->data);
        return 0;
    }
    }
    return -1;
}

extern "C" uint32_t toc_pgr_valid_regs(const toc_pgr_entry_t *r)
{
    uint16_t n = r->tr_lun_rsv.reg_count;
    // The number of slots comes from the array itself, so a stored reg_count above it cannot lead
    // a caller past the last registration.
    const uint16_t slots = sizeof r->tr_lun_reg / sizeof r->tr_lun_reg[0];
    return n > slots ? slots : n;
}
