// Renderers that ask the platform, against the stand-in: the ASIC error
// event decoded by the series that "kernel set series" sets live (hook 52
// asked at every call), and the subsystem-failure text of each platform,
// whose predicates keep their first answer (one process per series).
#include <unistd.h>

#include <string>

#include "cli_seam.h"
#include "em_e2e.h"
#include "em_evt_hw.h"
#include "em_evt_node.h"
#include "em_render.h"
#include "textconv_seam.h"

namespace em_e2e {

namespace {

// Builds the event inside the largest event type, zeroed, so the cast to evt_ulvhw_t has room and
// unset fields read as 0. Nothing in it tells which register layout was filled in; the renderer
// decides that by the live series.
evt_largest_evt_t asic_event(const orvan_err_regs_t &regs)
{
    evt_largest_evt_t e{};
    evt_init(&e.hdr, EVT_SEV_MAJOR, EVT_ALERT_CLASS, EVT_ULV_LINK_ERR, sizeof(evt_ulvhw_t));
    auto *u = reinterpret_cast<evt_ulvhw_t *>(&e);
    u->ulv_nid = 3;
    u->eregs = regs;
    strcpy(u->ulv_err_txt, "ASIC link error");
    return e;
}

// The buffer is static, but the return copies it into a string, so results of successive calls can
// be compared side by side.
std::string render(evt_t *e)
{
    static char buf[MAX_EVT_DATA_STRLEN];
    evt_type_data_to_alert_string(e, buf);
    return buf;
}

} // namespace

TEST_F(EmSim, AsicRegistersFollowTheLiveSeries)
{
    orvan_err_regs_t first{}, second{}, third{};
    // Link number 2 and status 1 << 19 give "Link 2 status reg [0x00080000]". The same bit prints
    // as Bit19 in series 10 and as BISTTOERR in series 13.
    first.u.ulv_err.ulv_link_err = 2;
    first.u.ulv_err.ulv_link_err_status = 1u << 19;
    second.u.tlq_err.tlq_link_err = 2;
    second.u.tlq_err.tlq_link_err_status = 1u << 19;
    // Index 2 becomes "PCI2", and this line comes before the link line in the text.
    second.u.tlq_err.tlq_pci_err[2].tlq_err_status = 4;
    third.u.zvk_err.zvk_link_err = 2;
    third.u.zvk_err.zvk_link_err_status = 1;
    const std::string head = "ASIC link error\nposted by node 3\n";
    struct {
        int series;
        const orvan_err_regs_t &regs;
        std::string want;
    } cases[] = {
        {10, first, "Link 2 status reg [0x00080000] [Bit19]\n"},
        {13, second,
         "PCI2 error status [0x00000004] [MEM_UECC]\nLink 2 status reg [0x00080000] [BISTTOERR]\n"},
        {24, third, "Link 2 status reg [0x00000001] [MSI_FAULT]\n"},
        {40, third, "Link 2 status reg [0x00000001] [CSI_ACCESS]\n"},
        // The fourth generation by the decoder's own series table.
        {46, third, "Link 2 status reg [0x00000001] [CSI_ACCESS]\n"},
        {24, third, "Link 2 status reg [0x00000001] [MSI_FAULT]\n"},
    };
    // The last case goes back to 24 after 40 and 46 with the same registers. A series remembered
    // from an earlier call would still print CSI_ACCESS there.
    for (auto &k : cases) {
        ASSERT_TRUE(c.ctl_ok("kernel set series " + std::to_string(k.series)));
        auto e = asic_event(k.regs);
        EXPECT_EQ(render(&e.hdr), head + k.want) << "series " << k.series;
    }
}

TEST_F(EmSim, SubsystemFailurePerPlatform)
{
    // All cases render instance 0x321, read by hex digits: series 35 and 38 print 3.2.1, series 26
    // only the last two as 2:1. Subsystem id 1 gives cc and id 2 gives dc.
    struct {
        int series;
        const char *cc, *dc;
    } cases[] = {
        {26, "Node 4, Control_Cache_DIMM failed, CC 2:1", "Node 4, Data_Cache_DIMM failed, DC 2:1"},
        {35, "Node 4, Control_Cache_DIMM failed, CC DIMM 3.2.1",
         "Node 4, Data_Cache_DIMM failed, DC DIMM 3.2.1"},
        {38, "Node 4, Control_Cache_DIMM failed, DIMM3.2.1", "Node 4, Data_Cache_DIMM failed, DIMM3.2.1"},
    };
    // The fast style forks and runs the statement straight away, so the child sees the series just
    // set; the threadsafe style would run the test again from its start.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (auto &k : cases) {
        ASSERT_TRUE(c.ctl_ok("kernel set series " + std::to_string(k.series)));
        // Whatever platform answer the child keeps ends with it, so the next series starts fresh.
        // The exit code is 0 only if both texts match; the stderr pattern is empty, so a mismatch
        // can print both texts for the reader.
        EXPECT_EXIT(
            {
                qor_textconv_reset_series();
                cli_reset_platform();
                evt_largest_evt_t e{};
                evt_init(&e.hdr, EVT_SEV_MAJOR, EVT_ALERT_CLASS, EVT_SUBSYSTEM_FAILURE,
                         sizeof(evt_subsysfail_t));
                auto *s = reinterpret_cast<evt_subsysfail_t *>(&e);
                s->subsys_nid = 4;
                s->subsys_instance = 0x321;
                s->subsys_id = 1;
                std::string cc = render(&e.hdr);
                s->subsys_id = 2;
                std::string dc = render(&e.hdr);
                if (cc != k.cc || dc != k.dc)
                    fprintf(stderr, "series %d: %s / %s\n", k.series, cc.c_str(), dc.c_str());
                _exit(cc == k.cc && dc == k.dc ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << "series " << k.series;
    }
}

} // namespace em_e2e
