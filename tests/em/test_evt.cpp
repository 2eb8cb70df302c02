// The event record: packing and unpacking through real descriptors, the
// record tests and clamps, the text renderers, and the layouts against the
// simulator's mirror of the event manager's records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "em_components.h"
#include "em_display.h"
#include "em_text.h"
#include "qor_test_death.h"
#include "qorsim/em.h"

namespace evt_test {

// Lets a unique_ptr release records from both em_pack_event and evt_alloc through evt_free, so a
// failed ASSERT that leaves a test early still frees them.
struct freer {
    void operator()(evt_t *e) const { evt_free(e, 0); }
};
using evt_ptr = std::unique_ptr<evt_t, freer>;

// Builds a numeric argument. The kind must agree with the field's type in the descriptor, so
// enumerations and 64-bit values pass theirs explicitly.
em_arg_t u(qor_u64 v, convert_type_enum_t k = CONVT_UINT32)
{
    return em_arg_t{k, v, nullptr};
}

// A null text is passed on unchanged, which is how the tests pack a missing string.
em_arg_t s(const char *t)
{
    return em_arg_t{CONVT_STRING, 0, t};
}

// ---------------------------------------------------------------------------
// Descriptors

TEST(EvtDescriptors, EveryGeneratedTypeIsFoundAndTheListIsSorted)
{
    // A strict rise rules out duplicate numbers as well as disorder. The lookup must then return
    // the list's own pointer for each row, not merely an equal descriptor.
    ASSERT_EQ(EM_DISPLAY_DESC_ROWS, 677);
    for (int i = 1; i < EM_DISPLAY_DESC_ROWS; i++)
        ASSERT_LT(display_desc_list[i - 1]->evd_num, display_desc_list[i]->evd_num);
    for (const event_display_desc_t *d : display_desc_list)
        ASSERT_EQ(find_display_desc_check(d->evd_num), d);
    // The last row is found too: the search covers the array's real length.
    EXPECT_NE(find_display_desc_check(display_desc_list[EM_DISPLAY_DESC_ROWS - 1]->evd_num), nullptr);
    // The same absent type shows the two lookups apart: the checking form returns null, the plain
    // form panics. Callers with an unverified type need the checking form.
    EXPECT_EQ(find_display_desc_check(EVT_NOTIFY), nullptr);
    EXPECT_QOR_PANIC(find_display_desc(EVT_NOTIFY), "Assertion failed: fdp");

    const event_display_desc_t *d = find_display_desc(EVT_NODE_BOOTED);
    EXPECT_STREQ(d->evd_format, "Node %u has booted.");
    EXPECT_EQ(d->evd_shortf, nullptr);
    EXPECT_EQ(d->evd_comp_id, static_cast<qor_u32>(COMP_SW_OS));
    EXPECT_EQ(d->evd_arg_ct, 1u);
    EXPECT_EQ(d->evd_arg_type[0], CONVT_UINT32);
    EXPECT_EQ(find_display_desc(EVT_ETH_MON)->evd_arg_ct, 28u);
    // The convertible enumerations cover kinds 16 to 94, so 15 and 95 are the nearest kinds
    // outside and must give an empty text, not a null pointer.
    EXPECT_EQ(find_convert_enum_limits().enum_s, 16);
    EXPECT_EQ(find_convert_enum_limits().enum_e, 94);
    EXPECT_STREQ(event_enum_to_str(15, 1), "");
    EXPECT_STREQ(event_enum_to_str(95, 1), "");
}

// ---------------------------------------------------------------------------
// Packing and unpacking

struct str_size_case {
    const char *text;
    qor_u32 bytes;
};

TEST(EvtPacking, StringSlots)
{
    // A string takes its length plus the terminator, rounded up to a multiple of 8. Seven
    // characters make exactly 8 bytes, eight make 9 and so need 16. A null still takes one slot,
    // enough for the "(NULL)" it reads back as.
    const str_size_case cases[] = {{"", 8}, {"1234567", 8}, {"12345678", 16}, {nullptr, 8}};
    for (const str_size_case &c : cases)
        EXPECT_EQ(em_pack_str_size(c.text), c.bytes) << (c.text ? c.text : "(null)");
}

TEST(EvtPacking, NodeBootedIsOneSlot)
{
    em_arg_t args[] = {u(2)};
    evt_ptr e(em_pack_event(EVT_SEV_INFO, EVT_OPERATIONAL_CLASS, EVT_NODE_BOOTED, 0, args, 1, nullptr));
    // The header's 48 bytes plus one 8-byte slot for the node number give 56. A u32 argument still
    // occupies a full slot.
    EXPECT_EQ(e->total_len, 56u);
    EXPECT_EQ(find_display_desc_length(e.get()), strlen("Node %u has booted."));
    event_argv_t argv;
    unmarshall_event(e.get(), &argv);
    EXPECT_EQ(argv.eav_ct, 1u);
    EXPECT_EQ(argv.eav_dta[0].val, 2u);
}

TEST(EvtPacking, StringsAndNullThroughCrashdump)
{
    // Type 41: u32 nid, str filename.
    for (const char *name : {"", "1234567", "12345678", static_cast<const char *>(nullptr)}) {
        em_arg_t args[] = {u(2), s(name)};
        evt_ptr e(em_pack_event(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_CRASHDUMP, 0, args, 2, nullptr));
        // The length follows the string's padded size: "12345678" gives 48 + 8 + 16 = 72, while
        // the empty string and the null both give 64.
        EXPECT_EQ(e->total_len, EVT_HDR_LEN + 8 + em_pack_str_size(name));
        event_argv_t argv;
        unmarshall_event(e.get(), &argv);
        EXPECT_EQ(argv.eav_ct, 2u);
        EXPECT_EQ(argv.eav_dta[0].val, 2u);
        EXPECT_STREQ(argv.eav_dta[1].str, name ? name : "(NULL)");
        // Entries beyond the arguments keep the fill pattern.
        EXPECT_EQ(argv.eav_dta[2].val, 0x7F7F7F7F7F7F7F7Full);
    }
}

TEST(EvtPacking, SparePartFollowsOnHardwareTiers)
{
    // Type 646: u32 cageid, str cage_name, u32 cardid, u32 sfpid; two more
    // fields would not change the rule, so the tier decides the count.
    struct tier_case {
        int tier;
        qor_u32 ct;
    } cases[] = {
        {EVT_TIER_GENERAL, 4}, {EVT_TIER_HW_REPLACEMENT, 5}, {EVT_TIER_HW_CHECK, 5}, {EVT_TIER_SECURITY, 4}};
    for (const tier_case &c : cases) {
        em_arg_t args[] = {u(1), s("cage1"), u(2), u(3)};
        // The spare part number is handed over for all four tiers, so a difference in the argument
        // count can come only from the tier. When kept, it follows the four defined fields at
        // index 4.
        evt_ptr e(em_pack_event(EVT_SEV_MAJOR, EVT_ALERT_CLASS, EVT_SFP_UNQUALIFIED_NOTIFY, c.tier, args, 4,
                                "0-1234-5"));
        event_argv_t argv;
        unmarshall_event(e.get(), &argv);
        EXPECT_EQ(argv.eav_ct, c.ct) << "tier " << c.tier;
        if (c.ct == 5) {
            EXPECT_STREQ(argv.eav_dta[4].str, "0-1234-5");
        }
    }
}

TEST(EvtPacking, EnumerationAsTextOrNumber)
{
    // Type 460: u32 nid, upgrade_status.
    em_arg_t args[] = {u(1), u(3, CONVT_UPGRADE_STATUS)};
    evt_ptr e(em_pack_event(EVT_SEV_INFO, EVT_ACL_CLASS, EVT_ONLINE_UPGRADE, 0, args, 2, nullptr));
    event_argv_t as_text, as_number;
    // One packed record is read both ways, which shows that the choice between text and number is
    // made on reading and the record itself stores the number.
    evt_unmarshall(e.get(), &as_text, true);
    evt_unmarshall(e.get(), &as_number, false);
    EXPECT_STREQ(as_text.eav_dta[1].str, event_enum_to_str(CONVT_UPGRADE_STATUS, 3));
    EXPECT_EQ(as_number.eav_dta[1].val, 3u);
}

TEST(EvtPacking, UnsignedSixtyFourThroughTheSlot)
{
    // Type 193: fix_string, autofix, u32, str, str, u32, u64 cursize, u64 totsize.
    em_arg_t args[] = {u(0, CONVT_FIX_STRING),
                       u(0, CONVT_AUTOFIX),
                       u(7),
                       s("cpg"),
                       s("SA"),
                       u(95),
                       u(0x1122334455667788ull, CONVT_UINT64),
                       u(42, CONVT_UINT64)};
    evt_ptr e(em_pack_event(EVT_SEV_MAJOR, EVT_ALERT_CLASS, EVT_TPG_WARNP, 0, args, 8, nullptr));
    event_argv_t argv;
    unmarshall_event(e.get(), &argv);
    ASSERT_EQ(argv.eav_ct, 8u);
    qor_u64 v;
    // A 64-bit value is reached through a pointer, unlike the u32 fields, which are read from val.
    // The test value has different upper and lower halves, so a cut to 32 bits would show as
    // 0x55667788.
    memcpy(&v, argv.eav_dta[6].ptr, sizeof v);
    EXPECT_EQ(v, 0x1122334455667788ull);
    EXPECT_STREQ(argv.eav_dta[3].str, "cpg");
    EXPECT_STREQ(argv.eav_dta[4].str, "SA");
}

TEST(EvtPacking, OverlongEventIsCutAndTerminated)
{
    // The string alone exceeds the 768-byte limit, so the cut falls inside the third argument and
    // the six after it have no bytes in the record.
    std::string big(900, 'x');
    em_arg_t args[] = {u(1),   u(2),   s(big.c_str()),           u(3), u(4), u(5),
                       s("a"), s("b"), u(6, CONVT_QUORUM_REASON)};
    evt_ptr e(em_pack_event(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_QW, 0, args, 9, nullptr));
    EXPECT_EQ(e->total_len, static_cast<qor_u32>(MAX_EVENT_LEN));
    EXPECT_EQ(reinterpret_cast<char *>(e.get())[MAX_EVENT_LEN - 1], '\0');
    event_argv_t argv;
    unmarshall_event(e.get(), &argv);
    // After the 48-byte header and two number slots, 704 bytes remain. One is the forced
    // terminator, which leaves 703 characters of the original 900.
    EXPECT_EQ(strlen(argv.eav_dta[2].str), static_cast<size_t>(MAX_EVENT_LEN - EVT_HDR_LEN - 16 - 1));
    // What was cut off comes back as defined values, read from nowhere.
    EXPECT_EQ(argv.eav_dta[3].val, 0u);
    EXPECT_STREQ(argv.eav_dta[6].str, "");
}

TEST(EvtPacking, TwentyEightFieldsOnAHardwareTierHaveNoSparePart)
{
    std::vector<em_arg_t> args;
    const event_display_desc_t *d = find_display_desc(EVT_ETH_MON);
    // The arguments are built from the descriptor, so the test follows the definition's field
    // kinds. The index serves as each number, whether or not it names a member of an enumeration.
    for (qor_u32 i = 0; i < d->evd_arg_ct; i++)
        args.push_back(d->evd_arg_type[i] == CONVT_STRING ? s("t")
                                                          : em_arg_t{d->evd_arg_type[i], i, nullptr});
    evt_ptr e(em_pack_event(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_ETH_MON, EVT_TIER_HW_CHECK, args.data(),
                            static_cast<qor_u32>(args.size()), "spn"));
    event_argv_t argv;
    // Enumerations are read as numbers here because only the count matters. The tier and the "spn"
    // text would otherwise call for a 29th argument.
    evt_unmarshall(e.get(), &argv, false);
    EXPECT_EQ(argv.eav_ct, 28u);
}

// evt_post_acl's type-460 event is 56 bytes: one slot where the definition
// has two.  The reader stays inside the record (under ASan a read past the
// 56 bytes fails) and gives the missing argument a defined value.
TEST(EvtPacking, ShortPayloadIsReadNoFurtherThanTotalLen)
{
    for (bool enum_to_str : {true, false}) {
        // The 56 bytes hold the header and one slot, so the value 3 written at offset 48 is read
        // as the first field. The second field and the spare part lie past the end.
        evt_ptr e(evt_alloc(EVT_SEV_INFO, EVT_ACL_CLASS, EVT_ONLINE_UPGRADE, 56));
        qor_u64 completed = 3;
        memcpy(reinterpret_cast<char *>(e.get()) + EVT_HDR_LEN, &completed, 8);
        // Set by hand, since evt_alloc takes no tier. It raises the expected count from the two
        // defined fields to three, which makes the reader look for a spare part as well.
        e->evt_tier = EVT_TIER_HW_CHECK;
        event_argv_t argv;
        evt_unmarshall(e.get(), &argv, enum_to_str);
        EXPECT_EQ(argv.eav_ct, 3u);
        EXPECT_EQ(argv.eav_dta[0].val, 3u);
        // A missing enumeration takes the form the caller asked for: an empty text when
        // converting, zero otherwise. Neither reading may leave the fill pattern behind.
        if (enum_to_str)
            EXPECT_STREQ(argv.eav_dta[1].str, "");
        else
            EXPECT_EQ(argv.eav_dta[1].val, 0u);
        EXPECT_STREQ(argv.eav_dta[2].str, "");
    }
}

TEST(EvtPacking, StringWithoutTerminatorIsMissing)
{
    // The 64 bytes are the header, the node number and one string slot. Filling the slot at offset
    // 56 leaves no terminator before total_len, so the whole string is dropped instead of being
    // returned as eight characters.
    evt_ptr e(evt_alloc(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_CRASHDUMP, 64));
    memset(reinterpret_cast<char *>(e.get()) + 56, 'z', 8);
    event_argv_t argv;
    unmarshall_event(e.get(), &argv);
    EXPECT_STREQ(argv.eav_dta[1].str, "");
}

// ---------------------------------------------------------------------------
// The record, its tests and clamps

TEST(EvtRecord, InitFillsOnlyThePostersFields)
{
    evt_largest_evt_t e;
    // The pattern makes untouched bytes recognisable: a field that still reads 0xAB afterwards was
    // left alone by evt_init.
    memset(&e, 0xAB, sizeof e);
    evt_init(&e.hdr, EVT_SEV_MINOR, 0x18004, EVT_NODE_BOOTED, 56);
    EXPECT_EQ(e.hdr.severity, EVT_SEV_MINOR);
    // The class is stored in 16 bits, so 0x18004 loses its top bit and becomes 0x8004.
    EXPECT_EQ(e.hdr.evt_class, 0x8004);
    EXPECT_EQ(e.hdr.type, EVT_NODE_BOOTED);
    EXPECT_EQ(e.hdr.total_len, 56u);
    EXPECT_EQ(e.hdr.evt_autofix, 0);
    EXPECT_EQ(e.hdr.evt_tier, 0);
    // Joining the three with OR gives zero only when all of them are zero.
    EXPECT_EQ(e.hdr.reserved1 | e.hdr.reserved2 | e.hdr.reserved3, 0);
    // The id and the ordering must survive evt_init, so code that needs known values there has to
    // set them itself.
    EXPECT_EQ(e.hdr.evt_id.id, 0xABABABABu);
    EXPECT_EQ(e.hdr.ordering, 0xABABABABu);
    // Lengths 769 and 47 are the first ones outside the accepted range of 48 to 768, and either
    // one panics before a record of that length can exist.
    EXPECT_QOR_PANIC(evt_init(&e.hdr, 5, 1, 6, 769),
                     regex_literal("(len <= MAX_EVENT_LEN) && (len >= sizeof (*e))"));
    EXPECT_QOR_PANIC(evt_init(&e.hdr, 5, 1, 6, 47), "Assertion failed");
}

TEST(EvtRecord, Tables)
{
    EXPECT_STREQ(classes[12].class_str, "evt_class_SENNAL");
    EXPECT_STREQ(classes[14].class_str, "evt_class_YOLANT");
    EXPECT_EQ(classes[17].class_, EVT_ACL_CLASS);
    EXPECT_EQ(classes[20].class_, EVT_EXT_CLASS);
    // The clamp runs before the index, as it must wherever a tier comes from a record. The loop
    // shows that each number below EM_TIER_ROWS leads to a row with a name.
    for (int t = 0; t < EM_TIER_ROWS; t++)
        EXPECT_NE(tiers[sanitize_evt_tier(t)].tier_str, nullptr) << t;
    EXPECT_STREQ(tiers[7].description, "Invalid");
    EXPECT_EQ(tiers[8].tier, EVT_TIER_COREFILES);
    EXPECT_STREQ(alerts[5].description, "Resolved by System");
    EXPECT_EQ(evt_types_version, 731);
}

// The spoil function changes a sound event in place, so a case states only its difference from the
// base. A lambda must capture nothing to convert to this pointer type.
struct event_case {
    const char *what;
    void (*spoil)(evt_t &);
    bool sane;
};

// Limits are tested in pairs where possible: nid 7 passes and 8 fails, ordering 5 passes and 6
// fails, type 1048 passes and 1049 fails. Moving a limit means changing both rows of its pair.
const event_case event_cases[] = {
    {"sound", [](evt_t &) {}, true},
    {"nid 8", [](evt_t &e) { e.evt_id.nid = 8; }, false},
    {"nid 7", [](evt_t &e) { e.evt_id.nid = 7; }, true},
    {"ordering 6", [](evt_t &e) { e.ordering = 6; }, false},
    {"ordering 5", [](evt_t &e) { e.ordering = 5; }, true},
    {"type 1049", [](evt_t &e) { e.type = 1049; }, false},
    {"type 0", [](evt_t &e) { e.type = 0; }, false},
    {"type 1048", [](evt_t &e) { e.type = 1048; }, true},
    {"total_len 47", [](evt_t &e) { e.total_len = 47; }, false},
    {"total_len 769", [](evt_t &e) { e.total_len = 769; }, false},
    {"severity 7", [](evt_t &e) { e.severity = 7; }, false},
    {"class 32774", [](evt_t &e) { e.evt_class = 32774; }, false},
    {"class 32773", [](evt_t &e) { e.evt_class = 32773; }, true},
};

TEST(EvtRecord, SaneEvent)
{
    for (const event_case &c : event_cases) {
        evt_t e = {};
        evt_init(&e, EVT_SEV_INFO, EVT_ALERT_CLASS, EVT_NODE_BOOTED, 56);
        // evt_init does not set the ordering, so the base event gets one within the limit of 5
        // before the case is applied.
        e.ordering = 3;
        c.spoil(e);
        EXPECT_EQ(sane_event(&e) != 0, c.sane) << c.what;
    }
    EXPECT_TRUE(sane_event_fields(6, 2, 1048));
    EXPECT_FALSE(sane_event_fields(7, 2, 6));
    // The low 16 bits of 0x10002 are 2, a class accepted two lines above. The refusal shows that
    // the full value is checked before it is narrowed to the record's field.
    EXPECT_FALSE(sane_event_fields(5, 0x10002, 6));
    EXPECT_FALSE(sane_event_fields(5, 2, 0));
}

TEST(EvtRecord, StoredRecords)
{
    evt_log_t l = {};
    l.magic = EVT_RECORD_MAGIC;
    // The stored version must equal evt_types_version, which is 731. One less is refused even
    // though the rest of the record is unchanged.
    l.version = 731;
    evt_init(&l.event, EVT_SEV_INFO, EVT_ALERT_CLASS, EVT_NODE_BOOTED, 56);
    EXPECT_TRUE(sane_event_log(&l));
    l.version = 730;
    EXPECT_FALSE(sane_event_log(&l));

    // Static storage starts out zeroed, so the fields not set below have defined values when the
    // check reads them.
    static em_alert_t a;
    a.al_magic = EVT_RECORD_MAGIC;
    a.al_version = 731;
    a.al_id = 9;
    evt_init(&a.al_lastevent.hdr, EVT_SEV_MAJOR, EVT_ALERT_CLASS, EVT_NODE_BOOTED, 56);
    EXPECT_TRUE(sane_alert(&a, 9, sizeof a));
    // The refusals vary one input at a time against the same sound alert: first the length, then
    // the id asked for, 8 against the stored 9.
    EXPECT_FALSE(sane_alert(&a, 9, 1575));
    EXPECT_FALSE(sane_alert(&a, 8, sizeof a));
    // This change stays in the record, so it comes after the checks that need a sound alert. An
    // otherwise valid event is refused when its class is not an alert.
    a.al_lastevent.hdr.evt_class = EVT_NOTIFY_CLASS;
    EXPECT_FALSE(sane_alert(&a, 9, sizeof a));
}

TEST(EvtRecord, ClassCompareAndClamps)
{
    EXPECT_TRUE(evt_class_compare(EVT_ACL_CLASS, EVT_ACL_CLASS));
    EXPECT_FALSE(evt_class_compare(EVT_ACL_CLASS, EVT_ALERT_CLASS));
    // The comparison works on bits, not on equality: class 6 matches the alert class without being
    // equal to it, and a class joined with the internal bit matches the internal class. The plain
    // ACL class lacks that bit and does not.
    EXPECT_TRUE(evt_class_compare(static_cast<evt_class_t>(6), EVT_ALERT_CLASS));
    EXPECT_FALSE(evt_class_compare(EVT_ALERT_CLASS, EVT_ACL_CLASS));
    EXPECT_TRUE(
        evt_class_compare(static_cast<evt_class_t>(EVT_EXT_CLASS | EVT_INTERNAL_CLASS), EVT_INTERNAL_CLASS));
    EXPECT_FALSE(evt_class_compare(EVT_ACL_CLASS, EVT_INTERNAL_CLASS));

    // The two clamps have different limits and fallbacks. An unknown type becomes 0, an unknown
    // tier becomes 10, so 11 stays 11 as a type but turns into 10 as a tier.
    const int clamp[][3] = {// input, type, tier
                            {-1, 0, 10},  {0, 0, 0},        {7, 7, 7},    {10, 10, 10},
                            {11, 11, 10}, {1048, 1048, 10}, {1049, 0, 10}};
    for (const auto &c : clamp) {
        EXPECT_EQ(sanitize_evt_type(c[0]), c[1]) << c[0];
        EXPECT_EQ(sanitize_evt_tier(c[0]), c[2]) << c[0];
    }
    // Component 168 is the last one kept and 169 falls back to 0, whereas an alert state outside
    // its range, negative values included, becomes 6.
    EXPECT_EQ(sanitize_comp_type(168), 168);
    EXPECT_EQ(sanitize_comp_type(169), 0);
    EXPECT_EQ(sanitize_alert_state(6), 6);
    EXPECT_EQ(sanitize_alert_state(7), 6);
    EXPECT_EQ(sanitize_alert_state(-1), 6);
    // The low five bits hold the type and the rest the id. In 0x3F the sixth bit belongs to the
    // id, leaving 0x1F, and shifting the second value right by five drops the type 3 and keeps all
    // 32 id bits.
    EXPECT_EQ(ASYNC_ID_TYPE(0x3Full), 0x1Fu);
    EXPECT_EQ(ASYNC_ID_ID((0xFFFFFFFFull << 5) | 3), 0xFFFFFFFFu);

    // The tab, 0xC3 and 0x7F each become a tilde while the newline stays. Cleaning stops at the
    // first NUL, so the 0x01 behind it survives. The comparison passes explicit lengths because
    // that NUL would otherwise end both strings early.
    char text[] = "a\tb\xC3\x7F\nc\0\x01";
    sanitize_evt_string(text, sizeof text);
    EXPECT_EQ(std::string(text, sizeof text), std::string("a~b~~\nc\0\x01", sizeof text));
}

// ---------------------------------------------------------------------------
// Renderers

TEST(EvtRender, TextsStayInsideTheRecordAndTheBuffer)
{
    // The buffer starts without a terminator, so each string length measured below depends on the
    // NUL the renderer wrote.
    std::vector<char> buf(MAX_EVT_DATA_STRLEN, 'q');
    evt_largest_evt_t e;
    memset(&e, 'x', sizeof e); // no NUL anywhere in the record
    evt_init(&e.hdr, 5, 128, EVT_NOTIFY, 60);
    str_to_str(&e.hdr, buf.data());
    // A total_len of 60 leaves 12 bytes after the header. The record's memory goes on with more
    // x's, so a renderer that ignored total_len would return a longer text.
    EXPECT_EQ(std::string(buf.data()), std::string(12, 'x'));
    e.hdr.total_len = MAX_EVENT_LEN;
    comp_str_to_str(&e.hdr, buf.data());
    // This text starts at offset 72, behind the header and 24 fixed bytes, which leaves 696
    // characters. The next renderer's text starts at 120 and leaves 648.
    EXPECT_EQ(strlen(buf.data()), static_cast<size_t>(MAX_EVENT_LEN - 72));
    evt_vv_printf_to_str(&e.hdr, buf.data());
    EXPECT_EQ(strlen(buf.data()), static_cast<size_t>(MAX_EVENT_LEN - 120));
    qortcl_to_str(&e.hdr, buf.data());
    EXPECT_EQ(strlen(buf.data()), 675u);
    // With 70 bytes the text would start past the end, and 70 - 72 would wrap in unsigned
    // arithmetic. The expected result is an empty string.
    e.hdr.total_len = 70; // shorter than the fixed part
    comp_str_to_str(&e.hdr, buf.data());
    EXPECT_STREQ(buf.data(), "");
    // Six bytes include the terminator. The text then ends at its own NUL, well before total_len,
    // although x's follow it.
    memcpy(e.data + 24, "hello", 6);
    e.hdr.total_len = MAX_EVENT_LEN;
    comp_str_to_str(&e.hdr, buf.data());
    EXPECT_STREQ(buf.data(), "hello");
}

// ---------------------------------------------------------------------------
// The layouts against the simulator's mirror of the event manager's records

TEST(EvtAbi, LayoutsMatchTheSimulator)
{
    // These checks run at compile time. Equal sizes would not reveal two swapped fields, so the
    // offsets are compared one by one.
    static_assert(sizeof(evt_t) == sizeof(qorsim_evt_t));
    static_assert(sizeof(evt_id_t) == sizeof(qorsim_evt_id_t));
    static_assert(offsetof(evt_t, evt_id.nid) == offsetof(qorsim_evt_t, evt_id.nid));
    static_assert(offsetof(evt_t, evt_id.eincn) == offsetof(qorsim_evt_t, evt_id.eincn));
    static_assert(offsetof(evt_t, evt_time) == offsetof(qorsim_evt_t, evt_time));
    static_assert(offsetof(evt_t, ordering) == offsetof(qorsim_evt_t, ordering));
    static_assert(offsetof(evt_t, severity) == offsetof(qorsim_evt_t, severity));
    static_assert(offsetof(evt_t, evt_class) == offsetof(qorsim_evt_t, evt_class));
    static_assert(offsetof(evt_t, evt_autofix) == offsetof(qorsim_evt_t, evt_autofix));
    static_assert(offsetof(evt_t, type) == offsetof(qorsim_evt_t, type));
    static_assert(offsetof(evt_t, total_len) == offsetof(qorsim_evt_t, total_len));
    static_assert(offsetof(evt_t, evt_tier) == offsetof(qorsim_evt_t, evt_tier));
    static_assert(MAX_EVENT_LEN == QORSIM_EVT_MAX && EVT_HDR_LEN == QORSIM_EVT_HDR);
    // One constant is the last valid type and the other the first invalid one, hence the added 1.
    static_assert(EVT_LAST_TYPE + 1 == QORSIM_EVT_TYPE_LIMIT);
    static_assert(EM_CMD_SIZE == sizeof(qorsim_evt_post_t));
    static_assert(offsetof(evt_post_info_t, err) == offsetof(qorsim_evt_post_t, err));
    static_assert(offsetof(evt_post_info_t, evt) == offsetof(qorsim_evt_post_t, evt));
    static_assert(EVT_POST_EVT_OFF == QORSIM_POST_EVT_OFF);
    // Single and batched posts must keep the error at the same offset, because the simulator's one
    // post record stands for both here.
    static_assert(offsetof(evt_post_batched_info_t, err) == offsetof(qorsim_evt_post_t, err));
    // Storing both sides as int allows constants from two separate enumerations to be compared
    // without mixing their types.
    const int codes[][2] = {{EM_SUCCESS, QORSIM_EM_SUCCESS}, {EM_NO_MORE_EVENTS, QORSIM_EM_NO_MORE_EVENTS},
                            {EM_INVAL, QORSIM_EM_INVAL},     {EM_TOO_BIG, QORSIM_EM_TOO_BIG},
                            {EM_NO_MEM, QORSIM_EM_NO_MEM},   {EM_BUSY, QORSIM_EM_BUSY},
                            {EM_EIO, QORSIM_EM_EIO}};
    for (const auto &c : codes)
        EXPECT_EQ(c[0], c[1]);
}

} // namespace evt_test
