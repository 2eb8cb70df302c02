// Log records: the fill to 512 from the log start, records that wrap the
// circular area, and the entry walk kept inside th_toc_len.
#include <gtest/gtest.h>

#include <cstring>

#include "qor_toc_sample.h"
#include "toc_walk.h"

namespace {

namespace s = qor_toc_sample;

s::bytes filled(size_t n, uint8_t seed)
{
    // Byte i holds seed + i cut to eight bits, so b[0] is the seed itself and an entry can be told
    // apart by its first byte. n = 0 gives the empty data of a zero-length entry.
    s::bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

TEST(TocLog, RecordEndingOn512HasNoFill)
{
    // The header takes 100 bytes: 100 + 412 = 512 is exactly one block, while 413 gives 513 and
    // goes up to 1024.
    EXPECT_EQ(toc_log_record_len(100, 412), 512u);
    EXPECT_EQ(toc_log_record_len(100, 413), 1024u);
    EXPECT_EQ(toc_log_record_len(100, 0), 512u);
    // The sum must be formed in 64 bits. In 32 bits 100 + 0xFFFFFFFF would wrap to 99 and come out
    // as one block.
    EXPECT_GT(toc_log_record_len(100, 0xFFFFFFFFull), uint64_t{UINT32_MAX});
    // The entry's own 16-byte header counts too: 100 + 16 + 396 = 512.
    s::bytes rec = s::log_record(5, {{300, 0, filled(412 - 16, 1)}});
    EXPECT_EQ(rec.size(), 512u);
    EXPECT_EQ(toc_log_next_pos(TOC_LOG_LEN_SMALL, 1024, rec.size()), 1536u);
}

TEST(TocLog, FillIsZero)
{
    s::bytes rec = s::log_record(5, {{300, 0, filled(10, 1)}});
    ASSERT_EQ(rec.size(), 512u);
    for (size_t i = 100 + 16 + 10; i < rec.size(); i++)
        ASSERT_EQ(rec[i], 0) << i;
}

TEST(TocLog, RecordWrappingTheAreaReadsAsOne)
{
    // The area has eight blocks, 4096 bytes. The record needs 100 + 616 + 216 = 932 bytes, filled
    // to 1024. Placed at 3584, its first block takes the area's last 512 bytes and its second goes
    // to offset 0, so the next position is 3584 + 1024 - 4096 = 512.
    const uint32_t L = 8 * 512;
    s::bytes area(L, 0xCC);
    s::bytes rec = s::log_record(9, {{400, 200, filled(600, 2)}, {1200, 0, filled(200, 3)}});
    ASSERT_EQ(rec.size(), 1024u);
    const uint32_t pos = L - 512;
    ASSERT_EQ(toc_log_copy_in(area.data(), L, pos, rec.data(), rec.size()), 0);
    EXPECT_EQ(std::memcmp(area.data(), rec.data() + 512, 512), 0) << "second half at the area's start";
    EXPECT_EQ(toc_log_next_pos(L, pos, rec.size()), 512u);

    s::bytes back(rec.size());
    ASSERT_EQ(toc_log_copy_out(area.data(), L, pos, back.data(), back.size()), 0);
    EXPECT_EQ(back, rec);
    EXPECT_NE(toc_header_data_crc_valid(reinterpret_cast<const toc_header_t *>(back.data())), 0);
    toc_log_walk_t w;
    ASSERT_EQ(toc_log_walk_init(&w, back.data(), back.size()), TOC_WALK_OK);
    toc_log_ref_t e;
    ASSERT_EQ(toc_log_next(&w, &e), TOC_WALK_OK);
    EXPECT_EQ(e.offset, 400u);
    EXPECT_EQ(e.old_offset, 200u);
    EXPECT_EQ(e.len, 600u);
    ASSERT_EQ(toc_log_next(&w, &e), TOC_WALK_OK);
    EXPECT_EQ(e.offset, 1200u);
    EXPECT_EQ(e.data[0], 3);
    EXPECT_EQ(toc_log_next(&w, &e), TOC_WALK_END);

    // A position equal to L is already outside the area, and a length of L + 1 would overwrite its
    // own start. The source buffer holds just 1024 bytes, so the length has to be refused before
    // anything is copied.
    EXPECT_EQ(toc_log_copy_out(area.data(), L, L, back.data(), 1), -1);
    EXPECT_EQ(toc_log_copy_in(area.data(), L, 0, back.data(), L + 1), -1);
}

TEST(TocLog, EntryFormsAndCount)
{
    // The third member selects the V1 form, which has no old offset and reports 0 for it. Entries
    // are packed without alignment: the second starts at 100 + 16 + 5 = 121.
    s::bytes rec = s::log_record(3, {{100, 50, filled(5, 1)}, {200, 0, filled(3, 2), true}, {300, 0, {}}});
    toc_log_walk_t w;
    ASSERT_EQ(toc_log_walk_init(&w, rec.data(), rec.size()), TOC_WALK_OK);
    toc_log_ref_t e;
    ASSERT_EQ(toc_log_next(&w, &e), TOC_WALK_OK);
    EXPECT_EQ(e.struct_id, TLG_STRUCT_ID_V2);
    EXPECT_EQ(e.at, 100u);
    ASSERT_EQ(toc_log_next(&w, &e), TOC_WALK_OK);
    EXPECT_EQ(e.struct_id, TLG_STRUCT_ID_V1);
    EXPECT_EQ(e.offset, 200u);
    EXPECT_EQ(e.old_offset, 0u);
    EXPECT_EQ(e.len, 3u);
    EXPECT_EQ(e.at, 100u + 16 + 5);
    ASSERT_EQ(toc_log_next(&w, &e), TOC_WALK_OK);
    EXPECT_EQ(e.len, 0u);
    EXPECT_EQ(toc_log_next(&w, &e), TOC_WALK_END);
}

void set32(s::bytes &b, size_t off, uint32_t v)
{
    // memcpy is used because entries can start at odd offsets. The caller must keep off + 4 within
    // the buffer.
    std::memcpy(b.data() + off, &v, 4);
}

toc_walk_status_t walk_all(const s::bytes &rec, size_t avail)
{
    auto buf = s::exact(rec, avail);
    toc_log_walk_t w;
    toc_walk_status_t st = toc_log_walk_init(&w, buf.get(), avail);
    toc_log_ref_t e;
    // A failed init skips the loop, so its status is returned in the same way as the first error
    // or the end met by a later step.
    while (st == TOC_WALK_OK)
        st = toc_log_next(&w, &e);
    return st;
}

TEST(TocLog, EntryWalkStaysInsideTocLen)
{
    const s::bytes good = s::log_record(3, {{100, 0, filled(40, 1)}, {200, 0, filled(40, 2)}});
    // The second entry starts at 156 and its length field at 168. Intact, th_toc_len is 112, the
    // two entries without the header. A length of 41 passes that end by one byte although the fill
    // behind it is still inside the record.
    const size_t e2 = 100 + 16 + 40;
    struct row {
        const char *what;
        size_t off; // u32 to set; SIZE_MAX: none
        uint32_t value;
        size_t avail; // 0: the whole record
        toc_walk_status_t want;
    } rows[] = {
        {"intact", SIZE_MAX, 0, 0, TOC_WALK_END},
        {"entry passes th_toc_len", e2 + 12, 41, 0, TOC_WALK_ERR_SHORT},
        {"entry length 0xFFFFFFFF", e2 + 12, 0xFFFFFFFF, 0, TOC_WALK_ERR_SHORT},
        {"unknown entry id", e2, 0xFFF3, 0, TOC_WALK_ERR_ID},
        {"count beyond the entries", 48, 3, 0, TOC_WALK_ERR_SHORT},
        {"count 0xFFFFFFFF", 48, 0xFFFFFFFF, 0, TOC_WALK_ERR_SHORT},
        {"count below the entries", 48, 1, 0, TOC_WALK_END},
        {"th_toc_len beyond the bytes held", 4, 0xFFFFFFFF, 0, TOC_WALK_ERR_SHORT},
        {"th_toc_len cuts an entry", 4, 16 + 40 + 15, 0, TOC_WALK_ERR_SHORT},
        {"record cut before its entries end", SIZE_MAX, 0, 100 + 60, TOC_WALK_ERR_SHORT},
        {"header cut", SIZE_MAX, 0, 50, TOC_WALK_ERR_SHORT},
        {"wrong header magic", 0, 0x42444855, 0, TOC_WALK_ERR_ID},
        {"unknown version", 12, 1000, 0, TOC_WALK_ERR_ID},
    };
    // Each row edits its own copy of the good record, and no CRC is renewed after the edit, so the
    // expected statuses come from the walk's own bounds and id checks.
    for (const row &r : rows) {
        s::bytes rec = good;
        if (r.off != SIZE_MAX)
            set32(rec, r.off, r.value);
        EXPECT_EQ(walk_all(rec, r.avail ? r.avail : rec.size()), r.want) << r.what;
    }
}

TEST(TocLog, OldHeaderVersionPlacesEntriesAt72)
{
    // 72 bytes of header, 12 of V1 entry header and 4 of data make the 88.
    s::bytes old = s::old_log_record(3, {{100, 0, filled(4, 1), true}}); // 88 bytes in all
    toc_log_walk_t w;
    ASSERT_EQ(toc_log_walk_init(&w, old.data(), old.size()), TOC_WALK_OK);
    toc_log_ref_t e;
    ASSERT_EQ(toc_log_next(&w, &e), TOC_WALK_OK);
    EXPECT_EQ(e.at, 72u);
    EXPECT_EQ(e.len, 4u);
    // No data CRC at that version: nothing behind the 72 bytes is read as one.
    auto buf = s::exact(old);
    EXPECT_EQ(toc_header_data_crc_valid(reinterpret_cast<const toc_header_t *>(buf.get())), 0);
}

} // namespace
