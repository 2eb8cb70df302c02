// Rendering and lookups, components, keycodes, XML documents and duplicate
// tests over the generated type table.
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "em_comp.h"
#include "em_compare.h"
#include "em_render.h"
#include "em_statechange.h"
#include "em_text.h"
#include "em_xml.h"

namespace {

// Builds a notify-class event that carries text as its data, inside the largest record, so callers
// can pass &e.hdr to any renderer. total_len counts the terminator: "x" gives
// EVT_COMP_STR_TEXT_OFF + 2. The copy is not bounded, so text must fit in the record behind the
// text offset.
evt_largest_evt_t comp_str_event(int type, const char *text, int ctype = 0, qor_u64 cid = 0)
{
    evt_largest_evt_t e{};
    size_t len = strlen(text);
    evt_init(&e.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, type,
             static_cast<qor_u32>(EVT_COMP_STR_TEXT_OFF + len + 1));
    auto *c = reinterpret_cast<evt_comp_str_t *>(&e);
    c->component_type = ctype;
    c->component_id = cid;
    memcpy(c->data, text, len + 1);
    return e;
}

TEST(EmRender, Lookups)
{
    // Type 5000 lies beyond the table and falls back to a fixed name. In the other direction an
    // unmatched name such as "evt_last" gives EVT_UNKNOWN.
    EXPECT_STREQ(evt_type_to_type_string(5000), "evt_unknown");
    EXPECT_EQ(evt_type_string_to_type("evt_last"), EVT_UNKNOWN);
    EXPECT_EQ(evt_type_string_to_type("evt_node_booted"), EVT_NODE_BOOTED);
    EXPECT_STREQ(evt_class_to_type_string(3), "evt_class_alert");
    // 32771 is 32768 + 3. With the 32768 bit set, 3 is looked up among the extended classes, so it
    // must not come out as the "evt_class_alert" of plain 3.
    EXPECT_STREQ(evt_class_to_type_string(32771), "evt_class_acl");
    EXPECT_STREQ(evt_class_to_type_string(32768), "evt_class_ext");
    EXPECT_STREQ(evt_class_to_type_string(1), "evt_class_halvex");
    char buf[256];
    // 130 is 128 + 2: a class with two bits set yields both names, joined by a comma.
    EXPECT_STREQ(evt_class_to_string(130, buf, sizeof buf), "Alert,Notification");
    EXPECT_STREQ(evt_class_to_string(32768, buf, sizeof buf), "Extended Event Class");
    evt_t e{};
    // 513 is 512 + 1 and answers 128, a bit it does not hold, while 514 is 512 + 2 and answers 2.
    // The result is therefore more than a mask of the class.
    e.evt_class = 513;
    EXPECT_EQ(evt_get_class_info(&e), 128);
    e.evt_class = 514;
    EXPECT_EQ(evt_get_class_info(&e), 2);
    // The fallbacks differ from lookup to lookup: a text here, the name of the end marker for tier
    // -1, and a null pointer for cache state 4, which a caller has to test before printing.
    EXPECT_STREQ(evt_alert_state_to_string(99), "Invalid");
    EXPECT_STREQ(evt_tier_to_type_string(-1), "evt_tier_last");
    EXPECT_STREQ(component_type_to_type_string(26), "comp_hw_node");
    EXPECT_EQ(evt_fcache_state_to_string(4), nullptr);
}

TEST(EmRender, TableRowsAndBuiltFunctions)
{
    for (int t = 0; t < EM_EVT_TYPE_ROWS; t++) {
        // Code indexes the table directly by event type, so row t must describe type t. ASSERT
        // ends the test at the first shifted row instead of reporting each row after it.
        ASSERT_EQ(type_info_table[t].type, t);
        ASSERT_NE(type_info_table[t].evt_conv_fn, nullptr);
        ASSERT_NE(type_info_table[t].get_compinfo_fn, nullptr);
    }
    EXPECT_EQ(type_info_table[EVT_NOTIFY_COMP].get_compinfo_fn, comp_str_comp_info);
    EXPECT_EQ(type_info_table[EVT_UNKNOWN].evt_conv_fn, def_conv);
    EXPECT_EQ(std::string(em_built_fns[0]).empty(), false);
}

TEST(EmRender, CleaningAndShortForm)
{
    // Expected cleaning: the tab becomes '~', the inner newline a space, and the newline at the
    // end is dropped. 0xC3 opens a two-byte UTF-8 character, but no second byte follows, so it
    // becomes '~' too.
    auto e = comp_str_event(EVT_NOTIFY_COMP, "a\tb\nc\xC3\n");
    char buf[MAX_EVT_DATA_STRLEN];
    evt_type_data_to_string(&e.hdr, buf);
    EXPECT_STREQ(buf, "a~b c~");
    std::string hundred(100, 'x');
    e = comp_str_event(EVT_NOTIFY_COMP, hundred.c_str());
    evt_type_data_to_short_string(&e.hdr, buf);
    // The short form holds at most 63 characters and the terminator, so 37 of the 100 are cut off.
    EXPECT_EQ(std::string(buf), hundred.substr(0, 63));
    e = comp_str_event(EVT_NOTIFY_COMP, "a<b & c");
    evt_type_data_to_xml(&e.hdr, buf);
    EXPECT_STREQ(buf, "a&lt;b &amp; c");
}

// Wraps a comp_str_event in a repeat record. inner_type goes only into erep_type while the wrapped
// header keeps EVT_NOTIFY_COMP, and inner_len replaces the wrapped length, so a test can make both
// disagree with the wrapped event.
evt_largest_evt_t repeated(int inner_type, qor_u32 count, qor_u32 inner_len, const char *text)
{
    evt_largest_evt_t r{};
    evt_init(&r.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_REPEATED_EVT, MAX_EVENT_LEN);
    auto *rp = reinterpret_cast<evt_repeated_t *>(&r);
    rp->erep_type = inner_type;
    rp->erep_ct = count;
    auto inner = comp_str_event(EVT_NOTIFY_COMP, text);
    // erep_data does not start at the beginning of the record, so the copy stops 56 bytes short of
    // MAX_EVENT_LEN. The line after it must stay after it, because the copy overwrites total_len.
    memcpy(&rp->erep_data, &inner, MAX_EVENT_LEN - 56);
    rp->erep_data.total_len = inner_len;
    return r;
}

TEST(EmRender, RepeatedEvents)
{
    char buf[MAX_EVT_DATA_STRLEN];
    auto r = repeated(576, 10, 100, "inner");
    repeated_evt_to_short_str(&r.hdr, buf);
    EXPECT_EQ(strlen(buf), 63u);
    EXPECT_EQ(strncmp(buf, "repeated 10 ", 12), 0);
    // The 6 covers the five letters of "inner" and the terminator.
    r = repeated(EVT_NOTIFY_COMP, 2, EVT_COMP_STR_TEXT_OFF + 6, "inner");
    repeated_evt_to_str(&r.hdr, buf);
    EXPECT_STREQ(buf, "repeated 2 evt_notify_comp events like:  inner");
    r = repeated(EVT_NODE_BOOTED, 2, EVT_COMP_STR_TEXT_OFF + 6, "inner"); // inner header type differs
    // The type name is taken from the outer erep_type, not from the wrapped header, while the text
    // after the colon still comes from the wrapped event.
    repeated_evt_to_str(&r.hdr, buf);
    EXPECT_STREQ(buf, "repeated 2 evt_node_booted events like:  inner");
    // A length of 760 claims far more than "long" needs; the text must still end at its
    // terminator. The saved copy then shows that rendering leaves the whole record unchanged.
    r = repeated(EVT_NOTIFY_COMP, 2, 760, "long");
    evt_largest_evt_t before = r;
    repeated_evt_to_str(&r.hdr, buf);
    EXPECT_STREQ(buf, "repeated 2 evt_notify_comp events like:  long");
    EXPECT_EQ(memcmp(&before, &r, sizeof r), 0);
}

TEST(EmComponents, Builders)
{
    evt_component_info_t info{};
    for (int i = 0; i < 5; i++)
        add_component(&info, COMP_SW_VV, i);
    // The fifth component is dropped, not written behind the four slots.
    EXPECT_EQ(info.count, 4);
    for (int i = 0; i < 5; i++)
        add_container(&info, COMP_SW_DOMAIN, i);
    // Containers attach to the component added last, here index 3, and are limited to four as
    // well.
    EXPECT_EQ(info.components[3].count, 4);
    evt_component_info_t n{};
    // The component is still counted, but with both numbers 7 its id is left unspecified, and
    // "(NULL)" is stored as an empty name.
    cond_add_component_info(&n, "(NULL)", 7, COMP_SW_LD, 7);
    EXPECT_EQ(n.count, 1);
    EXPECT_EQ(n.components[0].component.id_specified, 0);
    EXPECT_STREQ(n.components[0].component.name, "");
}

// A negative result becomes "<fail>", so a failed call shows up as a mismatch and the buffer is
// not read.
std::string comp_text(component_t c, int parseable)
{
    char buf[1024];
    int n = evt_append_component_info_int(&c, buf, sizeof buf, "", parseable);
    return n < 0 ? "<fail>" : buf;
}

// Makes a component with a specified id. A name too long for the field is cut by snprintf. Copying
// the bytes of type lets a test use -1, which no valid kind has.
component_t comp(int type, qor_u64 id, const char *name = "")
{
    component_t c{};
    memcpy(&c.type, &type, sizeof type); // any kind number, as the builders keep it
    c.id_specified = 1;
    c.id = id;
    snprintf(c.name, sizeof c.name, "%s", name);
    return c;
}

TEST(EmComponents, Texts)
{
    // The ids are packed. Port 0x0199 is 409 = 3 * 128 + 3 * 8 + 1 and prints 3:3:1. For a cage
    // sled the low 32 bits are the cage, and the byte at bit 32 prints one lower than stored, so 1
    // gives 0 and 2 gives 1; the bytes at bits 40 and 48 print as they are. A disk id is padded to
    // 16 hex digits.
    struct {
        component_t c;
        int parseable;
        const char *want;
    } cases[] = {
        {comp(COMP_SW_PORT, 0x0199), 1, "sw_port:3:3:1"},
        {comp(COMP_SW_PORT, 0xFFFC), 1, "sw_port:253:-7:-8"},
        {comp(COMP_HW_DISK, 0x5000ABCDULL), 1, "hw_disk:000000005000ABCD"},
        {comp(COMP_SW_CAGE_SLED, 0xFFFFFFFAULL), 1, "sw_cage_sled:N/A"},
        {comp(COMP_SW_CAGE_SLED, 2 | (1ULL << 32) | (3ULL << 40) | (4ULL << 48)), 1, "sw_cage_sled:2:0.3:4"},
        {comp(COMP_SW_CAGE_SLED, 2 | (2ULL << 32) | (3ULL << 40) | (4ULL << 48)), 1, "sw_cage_sled:2:1.3:4"},
        {comp(COMP_SW_VV, 5, "vv1"), 0, "Virtual Volume 5(vv1) (WWN 00000000000000000000000000000000)"},
        {comp(COMP_SW_LD, 5, "ld1"), 1, "sw_ld:5:ld1"},
        {comp(-1, 1), 0, "Undefined 1"},
    };
    for (auto &k : cases)
        EXPECT_EQ(comp_text(k.c, k.parseable), k.want);
}

TEST(EmComponents, EventText)
{
    auto e = comp_str_event(EVT_NOTIFY_COMP, "x", COMP_HW_DISK, 0xAB);
    reinterpret_cast<evt_comp_str_t *>(&e)->container_type = COMP_HW_CAGE;
    reinterpret_cast<evt_comp_str_t *>(&e)->container_id = 2;
    char buf[MAX_EVT_DATA_STRLEN];
    evt_get_component_info_str(&e.hdr, buf, 1);
    // The container comes before the component it holds, separated by a comma.
    EXPECT_STREQ(buf, "hw_cage:2,hw_disk:00000000000000AB");
    e = comp_str_event(EVT_NOTIFY_COMP, "x");
    evt_component_info_t info{};
    evt_get_component_info(&e.hdr, &info);
    // Even an event whose component type and id are both 0 reports one component.
    EXPECT_EQ(info.count, 1);
    char pgm[MAX_EVENT_LEN];
    // The directory and the arguments are both removed, and a command without either passes
    // through unchanged.
    for (const char *cmd : {"/usr/bin/hulmad -f", "hulmad -f", "hulmad"}) {
        proc_get_short_pgmname(cmd, pgm);
        EXPECT_STREQ(pgm, "hulmad");
    }
    // The first blank ends the name, so a leading blank leaves nothing.
    proc_get_short_pgmname(" hulmad", pgm);
    EXPECT_STREQ(pgm, "");
}

TEST(EmKeycodes, StateChangeAndTypes)
{
    evt_obj_statechange_t sc{};
    evt_init(&sc.sc_hdr, EVT_SEV_DEGRADED, EVT_ALERT_CLASS, EVT_COMP_STATE_CHANGE, MAX_EVENT_LEN);
    sc.sc_comptype = 26;
    // The component type fills the bits from 16 up, and the severity selects the low part: 26 *
    // 65536 + 222 = 1704158 when degraded.
    EXPECT_EQ(evt_to_keycode(&sc.sc_hdr), (26u << 16) + 0xDE);
    sc.sc_hdr.severity = EVT_SEV_MAJOR;
    EXPECT_EQ(evt_to_keycode(&sc.sc_hdr), (26u << 16) + 0xFA);
    // An out-of-range component type adds nothing to the upper bits; only the low part remains.
    sc.sc_comptype = 500;
    EXPECT_EQ(evt_to_keycode(&sc.sc_hdr), 0xFAu);
    EXPECT_EQ(evt_type_to_keycode(EVT_UNKNOWN), 0u);
    EXPECT_STREQ(smagstate_err_e_enum_to_str(4), "Invalid cage id specified.");
    EXPECT_STREQ(smagstate_err_e_enum_to_str(99), "Unknown servicemag error.");
}

TEST(EmXml, ElementAndDocuments)
{
    char buf[64];
    // The last argument is the indentation in blanks, and the returned length excludes the
    // terminator. Unlike in event texts, a tab survives as a character reference.
    int len = evt_xml_element(buf, sizeof buf, "T", "a<b&c\t", 2);
    EXPECT_EQ(len, static_cast<int>(strlen(buf)));
    EXPECT_STREQ(buf, "  <T>a&lt;b&amp;c&#9;</T>\n");
    // 0x01 and 0xFF become '~', while the complete UTF-8 pair 0xC3 0xA9 is kept. The length is 3 +
    // 2 + 2 + 4 + 1 = 12 bytes.
    EXPECT_EQ(evt_xml_element(buf, sizeof buf, "T", "\x01\xFF\xC3\xA9", 0), 12);
    EXPECT_STREQ(buf, "<T>~~\xC3\xA9</T>\n");
    char small[20];
    // A document that does not fit yields 0 and an empty string, never a truncated document.
    EXPECT_EQ(evt_get_alert_states_xml(small, sizeof small), 0);
    EXPECT_STREQ(small, "");
    // Static, because one megabyte is a lot for a stack. The second document overwrites the first.
    static char doc[1 << 20];
    EXPECT_GT(evt_get_classes_xml(doc, sizeof doc), 0);
    EXPECT_EQ(std::string(doc).find("evt_class_ext"), std::string::npos);
    int n = evt_get_evt_types_xml(doc, sizeof doc);
    ASSERT_GT(n, 0);
    std::string s(doc);
    size_t count = 0;
    for (size_t p = s.find("<EventType>"); p != std::string::npos; p = s.find("<EventType>", p + 1))
        count++;
    // The count is exact, so a type added to or removed from the document needs a new number here.
    EXPECT_EQ(count, 1049u);
    EXPECT_NE(s.find("&lt;what&gt;"), std::string::npos);
}

TEST(EmCompare, GeneralTests)
{
    // a and b agree in every argument, while c differs from them only in its text, which is enough
    // to make it no duplicate.
    auto a = comp_str_event(EVT_NOTIFY_COMP, "same", COMP_SW_VV, 1);
    auto b = comp_str_event(EVT_NOTIFY_COMP, "same", COMP_SW_VV, 1);
    auto c = comp_str_event(EVT_NOTIFY_COMP, "diff", COMP_SW_VV, 1);
    EXPECT_TRUE(evt_is_duplicate_alert(&a.hdr, &b.hdr));
    EXPECT_FALSE(evt_is_duplicate_alert(&a.hdr, &c.hdr));
    evt_t u1{}, u2{};
    u1.type = u2.type = EVT_ONLINE_UPGRADE;
    // Neither event has a payload, so the comparison must manage with the header alone.
    u1.total_len = u2.total_len = EVT_HDR_LEN;
    EXPECT_TRUE(online_upgrade_evt_compare(&u1, &u2));
}

// A short event of a generated family with a fixed-offset test: nothing is
// read past total_len (ASan in the sanitizer run).
TEST(EmCompare, ShortGeneratedEvents)
{
    for (int type : {383, 142, 966, 181, 187, 194, 204, 489, 999}) {
        // Each block is exactly 56 bytes, so a read at a fixed offset beyond them leaves the
        // allocation. The memset must precede evt_init, or it would wipe the header; the copy then
        // makes both events identical.
        auto *a = static_cast<evt_t *>(malloc(56));
        auto *b = static_cast<evt_t *>(malloc(56));
        memset(a, 0, 56);
        evt_init(a, EVT_SEV_INFO, EVT_ALERT_CLASS, type, 56);
        memcpy(b, a, 56);
        EXPECT_TRUE(evt_is_duplicate_alert(a, b)) << type;
        free(a);
        free(b);
    }
}

} // namespace

#include "qor_textconv.h"

namespace {

TEST(EmRender, KindTextsAndRegistryRow)
{
    EXPECT_STREQ(component_type_to_description(-1), "undefined");
    EXPECT_STREQ(component_type_to_long_desc(75), "Undefined"); // a kind without texts
    EXPECT_STREQ(component_type_to_long_desc(COMP_HW_NODE), "Node");
    EXPECT_STREQ(subsys_id_enum_to_string(1), "Control_Cache_DIMM");
    // An unknown subsystem gets a text that includes its number.
    EXPECT_STREQ(subsys_id_enum_to_string(7), "invalid subsys_id value (7)");
    const ext_textxlat_array_t *row = ext_text_xlat_arrays;
    // A null name ends the registry, so it has to be tested before strcmp. The row must then point
    // at the component table itself, not at a copy.
    while (row->xlat_cli_name != nullptr && strcmp(row->xlat_cli_name, "component_type") != 0)
        row++;
    ASSERT_NE(row->xlat_cli_name, nullptr);
    EXPECT_EQ(row->xlat_array, static_cast<const void *>(component_type_xlat));
}

TEST(EmRender, AppendHelpers)
{
    static char buf[MAX_EVT_DATA_STRLEN];
    strcpy(buf, "a");
    // The return value is the number of characters added, here 2 for "b1", not the new length of
    // 3.
    EXPECT_EQ(evt_appendf(buf, "%s%d", "b", 1), 2);
    EXPECT_STREQ(buf, "ab1");
    memset(buf, 'x', sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    EXPECT_EQ(evt_appendf(buf, "more"), MAX_EVT_DATA_STRLEN - 1) << "a full buffer reports its length";
    char err[EM_ERBUFF_LEN] = "";
    std::string big(600, 'y');
    // No size is passed, so the helper relies on the buffer having EM_ERBUFF_LEN bytes. The 600
    // characters must exceed that size for the cut to be tested.
    erbuff_appendf(err, "%s", big.c_str());
    EXPECT_EQ(strlen(err), static_cast<size_t>(EM_ERBUFF_LEN - 1));
    char t[] = "text \t\n ";
    trim_trailing_spaces(t);
    EXPECT_STREQ(t, "text");
    // A writable array is needed because trimming works in place. With an empty string the
    // backward scan must not step in front of the first byte.
    char empty[] = "";
    trim_trailing_spaces(empty);
    EXPECT_STREQ(empty, "");
}

} // namespace
