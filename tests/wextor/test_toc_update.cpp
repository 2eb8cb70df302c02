// Applying an update to the image and index without the memory log: the
// log record of each kind of entry (decoded with the log walk and replayed
// onto the image as it was, which must give the new image), the refusals
// of malformed or unsafe updates (nothing changed), the fit check, the
// RAID-set carry-over, compaction and growth of the image buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qor_print.h"
#include "qor_status.h"
#include "qor_toc.h"
#include "toc_index.h"
#include "toc_update.h"
#include "toc_walk.h"

namespace {

// One global is shared by the whole program, so whatever a test leaves in it lasts until the next
// SetUp clears it.
toc_info_t &ti = sys_tocinfo;

// A marker's bytes: header, record and tail.
template <class Rec>
std::vector<uint8_t> marker(int type, const Rec &r, size_t tail = 0, uint8_t fill = 0)
{
    // The fill reaches the tail alone, since the header and record are copied over the start.
    // tm_len leaves out the 8-byte marker header and is 16 bits wide, so record and tail together
    // must stay below 65,536 bytes.
    std::vector<uint8_t> m(TM_SIZE + sizeof(Rec) + tail, fill);
    toc_marker_t h{TM_STRUCT_ID, static_cast<uint8_t>(type), 0, static_cast<uint16_t>(sizeof(Rec) + tail)};
    memcpy(m.data(), &h, TM_SIZE);
    memcpy(m.data() + TM_SIZE, &r, sizeof(Rec));
    return m;
}

// A marker of 16 + data_len bytes: marker header, id and length, then the fill. With 40 data bytes
// it is 56 bytes long and its tm_len is 48.
std::vector<uint8_t> fake(uint32_t id, uint32_t data_len, uint8_t fill = 0xAB)
{
    toc_fake_entry_t f{id, data_len};
    return marker(FAKE_TYPE, f, data_len, fill);
}

// An update under construction.
struct Update {
    std::vector<uint8_t> bytes;
    Update &put(const std::vector<uint8_t> &m, uint32_t flags = 0)
    {
        // The key is taken from the marker itself, so entries made here agree with their marker.
        // Tests that need a mismatch call raw() instead.
        const auto *tm = reinterpret_cast<const toc_marker_t *>(m.data());
        uint32_t id[3] = {get_marker_id1(tm->tm_type, tm), get_marker_id2(tm->tm_type, tm),
                          get_marker_id3(tm->tm_type, tm)};
        return raw(tm->tm_type, id, flags, m);
    }
    // An entry without marker bytes, that is with a marker_length of 0, is a removal of the key.
    Update &remove(int type, uint32_t a, uint32_t b = 0, uint32_t c = 0)
    {
        uint32_t id[3] = {a, b, c};
        return raw(type, id, 0, {});
    }
    // Appends the 24-byte entry head and then the marker, without checking that type, key and
    // length agree, which lets the refusal tests build malformed entries. Returning a reference
    // allows chaining, and makes a temporary Update usable where build() wants an lvalue.
    Update &raw(int type, const uint32_t *id, uint32_t flags, const std::vector<uint8_t> &m)
    {
        mcts_updatetoc_marker_t e{};
        e.type = static_cast<uint8_t>(type);
        memcpy(e.id, id, sizeof e.id);
        e.special_case = flags;
        e.marker_length = static_cast<uint32_t>(m.size());
        const auto *p = reinterpret_cast<const uint8_t *>(&e);
        bytes.insert(bytes.end(), p, p + sizeof e);
        bytes.insert(bytes.end(), m.begin(), m.end());
        return *this;
    }
};

// One decoded entry of the log record. The data is a copy, because the record it was read from is
// freed by the next build().
struct Entry {
    uint32_t offset, old_offset, len;
    std::vector<uint8_t> data;
};

// build() leaves the image as it was in before_ and the log record in rec_ and len_. header() and
// replayed() read these, so they speak of the latest build() alone, and header() is null after a
// refused one.
class TocUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without timestamps the printed lines can be compared as whole strings.
        qor_print_use_timestamp = 0;
        // The index and the image are released first, because the clearing below wipes the
        // pointers to them.
        toc_index_free(&ti);
        free(ti.ti_toc);
        // Two clears with a gap: everything before ti_mem_log and everything from ti_last_log_pos
        // on. What lies between keeps its value, so a member moved into that gap would no longer
        // be reset between tests.
        memset(static_cast<void *>(&ti), 0, offsetof(toc_info_t, ti_mem_log));
        memset(static_cast<void *>(&ti.ti_last_log_pos), 0,
               sizeof(toc_info_t) - offsetof(toc_info_t, ti_last_log_pos));
        toc_info_init(&ti, 0);
        // Zeroed memory gives an empty marker area. The size of 8,388,608 bytes also matters to
        // the growth test, which writes slightly more than that.
        ti.ti_toc = static_cast<toc_header_t *>(calloc(1, 8388608));
        ti.ti_toc_alloc_size = 8388608;
        ti.ti_toc->th_struct_id = TH_STRUCT_ID;
        ti.ti_toc->th_version = TH_VER_LATEST;
        ti.ti_toc->th_generation = 10;
    }
    // The flag is global to the update code. Resetting it here also covers a test that an ASSERT
    // ended while the flag was set.
    void TearDown() override { toc_update_from_caller(0); }

    // Applies an update; the record's entries decoded by the log walk.
    status_t build(Update &u, std::vector<Entry> *entries = nullptr, std::string *text = nullptr)
    {
        // The snapshot has to be taken before the call, which changes the image in place. It holds
        // the header and the marker area.
        before_.assign(reinterpret_cast<uint8_t *>(ti.ti_toc),
                       reinterpret_cast<uint8_t *>(ti.ti_toc) + TH_SIZE + ti.ti_toc->th_uncompressed_len);
        char erbuf[TOC_UPD_ERBUF_LEN] = {};
        // The pointer is cleared along with the free, so that a refused update can be recognised
        // by rec_ still being null.
        free(rec_);
        rec_ = nullptr;
        status_t s =
            build_toc_log(&ti, u.bytes.data(), static_cast<uint32_t>(u.bytes.size()), &rec_, &len_, erbuf);
        if (text)
            *text = erbuf;
        if (s != TE_PASS || entries == nullptr)
            return s;
        toc_log_walk_t w;
        EXPECT_EQ(toc_log_walk_init(&w, rec_, len_), TOC_WALK_OK);
        toc_log_ref_t r;
        // Entries are appended and the vector is not cleared first. The count check below
        // therefore holds only if the caller passes an empty vector.
        while (toc_log_next(&w, &r) == TOC_WALK_OK)
            entries->push_back({r.offset, r.old_offset, r.len, std::vector<uint8_t>(r.data, r.data + r.len)});
        EXPECT_EQ(entries->size(), header()->th_log_cnt);
        return s;
    }
    const toc_header_t *header() const { return reinterpret_cast<const toc_header_t *>(rec_); }
    // The image before the update with the record's entries copied in.
    std::vector<uint8_t> replayed(const std::vector<Entry> &es) const
    {
        // The entries are applied in the record's order, so a later one wins where two overlap.
        // Additions lie past the old end, and for them the image is extended with zeros.
        std::vector<uint8_t> img = before_;
        for (const Entry &e : es) {
            if (img.size() < e.offset + e.len)
                img.resize(e.offset + e.len, 0);
            memcpy(img.data() + e.offset, e.data.data(), e.len);
        }
        return img;
    }
    std::vector<uint8_t> image_now() const
    {
        auto *p = reinterpret_cast<const uint8_t *>(ti.ti_toc);
        return std::vector<uint8_t>(p + TH_SIZE, p + TH_SIZE + ti.ti_toc->th_uncompressed_len);
    }
    // Returns 0 for a key that is not in the index. That cannot be mistaken for a place, since
    // markers start behind the header at TH_SIZE.
    uint32_t loc(int type, uint32_t a, uint32_t b = 0, uint32_t c = 0)
    {
        uint32_t id[3] = {a, b, c};
        return get_toc_location(&ti, type, id);
    }
    // A failed ASSERT in here ends store() alone; the calling test goes on with the image as it
    // is.
    void store(Update u) { ASSERT_EQ(build(u), TE_PASS); }
    ~TocUpdate() override { free(rec_); }

    std::vector<uint8_t> before_;
    uint8_t *rec_ = nullptr;
    uint32_t len_ = 0;
};

// The replayed image equals the new one, byte for byte, over the marker area.
void expect_replay_matches(const std::vector<uint8_t> &replayed, const std::vector<uint8_t> &now)
{
    // The header is left out of the comparison, because replaying the entries does not bring the
    // old header up to date. The size check comes first so that memcmp stays inside the replayed
    // image.
    ASSERT_GE(replayed.size(), TH_SIZE + now.size());
    EXPECT_EQ(0, memcmp(replayed.data() + TH_SIZE, now.data(), now.size()));
}

TEST_F(TocUpdate, RecordsOfEachKindOfEntry)
{
    store(Update().put(fake(1, 40)).put(fake(2, 40)));
    const uint32_t first = loc(FAKE_TYPE, 1), second = loc(FAKE_TYPE, 2);
    ASSERT_EQ(first, TH_SIZE);
    ASSERT_EQ(second, TH_SIZE + TM_SIZE + 8 + 40);
    // The offset just past both markers, TH_SIZE + 112, is where the next addition goes. All
    // offsets expected below are worked out from this starting layout.
    const uint32_t end = TH_SIZE + ti.ti_toc->th_uncompressed_len;

    struct Case {
        const char *name;
        Update update;
        std::vector<std::pair<uint32_t, uint32_t>> want; // (offset, length) of each entry
    };
    // The cases run one after another on the same image, so a new case that adds or moves a marker
    // changes what the later ones find.
    std::vector<Case> cases;
    cases.push_back({"same length replacement", Update().put(fake(1, 40, 0xCD)), {{first, 56}}});
    // Marker 2 grows from 56 to 76 bytes and no longer fits its place. The removal logs just 20
    // bytes at the old offset, not the whole marker, and the new marker of 8 + 8 + 60 bytes is
    // logged at the end.
    cases.push_back({"other length: removal then addition at the end",
                     Update().put(fake(2, 60, 0xEE)),
                     {{second, 20}, {end, 76}}});
    // Removing a key that is not there is not an error. It logs no entry, yet the generation goes
    // up as for any accepted update.
    cases.push_back({"missing key removed", Update().remove(FAKE_TYPE, 99), {}});
    cases.push_back({"empty update", Update(), {}});
    cases.push_back({"removal", Update().remove(FAKE_TYPE, 1), {{first, 20}}});
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t gen = ti.ti_toc->th_generation;
        std::vector<Entry> es;
        ASSERT_EQ(build(c.update, &es), TE_PASS);
        EXPECT_EQ(ti.ti_toc->th_generation, gen + 1);
        EXPECT_EQ(header()->th_generation, gen + 1);
        ASSERT_EQ(es.size(), c.want.size());
        for (size_t i = 0; i < es.size(); i++) {
            EXPECT_EQ(es[i].offset, c.want[i].first) << i;
            EXPECT_EQ(es[i].len, c.want[i].second) << i;
        }
        // This is the point of the record: old image plus entries must give the new image,
        // whatever shortcuts the entries take.
        expect_replay_matches(replayed(es), image_now());
        EXPECT_EQ(header()->th_mtoc_len, ti.ti_toc->th_uncompressed_len);
        EXPECT_TRUE(toc_header_crc_valid(header()));
        EXPECT_TRUE(toc_header_data_crc_valid(header()));
    }
    EXPECT_EQ(toc_marker_at(&ti, first)->tm_type, EMPTY_TYPE);
    EXPECT_EQ(loc(FAKE_TYPE, 1), 0u);
    EXPECT_EQ(loc(FAKE_TYPE, 2), end);
    // Each removed marker was 56 bytes long and counts for 48, without its 8-byte marker header.
    EXPECT_EQ(ti.ti_toc->th_toc_empty_len, 48u + 48u) << "both removed records' bytes stay behind";
}

TEST_F(TocUpdate, RecordLengthsAndLogUsed)
{
    // 412 entry bytes (16 + a 396-byte marker) fill one block, 413 two.
    for (auto [tail, want] : {std::pair{380u, 512u}, {381u, 1024u}}) {
        uint32_t used = ti.ti_toc->th_log_used;
        std::vector<Entry> es;
        ASSERT_EQ(build(Update().put(fake(tail, tail)), &es), TE_PASS);
        // 16 bytes of log entry head, 16 of marker header and fake record, then the tail. With the
        // 100-byte header, 412 bytes make exactly 512, while 413 make 513 and need a second block.
        EXPECT_EQ(header()->th_toc_len, 16 + 16 + tail);
        EXPECT_EQ(len_, want);
        // The log is charged with the padded length of the record, not with the length of its
        // data.
        EXPECT_EQ(ti.ti_toc->th_log_used, used + want);
        EXPECT_EQ(header()->th_log_used, used + want);
    }
}

TEST_F(TocUpdate, DefaultStatusRecordIsNotStored)
{
    // Usage 0, state 0 and the origin -2 / 0xFFFFFFF2 say no more than a missing record does. Such
    // an update passes and raises the generation, but leaves no marker and no log entry.
    toc_pd_chunk_status_t st{};
    st.tc_pdid = 3;
    st.tc_init_pdid = static_cast<int16_t>(0xFFFE);
    st.tc_pdpos = 7;
    st.tc_init_pdpos = 0xFFFFFFF2u;
    uint32_t gen = ti.ti_toc->th_generation;
    std::vector<Entry> es;
    ASSERT_EQ(build(Update().put(marker(PDCH_STATUS_TYPE, st)), &es), TE_PASS);
    EXPECT_TRUE(es.empty());
    EXPECT_EQ(ti.ti_toc->th_generation, gen + 1);
    EXPECT_EQ(ti.ti_toc->th_uncompressed_len, 0u);
    st.tc_init_pdid = 5; // not default: stored
    ASSERT_EQ(build(Update().put(marker(PDCH_STATUS_TYPE, st)), &es), TE_PASS);
    EXPECT_EQ(es.size(), 1u);
    // The key of a status record is the disk and the chunklet's position, here 3 and 7.
    EXPECT_NE(loc(PDCH_STATUS_TYPE, 3, 7), 0u);
}

// A chunklet map of disk 2 from position 0.
std::vector<uint8_t> pdch_map(const std::vector<toc_pd_chunk_v60> &chunks)
{
    // The map starts with 8 bytes, disk and first position, followed by 8 bytes for each chunklet.
    // It is packed so that the copy below lands exactly behind it; four chunklets give a marker of
    // 8 + 8 + 32 = 48 bytes.
    struct __attribute__((packed)) {
        uint16_t pdid = 2, pad = 0;
        uint32_t first = 0;
    } head;
    auto m = marker(PDCH_TYPE, head, chunks.size() * 8);
    memcpy(m.data() + TM_SIZE + 8, chunks.data(), chunks.size() * 8);
    return m;
}

TEST_F(TocUpdate, FlagsOneTwoAndFour)
{
    const toc_pd_chunk_v60 unused{NODSK, 0, 0, {0}};
    // Chunklets 0 and 2 belong to logical disk 5, while 1 and 3 are free.
    store(Update().put(pdch_map({{5, 0, 0, {0}}, unused, {5, 2, 0, {0}}, unused})));
    const uint32_t map = loc(PDCH_TYPE, 2, 0);
    ASSERT_NE(map, 0u);

    // Flag 4: entries flagged 0x20 keep the stored entry.
    std::vector<toc_pd_chunk_v60> next = {{6, 0, 0x20, {0}}, {6, 1, 0, {0}}, {6, 2, 0x20, {0}}, unused};
    std::vector<Entry> es;
    ASSERT_EQ(build(Update().put(pdch_map(next), TOC_UPD_PARTIAL_MAP), &es), TE_PASS);
    // The map has the same length as before and is replaced where it stands, so the offset found
    // earlier is still good.
    const auto *pc = reinterpret_cast<const toc_pd_chunk_list_t *>(toc_marker_at(&ti, map)->tm_data);
    EXPECT_EQ(pc->tc_chunks[0].tc_ldid, 5u);
    EXPECT_EQ(pc->tc_chunks[1].tc_ldid, 6u);
    EXPECT_EQ(pc->tc_chunks[2].tc_ldid, 5u);
    // The log must have the merged map, not the one sent, or a replay would put disk 6 into
    // chunklets 0 and 2.
    expect_replay_matches(replayed(es), image_now());

    // Flag 1: a new status record of a chunklet in use gets state 1; a
    // replacement keeps the stored state and takes the entry's usage.
    toc_pd_chunk_status_t st{};
    st.tc_pdid = 2;
    st.tc_pdpos = 1;
    st.tc_usage = 1;
    // The state sent is a decoy: neither this 7 nor the later 9 may show up in the stored record.
    st.tc_kstate = 7;
    ASSERT_EQ(build(Update().put(marker(PDCH_STATUS_TYPE, st), TOC_UPD_CARRY_STATE)), TE_PASS);
    const uint32_t sloc = loc(PDCH_STATUS_TYPE, 2, 1);
    ASSERT_NE(sloc, 0u);
    // Byte 12 packs the usage in its low half and the state in its high half, so 0x11 is usage 1
    // with state 1, and 0x13 below is usage 3 with that state kept.
    EXPECT_EQ(toc_marker_at(&ti, sloc)->tm_data[12], 0x11);
    st.tc_usage = 3;
    st.tc_kstate = 9;
    ASSERT_EQ(build(Update().put(marker(PDCH_STATUS_TYPE, st), TOC_UPD_CARRY_STATE)), TE_PASS);
    EXPECT_EQ(toc_marker_at(&ti, sloc)->tm_data[12], 0x13);

    // Flag 2 from the server: the place is logged, the bytes stay as stored.
    toc_marker_at(&ti, sloc)->tm_data[12] = 0x21;
    st.tc_usage = 4;
    // build() appends, so the entry of the earlier update has to go before this one is counted.
    es.clear();
    ASSERT_EQ(build(Update().put(marker(PDCH_STATUS_TYPE, st), TOC_UPD_KEEP_STORED), &es), TE_PASS);
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].offset, sloc);
    // 0x21 was written straight into the image. Finding it in the log, and not the usage 4 that
    // was sent, shows that the logged bytes were taken from the stored marker.
    EXPECT_EQ(es[0].data[TM_SIZE + 12], 0x21);
    EXPECT_EQ(toc_marker_at(&ti, sloc)->tm_data[12], 0x21);
}

TEST_F(TocUpdate, AdditionsDuringACheckpoint)
{
    store(Update().put(fake(1, 8)));
    // Sets up a checkpoint by hand. The current index becomes the old one, a fresh one is started
    // and marker 1 is entered in it again, so the marker is known to both. This must come before
    // the flag is set and the update is built.
    cycle_location_hashtables(&ti);
    init_toc_locations(&ti);
    add_toc_location(&ti, toc_marker_at(&ti, TH_SIZE), TH_SIZE, 0);
    ti.ti_checkpoint_in_progress = 1;
    ti.ti_old_base_tocgen = 9;
    // Read before the update, because adding a marker moves the old image's size on.
    const uint32_t old_size = ti.ti_old_toc_size;
    std::vector<Entry> es;
    ASSERT_EQ(build(Update().put(fake(2, 8)).put(fake(1, 8, 0x11)), &es), TE_PASS);
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[0].old_offset, old_size + TH_SIZE) << "a new marker's place in the old image";
    EXPECT_EQ(es[1].old_offset, TH_SIZE) << "a replaced marker's old offset";
    uint32_t id[3] = {2, 0, 0};
    EXPECT_EQ(get_old_toc_location(&ti, FAKE_TYPE, id), old_size + TH_SIZE);
    // The old image grows by the whole new marker: 8 + 8 + 8 = 24 bytes. The replaced marker adds
    // nothing.
    EXPECT_EQ(ti.ti_old_toc_size, old_size + 24);
    EXPECT_EQ(header()->th_old_base_tocgen, 9u);
    EXPECT_EQ(ti.ti_unsafe_to_checkpoint, 1u);
}

TEST_F(TocUpdate, RefusedUpdatesChangeNothing)
{
    toc_pd_chunk_v60 used{5, 0, 0, {0}};
    toc_pd_entry_t disk2{};
    disk2.tp_id = 2;
    disk2.tp_num_chunklets = 4;
    // The starting point of the cases: disk 2 with four chunklets, all in logical disk 5, and one
    // fake marker. The status record of chunklet 3 stored next is what later blocks the removal of
    // the map.
    store(Update().put(marker(PD_TYPE, disk2)).put(pdch_map({used, used, used, used})).put(fake(1, 8)));
    toc_pd_chunk_status_t st{};
    st.tc_pdid = 2;
    st.tc_pdpos = 3;
    st.tc_usage = 1;
    st.tc_kstate = 1;
    store(Update().put(marker(PDCH_STATUS_TYPE, st)));
    ASSERT_NE(loc(PDCH_STATUS_TYPE, 2, 3), 0u);

    // Returns a copy with one byte changed. In a marker, byte 0 belongs to the struct id, byte 4
    // is the type and byte 6 is the low byte of tm_len.
    auto with = [](std::vector<uint8_t> m, size_t at, uint8_t v) {
        m[at] = v;
        return m;
    };
    toc_pd_entry_t pd{};
    pd.tp_id = 4096;
    toc_vv_entry_t vv{};
    vv.tv_id = 77;
    toc_vvsg_entry_t sg{};
    sg.tg_id = 78;
    uint32_t id1[3] = {1, 0, 0}, id5[3] = {5, 0, 0};
    const uint32_t caller = 1u << 31; // marks the cases sent by the update call
    // flags is used for the caller bit alone; update flags go into the entries themselves. A null
    // text means that just the start of the general message is checked.
    struct Case {
        const char *name;
        Update update;
        uint32_t flags;
        const char *text;
    };
    std::vector<uint8_t> f = fake(1, 8);
    std::vector<Case> cases;
    cases.push_back({"entry head cut",
                     [] {
                         Update u;
                         // 10 bytes are less than one 24-byte entry head.
                         u.bytes.resize(10);
                         return u;
                     }(),
                     0, nullptr});
    cases.push_back({"marker past the end",
                     [&] {
                         Update u = Update().put(f);
                         // marker_length still says 24, but 23 bytes follow.
                         u.bytes.pop_back();
                         return u;
                     }(),
                     0, nullptr});
    // tm_len goes from 16 to 9, while the entry still announces 24 bytes.
    cases.push_back({"length not tm_len + 8", Update().raw(FAKE_TYPE, id1, 0, with(f, 6, 9)), 0, nullptr});
    cases.push_back({"type not tm_type", Update().raw(VAR_TYPE, id1, 0, f), 0, nullptr});
    cases.push_back({"key not the marker's", Update().raw(FAKE_TYPE, id5, 0, f), 0, nullptr});
    cases.push_back({"no marker id", Update().raw(FAKE_TYPE, id1, 0, with(f, 0, 0)), 0, nullptr});
    std::vector<uint8_t> shorter(f.begin(), f.begin() + 12);
    // tm_len 4 and the marker length of 12 agree here, so the lengths are consistent and what is
    // wrong is a record shorter than the 8 bytes a fake entry needs.
    shorter[6] = 4;
    uint32_t id0[3] = {0, 0, 0};
    cases.push_back({"record shorter than its layout", Update().raw(FAKE_TYPE, id0, 0, shorter), 0, nullptr});
    for (int type : {0, 5, 13, 44, 50}) {
        // The type byte in the marker is changed along with the entry's type, so that the missing
        // handler is the reason and not a mismatch between the two.
        cases.push_back({"type without handler",
                         Update().raw(type, id1, 0, with(f, 4, static_cast<uint8_t>(type))), 0, nullptr});
        cases.push_back({"removal of a type without handler", Update().raw(type, id1, 0, {}), 0, nullptr});
    }
    cases.push_back({"disk id 4096", Update().put(marker(PD_TYPE, pd)), 0, nullptr});
    cases.push_back({"flag 1 off a status record", Update().put(f, TOC_UPD_CARRY_STATE), 0, nullptr});
    cases.push_back({"flag 4 off a map", Update().put(f, TOC_UPD_PARTIAL_MAP), 0, nullptr});
    // A partial map is merged chunklet by chunklet with the stored one, so one chunklet against
    // four is refused.
    cases.push_back({"flag 4 on a map of another length", Update().put(pdch_map({used}), TOC_UPD_PARTIAL_MAP),
                     0, nullptr});
    cases.push_back({"map removed before its status records", Update().remove(PDCH_TYPE, 2, 0), 0, nullptr});
    cases.push_back({"flag 2 from a caller", Update().put(f, TOC_UPD_KEEP_STORED), caller, nullptr});
    // The set that follows has id 78. A VV needs a set of its own id behind it, as the accepted
    // update after the loop shows with 77.
    cases.push_back({"VV with another set", Update().put(marker(VV_TYPE, vv)).put(marker(VVSG_TYPE, sg)), 0,
                     "Attempted to add VV 77 without a corresponding VVSG_TYPE marker."});
    cases.push_back({"VV last", Update().put(fake(3, 8)).put(marker(VV_TYPE, vv)), 0,
                     "Attempted to add VV 77 without a corresponding VVSG_TYPE marker."});
    // The bad entry starts at 48, behind a 24-byte head and a 24-byte marker. The good entry
    // before it must leave no trace, so the whole update has to be judged before the image is
    // touched.
    cases.push_back({"a good entry then a bad one", Update().put(fake(9, 8)).raw(FAKE_TYPE, id5, 0, f), 0,
                     "Invalid TOC update entry at offset 48."});
    // Status records the handler would stop on, judged by the maps as the
    // entries before them leave them.
    auto status = [](uint16_t pdid, uint32_t pos, uint8_t usage, uint8_t state) {
        toc_pd_chunk_status_t cs{};
        cs.tc_pdid = pdid;
        cs.tc_pdpos = pos;
        cs.tc_usage = usage & 0xF;
        cs.tc_kstate = state & 0xF;
        return marker(PDCH_STATUS_TYPE, cs);
    };
    const toc_pd_chunk_v60 unused{NODSK, 0, 0, {0}};
    cases.push_back(
        {"status without a state in a logical disk", Update().put(status(2, 1, 1, cs_none)), 0,
         "Invalid TOC update entry at offset 0: chunklet status of PD 2 CH 1 with usage 1 and state 0."});
    cases.push_back({"status available in a logical disk", Update().put(status(2, 1, 0, 1)), 0, nullptr});
    cases.push_back({"status in use of a chunklet of no map", Update().put(status(7, 0, 1, 1)), 0, nullptr});
    // The stored map still has chunklet 1 in logical disk 5, but the map earlier in the same
    // update frees it, and that is what counts for the status.
    cases.push_back({"status in use of a chunklet the update frees",
                     Update().put(pdch_map({used, unused, used, used})).put(status(2, 1, 1, 1)), 0, nullptr});
    cases.push_back({"status in use after the disk's record went",
                     Update().remove(PDCH_STATUS_TYPE, 2, 3).remove(PD_TYPE, 2).put(status(2, 0, 1, 1)), 0,
                     nullptr});
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, so the caller flag of one does not carry over to the next.
        toc_update_from_caller((c.flags & caller) != 0);
        // Comparing the whole marker area catches a change that an unchanged generation would
        // hide.
        std::vector<uint8_t> img = image_now();
        uint32_t gen = ti.ti_toc->th_generation;
        std::string text;
        EXPECT_EQ(build(c.update, nullptr, &text), TE_INVALID);
        EXPECT_EQ(rec_, nullptr);
        EXPECT_EQ(ti.ti_toc->th_generation, gen);
        EXPECT_EQ(image_now(), img);
        // rfind with position 0 is a test for a prefix, so the offset that follows in the message
        // is left open.
        if (c.text)
            EXPECT_EQ(text, c.text);
        else
            EXPECT_EQ(text.rfind("Invalid TOC update entry at offset ", 0), 0u) << text;
    }
    toc_update_from_caller(0);
    sg.tg_id = 77;
    EXPECT_EQ(build(Update().put(marker(VV_TYPE, vv)).put(marker(VVSG_TYPE, sg))), TE_PASS);
    EXPECT_EQ(build(Update().put(pdch_map({used, unused, used, used})).put(status(2, 1, 0, 0))), TE_PASS)
        << "a chunklet the update frees is available";
    // The entry for chunklet 0 names disk 6 but is flagged 0x20, so the stored disk 5 stays and a
    // status in use is accepted for it.
    EXPECT_EQ(build(Update()
                        .put(pdch_map({{6, 0, 0x20, {0}}, used, used, used}), TOC_UPD_PARTIAL_MAP)
                        .put(status(2, 0, 1, 1))),
              TE_PASS)
        << "a kept entry of a partial map stays in its logical disk";
    EXPECT_EQ(build(Update()
                        .remove(PDCH_STATUS_TYPE, 2, 3)
                        .remove(PDCH_STATUS_TYPE, 2, 1)
                        .remove(PDCH_STATUS_TYPE, 2, 0)
                        .remove(PDCH_TYPE, 2, 0)),
              TE_PASS)
        << "status records first, then the map";
}

TEST_F(TocUpdate, RaidSetStatesCarriedOver)
{
    // Each RAID set takes 4 bytes behind the 164-byte disk record: the state in byte 0 and the
    // check status in byte 2. The states passed in are chosen to differ from what the TOC should
    // end up with.
    auto ld = [](uint32_t create, const std::vector<uint8_t> &states) {
        toc_ld_entry_t l{};
        l.tl_id = 4;
        l.tl_create_time = create;
        auto m = marker(LD_TYPE, l, states.size() * 4);
        for (size_t i = 0; i < states.size(); i++) {
            m[TM_SIZE + 164 + 4 * i] = states[i];
            m[TM_SIZE + 164 + 4 * i + 2] = 0x55; // check status
        }
        return m;
    };
    auto states = [&] {
        const toc_marker_t *tm = toc_marker_at(&ti, loc(LD_TYPE, 4));
        std::vector<int> s;
        // Puts the state into the low byte and the check status into the next, so state 3 with
        // check status 0x55 reads as 0x5503.
        for (uint32_t i = 0; i < (tm->tm_len - 164u) / 4; i++)
            s.push_back(tm->tm_data[164 + 4 * i] | tm->tm_data[164 + 4 * i + 2] << 8);
        return s;
    };
    store(Update().put(ld(100, {9, 9})));
    EXPECT_EQ(states(), (std::vector<int>{1, 1})) << "a new disk starts every set normal, unchecked";
    // A state written straight into the image, as no update could have set it: it has to outlive
    // the updates that follow.
    toc_marker_at(&ti, loc(LD_TYPE, 4))->tm_data[164] = 3;
    store(Update().put(ld(100, {7, 7})));
    // The stored states 3 and 1 win over the 7s sent, but the check status 0x55 is taken from the
    // update.
    EXPECT_EQ(states(), (std::vector<int>{3 | 0x5500, 1 | 0x5500})) << "replacement: stored states";
    store(Update().put(ld(100, {7, 7, 7})));
    EXPECT_EQ(states(), (std::vector<int>{3 | 0x5500, 1 | 0x5500, 1}))
        << "other length: removed and re-added with its create time";
    store(Update().remove(LD_TYPE, 4).put(ld(100, {7, 7, 7, 7})));
    // The removal and the new entry are in one update with the same create time, so the three
    // known sets keep their states and the fourth starts normal and unchecked.
    EXPECT_EQ(states(), (std::vector<int>{3 | 0x5500, 1 | 0x5500, 1 | 0x5500, 1}));
    store(Update().remove(LD_TYPE, 4).put(ld(200, {7, 7})));
    EXPECT_EQ(states(), (std::vector<int>{1, 1})) << "another create time is another disk";
}

TEST_F(TocUpdate, CompactionAndEmptyUpdate)
{
    const toc_pd_chunk_v60 unused{NODSK, 0, 0, {0}};
    toc_pd_chunk_status_t st{};
    st.tc_pdid = 2;
    st.tc_pdpos = 1;
    // The usage is the one field that differs from a default record, so the update stores it, and
    // clearing byte 12 later is enough to make it default.
    st.tc_usage = 2;
    st.tc_init_pdid = static_cast<int16_t>(0xFFFE);
    st.tc_init_pdpos = 0xFFFFFFF2u;
    store(Update()
              .put(pdch_map({unused, unused, unused, unused}))
              .put(fake(1, 8))
              .put(fake(2, 16))
              .put(fake(3, 8)));
    store(Update().put(marker(PDCH_STATUS_TYPE, st)));
    ASSERT_NE(loc(PDCH_STATUS_TYPE, 2, 1), 0u);
    // The status record becomes default in place (as the server may leave it).
    toc_marker_at(&ti, loc(PDCH_STATUS_TYPE, 2, 1))->tm_data[12] = 0;
    store(Update().remove(FAKE_TYPE, 2));
    testing::internal::CaptureStdout();
    compact_toc(&ti);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("compact_toc: Skipping boring marker at 128\n"), std::string::npos) << out;
    // Before: map 48, fakes 24, 32 and 24, status 24, together 152 bytes. Compaction drops the
    // removed 32 and the default status record of 24 and leaves 96.
    EXPECT_NE(out.find("compact_toc: Done (old size 152 new size 96)\n"), std::string::npos) << out;
    EXPECT_EQ(ti.ti_toc->th_uncompressed_len, 96u);
    EXPECT_EQ(ti.ti_toc->th_toc_empty_len, 0u);
    // Fake 3 has moved down from 104 to 72, right behind the map and fake 1, and the index has to
    // point to its new place.
    EXPECT_EQ(loc(FAKE_TYPE, 3), TH_SIZE + 72);
    EXPECT_EQ(toc_marker_at(&ti, loc(FAKE_TYPE, 3))->tm_type, FAKE_TYPE);
    EXPECT_EQ(loc(PDCH_STATUS_TYPE, 2, 1), 0u);
    EXPECT_EQ(loc(PDCH_TYPE, 2, 0), TH_SIZE);

    // No room for even one block: no empty update.
    ti.ti_log_size = 4194304;
    ti.ti_current_log_start = 1024;
    ti.ti_next_log_offset = 512;
    uint32_t gen = ti.ti_toc->th_generation;
    testing::internal::CaptureStdout();
    create_empty_update();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Log area is completely full; unable to create empty update\n");
    EXPECT_EQ(ti.ti_toc->th_generation, gen);
    // The log is still full, yet the other message is expected, so the version is looked at before
    // the room in the log.
    ti.ti_toc->th_version = 190;
    testing::internal::CaptureStdout();
    create_empty_update();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Downgrade; skipping empty update as we will not be using memory log\n");
}

TEST_F(TocUpdate, ChangesReportedOneByOneOrCounted)
{
    const toc_pd_chunk_v60 unused{NODSK, 0, 0, {0}};
    testing::internal::CaptureStdout();
    store(Update().put(fake(1, 40)));
    // The fake marker keeps its length and is reported as modified at its old place, while the map
    // is new.
    store(Update().put(fake(1, 40, 0xCD)).put(pdch_map({unused, unused})));
    std::string out = testing::internal::GetCapturedStdout();
    char add[64], modify[64];
    // The expected lines are formatted from the type and header size constants, so they follow if
    // those change.
    snprintf(add, sizeof add, "TOC add: %02d 01 00 00 at %d/0\n", FAKE_TYPE, static_cast<int>(TH_SIZE));
    snprintf(modify, sizeof modify, "TOC modify: %02d 01 00 00 at %d/0\n", FAKE_TYPE,
             static_cast<int>(TH_SIZE));
    EXPECT_NE(out.find(add), std::string::npos) << out;
    EXPECT_NE(out.find(modify), std::string::npos) << out;
    EXPECT_NE(out.find("TOC add: 1 PDCH_TYPE markers\n"), std::string::npos)
        << "chunklet maps are only counted\n"
        << out;
}

TEST_F(TocUpdate, ImageGrowsInSteps)
{
    Update u;
    // 140 markers of 60,016 bytes are 8,402,240 bytes, 13,632 more than the first allocation, so
    // one update has to enlarge the buffer while it is being applied.
    for (uint32_t i = 0; i < 140; i++)
        u.put(fake(i, 60000));
    std::vector<Entry> es;
    ASSERT_EQ(build(u, &es), TE_PASS);
    EXPECT_EQ(ti.ti_toc_alloc_size, 16777216u);
    EXPECT_EQ(ti.ti_toc->th_uncompressed_len, 140u * 60016);
    // Markers added after the buffer grew still have to lie at consecutive offsets; 139 is the
    // last one.
    EXPECT_EQ(loc(FAKE_TYPE, 139), TH_SIZE + 139u * 60016);
    expect_replay_matches(replayed(es), image_now());
    uint32_t place = 0;
    toc_header_t *th = nullptr;
    // The length leaves room for 10 bytes below the limit, and 11 are asked for. Nothing is
    // written at such an offset, as the call refuses.
    ti.ti_toc->th_uncompressed_len = 0xFF7FFFFEu - TH_SIZE - 10;
    EXPECT_EQ(alloc_marker_blk(&ti, 11, &th, &place), 0u) << "past 0xFF7FFFFE there is no place";
    // The made-up length reaches far past the 16 MiB buffer, so the true one is put back before
    // anything reads the image by it.
    ti.ti_toc->th_uncompressed_len = 140u * 60016;
}

TEST(TocFit, LargestMarkerArea)
{
    // k and r are the two arguments and want is the largest marker area. The row with 0.05 expects
    // the result for 0.1, so a smaller ratio counts as 0.1.
    struct Case {
        uint32_t k;
        float r;
        uint32_t want;
    } cases[] = {
        {524288, 0.2f, 638400153u},
        {0, 0.2f, 638400153u}, // K 0 counts as 524,288
        {524288, 0.05f, toc_fit_limit(524288, 0.1f)},
        {20000, 0.2f, 0u}, // no base place: nothing fits
        {20499, 0.5f, 0u},
        {0xFFFFFFFFu, 0.2f, 0xFFFFFFFFu}, // 64-bit: no wrap
        {2097152, 1.0f, 526306682u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(toc_fit_limit(c.k, c.r), c.want) << c.k << " " << c.r;
    // The 0.05 row compares two results of the same function and would also pass if both were 0,
    // which this rules out.
    EXPECT_GT(toc_fit_limit(524288, 0.05f), 0u);
}

} // namespace
