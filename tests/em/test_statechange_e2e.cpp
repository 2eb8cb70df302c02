// Component state changes end to end: the header, tier and fields each
// state and form posts through the simulated event manager, and the two
// arguments that stop the process.
#include <string>

#include "em_e2e.h"
#include "em_statechange.h"
#include "qor_test_death.h"

namespace em_e2e {

namespace {

// Posts state changes through the several posting forms and reads each event back from the
// simulated event manager. A test posts, calls fetch for the raw bytes, and as_sc copies them into
// a structure whose fields are compared. The first test varies state, alert and autofix arguments
// over one fixed disk, the second varies the form, and the last checks that bad arguments leave no
// event behind. Each post is followed by its own fetch, so that an event is matched with the call
// that made it.
evt_obj_statechange_t as_sc(const std::vector<char> &e)
{
    // Zeroed first, so an empty or short event shows up as zero fields in the comparisons instead
    // of indeterminate values.
    evt_obj_statechange_t sc{};
    memcpy(&sc, e.data(), std::min(e.size(), sizeof sc));
    return sc;
}

} // namespace

struct sc_case {
    const char *what;
    evt_compstate_e state;
    int forceautofix, post_alert;
    // How many leading entries of the shared two-entry arrays are posted; 0 posts none, although
    // the arrays are still passed.
    int statecnt;
    // The expected header values. A tier is expected only in rows of class 34 that also carry
    // pairs: the same failed disk gives 34 and tier 1 with an alert, but 32 and tier 0 without
    // one.
    int severity, class_, autofix, tier;
};

TEST_F(EmSim, StateChangeHeaderFollowsTheState)
{
    // A failed disk with pairs (0, 64) and (0, 149): tiers 1 and 6 give 1.
    const sc_case cases[] = {
        {"failed", ES_FAILED, 0, 1, 2, EVT_SEV_MAJOR, 34, 0, 1},
        {"failed, no alert", ES_FAILED, 0, 0, 2, EVT_SEV_MAJOR, 32, 0, 0},
        {"normal", ES_NORMAL, 0, 1, 2, EVT_SEV_INFO, 32, 1, 0},
        {"degraded", ES_DEGRADED, 0, 1, 2, EVT_SEV_DEGRADED, 34, 0, 1},
        {"degraded, forceautofix", ES_DEGRADED, 1, 1, 2, EVT_SEV_DEGRADED, 32, 1, 0},
        {"failed, no pairs", ES_FAILED, 0, 1, 0, EVT_SEV_MAJOR, 34, 0, 0},
    };
    // Kind 0 leaves both codes to the disk's own table.
    int ctypes[] = {0, 0};
    int cstates[] = {64, 149};
    for (const sc_case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(post_statechange_event(k.state, COMP_HW_DISK, 1, 0x5000c500aabbccddULL, "disk12",
                                         COMP_HW_CAGE, 1, 3, "cage3", 0, 0, 0, nullptr, 0, 0, 0, nullptr,
                                         k.statecnt, ctypes, cstates, k.forceautofix, k.post_alert),
                  EM_SUCCESS);
        std::vector<char> e = fetch();
        // The size is the same for the row without pairs, so the event does not shrink with
        // statecnt.
        ASSERT_EQ(e.size(), 768u);
        evt_obj_statechange_t sc = as_sc(e);
        EXPECT_EQ(sc.sc_hdr.type, EVT_COMP_STATE_CHANGE);
        EXPECT_EQ(sc.sc_hdr.severity, k.severity);
        EXPECT_EQ(sc.sc_hdr.evt_class, k.class_);
        EXPECT_EQ(sc.sc_hdr.evt_autofix, k.autofix);
        EXPECT_EQ(sc.sc_hdr.evt_tier, k.tier);
        EXPECT_EQ(sc.sc_statecnt, k.statecnt);
        // Off the spare-part platforms a hardware tier carries "(NULL)".
        EXPECT_STREQ(sc.sc_spn, k.tier == 1 ? "(NULL)" : "");
    }
}

TEST_F(EmSim, StateChangeFormsFillTheirFields)
{
    int cstates[] = {3, 4, 5};
    // The 1 or 0 before an id says whether that id counts as specified. The first container passes
    // 0 with id 2: its flag stays clear, yet the id is still stored.
    ASSERT_EQ(evt_post_statechange_named(ES_DEGRADED, COMP_HW_CAGE, 1, 7,
                                         "cage7-with-a-name-longer-than-31-chars", COMP_HW_NODE, 0, 2,
                                         "node2", COMP_HW_CAGE_IFC, 1, 1, nullptr, 3, cstates),
              EM_SUCCESS);
    evt_obj_statechange_t sc = as_sc(fetch());
    EXPECT_EQ(sc.sc_compid, 7u);
    EXPECT_EQ(sc.sc_comptype, COMP_HW_CAGE);
    EXPECT_EQ(sc.sc_compstate, ES_DEGRADED);
    EXPECT_EQ(sc.sc_flags, SC_COMPID_SPECIFIED | SC_CONTID_SPECIFIED2);
    // Cut to 31 characters, which leaves room for the terminator.
    EXPECT_STREQ(sc.sc_compname, "cage7-with-a-name-longer-than-3");
    EXPECT_STREQ(sc.sc_contname1, "node2");
    EXPECT_STREQ(sc.sc_contname2, "");
    EXPECT_EQ(sc.sc_conttype1, COMP_HW_NODE);
    EXPECT_EQ(sc.sc_conttype2, COMP_HW_CAGE_IFC);
    EXPECT_EQ(sc.sc_contid1, 2u);
    EXPECT_EQ(sc.sc_conttype3, 0);
    EXPECT_EQ(sc.sc_cstates[2], 5);
    // No kinds were passed, so the entries read 0 and the codes are judged as cage states.
    EXPECT_EQ(sc.sc_ctypes[2], 0);
    // Entries past the three posted ones are zero, not left over from the caller's memory.
    EXPECT_EQ(sc.sc_cstates[3], 0);
    EXPECT_EQ(sc.sc_hdr.evt_tier, EVT_TIER_HW_REPLACEMENT); // cage state 4

    int ctypes[] = {COMP_HW_NODE};
    int node_state[] = {14};
    // This form takes no specified argument for its containers and flags all three. The component
    // passes 0, so SC_COMPID_SPECIFIED is absent.
    ASSERT_EQ(evt_post_statechange_ctypes_cont3_forceautofix(ES_FAILED, COMP_SW_LD, 0, 0, nullptr,
                                                             COMP_HW_NODE, 1, COMP_HW_CAGE, 2, COMP_HW_DISK,
                                                             3, 1, ctypes, node_state, 0),
              EM_SUCCESS);
    sc = as_sc(fetch());
    EXPECT_EQ(sc.sc_flags, SC_CONTID_SPECIFIED1 | SC_CONTID_SPECIFIED2 | SC_CONTID_SPECIFIED3);
    EXPECT_EQ(sc.sc_contid3, 3u);
    EXPECT_EQ(sc.sc_ctypes[0], COMP_HW_NODE);
    // Code 14 is looked up as a node state, as its pair says, which gives 4; the component's kind,
    // COMP_SW_LD, does not decide.
    EXPECT_EQ(sc.sc_hdr.evt_tier, EVT_TIER_SW_CHECK);
    EXPECT_EQ(sc.sc_hdr.evt_class, 34);

    // A degraded disk normally gets class 34 and no autofix, as in the header test; this form
    // turns that into class 32 with autofix set.
    ASSERT_EQ(evt_post_statechange_forceautofix(ES_DEGRADED, COMP_HW_DISK, 1, 9, "d", COMP_HW_CAGE, 1, 0, 0,
                                                1, cstates),
              EM_SUCCESS);
    sc = as_sc(fetch());
    EXPECT_EQ(sc.sc_hdr.evt_autofix, 1);
    EXPECT_EQ(sc.sc_hdr.evt_class, 32);
}

TEST_F(EmSim, StateChangeStopsOnAnUnknownStateOrTooManyPairs)
{
    // One entry more than the limit, so that the array really holds the count claimed in the
    // second call.
    int cstates[SC_MAX_STATES + 1] = {};
    // The count of 1 is valid here and the state is valid in the next call, so each stop can come
    // only from the argument under test.
    EXPECT_QOR_PANIC(post_statechange_event(ES_UNKNOWN, COMP_HW_DISK, 0, 0, nullptr, 0, 0, 0, nullptr, 0, 0,
                                            0, nullptr, 0, 0, 0, nullptr, 1, nullptr, cstates, 0, 1),
                     regex_literal("Assertion failed: state != ES_UNKNOWN"));
    EXPECT_QOR_PANIC(post_statechange_event(ES_FAILED, COMP_HW_DISK, 0, 0, nullptr, 0, 0, 0, nullptr, 0, 0, 0,
                                            nullptr, 0, 0, 0, nullptr, SC_MAX_STATES + 1, nullptr, cstates, 0,
                                            1),
                     regex_literal("Assertion failed: statecnt <= SC_MAX_STATES"));
    // Both checks stop the process before anything is posted.
    EXPECT_TRUE(fetch().empty());
}

} // namespace em_e2e
