// The generated renderers of the generated event types: exact texts,
// metadata and components of known events, the sweep of every type over the
// generator's synthetic values, events cut short, and the descriptors.
#include <dlfcn.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "em_comp.h"
#include "em_display.h"
#include "em_render.h"
#include "em_render_sweep.inc"

namespace {

// One row of a flattened component list, used both for what a renderer produced and for what a
// test wants. Order carries the nesting: a row with container 1 belongs to the nearest row above
// it with container 0.
struct comp_want {
    int container; // 0 a component, 1 a container of the last component
    int type;
    // When this is 0 the id still takes part in the comparison, so a wanted row without an id must
    // state 0 there, as the row for LD 0xFFFFFFFF does.
    int id_specified;
    qor_u64 id;
    // Both strings are borrowed and must not be null, since they go through strcmp and string
    // concatenation; an absent name or spare part is written as "".
    const char *name;
    const char *spn;
};

// The result of one render() call. Because comps points into info, a copied object would still
// refer to the info of its source; keep one object and pass it by reference.
struct rendered {
    std::string msg, meta;
    std::vector<comp_want> comps; // name and spn point into info
    evt_component_info_t info;
};

// Value-initialised storage for the largest event, so the bytes that packing leaves alone start
// out as zero.
struct packed {
    evt_largest_evt_t e{};
};

// Builds an event of the given type the way the tests need it: header first, then the arguments in
// field order, then the optional spare part. A null spn means that no spare part is handed to the
// packer, which is a different input from an empty string.
std::unique_ptr<packed> pack(int type, const std::vector<em_arg_t> &args, int tier = 0, int autofix = 0,
                             const char *spn = nullptr)
{
    auto p = std::make_unique<packed>();
    evt_init(&p->e.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, type, MAX_EVENT_LEN);
    p->e.hdr.evt_tier = static_cast<qor_u8>(tier);
    p->e.hdr.evt_autofix = static_cast<qor_u16>(autofix);
    size_t at = em_pack_args(&p->e.hdr, MAX_EVENT_LEN, args.data(), static_cast<qor_u32>(args.size()), spn);
    // The length returned by the packer can exceed the room, as with the 900-letter strings of the
    // cut test. Clamping keeps total_len from claiming bytes beyond MAX_EVENT_LEN.
    p->e.hdr.total_len = static_cast<qor_u32>(at < MAX_EVENT_LEN ? at : MAX_EVENT_LEN);
    return p;
}

// Runs the message, metadata and component renderers of one event and gathers their results in r.
// The type indexes type_info_table with no range check, so the caller must pass an event whose
// type has a row.
void render(evt_t *e, rendered &r)
{
    const type_info_t &row = type_info_table[e->type];
    // The buffer is filled with a non-zero byte so that a renderer which forgets its terminator,
    // or counts on zeroed memory, gives a wrong text instead of passing by luck. The first byte is
    // then cleared, so a renderer that writes nothing yields an empty message.
    std::vector<char> buf(MAX_EVT_DATA_STRLEN, '\x55');
    buf[0] = '\0';
    row.evt_conv_fn(e, buf.data());
    r.msg = buf.data();
    // Emptied again, because otherwise a type without a metadata renderer would report its message
    // text as metadata.
    buf[0] = '\0';
    // The pointer is null for types outside the generated set, such as EVT_NOTIFY_COMP.
    if (row.get_alertmeta_fn != nullptr)
        row.get_alertmeta_fn(e, buf.data());
    r.meta = buf.data();
    // Nothing here clears info beforehand, so this call has to set the count that the loop below
    // relies on.
    evt_get_component_info(e, &r.info);
    r.comps.clear();
    // Flattens the two levels into rows: a battery inside a power supply inside a node becomes a 0
    // row for the battery, followed by two 1 rows for the supply and the node.
    for (int i = 0; i < r.info.count; i++) {
        const component_info_t &ci = r.info.components[i];
        const component_t &c = ci.component;
        r.comps.push_back({0, c.type, c.id_specified, c.id, c.name, c.spn});
        for (int j = 0; j < ci.count; j++) {
            const component_t &k = ci.containers[j];
            r.comps.push_back({1, k.type, k.id_specified, k.id, k.name, k.spn});
        }
    }
}

// Formats a list for failure messages, one line per row. The container row {1, COMP_HW_PS, 1, 2,
// "", ""} becomes "  in", the type number, then "id 2 '' spn ''".
std::string show(const std::vector<comp_want> &v)
{
    std::string s;
    for (const comp_want &c : v) {
        s += (c.container ? "  in " : "comp ") + std::to_string(c.type) +
             (c.id_specified ? " id " : " noid ") + std::to_string(c.id) + " '" + c.name + "' spn '" + c.spn +
             "'\n";
    }
    return s;
}

// Makes an integer argument. The value travels as 64 bits whatever the kind, which lets a test put
// more into a 32-bit slot than fits there.
em_arg_t u(qor_u64 v, convert_type_enum_t k = CONVT_UINT32)
{
    return {k, v, nullptr};
}

// Makes a string argument that keeps the caller's pointer, so the text must live until the event
// has been packed.
em_arg_t s(const char *t)
{
    return {CONVT_STRING, 0, t};
}

// One known event and everything its renderers must give.
struct exact_case {
    // Label shown with a failure; it plays no part in the rendering.
    const char *what;
    int type;
    // Arguments in packing order, which need not be the order in which the message shows them.
    std::vector<em_arg_t> args;
    int tier, autofix;
    // Three inputs must be told apart from a real part number: null for none, an empty string, and
    // the text "(NULL)". The battery rows expect an empty spare part for the last two as well.
    const char *spn;
    const char *msg, *meta;
    std::vector<comp_want> comps;
};

// Shared by types 181 and 771, which have the same fields. The 50, 80 and 100 in the middle become
// "50G (80% of 100G)", the names and the 10, 11 and 12 go to the components, and the closing 1, 2
// and 3 must show up nowhere.
const em_arg_t tpvv_args[] = {s("vv1"), u(10), s("cpg1"), u(11), s("dom"),           u(12),
                              u(50),    u(80), u(100),    u(1),  u(2, CONVT_UINT64), u(3, CONVT_POINTER)};
const char tpvv_text[] =
    "Thin provisioned VV vv1 has reached reserved allocation warning of 50G (80% of 100G).";
// Three components side by side, none a container of another, so all rows have container 0.
const std::vector<comp_want> tpvv_comps = {{0, COMP_SW_VV, 1, 10, "vv1", ""},
                                           {0, COMP_SW_TP, 1, 11, "cpg1", ""},
                                           {0, COMP_SW_DOMAIN, 1, 12, "dom", ""}};
// The last argument is an enumeration value: 1 of kind CONVT_DAYS is rendered as "day", while the
// 4 before it is the plain number.
const std::vector<em_arg_t> bat_args = {u(1), u(2), u(3), u(4), u(1, CONVT_DAYS)};
const char bat_text[] = "Node 1 PS 2 Battery 3 will expire in 4 day [Replace Battery soon].";
const char bat_meta[] = "1, 2, 3, 4, day";
// Wanted rows of a battery event. The spare part belongs to the battery alone, so the containers
// expect an empty one even when spn is set. The pointer is stored, not copied.
std::vector<comp_want> bat_comps(const char *spn)
{
    return {
        {0, COMP_HW_BATTERY, 1, 3, "", spn}, {1, COMP_HW_PS, 1, 2, "", ""}, {1, COMP_HW_NODE, 1, 1, "", ""}};
}
// Text of the uncleared event; the cleared row spells out the same sentence behind "FIXED: ".
const char bat_states[] =
    "Battery states could not be read from the configuration file. System cache is disabled.";
// Each value from 2 to 23 stands here once and in order, so two swapped fields in the renderer
// change the text. The value 1 is missing because it is the node, which appears only in the
// component.
const char memory_text[] =
    "Memory usage: MemTotal: 2K MemFree: 3K Buffers: 4K Cached: 5K SwapCached: 6K Active: 7K Inactive: 8K "
    "SwapTotal: 9K SwapFree: 10K Dirty: 11K Writeback: 12K AnonPages: 13K Mapped: 14K Slab: 15K PageTables: "
    "16K VmallocTotal: 17K VmallocUsed: 18K VmallocChunk: 19K NFS_Unstable: 20K Bounce: 21K CommitLimit: 22K "
    "Commited_AS: 23K.";
const char memory_meta[] = "2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23";

// Gives n consecutive integers beginning at from: counting(1, 23) yields 1 to 23, a distinct value
// for every field.
std::vector<em_arg_t> counting(qor_u32 from, qor_u32 n)
{
    std::vector<em_arg_t> v;
    for (qor_u32 i = 0; i < n; i++)
        v.push_back(u(from + i));
    return v;
}

// Table of known events with hand-written results. Several rows pin down when a field counts as an
// id: 253 is refused for a node and 0xFFFFFFFF for an LD, yet 0xFFFFFFFF is accepted for a VV. A
// refused id leaves the component in place with id_specified and id both 0.
std::vector<exact_case> exact_cases()
{
    // All 64 bits set, as a 32-bit -1 looks once widened. In the LD slot it must print as
    // 4294967295 and still be recognised as no id.
    const qor_u64 sign_extended = ~0ull;
    // For type 97 the arguments 7, 1, 2, 9, "ld7", "bad" are shown as 7, ld7, 1, 2, bad, and the 9
    // is dropped. For type 573 one field is shown twice, and its metadata repeats it as well.
    return {
        {"node booted", 6, {u(2)}, 0, 0, nullptr, "Node 2 has booted.", "2", {{0, COMP_SW_OS, 1, 2, "", ""}}},
        {"no fields, cleared",
         135,
         {},
         0,
         1,
         nullptr,
         "FIXED: Battery states could not be read from the "
         "configuration file. System cache is disabled.",
         "",
         {{0, COMP_SW_HALVEX, 0, 0, "", ""}}},
        {"no fields", 135, {}, 0, 0, nullptr, bat_states, "", {{0, COMP_SW_HALVEX, 0, 0, "", ""}}},
        {"fields, no conversion",
         82,
         {u(5)},
         0,
         0,
         nullptr,
         "LD Check Summary message.",
         "",
         {{0, COMP_SW_LD, 1, 5, "", ""}}},
        {"serial link", 94, {u(3)}, 0, 0, nullptr, "Serial link failed", "", {{0, COMP_SW_CM, 1, 3, "", ""}}},
        {"process and its node",
         32,
         {u(1), s("sysmgr"), s("/opt/bin/sysmgr")},
         0,
         0,
         nullptr,
         "Process sysmgr has exited on Node 1",
         "sysmgr, 1",
         {{0, COMP_SW_PROCESS, 0, 0, "/opt/bin/sysmgr", ""}, {1, COMP_SW_OS, 1, 1, "", ""}}},
        {"shown out of order",
         97,
         {u(7), u(1), u(2), u(9), s("ld7"), s("bad")},
         0,
         0,
         nullptr,
         "LD 7(ld7) row 1 set 2 failed. Internal reason bad.",
         "7, ld7, 1, 2, bad",
         {{0, COMP_SW_LD, 1, 7, "ld7", ""}}},
        {"shown twice",
         573,
         {u(4), s("A"), u(9), s("B")},
         0,
         0,
         nullptr,
         "System model mismatch. Node 4 should be model A, but the model detected was not A. Node 4 cannot "
         "join the cluster.",
         "4, A, A, 4",
         {{0, COMP_HW_NODE, 1, 4, "", ""}}},
        {"battery, spare part", 120, bat_args, 1, 0, "ABC123", bat_text, bat_meta, bat_comps("ABC123")},
        {"battery, spare part at tier 3", 120, bat_args, 3, 0, "ABC123", bat_text, bat_meta,
         bat_comps("ABC123")},
        {"battery, spare part (NULL)", 120, bat_args, 1, 0, "(NULL)", bat_text, bat_meta, bat_comps("")},
        {"battery, empty spare part", 120, bat_args, 1, 0, "", bat_text, bat_meta, bat_comps("")},
        {"battery, tier 0 keeps the packed spare part off", 120, bat_args, 0, 0, "ABC123", bat_text, bat_meta,
         bat_comps("")},
        {"battery, cleared", 120, bat_args, 0, 1, nullptr,
         "FIXED: Node 1 PS 2 Battery 3 will expire in 4 day [Replace Battery soon].", bat_meta,
         bat_comps("")},
        {"three components",
         181,
         {std::begin(tpvv_args), std::end(tpvv_args)},
         0,
         0,
         nullptr,
         tpvv_text,
         "vv1, 50, 80, 100",
         tpvv_comps},
        {"three components, second range",
         771,
         {std::begin(tpvv_args), std::end(tpvv_args)},
         0,
         0,
         nullptr,
         tpvv_text,
         "vv1, 50, 80, 100",
         tpvv_comps},
        {"enumeration text",
         700,
         {u(5, CONVT_UINT16), s("hba0"), u(1, CONVT_HANDLER_FUNC), u(0x1122, CONVT_UINT64),
          u(0x3344, CONVT_UINT64)},
         0,
         0,
         nullptr,
         "Port hba0 - emfc_confirm_rst() node_wwn changed to WWN 1122 from WWN 3344, reset confirmed",
         "hba0, emfc_confirm_rst(), 1122, 3344",
         {{0, COMP_SW_PORT, 1, 5, "", ""}}},
        {"no conversion, cleared",
         704,
         {u(1)},
         0,
         1,
         nullptr,
         "FIXED: Preserved data LDs have not been configured.",
         "",
         {{0, COMP_SW_PDATA, 0, 0, "", ""}}},
        {"22 values",
         706,
         counting(1, 23),
         0,
         0,
         nullptr,
         memory_text,
         memory_meta,
         {{0, COMP_SW_OS, 1, 1, "", ""}}},
        {"enumeration name, tier 1",
         727,
         {u(2), u(1, CONVT_NODE_DRIVE_SDXDEV), u(7, CONVT_UINT16), u(0, CONVT_NODE_DRIVE_SATAPORT),
          u(9, CONVT_UINT16)},
         1,
         0,
         "P1234",
         "Node 2 syslog received dual boot drive failure message. Problem exists on device: sdb, on sata port: "
         "sata0.",
         "2, sdb, sata0",
         {{0, COMP_HW_NODE_IDE, 1, 9, "sdb", "P1234"}, {1, COMP_HW_NODE, 1, 2, "", ""}}},
        {"field shown twice, later first",
         733,
         {u(1), s("M1"), u(3), s("M2")},
         0,
         0,
         nullptr,
         "System model mismatch. Node 3 should be model M1, but it is reporting as model M2. Node 3 cannot join "
         "the cluster.",
         "3, M1, M2, 3",
         {{0, COMP_HW_NODE, 0, 0, "", ""}}},
        {"late fields",
         984,
         {u(1), u(2, CONVT_UINT64), s("a"), u(4), u(5), u(6), s("b"), s("c"), u(2, CONVT_ERR_ID)},
         0,
         0,
         nullptr,
         "Node: 6 SysId: 5 failed to dispatch task thread.",
         "6, 5, failed to dispatch task thread",
         {{0, COMP_SW_QW, 0, 0, "", ""}}},
        {"no conversion, 64-bit fields",
         997,
         {u(1), u(2, CONVT_UINT64), u(3, CONVT_UINT64), u(4)},
         0,
         0,
         nullptr,
         "VV space statistics",
         "",
         {{0, COMP_SW_VV, 0, 0, "", ""}}},
        {"container with id",
         1005,
         {u(6, CONVT_UINT16), u(1, CONVT_UINT16), s("a"), s("b"), u(2, CONVT_UINT16), u(3, CONVT_UINT8),
          u(4, CONVT_UINT8)},
         0,
         0,
         nullptr,
         "Remote copy groups have stopped due to being in multiple node down recovery.",
         "",
         {{0, COMP_SW_RMM, 0, 0, "", ""}, {1, COMP_SW_RMM_GROUP, 1, 6, "", ""}}},
        {"16-bit fields",
         520,
         {u(2, CONVT_UINT16), u(40, CONVT_UINT16)},
         0,
         0,
         nullptr,
         "FlashCache LD 40 failure on node: 2.",
         "40, 2",
         {{0, COMP_SW_VV, 0, 0, "", ""}}},
        {"line feeds kept",
         643,
         {u(8), s("ld8"), u(1), u(2), u(3), u(4), u(5)},
         0,
         0,
         nullptr,
         "Logical disk ld8 Check failed, logical disk not consistent.\n1 sets made consistent,\n2 sets unchecked "
         "or remain inconsistent,\n3 sets not compared due to failed chunklets,\n4 chunklets marked as failed.",
         "ld8, 1, 2, 3, 4",
         {{0, COMP_SW_LD, 1, 8, "", ""}}},
        {"enumeration misses",
         976,
         {u(1), u(2), u(7, CONVT_LINK_STATUS), u(3), u(9, CONVT_LINK_STATUS)},
         0,
         0,
         nullptr,
         "Link 1 to node 2 is invalid link_status value: 7; link 3 to node 2 is invalid link_status "
         "value: 9.",
         "1, 2, invalid link_status value: 7, 3, 2, invalid link_status value: 9",
         {{0, COMP_HW_NODE, 0, 0, "", ""}}},
        {"node 253 is no id",
         44,
         {u(253), s("f")},
         0,
         0,
         nullptr,
         "Cage COREDUMP: recovered file f.",
         "f",
         {{0, COMP_HW_NODE, 0, 0, "", ""}}},
        {"LD 0xFFFFFFFF is no id",
         82,
         {u(0xFFFFFFFF)},
         0,
         0,
         nullptr,
         "LD Check Summary message.",
         "",
         {{0, COMP_SW_LD, 0, 0, "", ""}}},
        {"VV 0xFFFFFFFF is an id",
         181,
         {s("v"), u(0xFFFFFFFF), s(""), u(0), s("(NULL)"), u(1), u(0), u(0), u(0), u(0), u(0, CONVT_UINT64),
          u(0, CONVT_POINTER)},
         0,
         0,
         nullptr,
         "Thin provisioned VV v has reached reserved allocation warning of 0G (0% of 0G).",
         "v, 0, 0, 0",
         {{0, COMP_SW_VV, 1, 0xFFFFFFFF, "v", ""},
          {0, COMP_SW_TP, 1, 0, "", ""},
          {0, COMP_SW_DOMAIN, 1, 1, "", ""}}},
        {"LD slot sign-extended",
         97,
         {u(sign_extended), u(1), u(2), u(9), s("ld"), s("r")},
         0,
         0,
         nullptr,
         "LD 4294967295(ld) row 1 set 2 failed. Internal reason r.",
         "4294967295, ld, 1, 2, r",
         {{0, COMP_SW_LD, 0, 0, "ld", ""}}},
        {"64-bit metadata",
         57,
         {u(0x5000ABCD, CONVT_UINT64), u(3)},
         0,
         0,
         nullptr,
         "Failure: disk 5000ABCD (3) failed.",
         "5000ABCD, 3",
         {{0, COMP_SW_PD, 1, 3, "", ""}}},
        {"seven values",
         20,
         {u(1), s("e"), s("st"), s("n"), s("x"), s("h"), s("l")},
         0,
         0,
         nullptr,
         "Node 1: e: st, n Current: x, hi_limit: h, lo_limit: l.",
         "1, e, st, n, x, h, l",
         {{0, COMP_HW_NODE, 1, 1, "", ""}}},
        {"percent and 64-bit values",
         193,
         {u(2, CONVT_FIX_STRING), u(1, CONVT_AUTOFIX), u(4), s("cpg"), s("SA"), u(80), u(100, CONVT_UINT64),
          u(200, CONVT_UINT64)},
         0,
         0,
         nullptr,
         "CPG cpg SA space over 80% used (100G used out of 200G total)Fixing previous alerts.",
         "cpg, SA, over, 80, 100, 200, Fixing previous alerts.",
         {{0, COMP_SW_TP, 1, 4, "cpg", ""}}},
    };
}

// Compares the lists row by row, order included, and reports through a single expectation, so that
// a mismatch prints both lists whole instead of one differing field.
void expect_comps(const rendered &r, const std::vector<comp_want> &want, const std::string &what)
{
    // The sizes are compared first and the flag is part of the loop condition, so a shorter result
    // is not indexed past its end.
    bool same = r.comps.size() == want.size();
    for (size_t i = 0; same && i < want.size(); i++) {
        const comp_want &a = r.comps[i], &b = want[i];
        // Names and spare parts are compared by content, since the rendered ones point into info
        // and the wanted ones elsewhere.
        same = a.container == b.container && a.type == b.type && a.id_specified == b.id_specified &&
               a.id == b.id && strcmp(a.name, b.name) == 0 && strcmp(a.spn, b.spn) == 0;
    }
    EXPECT_TRUE(same) << what << "\ngot:\n" << show(r.comps) << "want:\n" << show(want);
}

// Renders every row of exact_cases() and checks all three outputs. The trace names the row,
// because the two text comparisons print no label of their own.
TEST(EmRenderGen, ExactTexts)
{
    for (const exact_case &c : exact_cases()) {
        SCOPED_TRACE(c.what);
        auto p = pack(c.type, c.args, c.tier, c.autofix, c.spn);
        rendered r;
        render(&p->e.hdr, r);
        EXPECT_EQ(r.msg, c.msg);
        EXPECT_EQ(r.meta, c.meta);
        expect_comps(r, c.comps, c.what);
    }
}

// Tier 1 with a spare part is the setting in which a battery reports its part number. Type 176
// with its 28 fields must leave the part number out under the same setting.
TEST(EmRenderGen, SpareTypeWith28FieldsTakesNoSparePart)
{
    std::vector<em_arg_t> args(28, u(0));
    auto p = pack(176, args, 1, 0, "ABC123");
    rendered r;
    render(&p->e.hdr, r);
    // Fatal, because the next line reads the first row.
    ASSERT_EQ(r.comps.size(), 2u);
    EXPECT_STREQ(r.comps[0].spn, "");
}

// For these types the id of the first component is the constant 0. All integer fields are packed
// as 7, so an id taken from a field by mistake would show up as 7.
TEST(EmRenderGen, LiteralZeroIsAnId)
{
    for (int type : {53, 54, 169, 395, 461, 717, 872, 873, 874, 875, 876, 877, 878, 974}) {
        // The descriptor supplies the number and kinds of the fields, so the argument list fits
        // each type without being written out here.
        const event_display_desc_t *d = find_display_desc_check(static_cast<evt_type_t>(type));
        ASSERT_NE(d, nullptr) << type;
        std::vector<em_arg_t> args;
        // String fields need a real text, since an integer argument carries a null pointer.
        for (qor_u32 i = 0; i < d->evd_arg_ct; i++)
            args.push_back(d->evd_arg_type[i] == CONVT_STRING ? s("x") : u(7, d->evd_arg_type[i]));
        auto p = pack(type, args);
        rendered r;
        render(&p->e.hdr, r);
        ASSERT_FALSE(r.comps.empty()) << type;
        EXPECT_EQ(r.comps[0].type, static_cast<int>(d->evd_comp_id)) << type;
        // The flag is what separates a genuine id 0 from a component without an id, whose id also
        // reads 0.
        EXPECT_EQ(r.comps[0].id_specified, 1) << type;
        EXPECT_EQ(r.comps[0].id, 0u) << type;
    }
}

// A sweep text with the hand-written converters' texts put in.
std::string sweep_text(const em_sweep_case &c, const char *text)
{
    // Copies the text and replaces each marker with the converter's output. A marker is the byte
    // 1, a decimal field number and one closing character.
    std::string out;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p != '\1') {
            out += *p;
            continue;
        }
        // strtoul moves p to the first character after the digits, and the loop's own p++ then
        // swallows that character. For the byte 1 followed by "4;" it reads field 4 and goes on
        // after the semicolon. Without a closing character the loop would step over the
        // terminator.
        unsigned field = static_cast<unsigned>(strtoul(p + 1, const_cast<char **>(&p), 10));
        out += event_enum_to_str(c.args[field].kind, static_cast<qor_u32>(c.args[field].val));
    }
    return out;
}

// Renders every row of a sweep table at one tier and autofix setting and derives the expectation
// from the row plus those two settings. The table must have EM_SWEEP_ROWS rows.
void sweep(const em_sweep_case *cases, int tier, int autofix)
{
    for (int n = 0; n < EM_SWEEP_ROWS; n++) {
        const em_sweep_case &c = cases[n];
        std::vector<em_arg_t> args(c.args, c.args + c.nargs);
        auto p = pack(c.type, args, tier, autofix, EM_SWEEP_SPN);
        rendered r;
        render(&p->e.hdr, r);
        std::string what = "type " + std::to_string(c.type);
        std::string msg = sweep_text(c, c.msg);
        // The prefix needs both the autofix setting and the row's own fixed flag; the metadata
        // below carries no prefix either way.
        EXPECT_EQ(r.msg, (autofix && c.fixed ? "FIXED: " : "") + msg) << what;
        EXPECT_EQ(r.meta, sweep_text(c, c.meta)) << what;
        // A part number is expected at tiers 1 and 3 only, and only for rows marked as having one.
        bool spn = c.spn && (tier == 1 || tier == 3);
        std::vector<comp_want> want;
        std::vector<std::string> names;
        // The wanted rows keep c_str() pointers into these strings. Growing the vector would move
        // the strings and leave the earlier pointers dangling, so the full size is reserved up
        // front.
        names.reserve(c.ncomps);
        for (int i = 0; i < c.ncomps; i++) {
            const em_sweep_comp &k = c.comps[i];
            names.push_back(sweep_text(c, k.name));
            want.push_back({k.container, k.type, k.id_specified, k.id, names.back().c_str(),
                            spn && i == 0 ? EM_SWEEP_SPN : ""});
        }
        expect_comps(r, want, what);
        // Stops at the first bad row to keep one shared fault from flooding the output. The check
        // covers the whole test, so after a failure the later sweeps of the same test end after
        // one row too.
        if (::testing::Test::HasFailure())
            return;
    }
}

// Covers plain, cleared, spare part, and spare part with cleared. The second table is run in the
// plain setting alone.
TEST(EmRenderGen, SweepEveryType)
{
    sweep(em_sweep_hits, 0, 0);
    sweep(em_sweep_hits, 0, 1);
    sweep(em_sweep_hits, 1, 0);
    sweep(em_sweep_hits, 3, 1);
    sweep(em_sweep_misses, 0, 0);
}

// Events cut short: every type packed, then given to its renderers in a
// buffer of exactly its cut length, so that a read past total_len is a
// fault the sanitizer sees.
void render_cut(const evt_t *full, qor_u32 len)
{
    // An array from new char[] is aligned for ordinary types, which the cast to evt_t below
    // depends on. The length must cover at least the header, which is the shortest cut the callers
    // make.
    std::unique_ptr<char[]> cut(new char[len]);
    memcpy(cut.get(), full, len);
    evt_t hdr;
    memcpy(&hdr, full, sizeof hdr);
    // The shortened length is written after the body has been copied; the other way round, the
    // copy would bring back the old total_len and the renderers would read past the block.
    hdr.total_len = len;
    memcpy(cut.get(), &hdr, sizeof hdr);
    rendered r;
    render(reinterpret_cast<evt_t *>(cut.get()), r);
    EXPECT_LT(r.msg.size(), static_cast<size_t>(MAX_EVT_DATA_STRLEN)) << full->type;
}

// Tries three lengths per type and tier: the header alone, half of the argument bytes, and an
// event filled up by overlong strings.
TEST(EmRenderGen, CutEventsReadOnlyTheirBytes)
{
    std::string long_text(900, 'q');
    for (int n = 0; n < EM_SWEEP_ROWS; n++) {
        const em_sweep_case &c = em_sweep_hits[n];
        std::vector<em_arg_t> args(c.args, c.args + c.nargs);
        for (int tier : {0, 1}) {
            auto p = pack(c.type, args, tier, 0, EM_SWEEP_SPN);
            qor_u32 len = p->e.hdr.total_len;
            render_cut(&p->e.hdr, EVT_HDR_LEN);
            // Halves the part behind the header: with 40 bytes of arguments, 20 remain, so the cut
            // may fall inside a field.
            render_cut(&p->e.hdr, EVT_HDR_LEN + (len - EVT_HDR_LEN) / 2);
            // A string that runs past the largest event, its terminator lost.
            for (em_arg_t &a : args) {
                if (a.kind == CONVT_STRING)
                    a.str = long_text.c_str();
            }
            auto q = pack(c.type, args, tier, 0, EM_SWEEP_SPN);
            // Overwrites the last byte of the buffer so that a string reaching the end has no
            // terminator there. Where total_len is below MAX_EVENT_LEN, this byte lies outside the
            // copy and changes nothing.
            reinterpret_cast<char *>(&q->e)[MAX_EVENT_LEN - 1] = 'q';
            render_cut(&q->e.hdr, q->e.hdr.total_len);
            // The strings were replaced in place, so the original arguments are put back before
            // the next tier is packed.
            args.assign(c.args, c.args + c.nargs);
        }
    }
}

// Checks the descriptor list, the sweep table and type_info_table against one another, row by row.
TEST(EmRenderGen, Descriptors)
{
    // Fatal, because one index runs through both tables below.
    ASSERT_EQ(EM_DISPLAY_DESC_ROWS, EM_SWEEP_ROWS);
    int generated = 0;
    // Counts the rows with a metadata renderer. Adding or removing a generated type means changing
    // the number expected below.
    for (int t = 0; t < EM_EVT_TYPE_ROWS; t++)
        generated += type_info_table[t].get_alertmeta_fn != nullptr;
    EXPECT_EQ(generated, 677);
    for (int n = 0; n < EM_DISPLAY_DESC_ROWS; n++) {
        const event_display_desc_t *d = display_desc_list[n];
        // Strictly ascending numbers also rule out duplicates; the first row has no predecessor to
        // compare with.
        if (n > 0) {
            ASSERT_LT(display_desc_list[n - 1]->evd_num, d->evd_num);
        }
        // Looking up a number must give back the very same descriptor object, not just an equal
        // one.
        ASSERT_EQ(find_display_desc_check(d->evd_num), d);
        EXPECT_EQ(d->evd_num, em_sweep_hits[n].type);
        EXPECT_EQ(d->evd_arg_ct, em_sweep_hits[n].nargs) << d->evd_num;
        EXPECT_EQ(d->evd_shortf, nullptr);
        for (qor_u32 i = 0; i < d->evd_arg_ct; i++)
            EXPECT_EQ(d->evd_arg_type[i], em_sweep_hits[n].args[i].kind) << d->evd_num << " argument " << i;
        EXPECT_EQ(static_cast<int>(d->evd_comp_id), em_sweep_hits[n].comps[0].type) << d->evd_num;
        EXPECT_NE(type_info_table[d->evd_num].get_alertmeta_fn, nullptr);
        EXPECT_EQ(type_info_table[d->evd_num].xml_conv_fn, def_xml_conv);
    }
    const event_display_desc_t *booted = find_display_desc_check(EVT_NODE_BOOTED);
    ASSERT_NE(booted, nullptr);
    EXPECT_STREQ(booted->evd_format, "Node %u has booted.");
    EXPECT_EQ(booted->evd_comp_id, static_cast<qor_u32>(COMP_SW_OS));
    // A type without generated renderers has neither a descriptor nor a metadata function.
    EXPECT_EQ(find_display_desc_check(EVT_NOTIFY_COMP), nullptr);
    EXPECT_EQ(type_info_table[EVT_NOTIFY_COMP].get_alertmeta_fn, nullptr);
}

// dlsym sees only symbols in the dynamic symbol tables, so a null result shows that the renderer
// name is not visible outside its module.
TEST(EmRenderGen, RenderersAreNotExported)
{
    for (const char *name : {"node_booted_to_str", "node_booted_return_args", "node_booted_comp_info"})
        EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
    // Counter-check: a symbol that is exported must be found, otherwise the null results above
    // would prove nothing.
    EXPECT_NE(dlsym(RTLD_DEFAULT, "type_info_table"), nullptr);
}

} // namespace
