// Spare-part numbers through the management calls, in a program that
// exports none of the system manager's lookups but loads a library that
// does (which must be ignored): the dispatch of every kind, a node's
// state-change number, the side fallback of the manufacturing data,
// replies that claim more than they hold or end short, and the platform
// and tier rules (one process per series).
#include "spn_e2e.h"

extern "C" int spn_decoy_calls(void);

namespace spn_e2e {

TEST_F(SpnSim, DispatchThroughManagementCalls)
{
    run_dispatch_rows();
    EXPECT_EQ(spn_decoy_calls(), 0) << "a library's em_find_disk or em_find_jbod was called";
    EXPECT_GT(requests_at_least("sysmgr", 15, 1), 0);
    EXPECT_GT(requests_at_least("sysmgr", 198, 1), 0);
    EXPECT_GT(requests_at_least("netc", 598, 1), 0);
}

TEST_F(SpnSim, NodeStateChangeNumberFollowsTheFirstState)
{
    const struct {
        qor_u32 series;
        int cstate;
        const char *want;
    } cases[] = {
        {jorvik, 0, "TOD-40"}, {jorvik, 1, "UNKNOWN"}, {jorvik, 25, "UNKNOWN"}, {jorvik, 5, "CTRL-40"},
        {solen, 25, "FAN-35"}, {solen, 44, "FAN-35"},  {solen, 46, "CTRL-35"},  {24, 0, "(NULL)"},
    };
    for (const auto &k : cases) {
        use_series(k.series);
        char spn[SPN_LEN] = "";
        get_node_sc_spn(k.cstate, spn, sizeof spn);
        EXPECT_STREQ(spn, k.want) << "series " << k.series << " state " << k.cstate;
    }
}

TEST_F(SpnSim, ManufacturingDataFallsBackToSideB)
{
    use_series(jorvik);
    ASSERT_TRUE(c.ctl_ok("svc set sysmgr fail_aside 1"));
    EXPECT_EQ(spn_of(sc_event(COMP_HW_CAGE_PS, 2, {COMP_HW_CAGE, 4})), "CPS-A4");
    EXPECT_EQ(requests_at_least("sysmgr", 213, 2), 2) << "side A, then side B";
    ASSERT_TRUE(c.ctl_ok("svc set sysmgr fail_213 1"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(spn_of(sc_event(COMP_HW_CAGE_PS, 2, {COMP_HW_CAGE, 4})), "UNKNOWN");
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "cage_mcall_jmfg: Failed to retrieve mfg data for cage ID 4."),
              std::string::npos);
}

// Each reply claims records it does not hold, then ends before its fixed
// part: the first is bounded by the bytes received (and still answers),
// the second is a failed call (and, for a port, the next kind answers).
TEST_F(SpnSim, HostileRepliesAreBoundedByTheBytesReceived)
{
    const qor_u32 fc = ports[0].lpid(), iscsi = ports[2].lpid();
    const struct {
        const char *role;
        int op;
        std::function<evt_largest_evt_t()> event;
        const char *want_extra, *want_short;
    } cases[] = {
        {"sysmgr", 15, [] { return sc_event(COMP_SW_PD, 12); }, "DRV-726", "UNKNOWN"},
        {"sysmgr", 156, [=] { return sc_event(COMP_SW_PORT, fc); }, "HBA-FC32", "UNKNOWN"},
        {"sysmgr", 198, [] { return sc_event(COMP_HW_CAGE, 1); }, "ENC-LFF", "UNKNOWN"},
        {"sysmgr", 213,
         [] {
             return sc_event(COMP_HW_CAGE_PS, 1, {COMP_HW_CAGE, 1});
         },
         "PS-98765432", "UNKNOWN"},
        {"sysmgr", 362,
         [] {
             return sc_event(COMP_HW_DIMMSLOT, 3, {COMP_HW_NODE, 1});
         },
         "DIMM-16", "UNKNOWN"},
        {"sysmgr", 363,
         [] {
             return sc_event(COMP_HW_NODE_IDE, 0, {COMP_HW_NODE, 2});
         },
         "UNKNOWN", "UNKNOWN"},
        {"sysmgr", 390, [=] { return sc_event(COMP_SW_PORT, iscsi); }, "HBA-IS10", "UNKNOWN"},
        {"netc", 582, [] { return sc_event(COMP_SW_PORT, 0 * 128 + 2 * 8 + 2); }, "HBA-ETH25", "UNKNOWN"},
        {"netc", 598, [] { return sc_event(COMP_SW_PORT, 0 * 128 + 2 * 8 + 2); }, "HBA-ETH25", "UNKNOWN"},
    };
    use_series(jorvik);
    for (const auto &k : cases) {
        std::string op = std::to_string(k.op);
        ASSERT_TRUE(c.ctl_ok(std::string("svc set ") + k.role + " extra_count_" + op + " 100000"));
        EXPECT_EQ(spn_of(k.event()), k.want_extra) << "opcode " << op << " claiming more records";
        ASSERT_TRUE(c.ctl_ok(std::string("svc set ") + k.role + " extra_count_" + op + " 0"));
        ASSERT_TRUE(c.ctl_ok(std::string("svc set ") + k.role + " short_" + op + " 1150"));
        EXPECT_EQ(spn_of(k.event()), k.want_short) << "opcode " << op << " cut short";
        ASSERT_TRUE(c.ctl_ok(std::string("svc set ") + k.role + " short_" + op + " 0"));
    }
}

// The platform decides for good within a process: one series per test.
class SpnPlatform : public SpnSim {
protected:
    explicit SpnPlatform(qor_u32 series) : SpnSim(series) {}
    void SetUp() override
    {
        SpnSim::SetUp();
        // The series the simulator answers, as a fresh process reads it.
        qor_textconv_set_ioctl(nullptr);
        qor_textconv_reset_series();
        cli_reset_platform();
    }

    // Tiers 0, 2 and 4 (and every tier off the spare-part platforms) give
    // "(NULL)" without a file or a call; tiers 1 and 3 give `hw`.
    void check_tiers(const char *hw)
    {
        em_set_spn_dir("/nonexistent");
        testing::internal::CaptureStdout();
        for (int tier : {0, 2, 4}) {
            evt_largest_evt_t e = sc_event(COMP_HW_DISK, disks[0].wwn);
            e.hdr.evt_tier = static_cast<qor_u8>(tier);
            EXPECT_EQ(spn_of(e), "(NULL)") << "tier " << tier;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a file was opened";
        em_set_spn_dir(EM_TEST_FIXTURES "/spn");
        for (int tier : {1, 3}) {
            evt_largest_evt_t e = sc_event(COMP_HW_DISK, disks[0].wwn);
            e.hdr.evt_tier = static_cast<qor_u8>(tier);
            EXPECT_EQ(spn_of(e), hw) << "tier " << tier;
        }
        // Only the hardware tiers of a spare-part platform called.
        int calls = std::string(hw) == "(NULL)" ? 0 : 2;
        EXPECT_EQ(requests_at_least("sysmgr", 15, calls), calls) << "disk lookups";
    }
};

struct SpnSeries10 : SpnPlatform {
    SpnSeries10() : SpnPlatform(10) {}
};
struct SpnSeries35 : SpnPlatform {
    SpnSeries35() : SpnPlatform(35) {}
};
struct SpnSeries40 : SpnPlatform {
    SpnSeries40() : SpnPlatform(40) {}
};

TEST_F(SpnSeries10, EveryTierIsNull)
{
    check_tiers("(NULL)");
}

TEST_F(SpnSeries35, HardwareTiersLookUp)
{
    check_tiers("DRV35-1200");
}

// A failed disk posted with pairs (0, 64) and (0, 149) carries tier 1 and
// the disk's number.
TEST_F(SpnSeries40, HardwareTiersLookUpAndStateChangesCarryTheNumber)
{
    check_tiers("DRV-1200");
    int ctypes[] = {0, 0}, cstates[] = {64, 149};
    ASSERT_EQ(evt_post_statechange_ctypes(ES_FAILED, COMP_HW_DISK, 1, disks[0].wwn, "disk11", COMP_HW_CAGE, 1,
                                          0, 0, 2, ctypes, cstates),
              EM_SUCCESS);
    std::vector<char> e = fetch();
    ASSERT_EQ(e.size(), sizeof(evt_obj_statechange_t));
    const auto *sc = reinterpret_cast<const evt_obj_statechange_t *>(e.data());
    EXPECT_EQ(sc->sc_hdr.evt_class, 34);
    EXPECT_EQ(sc->sc_hdr.severity, EVT_SEV_MAJOR);
    EXPECT_EQ(sc->sc_hdr.evt_tier, EVT_TIER_HW_REPLACEMENT);
    EXPECT_STREQ(sc->sc_spn, "DRV-1200");
}

} // namespace spn_e2e
