// The in-memory TOC index on a scratch instance: the hashes and tables,
// chunklet-list learning and growth, chunklet maps of logical disks as
// chunklets move, duplicate status records, disk-record bookkeeping,
// rotation, and the refusals of disk ids past the tables.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qor_print.h"
#include "qor_toc.h"
#include "toc_fab.h"
#include "toc_index.h"
#include "toc_records_gen.h"

namespace {

// An image under construction: the header, then markers appended.
class Image {
public:
    // The index and the tests hold raw pointers into this buffer. Reserving 1 MiB up front keeps
    // them valid across later adds as long as the image stays below that size. The header starts
    // out as zeros.
    explicit Image(toc_info_t *ti) : ti_(ti)
    {
        buf_.reserve(1 << 20);
        buf_.resize(sizeof(toc_header_t));
        sync();
    }
    // Returns the marker's offset from the start of the image, which is the location the index
    // stores. The header comes first, so no marker has offset 0, the value lookups return for
    // "absent". tm_len counts the record and its tail but not the marker head.
    template <class Rec>
    uint32_t add(int type, const Rec &r, size_t extra = 0, const void *tail = nullptr)
    {
        auto off = static_cast<uint32_t>(buf_.size());
        toc_marker_t m{};
        m.tm_type = static_cast<uint8_t>(type);
        m.tm_len = static_cast<uint16_t>(sizeof(Rec) + extra);
        append(&m, sizeof(m));
        append(&r, sizeof(r));
        if (extra)
            append(tail, extra);
        sync();
        return off;
    }
    toc_marker_t *at(uint32_t off) { return reinterpret_cast<toc_marker_t *>(buf_.data() + off); }
    toc_header_t *head() { return reinterpret_cast<toc_header_t *>(buf_.data()); }

private:
    void append(const void *p, size_t n)
    {
        auto *b = static_cast<const uint8_t *>(p);
        buf_.insert(buf_.end(), b, b + n);
    }
    // Runs after each append so that the instance's header pointer and the image length include
    // the new marker before its offset is handed to the index. With several images on one
    // instance, the one changed last is current.
    void sync()
    {
        ti_->ti_toc = head();
        head()->th_uncompressed_len = static_cast<uint32_t>(buf_.size());
    }
    toc_info_t *ti_;
    std::vector<uint8_t> buf_;
};

// A chunklet-list record's bytes: the list head and its entries.
// The list head as the record lays it out (toc_pd_chunk_list_t ends in its entries).
struct __attribute__((packed)) PdchHead {
    uint16_t tc_pdid;
    uint16_t tc_pad1;
    uint32_t tc_first_pdpos;
};
// Tests write PdchHead and the index reads toc_pd_chunk_list_t, so a difference in size would
// shift every entry.
static_assert(sizeof(PdchHead) == sizeof(toc_pd_chunk_list_t));

// One record covers n consecutive chunklets of a physical disk: chunks[i] describes position first
// + i. With first 16 and 16 entries it covers positions 16 to 31.
struct Pdch {
    PdchHead head{};
    std::vector<toc_pd_chunk_v60> chunks;
    Pdch(uint16_t pdid, uint32_t first, size_t n) : chunks(n)
    {
        head.tc_pdid = pdid;
        head.tc_first_pdpos = first;
        // Entries start out belonging to no logical disk. Zeroed entries would not do, since 0
        // would be read as a logical disk number.
        for (auto &c : chunks)
            c = {NODSK, 0, 0, {0}};
    }
    // The whole marker in its own buffer, as an update brings it.
    std::vector<uint8_t> marker() const
    {
        // The length stored in the marker leaves out the marker head, as in Image::add, so the
        // same record has identical bytes both ways and can later be copied over the one in the
        // image.
        std::vector<uint8_t> m(sizeof(toc_marker_t) + sizeof(head) +
                               chunks.size() * sizeof(toc_pd_chunk_v60));
        auto *tm = reinterpret_cast<toc_marker_t *>(m.data());
        tm->tm_type = PDCH_TYPE;
        tm->tm_len = static_cast<uint16_t>(m.size() - sizeof(toc_marker_t));
        memcpy(tm->tm_data, &head, sizeof(head));
        memcpy(tm->tm_data + sizeof(head), chunks.data(), chunks.size() * sizeof(toc_pd_chunk_v60));
        return m;
    }
    uint32_t add_to(Image &img) const
    {
        return img.add(PDCH_TYPE, head, chunks.size() * sizeof(toc_pd_chunk_v60), chunks.data());
    }
};

class TocIndex : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Several tests compare captured output with exact strings, so no timestamp may stand in
        // front of it.
        qor_print_use_timestamp = 0;
        ti = toc_info_alloc();
        ASSERT_NE(ti, nullptr);
    }
    void TearDown() override
    {
        ti->ti_toc = nullptr; // the image belongs to the test
        toc_info_free(ti);
    }
    toc_marker_t *as_marker(std::vector<uint8_t> &m) { return reinterpret_cast<toc_marker_t *>(m.data()); }
    // Keys have one to three words depending on the type. Passing three with zeros behind serves
    // them all, and a result of 0 means not found.
    uint32_t loc(int type, uint32_t a, uint32_t b = 0, uint32_t c = 0)
    {
        uint32_t id[3] = {a, b, c};
        return get_toc_location(ti, type, id);
    }
    toc_info_t *ti = nullptr;
};

// Every row's hash spreads keys that differ in any one of its key words,
// by small steps or by high bits alike, over the low bits a bucket index
// takes (a map of 2^16 buckets); it reads only the row's key words.
TEST(TocIndexTables, HashesSpreadTheKeysOfEveryType)
{
    // 4096 keys thrown at random into 65536 buckets would hit about 3970 different ones. The limit
    // of nine tenths, 3686, leaves room for chance but fails a hash that drops part of its key.
    constexpr uint32_t keys = 4096, buckets = 1u << 16;
    for (const toc_hash_type_t *r = toc_hash_types; r->th_type != 0; r++)
        for (int word = 0; word < r->th_nkeys; word++)
            for (int shift : {0, 12, 20}) {
                // Shift 20 puts the whole difference into the top 12 bits. A hash that merely
                // passed the word through would then land every key in a single bucket, and with
                // shift 12 in only 16.
                std::set<uint32_t> seen;
                for (uint32_t i = 0; i < keys; i++) {
                    std::vector<uint32_t> k(static_cast<size_t>(r->th_nkeys), 7u); // exactly the key's words
                    k[static_cast<size_t>(word)] = i << shift;
                    seen.insert(r->th_hash(k.data()) % buckets);
                }
                EXPECT_GT(seen.size(), keys * 9 / 10)
                    << "type " << r->th_type << " word " << word << " shift " << shift;
            }
    // The comparers return 0 for equal keys. The third word differs, which the two-word comparer
    // must not notice and the three-word one must.
    uint32_t a[3] = {1, 2, 3}, b[3] = {1, 2, 4};
    EXPECT_EQ(cmp_tl_2_key(a, b), 0);
    EXPECT_EQ(cmp_tl_3_key(a, b), 1);
    uint64_t w1 = 0x1111222233334444ull, w2 = 0x5555222233334444ull;
    // The hash is the low half of the 64-bit key, so these two keys collide and only the comparer,
    // which sees the high half, separates them.
    EXPECT_EQ(ts_pd_key_hash(&w1), 0x33334444u);
    EXPECT_EQ(ts_pd_key_cmp(&w1, &w2), 1);
}

TEST(TocIndexTables, TypesAndHandlers)
{
    std::set<int> types;
    int rows = 0;
    for (const toc_hash_type_t *r = toc_hash_types; r->th_type != 0; r++, rows++) {
        EXPECT_TRUE(types.insert(r->th_type).second) << r->th_type;
        EXPECT_GE(r->th_nkeys, 1);
        EXPECT_LE(r->th_nkeys, 3);
    }
    EXPECT_EQ(rows, 44);
    // Having a handler does not imply having a hash row: types 9 and 25 are missing here but have
    // handlers in the loop below.
    for (int t : {5, 9, 13, 25, 44})
        EXPECT_EQ(types.count(t), 0u) << t;
    for (int i = 0; i < TI_TYPE_SLOTS; i++) {
        // The handler table is indexed directly by marker type, so each filled slot must carry its
        // own index; slots without handlers keep type 0.
        bool none = i == 0 || i == 5 || i == 13 || i == 44;
        EXPECT_EQ(toc_process_handlers[i].type, none ? 0 : i);
        EXPECT_EQ(toc_process_handlers[i].update == nullptr, none) << i;
    }
    EXPECT_EQ(toc_process_handlers[PD_TYPE].update, wextor_process_pd);
    EXPECT_EQ(toc_process_handlers[LD_TYPE].remove, wextor_process_remove_ld);
    EXPECT_EQ(toc_process_handlers[PDCH_STATUS_TYPE].remove, wextor_process_remove_pdch_status);
}

TEST_F(TocIndex, ChunkletListLearningAndGrowth)
{
    Image img(ti);
    toc_pd_entry_t pd{};
    pd.tp_id = 3;
    pd.tp_num_chunklets = 100;
    uint32_t pd_off = img.add(PD_TYPE, pd);
    // Handlers return 0 when they take a record and 1 when they refuse it. No chunklet-list record
    // has been seen yet, so the entries per record are unknown and the disk's 100 chunklets cannot
    // be turned into a table size.
    ASSERT_EQ(wextor_process_mrk(ti, img.at(pd_off), pd_off, 0), 0);
    EXPECT_EQ(ti->ti_pdch_table[3], nullptr) << "sized before the first chunklet-list record";
    EXPECT_EQ(loc(PDCH_TYPE, 3, 5), 0u);

    // A first record without entries is refused: nothing learnt.
    Pdch empty(3, 0, 0);
    uint32_t e_off = empty.add_to(img);
    EXPECT_EQ(wextor_process_mrk(ti, img.at(e_off), e_off, 0), 1);
    // -1 means not yet learnt. The entry count later serves as a divisor, so a record with none
    // must not set it.
    EXPECT_EQ(ti->ti_pdch_per_marker, -1);

    Pdch first(3, 16, 16);
    uint32_t off = first.add_to(img);
    ASSERT_EQ(wextor_process_mrk(ti, img.at(off), off, 0), 0);
    EXPECT_EQ(ti->ti_pdch_per_marker, 16);
    // The record starts at position 16, which is slot 16 / 16 = 1, so two slots are enough.
    // Position 20 falls into the same slot, while position 5 belongs to the empty slot 0.
    EXPECT_EQ(ti->ti_pdch_table_size[3], 2u);
    EXPECT_EQ(loc(PDCH_TYPE, 3, 20), off);
    EXPECT_EQ(loc(PDCH_TYPE, 3, 5), 0u);
    EXPECT_EQ(loc(PDCH_TYPE, 3, 1000), 0u);
    // Position 1000 is in slot 62, hence 63 slots. The lookup still answers 0, and the entries
    // already present must survive the growth.
    EXPECT_EQ(ti->ti_pdch_table_size[3], (16u + 1000) / 16) << "a lookup past the end grows the table";
    EXPECT_EQ(loc(PDCH_TYPE, 3, 20), off);
    EXPECT_EQ(loc(PDCH_TYPE, 4, 20), 0u) << "a disk without a table";

    // A disk record added later sizes its table at once.
    pd.tp_id = 4;
    pd.tp_num_chunklets = 40;
    uint32_t pd4 = img.add(PD_TYPE, pd);
    ASSERT_EQ(wextor_process_mrk(ti, img.at(pd4), pd4, 1), 0);
    // With 16 entries per record known, 40 chunklets round up to three slots.
    EXPECT_EQ(ti->ti_pdch_table_size[4], (16u + 39) / 16);

    uint32_t absent[3] = {77, 0, 0};
    // Removing an absent key returns 0 and is not an error; removing a present one returns the
    // location it had.
    EXPECT_EQ(wextor_process_remove_mrk(ti, nullptr, LD_TYPE, absent), 0u);
    uint32_t id3[3] = {3, 0, 0};
    EXPECT_EQ(wextor_process_remove_mrk(ti, nullptr, PD_TYPE, id3), pd_off);
    EXPECT_EQ(ti->ti_pdch_table[3], nullptr);
    EXPECT_EQ(ti->ti_disks[3].tid_id, NODSK);
    // The end stays one past the highest id seen, here 4; taking out disk 3 does not lower it.
    EXPECT_EQ(ti->ti_disks_end, 5u);
}

TEST_F(TocIndex, ChunkletMovesBetweenLogicalDisks)
{
    Image img(ti);
    ti->ti_state = TS_INITING;
    Pdch rec(3, 0, 16);
    // An entry names the logical disk, the chunklet's place within it and its flags. As the checks
    // below show, 0x10 arrives in the map as mfailed and 0x08 as dostats.
    rec.chunks[0] = {7, 0, 0x10, {0}};
    rec.chunks[1] = {7, 1, 0x08, {0}};
    uint32_t off = rec.add_to(img);
    ASSERT_EQ(wextor_process_mrk(ti, img.at(off), off, 0), 0);
    ld_info_t *a = get_ld_info(ti, 7);
    ASSERT_EQ(a->pdmap_used, 2u);
    ASSERT_EQ(a->pdmap_allocated, 64u);
    EXPECT_EQ(a->pdmap_entries[0].pdid, 3u);
    EXPECT_EQ(a->pdmap_entries[0].mfailed, 1);
    EXPECT_EQ(a->pdmap_entries[1].dostats, 1);
    EXPECT_EQ(a->pdmap_entries[1].kstate, cs_normal);
    EXPECT_EQ(a->pdmap_entries[2].pdid, TOC_NO_PDID) << "never-filled entries are 0xFF";

    ti->ti_state = TS_READY;
    // One chunklet moves per pass, so disk 7 keeps one after the first pass and vanishes with the
    // second. In that pass chunks[0] is already on disk 8 and unchanged, and must not be counted
    // twice. The pointer to disk 7's info must not be used after this loop.
    for (int i = 0; i < 2; i++) {
        rec.chunks[i] = {8, static_cast<uint16_t>(100 + i), 0, {0}};
        // The update arrives in its own buffer while the image still holds the previous record at
        // the same offset. The image is overwritten only after the handler returns; doing it
        // earlier would erase the old owner.
        std::vector<uint8_t> m = rec.marker();
        ASSERT_EQ(wextor_process_mrk(ti, as_marker(m), off, 0), 0);
        memcpy(img.at(off), m.data(), m.size()); // the caller's copy
    }
    // The table is keyed by the logical disk number itself, cast to a pointer.
    void *key7 = reinterpret_cast<void *>(uintptr_t{7});
    EXPECT_EQ(hashtable_get(ti->ti_ld_info, key7), nullptr) << "A's last chunklet removed A";
    ld_info_t *b = get_ld_info(ti, 8);
    EXPECT_EQ(b->pdmap_used, 2u);
    EXPECT_EQ(b->pdmap_allocated, 128u) << "(100 + 32) down to a multiple of 32";
    EXPECT_EQ(b->pdmap_entries[101].pdid, 3u);
    EXPECT_EQ(b->pdmap_entries[101].pdpos, 1u);
    EXPECT_EQ(b->pdmap_entries[99].pdid, TOC_NO_PDID);

    // Freed in place: the map entry is marked never-filled.
    rec.chunks[1] = {NODSK, 0, 0, {0}};
    std::vector<uint8_t> m = rec.marker();
    ASSERT_EQ(wextor_process_mrk(ti, as_marker(m), off, 0), 0);
    EXPECT_EQ(b->pdmap_entries[101].pdid, TOC_NO_PDID);
    EXPECT_EQ(b->pdmap_used, 1u);
}

TEST_F(TocIndex, StatusRecordsAndDuplicates)
{
    Image img(ti);
    Pdch rec(2, 0, 16);
    // Position 4 of physical disk 2 is chunklet 3 of logical disk 9. That is why a status for
    // position 4 is looked for in map entry 3 below.
    rec.chunks[4] = {9, 3, 0, {0}};
    uint32_t off = rec.add_to(img);
    ASSERT_EQ(wextor_process_mrk(ti, img.at(off), off, 1), 0);
    toc_pd_chunk_status_t st{};
    st.tc_pdid = 2;
    st.tc_pdpos = 4;
    st.tc_usage = 1;
    st.tc_kstate = cs_logging;
    uint32_t s1 = img.add(PDCH_STATUS_TYPE, st);
    st.tc_kstate = cs_failed;
    uint32_t s2 = img.add(PDCH_STATUS_TYPE, st);
    // During the first parse a second status for the same chunklet replaces the first: the later
    // marker wins and the earlier one is blanked to EMPTY_TYPE in the image itself. Only the
    // second call prints, so the captured text is a single line.
    ti->ti_first_parse_in_progress = 1;
    testing::internal::CaptureStdout();
    ASSERT_EQ(wextor_process_mrk(ti, img.at(s1), s1, 0), 0);
    ASSERT_EQ(wextor_process_mrk(ti, img.at(s2), s2, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Removing old chunklet status marker at " + std::to_string(s1) + "\n");
    EXPECT_EQ(img.at(s1)->tm_type, EMPTY_TYPE);
    EXPECT_EQ(loc(PDCH_STATUS_TYPE, 2, 4), s2);
    EXPECT_EQ(get_ld_info(ti, 9)->pdmap_entries[3].kstate, cs_failed);
    uint32_t id[3] = {2, 4, 0};
    wextor_process_remove_mrk(ti, nullptr, PDCH_STATUS_TYPE, id);
    // Without a status record the chunklet falls back to cs_normal; the chunklet list still maps
    // it.
    EXPECT_EQ(get_ld_info(ti, 9)->pdmap_entries[3].kstate, cs_normal);
    EXPECT_EQ(loc(PDCH_STATUS_TYPE, 2, 4), 0u);
}

TEST_F(TocIndex, DiskRecordBookkeeping)
{
    // Each case starts with state 1 and a total of 5 TOC disks. A used disk that stops being a TOC
    // disk goes to state 3, lowers the total to 4 and asks for a clear. A new disk without a TOC
    // also gets state 3 and the clear, but leaves the total alone. In the last case the slot is
    // unused and the record not new, so state and total stay, although the TOC flag is still taken
    // over.
    struct Case {
        int is_new;
        bool in_use;
        uint32_t was_toc, is_toc;
        int toc_state;
        int total_delta;
        int clear_needed;
    } cases[] = {
        {1, false, 0, 1, 2, 1, 0}, {1, false, 0, 0, 3, 0, 1}, {0, true, 1, 0, 3, -1, 1},
        {0, true, 0, 1, 2, 1, 0},  {0, true, 1, 1, 1, 0, 0},  {0, false, 0, 1, 1, 0, 0},
    };
    for (const Case &k : cases) {
        toc_info_disk_t &d = ti->ti_disks[6];
        d.tid_id = k.in_use ? 6 : NODSK;
        d.tid_is_toc_pd = static_cast<int>(k.was_toc);
        d.tid_toc_state = 1;
        ti->ti_toc_clear_needed = 0;
        // A new image per case resets the total and makes the instance point at this header, since
        // the constructor calls sync.
        Image img(ti);
        img.head()->th_total_tocs = 5;
        toc_pd_entry_t pd{};
        pd.tp_id = 6;
        pd.tp_wwn = 0x5000ABCDull;
        pd.tp_is_toc_pd = k.is_toc;
        uint32_t off = img.add(PD_TYPE, pd);
        ti->ti_disks_inuse_list = &d;
        ASSERT_EQ(wextor_process_mrk(ti, img.at(off), off, k.is_new), 0);
        EXPECT_EQ(d.tid_toc_state, k.toc_state) << k.is_new << k.in_use << k.was_toc << k.is_toc;
        EXPECT_EQ(static_cast<int>(img.head()->th_total_tocs) - 5, k.total_delta);
        EXPECT_EQ(ti->ti_toc_clear_needed, k.clear_needed);
        EXPECT_EQ(d.tid_is_toc_pd, static_cast<int>(k.is_toc));
        EXPECT_EQ(get_wextor_disk_by_wwn(ti, 0x5000ABCDull), &d);
        EXPECT_EQ(loc(PD_TYPE, 6), off);
    }
}

TEST_F(TocIndex, Rotation)
{
    Image img(ti);
    Pdch rec(1, 0, 16);
    uint32_t off = rec.add_to(img);
    ASSERT_EQ(wextor_process_mrk(ti, img.at(off), off, 1), 0);
    toc_pd_entry_t pd{};
    pd.tp_id = 1;
    uint32_t pd_off = img.add(PD_TYPE, pd);
    ASSERT_EQ(wextor_process_mrk(ti, img.at(pd_off), pd_off, 1), 0);
    // The current tables become the old ones and empty ones take their place. Offsets in the old
    // tables refer to the old image, so its length is recorded with them.
    cycle_location_hashtables(ti);
    // The same words serve both types: physical disk 1, and for the chunklet list position 0 on
    // that disk.
    uint32_t id[3] = {1, 0, 0};
    EXPECT_EQ(get_toc_location(ti, PD_TYPE, id), 0u);
    EXPECT_EQ(get_old_toc_location(ti, PD_TYPE, id), pd_off);
    EXPECT_EQ(get_toc_location(ti, PDCH_TYPE, id), 0u);
    EXPECT_EQ(get_old_toc_location(ti, PDCH_TYPE, id), off);
    EXPECT_EQ(ti->ti_old_toc_size, img.head()->th_uncompressed_len);
    EXPECT_EQ(get_marker_count(PD_TYPE), 0);
    // A remove reaches both generations.
    add_toc_location(ti, img.at(pd_off), pd_off, 0);
    EXPECT_EQ(remove_toc_location(ti, PD_TYPE, id), pd_off);
    EXPECT_EQ(get_old_toc_location(ti, PD_TYPE, id), 0u);
}

// Disk ids from 4096 up name no slot: the records are refused, removes
// touch nothing.
TEST_F(TocIndex, DiskIdsPastTheTablesRefused)
{
    Image img(ti);
    toc_pd_entry_t pd{};
    pd.tp_id = 5000;
    uint32_t off = img.add(PD_TYPE, pd);
    testing::internal::CaptureStdout();
    EXPECT_EQ(wextor_process_mrk(ti, img.at(off), off, 1), 1);
    // The expected text contains quotes, a backslash and the letter n as printed characters; there
    // is no line break at its end.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "LABEL DEBUG! \"Invalid PD ID\\n\"");
    EXPECT_EQ(loc(PD_TYPE, 5000), 0u);
    EXPECT_EQ(ti->ti_disks_end, 0u);
    uint32_t id[3] = {5000, 0, 0};
    EXPECT_EQ(wextor_process_remove_mrk(ti, nullptr, PD_TYPE, id), 0u);
    // 4096 is the first id outside the tables, 4095 the last inside. The refusal has to come
    // before the entry count is learnt, or a bad record would fix the table layout for all disks.
    Pdch rec(4096, 0, 16);
    uint32_t p_off = rec.add_to(img);
    EXPECT_EQ(wextor_process_mrk(ti, img.at(p_off), p_off, 1), 1);
    EXPECT_EQ(ti->ti_pdch_per_marker, -1);
    toc_pd_chunk_status_t st{};
    st.tc_pdid = 60000;
    uint32_t s_off = img.add(PDCH_STATUS_TYPE, st);
    EXPECT_EQ(wextor_process_mrk(ti, img.at(s_off), s_off, 1), 1);
    testing::internal::CaptureStdout();
    // Type 44 is one of the slots without a handler. The message gives the type and tm_len, and
    // nothing in the marker's data is needed.
    toc_marker_t bad{};
    bad.tm_type = 44;
    bad.tm_len = 12;
    EXPECT_EQ(wextor_process_mrk(ti, &bad, 0, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not process marker type (44) 12\n");
}

// A consistent index passes; an entry past its logical disk's map fails.
void verify_with_short_map()
{
    // A death test matches only what the child writes to stderr, while the index prints to stdout,
    // so the two are joined first.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    toc_info_init(&sys_tocinfo, 0);
    // Static, because the global instance goes on pointing into the image for the rest of the
    // process.
    static Image img(&sys_tocinfo);
    toc_pd_entry_t pd{};
    pd.tp_id = 0;
    pd.tp_num_chunklets = 16;
    uint32_t off = img.add(PD_TYPE, pd);
    wextor_process_mrk(&sys_tocinfo, img.at(off), off, 1);
    Pdch rec(0, 0, 16);
    rec.chunks[0] = {5, 2, 0, {0}};
    uint32_t p = rec.add_to(img);
    wextor_process_mrk(&sys_tocinfo, img.at(p), p, 1);
    verify_wextor_ld_info();
    // The chunklet sits at place 2 of logical disk 5. Shrinking the map to 2 entries makes that
    // the first place outside it, so the check 2 < 2 fails.
    get_ld_info(&sys_tocinfo, 5)->pdmap_allocated = 2;
    verify_wextor_ld_info();
}

TEST(TocIndexReaders, MissingLogicalDiskStops)
{
    // In this style the child process runs the test binary afresh, so sys_tocinfo is not touched
    // by tests that ran earlier.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Looking up the stored id must return the address of the record's data inside the image, and
    // only then is "found" printed. The pattern needs that word first, so a death in the first
    // lookup does not pass; id + 1 has to be what stops the process.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            toc_info_init(&sys_tocinfo, 0);
            static Image img(&sys_tocinfo);
            toc_ld_entry_t ld{};
            uint32_t off = img.add(LD_TYPE, ld);
            wextor_process_mrk(&sys_tocinfo, img.at(off), off, 1);
            uint32_t id = get_marker_id1(LD_TYPE, img.at(off));
            if (wextor_read_ld_entry(id) == reinterpret_cast<toc_ld_entry_t *>(img.at(off)->tm_data))
                fprintf(stderr, "found\n");
            wextor_read_ld_entry(id + 1);
        },
        "found.*Could not find specified LD");
}

TEST(TocIndexVerify, MapEntryBeyondItsEndFails)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern asks for the OK of the first verification before the assertion, which proves the
    // index was consistent until the map was shortened.
    EXPECT_DEATH(verify_with_short_map(),
                 "verify_wextor_ld_info OK.*Assertion failed: ch.tc_ldch < ld->pdmap_allocated");
}

} // namespace

namespace {

// The disk and chunklet-status records of the fabricated sample areas
// carry PD ids the index takes.
TEST_F(TocIndex, SampleAreasIndexWhole)
{
    for (unsigned n : {12u, 45u, 120u}) {
        SCOPED_TRACE("records " + std::to_string(n));
        toc_fab::bytes area = toc_fab::sample_area(n);
        // The sample area has markers only. A zeroed header goes in front so that offsets count
        // from the start of an image, as the index expects, and the first marker is not at 0.
        std::vector<uint8_t> buf(sizeof(toc_header_t));
        buf.insert(buf.end(), area.begin(), area.end());
        ti->ti_toc = reinterpret_cast<toc_header_t *>(buf.data());
        ti->ti_toc->th_uncompressed_len = static_cast<uint32_t>(buf.size());
        unsigned taken = 0;
        // Steps from marker to marker by head plus tm_len and stops when less than a head is left.
        // Other types are stepped over without being indexed.
        for (size_t off = sizeof(toc_header_t); off + TM_SIZE <= buf.size();) {
            auto *tm = reinterpret_cast<toc_marker_t *>(buf.data() + off);
            if (tm->tm_type == PD_TYPE || tm->tm_type == PDCH_STATUS_TYPE) {
                EXPECT_EQ(wextor_process_mrk(ti, tm, static_cast<uint32_t>(off), 1), 0)
                    << "type " << int(tm->tm_type);
                taken++;
            }
            off += TM_SIZE + tm->tm_len;
        }
        // Without this, an area holding neither type would pass with nothing checked.
        EXPECT_GE(taken, 1u);
        // The buffer belongs to the vector, so it is detached before the instance is freed. The
        // next size then starts on an empty index, and TearDown frees the last instance.
        ti->ti_toc = nullptr;
        toc_info_free(ti);
        ti = toc_info_alloc();
        ASSERT_NE(ti, nullptr);
    }
}

} // namespace
