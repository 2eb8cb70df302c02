// Web-service and file-service texts, the space and lock short texts, the
// alert translation lookups and the component-type document.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "em_comp.h"
#include "em_fsvc.h"
#include "em_render.h"
#include "em_test_event.h"
#include "qor_test_death.h"

namespace {

// Lays out a socket event by byte offset: type and activity, two address texts, then three 16-bit
// ports. The addresses start at 56 and 102, which leaves 46 bytes for each before the ports at
// 148.
raw_event wsapi(qor_i32 type, qor_i32 activity)
{
    raw_event r(EVT_WSAPI_SOCKET_ACTIVITY, sizeof(evt_wsapi_t));
    r.put<qor_i32>(48, type).put<qor_i32>(52, activity).text(56, "10.0.0.2").text(102, "10.0.0.3");
    r.put<qor_u16>(148, 4000).put<qor_u16>(150, 4001).put<qor_u16>(152, 8443);
    return r;
}

// The record ends right behind the description's terminator, so its length follows desc. The class
// is set afterwards because the constructor is given only type and length. The component kind sits
// at offset 72, the name at 80.
raw_event fsvc(int type, qor_i32 kind, const char *desc, int cls = EVT_ALERT_CLASS)
{
    raw_event r(type, static_cast<qor_u32>(EVT_FSVC_DESC_OFF + strlen(desc) + 1));
    r.e.hdr.evt_class = static_cast<qor_u16>(cls);
    r.put<qor_u64>(48, 12).put<qor_i32>(72, kind).put<qor_i32>(76, 1).text(80, "fs1").put<qor_i32>(120, 2);
    r.text(EVT_FSVC_DESC_OFF, desc);
    return r;
}

TEST(EmFsvc, Texts)
{
    EXPECT_EQ(render(wsapi_conv_fn, wsapi(0, 1).hdr()),
              "Connection from 10.0.0.2 port 4000 for orig 10.0.0.3, port 4001 to port 8443 closed.");
    EXPECT_EQ(render(wsapi_conv_fn, wsapi(0, 2).hdr()),
              "Unknown wsapi_socket_event connection activity type: 2");
    EXPECT_EQ(render(wsapi_conv_fn, wsapi(1, 0).hdr()), "Unknown wsapi_socket_event type: 1");
    auto empty = fsvc(522, 110, "");
    std::string t = render(fsvc_to_str, empty.hdr());
    // An empty description still prints its pair of parentheses.
    EXPECT_EQ(t, std::string(component_type_to_long_desc(110)) + ":12:fs1 Degraded  ()");
    // The parseable form drops the first five characters of the type name, the "comp_" prefix, as
    // "comp_hw_node" becomes "hw_node".
    EXPECT_EQ(parseable(empty.hdr()), std::string(components[110].type_str).substr(5) + ":12:fs1");
    // A kind outside the table gets the same description as kind 0.
    EXPECT_STREQ(component_type_to_description(500), component_type_to_description(0));
    raw_event ovr(EVT_OVERPROV_FREE, 80);
    // The suffix is needed because 2 to the power 40, 1099511627776, does not fit in an int.
    ovr.put<qor_u64>(48, 1ULL << 40).put<qor_u32>(56, 3);
    EXPECT_EQ(render(overprov_free_to_str, ovr.hdr()),
              "CPG 3 has 1099511627776 of overprovisioning free space");
}

TEST(EmFsvc, StateChangeXmlEscapesTheDescription)
{
    // The description tries to close its own element and open another. Escaped, it remains plain
    // text inside StCompState.
    auto e = fsvc(522, 110, "</StCompState><X>&");
    std::string x = render(fsvc_statechange_xml, e.hdr());
    EXPECT_EQ(x,
              "  <ObjStates>\n    <OverallState>degraded</OverallState>\n    <State>\n      <StCompType>" +
                  std::string(component_type_to_long_desc(110)) +
                  "</StCompType>\n      <StCompState>&lt;/StCompState&gt;&lt;X&gt;&amp;</StCompState>\n    "
                  "</State>\n  </ObjStates>\n");
    if (have_xmllint()) {
        EXPECT_EQ(xmllint("<e>\n" + x + "</e>\n"), 0);
    }
}

TEST(EmFsvc, GeneratedShortTextsCountArgumentsFromOne)
{
    // Each text picks a few of the packed arguments. For 194 these are the first and third, "FC"
    // and 50; counting from zero would pick 10 and 100 instead. For 193 they are the fourth to
    // sixth: "cpg4", "SA" and 85.
    struct {
        evt_t *e;
        const char *want;
    } cases[] = {
        {packed(194, {s("FC"), u(10), u(50), u(100)}), "Total FC raw space 50% usage threshold"},
        {packed(204, {s("NL"), u(64), u(10), u(100)}), "Available NL raw space 64G threshold"},
        {packed(193, {u(0, CONVT_UINT32), u(0, CONVT_UINT32), u(4), s("cpg4"), s("SA"), u(85),
                      u(1, CONVT_UINT64), u(2, CONVT_UINT64)}),
         "CPG cpg4 SA space > 85% used"},
        {packed(467, {u(12), u(1), u(2), u(3), u(4), u(5), s("")}),
         "lock hld sec: 12, vvol lck ct: 1, ioctl ct: 2, mcall act ct: 3"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(render(type_info_table[c.e->type].short_conv_fn, c.e), c.want);
        // The test owns each packed event and has to give its length back when freeing it.
        evt_free(c.e, c.e->total_len);
    }
}

TEST(EmFsvc, AlertTranslationTypes)
{
    // The first three events share type 522 and differ only in kind or class, so their different
    // answers show that both of these count.
    auto kind145 = fsvc(522, 145, "x"), kind110 = fsvc(522, 110, "x"),
         info = fsvc(522, 110, "x", EVT_NOTIFY_CLASS);
    auto svc = fsvc(1043, 110, "x", EVT_SVCALERT_CLASS);
    raw_event sc(EVT_COMP_STATE_CHANGE);
    EXPECT_EQ(evt_get_alert_xlat_type(kind145.hdr()), 0);
    EXPECT_EQ(evt_get_alert_xlat_type(kind110.hdr()), 2);
    EXPECT_EQ(evt_get_alert_xlat_type(info.hdr()), 3);
    EXPECT_EQ(evt_get_alert_xlat_type(sc.hdr()), 1);
    EXPECT_EQ(evt_get_alert_xlat_type(svc.hdr()), 0) << "1043 to 1048 are not in the file-services set";
    // 972 is generated: its kind is its descriptor's (159), never a packed argument.
    evt_t *grow = packed(972, {u(110, CONVT_UINT8)});
    // Offset 72 is where fsvc() stores the kind, and 110 is an accepted one. The answer must still
    // be 0, so those bytes must not be taken as the kind.
    raw_event fake(972, 80);
    fake.put<qor_i32>(72, 110);
    EXPECT_EQ(fsvc_check(grow), 0);
    EXPECT_EQ(fsvc_check(fake.hdr()), 0);
    evt_free(grow, grow->total_len);
    // These are the edges of the accepted kinds: 110 to 144, 146, 151 to 154 and 160 to 162. The
    // next loop tests their neighbours, and -1.
    for (int k : {110, 144, 146, 151, 154, 160, 162})
        EXPECT_EQ(fsvc_check_comp_type(k), 1) << k;
    for (int k : {109, 145, 147, 150, 155, 159, 163, -1})
        EXPECT_EQ(fsvc_check_comp_type(k), 0) << k;
    // The buffer starts non-empty, so an empty result proves that the call wrote a terminator.
    char meta[MAX_EVT_DATA_STRLEN] = "x";
    evt_get_metadata(kind110.hdr(), meta);
    EXPECT_STREQ(meta, "") << "a hand-written row has no metadata";
}

TEST(EmFsvc, ComponentTypeDocument)
{
    // Filled with a non-zero byte, so the terminator found at n must come from the call.
    std::vector<char> buf(MIN_COMP_TYPES_XML_BUF_SIZE, '\x7f');
    int n = evt_get_comp_types_xml(buf.data(), static_cast<int>(buf.size()));
    // An exact length: changing the text of any listed kind changes it.
    EXPECT_EQ(n, 22398);
    std::string doc(buf.data(), static_cast<size_t>(n));
    EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
    EXPECT_EQ(doc.compare(0, sizeof comp_types_xml_hdr, comp_types_xml_hdr, sizeof comp_types_xml_hdr), 0);
    EXPECT_EQ(doc.substr(doc.size() - 22), "</ComponentTypeList>\n\n");
    // The document is unescaped: no kind text may hold a markup character.
    for (int k = 0; k < COMP_LAST; k++)
        EXPECT_EQ(strpbrk(component_type_to_long_desc(k), "<>&"), nullptr) << k;
    if (have_xmllint()) {
        EXPECT_EQ(xmllint(doc), 0);
    }
    // One byte below the minimum stops the process, whereas the alert-states document merely
    // returns 0 for a small buffer.
    EXPECT_QOR_PANIC(evt_get_comp_types_xml(buf.data(), MIN_COMP_TYPES_XML_BUF_SIZE - 1),
                     "Assertion failed: buflen >= MIN_COMP_TYPES_XML_BUF_SIZE");
}

} // namespace
