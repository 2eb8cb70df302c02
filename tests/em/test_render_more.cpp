// Component functions of the hand-written types, duplicate tests over
// packed and fixed payloads, and the XML documents through xmllint.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "em_comp.h"
#include "em_compare.h"
#include "em_render.h"
#include "em_text.h"
#include "em_xml.h"
#include "em_test_event.h"
#include "qor_test_tmp.h"

namespace {

// Rows write raw fields at byte offsets and pair the record with the string parseable must give.
// In that string a comma joins a component to what contains it, the outermost first, while a
// semicolon separates independent components.
TEST(EmCompFns, HandWrittenTypes)
{
    std::string long_name(40, 'n');
    // Edge rows: a first kind of 0 at offset 64 gives undefined although offset 68 names a domain;
    // an id of ~0ULL is left out, so sw_pd stands alone; a process is cut to the last part of its
    // path without arguments, "/usr/bin/hulmad -f" becoming hulmad. Where a third constructor
    // argument is given, it is the node id and comes out as the sw_os or sw_cm number.
    struct {
        raw_event ev;
        const char *want;
    } cases[] = {
        {raw_event(EVT_NOTIFY_COMP)
             .put<qor_i32>(64, COMP_SW_VV)
             .put<qor_u64>(48, 7)
             .put<qor_i32>(68, COMP_SW_DOMAIN)
             .put<qor_u64>(56, 2),
         "sw_domain:2,sw_vv:7"},
        {raw_event(EVT_NOTIFY_COMP).put<qor_i32>(64, 0).put<qor_i32>(68, COMP_SW_DOMAIN), "undefined"},
        {raw_event(EVT_NOTIFY_VV).put<qor_u32>(48, 3).text(52, "vv3").put<qor_u32>(84, 1).text(88, "dom"),
         "sw_vv:3:vv3;sw_domain:1:dom"},
        {raw_event(EVT_NODE_DOWN).put<qor_u8>(48, 2), "sw_os:2"},
        {raw_event(EVT_POWER_FAIL, MAX_EVENT_LEN, 3), "sw_os:3"},
        {raw_event(EVT_MCALL), "sw_halvex"},
        {raw_event(EVT_CLI_SERVER_PROC).put<qor_i32>(56, 6).put<qor_u64>(48, ~0ULL), "sw_pd"},
        {raw_event(EVT_CLI_SERVER_PROC).put<qor_i32>(56, 0), "sw_cli"},
        {raw_event(EVT_FCACHE_STATE_CHANGE).put<qor_u32>(48, 4), "sw_fcache:4"},
        {raw_event(EVT_PROCESS_EXITED, MAX_EVENT_LEN, 2).text(52, "/usr/bin/hulmad -f"),
         "sw_os:2,sw_process:hulmad"},
        {raw_event(EVT_SCSI, MAX_EVENT_LEN, 5), "sw_os:5,sw_scsi:5"},
        {raw_event(EVT_NEED_LDCK).text(48, "ld9").put<qor_u32>(80, 9), "sw_ld:9:ld9"},
        {raw_event(EVT_ALERT_CHANGE).put<qor_u32>(48, 11), "sw_alert:11"},
        {raw_event(EVT_MASTER_FORM, MAX_EVENT_LEN, 4), "sw_cm:4"},
        {raw_event(EVT_PING), "undefined"},
    };
    for (auto &k : cases)
        EXPECT_EQ(parseable(k.ev.hdr()), k.want) << k.ev.e.hdr.type;
}

// A name field is bounded twice, by its own 32 bytes and by the length of the record, and neither
// bound may depend on finding a NUL.
TEST(EmCompFns, FixedNamesReadToTheirWidthAndLength)
{
    raw_event ev(EVT_NEED_LDCK);
    // The name fills offsets 48 to 79 and the id follows at 80, so a reader that looked for a NUL
    // would run on into the id.
    memset(reinterpret_cast<char *>(&ev.e) + 48, 'a', 32); // no NUL inside the name
    ev.put<qor_u32>(80, 1);
    EXPECT_EQ(parseable(ev.hdr()), "sw_ld:1:" + std::string(32, 'a'));
    // A length of 52 leaves 52 - 48 = 4 bytes of the name, hence "bbbb". The id at 80 lies past
    // the end and must read as 0.
    raw_event cut(EVT_NEED_LDCK, 52);
    // All 32 bytes are written although the record claims only four of them, so the short result
    // can come only from honouring the length.
    memset(reinterpret_cast<char *>(&cut.e) + 48, 'b', 32);
    EXPECT_EQ(parseable(cut.hdr()), "sw_ld:0:bbbb");
}

// Type 489 alerts match on the id and not on the measured value: a and b differ only in "10"
// against "99" and still fold, while c differs from a only in the id.
TEST(EmCompare, ThresholdAlerts)
{
    // sr_alert_vlun: u64 id, str name, three value strings, two u64.
    auto alert = [](qor_u64 id, const char *name, const char *cond, const char *val) {
        return packed(489, {u(id, CONVT_UINT64), s(name), s(cond), s(val), s(""), u(0, CONVT_UINT64),
                            u(0, CONVT_UINT64)});
    };
    evt_t *a = alert(5, "hot", "vlun1", "10"), *b = alert(5, "hot", "vlun1", "99"),
          *c = alert(6, "hot", "vlun1", "10");
    EXPECT_TRUE(evt_is_duplicate_alert(a, b));
    EXPECT_FALSE(evt_is_duplicate_alert(a, c));
    evt_t *d = packed(
        999, {u(1, CONVT_UINT64), s("x"), s("y"), s(""), s(""), u(0, CONVT_UINT64), u(0, CONVT_UINT64)});
    evt_t *f = packed(
        999, {u(2, CONVT_UINT64), s("x"), s("y"), s(""), s(""), u(0, CONVT_UINT64), u(0, CONVT_UINT64)});
    EXPECT_TRUE(evt_is_duplicate_alert(d, f)) << "the system-space test ignores the id";
    // The checks above are EXPECT, not ASSERT, so this loop also runs after a failed one. evt_free
    // is given the length from the event's own header.
    for (evt_t *e : {a, b, c, d, f})
        evt_free(e, e->total_len);
}

// One field is changed at a time against a: the current use in b, the device type in c, the total
// in d. The percentage is 50 in all four, so nothing here shows whether it counts.
TEST(EmCompare, SpaceTestsMatchPackedFieldsByName)
{
    // phys_alloc_50: str devtype, u32 curgb, u32 theperc, u32 totgb.
    auto raw = [](const char *dev, qor_u32 cur, qor_u32 perc, qor_u32 tot) {
        return packed(194, {s(dev), u(cur), u(perc), u(tot)});
    };
    evt_t *a = raw("FC", 10, 50, 100), *b = raw("FC", 20, 50, 100), *c = raw("NL", 10, 50, 100),
          *d = raw("FC", 10, 50, 200);
    EXPECT_TRUE(rawsp_evt_compare(a, b)) << "the current use is not compared";
    EXPECT_FALSE(rawsp_evt_compare(a, c));
    EXPECT_FALSE(rawsp_evt_compare(a, d));
    for (evt_t *e : {a, b, c, d})
        evt_free(e, e->total_len);
}

// Hand-written records are compared at fixed offsets, so the helpers must write just the bytes
// that the duplicate tests read.
TEST(EmCompare, FixedRecordTests)
{
    // The code fills bytes 48 to 51, the node is byte 53 and the power supply byte 54. Only the
    // supply differs between b and c.
    auto vsc = [](qor_u8 node, qor_u8 ps, qor_u32 code) {
        raw_event r(EVT_PS_FANFAIL, 72);
        r.put<qor_u32>(48, code).put<qor_u8>(53, node).put<qor_u8>(54, ps);
        return r;
    };
    auto a = vsc(1, 0, 227), b = vsc(1, 0, 227), c = vsc(1, 1, 227);
    EXPECT_TRUE(evt_is_duplicate_alert(a.hdr(), b.hdr()));
    EXPECT_FALSE(evt_is_duplicate_alert(a.hdr(), c.hdr()));
    raw_event p1(EVT_PORT_SHUTDOWN, 120), p2(EVT_PORT_SHUTDOWN, 120);
    p1.put<qor_u16>(52, 0x0199).text(86, "fatal");
    p2.put<qor_u16>(52, 0x0199).text(86, "fatal");
    EXPECT_TRUE(evt_is_duplicate_alert(p1.hdr(), p2.hdr()));
    // "other" is as long as "fatal", so it replaces the old text completely; the port at offset 52
    // stays equal and the text alone breaks the match.
    p2.text(86, "other");
    EXPECT_FALSE(evt_is_duplicate_alert(p1.hdr(), p2.hdr()));
}

// Two changes fold when kind and id agree, even if the states at offsets 748 and 492 differ.
// Moving the id from 0x55 to 0x56 is enough to part them.
TEST(EmCompare, StateChangesOfOneDiskAreDuplicates)
{
    raw_event a(EVT_COMP_STATE_CHANGE), b(EVT_COMP_STATE_CHANGE);
    for (raw_event *r : {&a, &b})
        r->put<qor_i32>(84, COMP_HW_DISK).put<qor_u64>(48, 0x55).put<qor_u8>(88, 1);
    a.put<qor_i32>(748, 1).put<qor_i32>(492, 7);
    b.put<qor_i32>(748, 2).put<qor_i32>(492, 9);
    EXPECT_TRUE(evt_is_duplicate_alert(a.hdr(), b.hdr()));
    b.put<qor_u64>(48, 0x56);
    EXPECT_FALSE(evt_is_duplicate_alert(a.hdr(), b.hdr()));
}

TEST(EmXml, DocumentsAreWellFormed)
{
    if (!have_xmllint())
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    // One static megabyte serves the three documents in turn and stays off the stack. A return of
    // 0 or less would mean there is no document to check, hence the ASSERT.
    static char doc[1 << 20];
    for (auto fn : {evt_get_alert_states_xml, evt_get_classes_xml, evt_get_evt_types_xml}) {
        ASSERT_GT(fn(doc, sizeof doc), 0);
        EXPECT_EQ(xmllint(doc), 0);
    }
    std::string all;
    // Byte 0 is left out because it would end the C string. The rest includes control characters
    // that XML 1.0 forbids and bytes that are not valid UTF-8 in this order, so copying them
    // unchanged would make xmllint fail.
    for (int c = 1; c < 256; c++)
        all += static_cast<char>(c);
    std::string text;
    char buf[2048];
    // The leader's return value is the length of what it wrote, so this call both fills buf and
    // sizes text before the memcpy.
    text.resize(static_cast<size_t>(evt_xml_leader(buf, sizeof buf, "Bytes")));
    memcpy(text.data(), buf, text.size());
    // buf is rewritten by each builder call, so every piece has to be appended to text before the
    // next one is made.
    ASSERT_GT(evt_xml_element(buf, sizeof buf, "All", all.c_str(), 2), 0);
    text += buf;
    // Well-formed sequences of two, three and four bytes, which must also leave a valid document.
    ASSERT_GT(evt_xml_element(buf, sizeof buf, "Utf8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 2), 0);
    text += buf;
    // The tail closes the root element that the leader opened; without it the text would not be
    // well formed.
    ASSERT_GT(evt_xml_tail(buf, sizeof buf, "Bytes"), 0);
    text += buf;
    EXPECT_EQ(xmllint(text), 0) << text;
}

TEST(EmXml, BuildingBlocksRefuseWhatDoesNotFit)
{
    char buf[16];
    // "<Tag>123</Tag>" and a newline make 5 + 3 + 6 + 1 = 15 characters, and the NUL takes the
    // sixteenth byte. One more character gives -1.
    EXPECT_EQ(evt_xml_element(buf, sizeof buf, "Tag", "123", 0), 15);
    EXPECT_EQ(evt_xml_element(buf, sizeof buf, "Tag", "1234", 0), -1);
    // Room is judged after escaping: two characters become "&amp;&amp;", ten characters, which no
    // longer fit.
    EXPECT_EQ(evt_xml_element(buf, sizeof buf, "Tag", "&&", 0), -1);
    // An indent of 4, "<Tag>" and a newline give 4 + 5 + 1 = 10. The closing tag below is 6
    // characters before its NUL, too many for 6 bytes.
    EXPECT_EQ(evt_xml_open_tag(buf, sizeof buf, 4, "Tag"), 10);
    EXPECT_EQ(evt_xml_tail(buf, 6, "Tag"), -1);
}

} // namespace

namespace {

// The disk is one component with two containers, so info.count is 1 while the inner count is 2.
// The container at offset 164 is printed before the one at 128, and the disk itself comes last
// with its id as 16 hex digits.
TEST(EmCompFns, StateChangeComponents)
{
    raw_event sc(EVT_COMP_STATE_CHANGE);
    sc.put<qor_i32>(84, COMP_HW_DISK).put<qor_u64>(48, 0xAB).put<qor_u8>(88, 0x1 | 0x2).text(96, "d1");
    sc.put<qor_i32>(128, COMP_HW_CAGE).put<qor_u64>(56, 2);
    // No id is written for the domain, so only its name appears in the expected string.
    sc.put<qor_i32>(164, COMP_SW_DOMAIN).text(168, "dom");
    sc.text(752, "0123456789A");
    evt_component_info_t info{};
    evt_get_component_info(sc.hdr(), &info);
    ASSERT_EQ(info.count, 1);
    EXPECT_EQ(info.components[0].count, 2);
    EXPECT_STREQ(info.components[0].component.spn, "0123456789A");
    EXPECT_EQ(parseable(sc.hdr()), "sw_domain:dom,hw_cage:2,hw_disk:00000000000000AB:d1");
    sc.text(752, "(NULL)");
    // info is not cleared between the calls, so the empty spn shows that the text "(NULL)" counts
    // as no value and that the earlier eleven characters are overwritten.
    evt_get_component_info(sc.hdr(), &info);
    EXPECT_STREQ(info.components[0].component.spn, "");
}

// The node and the message decide. The middle byte is 0 in a and 7 in b, and they still fold.
TEST(EmCompare, GeneratedMicroControllerEvents)
{
    // mcu_bat_expired: u32 nid, u8, str msg.
    evt_t *a = packed(395, {u(1), u(0, CONVT_UINT8), s("expired")});
    evt_t *b = packed(395, {u(1), u(7, CONVT_UINT8), s("expired")});
    evt_t *c = packed(395, {u(2), u(0, CONVT_UINT8), s("expired")});
    evt_t *d = packed(395, {u(1), u(0, CONVT_UINT8), s("other")});
    EXPECT_TRUE(evt_is_duplicate_alert(a, b));
    EXPECT_FALSE(evt_is_duplicate_alert(a, c));
    EXPECT_FALSE(evt_is_duplicate_alert(a, d));
    for (evt_t *e : {a, b, c, d})
        evt_free(e, e->total_len);
}

} // namespace
