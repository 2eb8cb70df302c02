// User-operation, internal-drive, port, host and task texts, their short
// texts, XML parameters, components and duplicate tests.
#include <string>

#include <gtest/gtest.h>

#include "em_render.h"
#include "em_userop.h"
#include "em_test_event.h"

namespace {

// Goes through the type table, so a test that uses it also checks that the type is wired to the
// right converter.
std::string text_of(evt_t *e)
{
    return render(type_info_table[sanitize_evt_type(e->type)].evt_conv_fn, e);
}

// Builds a user operation in either record length. res2 at offset 152 changes meaning with the
// length: in the legacy record it is the client address, in the longer one an option that is
// printed between the command and its arguments.
raw_event userop(qor_u32 len, const char *port, const char *res2)
{
    raw_event r(EVT_USER_OP, len);
    r.put<qor_i32>(48, COMP_SW_VV).text(56, "createvv").text(120, "ann").text(152, res2).text(168, port);
    r.text(184, "vv1 10g");
    // The address at offset 440 and the second copy of the command at 486 lie in the longer record
    // only, so they are not written for the legacy length.
    if (len > EVT_USEROP_LEGACY_LEN)
        r.text(440, "10.1.2.3").text(486, "createvv");
    return r;
}

// Builds a host port event with the port id at offset 48 and a status text at 56. The up event
// ignores that text; the down event shows it in parentheses.
raw_event hport(int type, qor_u16 id, qor_u32 len = EVT_HPORT_LEN, const char *str = "link down")
{
    raw_event r(type, len);
    r.put<qor_u16>(48, id).text(56, str);
    return r;
}

// The node is passed to the event header and not written to the payload, and the texts take "node
// 7" from there. A count of 0 means that the check passed.
raw_event integrity(qor_i32 count, const char *files, int nid = 7)
{
    raw_event r(EVT_IDE_FILEINTEGRITY, sizeof(evt_corrupt_ide_t), nid);
    r.put<qor_i32>(48, count).text(60, files);
    return r;
}

// The node at offset 48 is either a real one or EVT_TRANSFER_ALL_NODES, which is worded as "all"
// instead of being printed as a number.
raw_event transfer(qor_u32 node, const char *file)
{
    raw_event r(EVT_TRANSFER_REQUEST, sizeof(evt_transfer_request_t));
    r.put<qor_u32>(48, node).text(56, file);
    return r;
}

TEST(EmUserop, Texts)
{
    raw_event auth(EVT_AUTH_HELPER, sizeof(evt_auth_helper_t));
    auth.put<qor_i32>(48, ahe_signal_kill).put<qor_i32>(56, 9);
    raw_event psa(EVT_PORT_INCOMP_PSA, EVT_PORT_INCOMP_PSA_LEN);
    psa.put<qor_u16>(48, 0x0199).put<qor_i32>(52, PT_TP_PEER);
    raw_event hostid(EVT_HOST_ID, MAX_EVENT_LEN);
    hostid.put<qor_i32>(48, PORT_TYPE_FC).put<qor_u64>(56, 0x2100AAULL);
    // Rows come in pairs that differ in one point, such as the same user operation with and
    // without a port. A length of 300 does not suit a host port event and gives "Invalid event
    // data". For id 0xFFFC the two large numbers are -7 and -8 printed as unsigned 32-bit values.
    // The host id is padded to 16 hex digits.
    struct {
        raw_event ev;
        const char *want;
    } cases[] = {
        {userop(EVT_USEROP_LEGACY_LEN, "", "10.9.8.7"), "(ann@10.9.8.7) createvv vv1 10g"},
        {userop(EVT_USEROP_LEGACY_LEN, "22", "10.9.8.7"), "(ann@10.9.8.7:22)  createvv vv1 10g"},
        {userop(sizeof(evt_userop_t), "22", "-f"), "(ann@10.1.2.3:22)  createvv -f vv1 10g"},
        {userop(sizeof(evt_userop_t), "", ""), "(ann@10.1.2.3) createvv vv1 10g"},
        {hport(EVT_HOSTPORTUP, 0x0199), "Host port (3:3:1) is up"},
        {hport(EVT_HOSTPORTUP, 0xFFFC), "Host port (253:4294967289:4294967288) is up"},
        {hport(EVT_HOSTPORTDOWN, 0x0199, 300), "Invalid event data"},
        {hport(EVT_HOSTPORTDOWN, 0x0199), "Host port (3:3:1) is down (link down)"},
        {psa, "Port (3:3:1) is used for peer"},
        {integrity(0, ""), "The check for valid files on the internal drive of node 7 passed."},
        {integrity(2, "/a /b"),
         "The check for valid files on the internal drive of node 7 found the following "
         "invalid files: /a /b"},
        {transfer(EVT_TRANSFER_ALL_NODES, "f.log"), "Request to transfer file f.log from all nodes"},
        {auth, "child unexpectedly killed by signal 9"},
        {hostid, "Host information for 00000000002100aa"},
    };
    for (auto &c : cases)
        EXPECT_EQ(text_of(c.ev.hdr()), c.want);
}

TEST(EmUserop, ShortTexts)
{
    auto failed = integrity(3, "/x");
    // The full sentence is 65 characters and a short text holds 63, so it ends in "faile". The
    // packed type's sentence lacks the leading "The ", which makes it 61, and it stays whole.
    EXPECT_EQ(render(type_info_table[EVT_IDE_FILEINTEGRITY].short_conv_fn, failed.hdr()),
              std::string("The check for valid files on the internal drive of node 7 failed.").substr(0, 63));
    evt_t *bad = packed(EVT_IDE_FILEINTEGRITY_BAD,
                        {u(7), u(1, CONVT_UINT16), u(0, CONVT_UINT16), u(0, CONVT_UINT16), s("/x")});
    // packed fills the arguments; the node in the header has to be set separately.
    bad->evt_id.nid = 7;
    EXPECT_EQ(render(type_info_table[EVT_IDE_FILEINTEGRITY_BAD].short_conv_fn, bad),
              "Check for valid files on the internal drive of node 7 failed.");
    evt_t *vlun = packed(EVT_VLUN_LIMIT_EXCEEDED, {u(1, CONVT_UINT32), u(130), u(128)});
    EXPECT_EQ(render(type_info_table[EVT_VLUN_LIMIT_EXCEEDED].short_conv_fn, vlun),
              "Currently 130 active VLUNs, system limit of 128 active VLUNs");
    evt_free(bad, bad->total_len);
    evt_free(vlun, vlun->total_len);
}

TEST(EmUserop, NameValueParameters)
{
    // The file name tries to close its own element and open another. It must come out escaped, and
    // the special node value must read "all".
    auto all = transfer(EVT_TRANSFER_ALL_NODES, "</PValue><X>&");
    std::string xml = render(transfer_request_xml_conv, all.hdr());
    EXPECT_NE(xml.find("<PName>Node</PName>\n    <PValue>all</PValue>"), std::string::npos);
    EXPECT_NE(xml.find("<PValue>&lt;/PValue&gt;&lt;X&gt;&amp;</PValue>"), std::string::npos) << xml;
    auto down = hport(EVT_HOSTPORTDOWN, 1, EVT_HPORT_LEN, "a<b>");
    std::string hx = render(hport_xml_conv, down.hdr());
    EXPECT_EQ(hx,
              "  <Parameter>\n    <PName>Status</PName>\n    <PValue>a&lt;b&gt;</PValue>\n  </Parameter>\n");
    if (have_xmllint()) {
        // Both fragments are put under one root element, since a document may have only one.
        EXPECT_EQ(xmllint("<e>\n" + xml + hx + "</e>\n"), 0);
    }
    char small[20];
    // "  <Parameter>" and its newline are 2 + 11 + 1 = 14 characters, and the NUL makes 15. The
    // return value leaves the NUL out.
    EXPECT_EQ(evt_add_namevalue_header(small, 14), -1) << "the header needs 15 bytes";
    EXPECT_EQ(evt_add_namevalue_header(small, 15), 14);
    EXPECT_EQ(evt_add_namevalue_pair(small, sizeof small, "n", "v"), -1);
    // The header call above left text in small, so an empty string here shows that a pair which
    // does not fit leaves no partial element behind.
    EXPECT_EQ(small[0], '\0');
}

TEST(EmUserop, ComponentsAndDuplicates)
{
    auto op = userop(sizeof(evt_userop_t), "", "");
    // The record holds the kind of the object but no id, so the number in the component string is
    // the node from the header.
    op.e.hdr.evt_id.nid = 2;
    EXPECT_EQ(parseable(op.hdr()), "sw_vv:2");
    auto port = hport(EVT_HOSTPORTUP, 0x0199);
    EXPECT_EQ(parseable(port.hdr()), "sw_port:3:3:1");
    auto pass = integrity(0, ""), fail = integrity(2, "/a"), fail2 = integrity(2, "/a"),
         other = integrity(2, "/b");
    // The same passed check on node 3, which shows that the wildcard does not reach across nodes.
    auto elsewhere = integrity(0, "", 3);
    EXPECT_TRUE(evt_is_duplicate_alert(pass.hdr(), fail.hdr())) << "count 0 matches any check of its node";
    EXPECT_TRUE(evt_is_duplicate_alert(fail.hdr(), fail2.hdr()));
    EXPECT_FALSE(evt_is_duplicate_alert(fail.hdr(), other.hdr()));
    EXPECT_FALSE(evt_is_duplicate_alert(pass.hdr(), elsewhere.hdr()));
    // The header node is 7 for every event made here, whatever the node argument is. So b1 and b4
    // differ only in the argument, and the comparison must be reading that.
    auto bad = [](qor_u64 node, const char *list) {
        evt_t *e = packed(EVT_IDE_FILEINTEGRITY_BADRUN,
                          {u(node), u(1, CONVT_UINT16), u(0, CONVT_UINT16), u(1, CONVT_UINT16), s(list)});
        e->evt_id.nid = 7;
        return e;
    };
    evt_t *b1 = bad(7, "/a"), *b2 = bad(7, "/b"), *b3 = bad(7, "/a"), *b4 = bad(0, "/a");
    EXPECT_FALSE(evt_is_duplicate_alert(b1, b2)) << "packed lists are compared";
    EXPECT_TRUE(evt_is_duplicate_alert(b1, b3));
    EXPECT_FALSE(evt_is_duplicate_alert(b1, b4)) << "node argument 0 is not a wildcard";
    // The lists "x" and "y" differ but are not compared, because the type itself says that the
    // check passed.
    evt_t *g1 = packed(EVT_IDE_FILEINTEGRITY_GOOD,
                       {u(7), u(0, CONVT_UINT16), u(0, CONVT_UINT16), u(0, CONVT_UINT16), s("x")});
    evt_t *g2 = packed(EVT_IDE_FILEINTEGRITY_GOOD,
                       {u(7), u(0, CONVT_UINT16), u(0, CONVT_UINT16), u(0, CONVT_UINT16), s("y")});
    EXPECT_TRUE(evt_is_duplicate_alert(g1, g2)) << "a passed check counts as count 0";
    for (evt_t *e : {b1, b2, b3, b4, g1, g2})
        evt_free(e, e->total_len);
}

} // namespace
