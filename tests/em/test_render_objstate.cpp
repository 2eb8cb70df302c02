// Object events and component state changes: their texts, short texts,
// XML and the words of a component state.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "em_comp.h"
#include "em_obj.h"
#include "em_objstate.h"
#include "em_render.h"
#include "em_statechange.h"
#include "em_test_event.h"

namespace {

// Builds a state change whose details are pairs of kind and state. There is no bounds check, so
// the pairs must fit the detail arrays; the tests pass at most 64. Value initialisation leaves
// names empty and unused details as zero pairs.
evt_obj_statechange_t statechange(int kind, qor_u64 id, int overall, std::vector<std::pair<int, int>> pairs)
{
    evt_obj_statechange_t sc{};
    evt_init(&sc.sc_hdr, EVT_SEV_MAJOR, EVT_ALERT_CLASS, EVT_COMP_STATE_CHANGE, sizeof sc);
    sc.sc_comptype = kind;
    sc.sc_compid = id;
    sc.sc_flags = SC_COMPID_SPECIFIED;
    sc.sc_compstate = overall;
    for (size_t i = 0; i < pairs.size(); i++) {
        sc.sc_ctypes[i] = pairs[i].first;
        sc.sc_cstates[i] = pairs[i].second;
    }
    // Tests overwrite this count afterwards to claim more details than were filled in, or a
    // negative number.
    sc.sc_statecnt = static_cast<int>(pairs.size());
    return sc;
}

// Joins the two words with a bar so that one comparison covers both. A std::string cannot be built
// from a null pointer, so the lookup has to set name and text for unknown kinds too.
std::string state_text(int kind, int state)
{
    const char *name = nullptr, *text = nullptr;
    evt_get_component_state_str(kind, state, 1, &name, &text);
    return std::string(name) + "|" + text;
}

TEST(EmObjState, StateWords)
{
    EXPECT_EQ(state_text(200, 1), "UNDEFINED|UNDEFINED");
    EXPECT_EQ(state_text(-1, 1), "UNDEFINED|UNDEFINED") << "a negative kind counts as 0";
    EXPECT_EQ(state_text(COMP_HW_NODE, 1).substr(0, 5), "Node|");
    char x[64];
    struct {
        // The same state number means different things for different kinds, so both index the
        // lookup. A kind or a state without an entry gives "unknown", not an empty string.
        int kind, state;
        const char *want;
    } xl[] = {{6, 70, "pdstate_failed"},
              {6, 100, "unknown"},
              {31, 18, "pdstate_additional"},
              {31, 174, "pdstate_degraded"},
              {200, 0, "unknown"}};
    for (auto &c : xl) {
        evt_get_comp_xlat(c.kind, c.state, x, sizeof x);
        EXPECT_STREQ(x, c.want) << c.kind << " " << c.state;
    }
}

TEST(EmObjState, StateChangeTexts)
{
    // The node's words are fetched from the library instead of being spelled out, so the expected
    // texts below follow its tables. nodename only receives the name and is not used.
    const char *nodename = nullptr, *normal = nullptr, *failed5 = nullptr;
    evt_get_component_state_str(COMP_HW_NODE, 1, 1, &nodename, &normal);
    evt_get_component_state_str(COMP_HW_NODE, 5, 1, &nodename, &failed5);
    const std::string head = "Node 3 ";
    auto none = statechange(COMP_HW_NODE, 3, ES_NORMAL, {});
    EXPECT_EQ(render(obj_statechange_str, &none.sc_hdr), head + "Normal");
    auto node = statechange(COMP_HW_NODE, 3, ES_NORMAL, {{COMP_HW_NODE, 1}});
    EXPECT_EQ(render(obj_statechange_str, &node.sc_hdr), head + "Normal (" + normal + ")")
        << "the node is listed, so its name is not repeated";
    // Kind 0 stands for the component's own kind, so state 5 is worded as a node state and without
    // a name. Kind 200 has no entry and shows both undefined words. The raw state follows in
    // braces here, unlike in the normal case above.
    auto deg = statechange(COMP_HW_NODE, 3, ES_DEGRADED, {{0, 5}, {200, 2}});
    EXPECT_EQ(render(obj_statechange_str, &deg.sc_hdr),
              head + "Degraded (" + failed5 + " {0x5}, UNDEFINED UNDEFINED {0x2})");
    auto bad = statechange(COMP_HW_NODE, 3, ES_NORMAL, {{-1, 1}});
    bad.sc_statecnt = 65;
    std::string t = render(obj_statechange_str, &bad.sc_hdr);
    // "Normal (UNDEFINED " is 6 + 1 + 1 + 9 + 1 = 18 characters. Only this start is compared,
    // because the remaining details are the zero pairs left by statechange.
    EXPECT_EQ(t.substr(0, head.size() + 18), head + "Normal (UNDEFINED ") << "65 is clamped to 64 details";
    // A negative count is treated like an empty list, so the parentheses disappear as well.
    bad.sc_statecnt = -4;
    EXPECT_EQ(render(obj_statechange_str, &bad.sc_hdr), head + "Normal");
    EXPECT_EQ(render(obj_statechange_short_str, &deg.sc_hdr), head + "Degraded");
}

TEST(EmObjState, StateChangeXml)
{
    auto none = statechange(COMP_HW_NODE, 3, ES_FAILED, {});
    std::string x0 = render(obj_statechange_xml, &none.sc_hdr);
    EXPECT_EQ(
        x0,
        "  <ObjStates>\n    <OverallState>failed</OverallState>\n    <OverallStateInt>3</OverallStateInt>\n"
        "  </ObjStates>\n");
    // State 70 is written as 0x46, since 4 * 16 + 6 = 70, and its word is the one StateWords
    // expects for kind 6.
    auto disk = statechange(COMP_SW_PD, 9, ES_FAILED, {{0, 70}, {COMP_HW_NODE, 1}});
    std::string x = render(obj_statechange_xml, &disk.sc_hdr);
    EXPECT_NE(x.find("<StCompTypeInt>6</StCompTypeInt>"), std::string::npos)
        << "kind 0 is the component's own";
    EXPECT_NE(x.find("<StCompStateValue>0x46</StCompStateValue>\n      <StCompStateXlat>pdstate_failed"),
              std::string::npos);
    // The 64 pairs are real, so only the count of 1000 is false.
    auto many =
        statechange(COMP_SW_PD, 9, ES_FAILED, std::vector<std::pair<int, int>>(64, {COMP_HW_NODE, 1}));
    many.sc_statecnt = 1000;
    EXPECT_EQ(render(obj_statechange_xml, &many.sc_hdr), "") << "64 details do not fit: all or nothing";
    if (have_xmllint()) {
        // The rendered pieces are fragments, so a made-up root element is put around them before
        // xmllint reads them.
        EXPECT_EQ(xmllint("<e>\n" + x0 + x + "</e>\n"), 0);
    }
}

// The object's kind is at offset 72, its id at 48 and its name at 80; the container's kind is at
// 112 and its id at 56. The first checks run before the name and container are written, the later
// ones after.
TEST(EmObjState, ObjectEvents)
{
    raw_event mod(EVT_CHANGED_OBJ_CONF, sizeof(evt_obj_t));
    mod.put<qor_u64>(48, 4).put<qor_i32>(72, COMP_SW_VV).put<qor_i32>(76, 1);
    EXPECT_EQ(parseable(mod.hdr()), "sw_vv:4") << "an empty name adds the kind and id";
    EXPECT_EQ(render(obj_str, mod.hdr()), "Virtual Volume 4 modified");
    mod.text(80, "vv4").put<qor_i32>(112, COMP_SW_DOMAIN).put<qor_u64>(56, 2);
    EXPECT_EQ(parseable(mod.hdr()), "sw_domain:2,sw_vv:4:vv4");
    // Only the header type is changed, which shows that the closing verb is chosen from it and not
    // from the payload. "unknown operation" is 17 characters, hence the cut from the end.
    mod.e.hdr.type = 99;
    EXPECT_EQ(render(obj_str, mod.hdr()).substr(render(obj_str, mod.hdr()).size() - 17), "unknown operation");
}

} // namespace
