// The record catalogue: every one of the 46 types framed, walked back and
// compared field by field through its struct; tails by their rules; the
// marker walk's errors; keys and the descriptors the describe output uses.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "qor_toc.h"
#include "qor_toc_sample.h"
#include "toc_catalogue.h"
#include "toc_walk.h"

namespace {

namespace s = qor_toc_sample;

// Sample records are framed as markers, walked back and compared with what went in, and their
// fields are read by two separate routes: through the struct by the row's read function, and from
// the raw bytes by decode, which uses the row's offset, size and bits. A wrong packing or table
// entry makes the two disagree. The smaller tests go through frame, which puts one record in an
// area of its own and returns the marker found there. A marker is an 8-byte header followed by the
// record, so expected offsets grow by 8 plus the record's length.
struct field_row {
    unsigned type;
    const char *path;
    // The bits are counted from the lowest of the size bytes. A bit_width of 0 would make decode
    // return 0 for any data, so a plain field needs its full width here.
    uint32_t offset, size, bit_first, bit_width;
    bool is_signed;
    uint64_t (*read)(const void *);
};
const field_row field_rows[] = {
#include "toc_fields_gen.inc"
};

// The field's value decoded from the record bytes by offset, little-endian.
uint64_t decode(const uint8_t *rec, const field_row &f)
{
    // The lowest byte comes first, so the bytes 44 33 22 11 give 0x11223344; size may be 8 at
    // most.
    uint64_t v = 0;
    for (uint32_t i = 0; i < f.size; i++)
        v |= uint64_t{rec[f.offset + i]} << (8 * i);
    // For a byte 0x21 with bit_first 4 and bit_width 4 this gives 2. A width of 64 skips the step,
    // since shifting a 64-bit value by 64 is undefined.
    if (f.bit_width < 64)
        v = (v >> f.bit_first) & ((uint64_t{1} << f.bit_width) - 1);
    // Spreads the sign bit so that the result equals a signed value widened to 64 bits: a 4-byte
    // -1 is 0xFFFFFFFF and becomes all ones. Eight-byte fields have nothing left to fill, and the
    // shift by 64 would be undefined.
    if (f.is_signed && f.size < 8 && (v >> (8 * f.size - 1)) & 1)
        v |= ~uint64_t{0} << (8 * f.size);
    return v;
}

unsigned type_count()
{
    unsigned n = 0;
    for (unsigned t = 0; t < LAST_TYPE; t++)
        n += s::is_type(t);
    return n;
}

TEST(TocRecords, CatalogueHoldsTheFortySixTypes)
{
    EXPECT_EQ(type_count(), 46u);
    // Numbers without a type must give null, so callers have to check before they use the
    // descriptor.
    for (unsigned t : {0u, 5u, 13u, 44u, 50u, 255u})
        EXPECT_EQ(toc_type_desc(t), nullptr) << t;
    std::set<std::string> names;
    for (unsigned t = 1; t < LAST_TYPE; t++)
        if (const toc_type_desc_t *d = toc_type_desc(t)) {
            // The set drops repeats, so the count of 46 below also proves that no two types share
            // a name.
            names.insert(d->tt_name);
            EXPECT_EQ(d->tt_type, t);
            // The fixed size is held in two tables, the layout and the rules, which must agree.
            EXPECT_EQ(d->tt_layout->ld_size, toc_type_rules[t].size) << d->tt_name;
        }
    EXPECT_EQ(names.size(), 46u);
    EXPECT_STREQ(toc_type_desc(PDCH_STATUS_TYPE)->tt_layout->ld_name, "toc_pd_chunk_status_v178");
    // This compares pointers: the two types share one layout object, not just equal ones.
    EXPECT_EQ(toc_type_desc(LOOP_VLUN_TYPE)->tt_layout, toc_type_desc(SET_VLUN_TYPE)->tt_layout);
}

// The parameter is the number of tail elements given to records whose type has a tail.
class AllTypes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(AllTypes, FramedWalkedBackAndComparedFieldByField)
{
    const uint32_t n = GetParam();
    s::bytes img = s::image(s::all_types_area(n, n));
    toc_marker_walk_t w;
    ASSERT_EQ(toc_image_walk_init(&w, img.data(), img.size()), TOC_WALK_OK);
    toc_marker_ref_t m;
    // seen counts markers and fields counts table rows, so a type or row that is passed over shows
    // up after the loop.
    unsigned seen = 0, fields = 0;
    size_t expect_off = TH_SIZE;
    unsigned t = 0;
    while (toc_marker_next(&w, &m) == TOC_WALK_OK) {
        // The area holds the types in rising order, so the next expected one is the next number
        // that is a type; holes such as 5 and 13 are stepped over.
        do
            t++;
        while (!s::is_type(t));
        SCOPED_TRACE(toc_type_desc(t)->tt_name);
        // The same arguments must give the same bytes as all_types_area used for this type, or the
        // comparison below fails.
        s::bytes rec = s::record(t, n, n + t);
        ASSERT_EQ(m.type, t);
        EXPECT_EQ(m.ver, 1);
        EXPECT_EQ(m.offset, expect_off);
        ASSERT_EQ(m.len, rec.size());
        EXPECT_EQ(std::memcmp(m.data, rec.data(), rec.size()), 0);
        // get_marker_length counts the 8-byte marker header, m.len does not.
        EXPECT_EQ(get_marker_length(m.tm), rec.size() + 8);
        ASSERT_NE(toc_record_as(&m, t), nullptr);
        toc_tail_t tail;
        ASSERT_EQ(toc_record_tail(&m, &tail), 0);
        EXPECT_EQ(tail.count, toc_type_rules[t].tail_rule == TOC_TAIL_NONE ? 0 : n);
        // The tail pointer is set to the end of the fixed part even when the count is 0.
        EXPECT_EQ(tail.data, m.data + toc_type_rules[t].size);
        for (const field_row &f : field_rows)
            if (f.type == t) {
                EXPECT_EQ(f.read(m.data), decode(m.data, f)) << f.path;
                fields++;
            }
        expect_off += 8 + rec.size();
        seen++;
    }
    // The loop stops at an error just as it does at the end. The full count, together with the
    // offset equal to the image's size, shows that it was the end.
    EXPECT_EQ(seen, 46u);
    EXPECT_EQ(expect_off, img.size());
    EXPECT_EQ(fields, std::size(field_rows)) << "every scalar field of every type was read";
}

// No tail at all, a single element and several.
INSTANTIATE_TEST_SUITE_P(Tails, AllTypes, ::testing::Values(0u, 1u, 7u));

// A record of `type` of exactly `len` bytes, framed, walked back.
struct framed {
    // m points into area, so the two are kept and returned together, and m must not be used once
    // that buffer is gone.
    s::bytes area;
    toc_marker_ref_t m{};
};

framed frame(unsigned type, const s::bytes &rec)
{
    framed f;
    s::put_marker(f.area, type, rec);
    toc_marker_walk_t w;
    toc_marker_walk_init(&w, f.area.data(), f.area.size(), 0);
    // A failure here is reported but doesn't stop the calling test, which still gets f.
    EXPECT_EQ(toc_marker_next(&w, &f.m), TOC_WALK_OK);
    return f;
}

// memcpy because off need not be aligned for T. The range isn't checked: off + sizeof v must lie
// within rec.
template <typename T>
void set_field(s::bytes &rec, size_t off, T v)
{
    std::memcpy(rec.data() + off, &v, sizeof v);
}

TEST(TocRecords, TailCounts)
{
    // A count comes from the record's length or from a count field, and is then cut to what fits.
    // PDCH with 8 + 8 * 2 + 7 = 31 bytes has 23 behind its fixed part, which is 2 whole entries of
    // 8. RMFAILEDIOS with 112 + 24 + 10 has 34, so the promised 1000 becomes 1.
    struct row {
        const char *what;
        unsigned type;
        uint32_t len;
        int64_t count_field; // written into the count field when the rule has one
        int want;            // -1: refused
    } rows[] = {
        {"PDCH of 8", PDCH_TYPE, 8, 0, 0},
        {"PDCH of 8 + 8n", PDCH_TYPE, 8 + 8 * 5, 0, 5},
        {"PDCH partial entry", PDCH_TYPE, 8 + 8 * 2 + 7, 0, 2},
        {"LD of 164", LD_TYPE, 164, 0, 0},
        {"LD of 164 + 4n", LD_TYPE, 164 + 4 * 9, 0, 9},
        {"VV_MEMB of 16", VV_MEMB_TYPE, 16, 0, 0},
        {"VV_MEMB of 22", VV_MEMB_TYPE, 22, 0, 1},
        {"VV_MEMB of 20", VV_MEMB_TYPE, 20, 0, 0},
        {"RMFAILEDIOS of 112", RMFAILEDIOS_TYPE, 112, 0, 0},
        {"RMFAILEDIOS as promised", RMFAILEDIOS_TYPE, 112 + 24 * 3, 3, 3},
        {"RMFAILEDIOS promising more than fits", RMFAILEDIOS_TYPE, 112 + 24 + 10, 1000, 1},
        {"RMFAILEDIOS negative count", RMFAILEDIOS_TYPE, 112 + 24 * 2, -1, 0},
        {"RMFAILEDIOS most negative", RMFAILEDIOS_TYPE, 112 + 24 * 2, INT32_MIN, 0},
        {"FAKE of 8", FAKE_TYPE, 8, 0, 0},
        {"FAKE as promised", FAKE_TYPE, 8 + 40, 40, 40},
        {"FAKE promising more than fits", FAKE_TYPE, 8 + 10, 65527, 10},
        {"FAKE count near 2^32", FAKE_TYPE, 8 + 10, 0xFFFFFFFFll, 10},
        {"short record", PD_TYPE, 291, 0, -1},
        {"short tail-count record", RMFAILEDIOS_TYPE, 111, 0, -1},
    };
    for (const row &r : rows) {
        s::bytes rec(r.len, 0x5A);
        const toc_type_rule &rule = toc_type_rules[r.type];
        // The field is written only if the record holds the whole fixed part, which the 111-byte
        // record doesn't. The cast keeps the bits, so -1 is stored as 0xFFFFFFFF: RMFAILEDIOS
        // takes it as negative and gives 0, while FAKE takes the same bits as a huge count and is
        // cut to the 10 bytes present.
        if ((rule.tail_rule == TOC_TAIL_COUNT || rule.tail_rule == TOC_TAIL_BYTES) && r.len >= rule.size)
            set_field(rec, rule.count_off, static_cast<uint32_t>(r.count_field));
        framed f = frame(r.type, rec);
        toc_tail_t tail;
        // A record shorter than its fixed part is refused by both calls, so no struct pointer
        // reaches past its end.
        if (r.want < 0) {
            EXPECT_EQ(toc_record_tail(&f.m, &tail), -1) << r.what;
            EXPECT_EQ(toc_record(&f.m), nullptr) << r.what;
            continue;
        }
        ASSERT_EQ(toc_record_tail(&f.m, &tail), 0) << r.what;
        EXPECT_EQ(tail.count, static_cast<uint32_t>(r.want)) << r.what;
        // Whatever the count field says, the tail must end inside the record; the product is taken
        // in 64 bits so that it can't wrap and hide an overrun.
        EXPECT_LE(uint64_t{tail.count} * tail.elem_size, r.len - rule.size) << r.what;
    }
}

TEST(TocRecords, OkvMapValueRunsToItsZeroWithinTheRecord)
{
    s::bytes empty(14, 0); // 13 bytes and the terminating zero
    framed f = frame(OKV_MAP_TYPE, empty);
    toc_tail_t tail;
    ASSERT_EQ(toc_record_tail(&f.m, &tail), 0);
    EXPECT_EQ(tail.count, 0u);

    // The 13 fixed bytes are non-zero, so a search for the zero that began too early would give a
    // wrong text instead of passing by chance.
    s::bytes value(13, 1);
    for (char c : std::string("blue"))
        value.push_back(static_cast<uint8_t>(c));
    value.push_back(0);
    value.push_back('x'); // bytes behind the zero are not part of the text
    f = frame(OKV_MAP_TYPE, value);
    ASSERT_EQ(toc_record_tail(&f.m, &tail), 0);
    // The count leaves out the zero, so it is 4 here.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(tail.data), tail.count), "blue");

    // All 17 bytes are 'v', so the record ends before a zero is found and the value has no valid
    // length.
    s::bytes unterminated(13 + 4, 'v');
    f = frame(OKV_MAP_TYPE, unterminated);
    EXPECT_EQ(toc_record_tail(&f.m, &tail), -1);
    EXPECT_NE(toc_record(&f.m), nullptr); // the fixed part is still readable
}

TEST(TocRecords, ChunkletStatusNibbles)
{
    s::bytes rec(16, 0);
    // One byte holds two fields: the low nibble 1 is tc_usage and the high nibble 2 is tc_kstate.
    rec[12] = 0x21;
    framed f = frame(PDCH_STATUS_TYPE, rec);
    auto *r = static_cast<const toc_pd_chunk_status_t *>(toc_record_as(&f.m, PDCH_STATUS_TYPE));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->tc_usage, 1u);
    EXPECT_EQ(r->tc_kstate, 2u); // cs_failed
}

TEST(TocRecords, PackedOffsetsTheTablesSpell)
{
    toc_vv_entry_t vv{};
    // The bytes of the value all differ, so one byte shows both the place and the order: the
    // lowest, 0x44, must be at the odd offset 135. Padding put in for alignment would move it.
    vv.tv_create_time = 0x11223344;
    vv.tv_compr_gc_kb = 0x0102030405060708ull;
    const auto *b = reinterpret_cast<const uint8_t *>(&vv);
    EXPECT_EQ(b[135], 0x44);
    EXPECT_EQ(b[2111], 0x08);
    // 2118 is 2111 + 7, the highest byte of the same field, so the field is a full eight bytes
    // wide.
    EXPECT_EQ(b[2118], 0x01);

    toc_hostins_entry_t hi{};
    hi.thi_sas_addr = 0x8877665544332211ull;
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&hi)[244], 0x11);

    toc_cluster_entry_t c{};
    c.tc_death_recn[2][5] = 0xCAFEF00D;
    uint32_t v;
    // A row is 8 words, 32 bytes, so [2][5] lies at 4 + 64 + 20 = 88; swapped indexes would put it
    // elsewhere.
    std::memcpy(&v, reinterpret_cast<const uint8_t *>(&c) + 4 + 32 * 2 + 4 * 5, 4);
    EXPECT_EQ(v, 0xCAFEF00Du);

    toc_pgr_entry_t p{};
    p.tr_lun_rsv.reg_count = 3;
    p.tr_lun_reg[15].init_wwn = 0xABCDull;
    const auto *pb = reinterpret_cast<const uint8_t *>(&p);
    EXPECT_EQ(pb[60 + 32], 3);
    // Element 15 is the last of the 16 registrations of 20 bytes, and init_wwn starts 12 bytes
    // into it: 96 + 300 + 12 = 408.
    EXPECT_EQ(pb[96 + 15 * 20 + 12], 0xCD);

    toc_okv_map_entry_t om{};
    om.key_id = 0x01020304;
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&om)[5], 0x04);
    toc_kh_entry_t kh{};
    kh.tkh_ip_flags = 0x7F;
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&kh)[276], 0x7F);
}

TEST(TocRecords, PgrRegistrationCountIsCappedAtSixteen)
{
    toc_pgr_entry_t p{};
    // Up to 16 the count comes back as stored. Above that it is cut to the number of elements in
    // tr_lun_reg, so that a loop over it stays inside the array even when the record holds a wild
    // count.
    for (uint16_t n : {0, 1, 16}) {
        p.tr_lun_rsv.reg_count = n;
        EXPECT_EQ(toc_pgr_valid_regs(&p), n);
    }
    p.tr_lun_rsv.reg_count = 17;
    EXPECT_EQ(toc_pgr_valid_regs(&p), 16u);
    p.tr_lun_rsv.reg_count = 0xFFFF;
    EXPECT_EQ(toc_pgr_valid_regs(&p), 16u);
}

TEST(TocRecords, FieldDescriptorsForTheDescribeOutput)
{
    // Finds a field by name in the type's layout, or null if there is none. The type itself must
    // exist, as its descriptor is used unchecked.
    auto field = [](unsigned type, const char *name) -> const toc_field_desc_t * {
        const toc_layout_desc_t *l = toc_type_desc(type)->tt_layout;
        for (uint32_t i = 0; i < l->ld_nfields; i++)
            if (std::strcmp(l->ld_fields[i].fd_name, name) == 0)
                return &l->ld_fields[i];
        return nullptr;
    };
    // The form decides how a field is printed: padding and gaps have TOC_PF_NONE, and the CHAP
    // secrets have a form of their own, apart from plain text.
    struct row {
        unsigned type;
        const char *name;
        uint16_t offset;
        toc_print_form_t form;
    } rows[] = {
        {PD_TYPE, "tp_wwn", 4, TOC_PF_WWN},
        {PD_TYPE, "tp_port2_lpid", 100, TOC_PF_OCTAL},
        {PD_TYPE, "tp_devid", 112, TOC_PF_TEXT},
        {PD_TYPE, "qor_pad", 170, TOC_PF_NONE},
        {H_DEF_TYPE, "thd_chap_secret", 264, TOC_PF_SECRET},
        {H_DEF_TYPE, "thd_target_chap_secret", 505, TOC_PF_SECRET},
        {H_DEF_TYPE, "thd_uuid", 536, TOC_PF_UUID},
        {H_INS_TYPE, "thi_ip_addr", 240, TOC_PF_IPV4},
        {RMFAILEDIOS_TYPE, "trmf_numfailedios", 104, TOC_PF_SIGNED},
        {VV_TYPE, "tv_create_time", 135, TOC_PF_DEC},
        {FCLOOP_TYPE, "qor_gap420", 420, TOC_PF_NONE},
    };
    for (const row &r : rows) {
        const toc_field_desc_t *f = field(r.type, r.name);
        ASSERT_NE(f, nullptr) << r.name;
        EXPECT_EQ(f->fd_offset, r.offset) << r.name;
        EXPECT_EQ(f->fd_form, r.form) << r.name;
    }
    const toc_field_desc_t *recn = field(CLUSTER_TYPE, "tc_death_recn");
    EXPECT_EQ(recn->fd_dim[0], 8);
    EXPECT_EQ(recn->fd_dim[1], 8);
    const toc_field_desc_t *reg = field(PGR_TYPE, "tr_lun_reg");
    // An array of structs is described by its element: 16 elements of 20 bytes from offset 96 end
    // at 416, and fd_layout leads to the fields inside one.
    EXPECT_EQ(reg->fd_kind, TOC_FK_STRUCT);
    EXPECT_EQ(reg->fd_offset, 96);
    EXPECT_EQ(reg->fd_elem_size, 20);
    EXPECT_EQ(reg->fd_dim[0], 16);
    EXPECT_STREQ(reg->fd_layout->ld_name, "toc_pr_reg_data_v134");
    // This holds tc_kstate, the high nibble, so its bits start at 4.
    const toc_field_desc_t *usage = field(PDCH_STATUS_TYPE, "tc_kstate");
    EXPECT_EQ(usage->fd_bit_first, 4);
    EXPECT_EQ(usage->fd_bit_width, 4);
    const toc_layout_desc_t *ld = toc_type_desc(LD_TYPE)->tt_layout;
    // The variable part of a record is described by ld_tail, apart from the fixed fields.
    ASSERT_NE(ld->ld_tail, nullptr);
    EXPECT_STREQ(ld->ld_tail->fd_layout->ld_name, "toc_rset_entry_v114");
}

TEST(TocRecords, ServerBuiltKeys)
{
    struct row {
        unsigned type;
        uint32_t off1, off2; // UINT32_MAX: the word is 0
        uint32_t size1, size2;
    } rows[] = {
        {PD_TYPE, 0, UINT32_MAX, 4, 0},
        {LD_TYPE, 0, UINT32_MAX, 4, 0},
        {VV_TYPE, 0, UINT32_MAX, 4, 0},
        {VVSG_TYPE, 0, UINT32_MAX, 4, 0},
        {LD_PATTERNTYPE, 0, UINT32_MAX, 4, 0},
        {PDCH_STATUS_TYPE, 0, 4, 2, 4},
        {PDCH_TYPE, 0, 4, 2, 4},
        {FAKE_TYPE, 0, UINT32_MAX, 4, 0},
        {H_INS_TYPE, 0, 4, 4, 4},                // our choice: serial, low word of the WWN
        {FEDERATION_TYPE, 32, UINT32_MAX, 4, 0}, // first four bytes of the UUID
    };
    for (const row &r : rows) {
        // The tail of 2 makes sure that a key is taken from the fixed part even when more data
        // follows.
        s::bytes rec = s::record(r.type, 2, 3);
        framed f = frame(r.type, rec);
        // Both words start at 0 because a key field may have only 2 bytes: 34 12 fills the low
        // half and gives 0x1234, and a row without a second field keeps 0.
        uint32_t w1 = 0, w2 = 0;
        std::memcpy(&w1, rec.data() + r.off1, r.size1);
        if (r.off2 != UINT32_MAX)
            std::memcpy(&w2, rec.data() + r.off2, r.size2);
        EXPECT_EQ(get_marker_id1(r.type, f.m.tm), w1) << r.type;
        EXPECT_EQ(get_marker_id2(r.type, f.m.tm), w2) << r.type;
        EXPECT_EQ(get_marker_id3(r.type, f.m.tm), 0u) << r.type;
    }
    // A VV record and its VVSG record of one volume share the first word.
    s::bytes vv = s::record(VV_TYPE, 0), vvsg = s::record(VVSG_TYPE, 0);
    set_field<uint32_t>(vv, 0, 77);
    set_field<uint32_t>(vvsg, 0, 77);
    EXPECT_EQ(get_marker_id1(VV_TYPE, frame(VV_TYPE, vv).m.tm),
              get_marker_id1(VVSG_TYPE, frame(VVSG_TYPE, vvsg).m.tm));
    // A record too short for its key field keys as 0; so do unindexed and unknown types.
    EXPECT_EQ(get_marker_id1(PD_TYPE, frame(PD_TYPE, s::bytes(2, 0xFF)).m.tm), 0u);
    EXPECT_EQ(get_marker_id1(EMPTY_TYPE, frame(EMPTY_TYPE, s::bytes(12, 0xFF)).m.tm), 0u);
    // The type passed in decides, not the one in the marker, which is a complete PD record here.
    EXPECT_EQ(get_marker_id1(5, frame(PD_TYPE, s::bytes(292, 0xFF)).m.tm), 0u);
}

TEST(TocRecords, VlunTypesTenAndElevenWithEqualBytesAreTwoRecords)
{
    s::bytes rec = s::record(LOOP_VLUN_TYPE, 0, 4);
    s::bytes area;
    s::put_marker(area, LOOP_VLUN_TYPE, rec);
    s::put_marker(area, HOST_VLUN_TYPE, rec);
    toc_marker_walk_t w;
    // The last argument is the area's place in the image. It is added to the offsets reported but
    // doesn't change where the walk reads.
    toc_marker_walk_init(&w, area.data(), area.size(), TH_SIZE);
    toc_marker_ref_t a, b, end;
    ASSERT_EQ(toc_marker_next(&w, &a), TOC_WALK_OK);
    ASSERT_EQ(toc_marker_next(&w, &b), TOC_WALK_OK);
    EXPECT_EQ(toc_marker_next(&w, &end), TOC_WALK_END);
    EXPECT_EQ(a.type, LOOP_VLUN_TYPE);
    EXPECT_EQ(b.type, HOST_VLUN_TYPE);
    EXPECT_NE(a.offset, b.offset);
    EXPECT_EQ(std::memcmp(a.data, b.data, rec.size()), 0);
    EXPECT_STRNE(toc_type_desc(a.type)->tt_name, toc_type_desc(b.type)->tt_name);
    // Keyed by different fields: port and LUN, host and LUN.
    EXPECT_NE(get_marker_id1(a.type, a.tm), get_marker_id1(b.type, b.tm));
}

TEST(TocRecords, RemovedRecordKeepsItsPlaceAsEmpty)
{
    s::bytes area;
    s::put_marker(area, PD_TYPE, s::record(PD_TYPE, 0));
    s::put_marker(area, LD_TYPE, s::record(LD_TYPE, 2));
    // Byte 4 of a marker is its type. The length is left alone, so the walk still steps over the
    // old 292 bytes and the LD record behind keeps its offset.
    area[4] = EMPTY_TYPE; // removal in place
    toc_marker_walk_t w;
    toc_marker_walk_init(&w, area.data(), area.size(), TH_SIZE);
    toc_marker_ref_t m;
    ASSERT_EQ(toc_marker_next(&w, &m), TOC_WALK_OK);
    EXPECT_EQ(m.type, EMPTY_TYPE);
    EXPECT_EQ(m.len, 292);
    EXPECT_EQ(m.offset, TH_SIZE);
    EXPECT_NE(toc_record_as(&m, EMPTY_TYPE), nullptr);
    ASSERT_EQ(toc_marker_next(&w, &m), TOC_WALK_OK);
    EXPECT_EQ(m.type, LD_TYPE);
    EXPECT_EQ(m.offset, TH_SIZE + 8 + 292);
}

TEST(TocWalk, Errors)
{
    s::bytes good;
    s::put_marker(good, CLOCK_TYPE, s::record(CLOCK_TYPE, 0));
    // The intact area is one marker of 20 bytes, 8 of header and 12 of record. Byte 6 is the low
    // byte of the length, so 13 there asks for one byte more than the area has; byte 7 is the high
    // byte.
    struct row {
        const char *what;
        size_t at; // byte to set
        uint8_t value;
        size_t cut; // bytes of the area to keep (0: all)
        toc_walk_status_t want;
    } rows[] = {
        {"intact", 0, 'T', 0, TOC_WALK_OK},
        {"wrong struct id", 0, 'X', 0, TOC_WALK_ERR_ID},
        {"type 0", 4, 0, 0, TOC_WALK_ERR_TYPE},
        {"type 5", 4, 5, 0, TOC_WALK_ERR_TYPE},
        {"type 13", 4, 13, 0, TOC_WALK_ERR_TYPE},
        {"type 44", 4, 44, 0, TOC_WALK_ERR_TYPE},
        {"type 50", 4, 50, 0, TOC_WALK_ERR_TYPE},
        {"type 255", 4, 255, 0, TOC_WALK_ERR_TYPE},
        {"record passes the end", 6, 13, 0, TOC_WALK_ERR_SHORT},
        {"tm_len 0xFFFF", 7, 0xFF, 0, TOC_WALK_ERR_SHORT},
        {"record cut", 0, 'T', 19, TOC_WALK_ERR_SHORT},
        {"marker header cut", 0, 'T', 7, TOC_WALK_ERR_SHORT},
    };
    for (const row &r : rows) {
        s::bytes area = good;
        area[r.at] = r.value;
        if (r.cut)
            area.resize(r.cut);
        // After resize the vector may still hold the cut bytes in its spare capacity, so the walk
        // is given a separate buffer made from area.
        auto buf = s::exact(area);
        toc_marker_walk_t w;
        toc_marker_walk_init(&w, buf.get(), area.size(), 0);
        toc_marker_ref_t m;
        EXPECT_EQ(toc_marker_next(&w, &m), r.want) << r.what;
        if (r.want != TOC_WALK_OK) {
            EXPECT_EQ(w.pos, 0u) << r.what << ": the walk stays on the culprit";
        }
    }
}

TEST(TocWalk, AllZeroMarkerEndsTheAreaEarly)
{
    s::bytes area;
    s::put_marker(area, CLOCK_TYPE, s::record(CLOCK_TYPE, 0));
    // 64 zero bytes are room for eight marker headers; the first of them must end the walk,
    // although bytes are left.
    area.resize(area.size() + 64, 0);
    toc_marker_walk_t w;
    toc_marker_walk_init(&w, area.data(), area.size(), 0);
    toc_marker_ref_t m;
    EXPECT_EQ(toc_marker_next(&w, &m), TOC_WALK_OK);
    EXPECT_EQ(toc_marker_next(&w, &m), TOC_WALK_END);
    // Zero id but a non-zero field is no end marker.
    area[20 + 4] = 1;
    // Start again from the front, as the first walk has already stopped.
    toc_marker_walk_init(&w, area.data(), area.size(), 0);
    EXPECT_EQ(toc_marker_next(&w, &m), TOC_WALK_OK);
    EXPECT_EQ(toc_marker_next(&w, &m), TOC_WALK_ERR_ID);
}

TEST(TocWalk, ImageWalkKeepsInsideTheBytesHeld)
{
    s::bytes img = s::image(s::all_types_area(1));
    toc_marker_walk_t w;
    EXPECT_EQ(toc_image_walk_init(&w, img.data(), img.size()), TOC_WALK_OK);
    // With one byte missing the header promises more than is held, and the walk is refused before
    // a marker is read.
    EXPECT_EQ(toc_image_walk_init(&w, img.data(), img.size() - 1), TOC_WALK_ERR_SHORT);
    EXPECT_EQ(toc_image_walk_init(&w, img.data(), 99), TOC_WALK_ERR_SHORT);
    img[0] = 'X';
    EXPECT_EQ(toc_image_walk_init(&w, img.data(), img.size()), TOC_WALK_ERR_ID);
    // Restore the id so that the length is the only thing wrong in the last check.
    img[0] = 'T';
    // The largest length there is: a check that added the header size in 32 bits would wrap to a
    // small number and accept it.
    set_field<uint32_t>(img, offsetof(toc_header_t, th_uncompressed_len), 0xFFFFFFFF);
    EXPECT_EQ(toc_image_walk_init(&w, img.data(), img.size()), TOC_WALK_ERR_SHORT);
}

} // namespace
