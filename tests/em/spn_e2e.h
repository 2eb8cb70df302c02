// Shared by the spare-part tests: the hardware they look numbers up for
// (one table, answered by the stand-in from the fixture file written from
// it, or by the in-process hooks of the hooks program), the events that
// name each component kind, and the rows of the dispatch with the number
// each gives on its platform (series 40: jorvik, series 35: solen).
#pragma once

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli_seam.h"
#include "em_e2e.h"
#include "em_post.h"
#include "em_seam.h"
#include "em_spn.h"
#include "em_statechange.h"
#include "qor_jbod.h"
#include "qor_mcall.h"
#include "qor_test_tmp.h"
#include "qor_test_wait.h"
#include "qor_textconv.h"
#include "textconv_seam.h"

namespace spn_e2e {

// These numbers reach the code under test by two routes: fake_series hands them out as the system
// series, and spn_of_kind turns 40 into "S40" and any other value into "S35". A third platform
// would need a change there as well.
constexpr qor_u32 jorvik = 40, solen = 35;

// aside and bside tell whether that side of the enclosure is valid. The four sfp entries serve
// both SFP families, and kx2_sfp and sas_sfp tell which family is valid. An empty sfp or ps entry
// means that position reports no part number.
struct inv_cage {
    qor_u32 id, type;
    int aside, bside, kx2_sfp, sas_sfp;
    const char *sfp[4];
    const char *ps[4];
};
// cage is where the disk sits now and last is where it was last known to be. devid is the device's
// own model string, not the spare-part number the tests expect for it.
struct inv_disk {
    qor_u64 wwn;
    qor_u32 id, cage, last;
    const char *devid;
};
struct inv_port { // fcport (lpid), eth (node, slot, port) or iscsi (nsp)
    const char *kind;
    qor_u32 node, slot, port;
    const char *model, *sfp;
    // Node 0, slot 2, port 1 gives 0 * 128 + 2 * 8 + 1 = 17. Two ports can share a number unless
    // port stays below 8 and slot below 16.
    qor_u32 lpid() const { return node * 128 + slot * 8 + port; }
};
struct inv_dimm {
    qor_u32 node, mem_class, slot;
    const char *part;
};
struct inv_ide {
    qor_u32 node, found;
    const char *model[2];
};

// The cages differ where the lookups branch. Cage 2 has side A invalid and its one SFP at index 2,
// cage 3 has no part numbers at all, and cage 4 has its SAS SFPs marked valid but names none. The
// supply of cage 1 is longer than the 11 characters its dispatch row expects back.
inline const std::vector<inv_cage> cages = {
    {1, JB_TOVASH_LFF, 1, 1, 0, 1, {"SFPSAS1", "", "", ""}, {"", "PS-9876543210", "", ""}},
    {2, JB_LBOD, 0, 1, 1, 0, {"", "", "KX2SFP", ""}, {"CPS-B2", "", "", ""}},
    {3, JB_ZERATHMLK, 1, 1, 0, 0, {"", "", "", ""}, {"", "", "", ""}},
    {4, JB_TOVASH_SFF, 1, 1, 0, 1, {"", "", "", ""}, {"", "", "CPS-A4", ""}},
};
// dispatch_rows picks these by position, so new disks belong at the end. The second disk has no
// current cage, just cage 4 as its last one.
inline const std::vector<inv_disk> disks = {
    {0x5000C500AAAA0001ULL, 11, 1, 1, "ST1200MM"},
    {0x5000C500AAAA0002ULL, 12, JP_JBID_NONE, 4, "HUS726T"},
};
// Also picked by position in dispatch_rows. Their packed numbers are 17, 18 and 19, in this order.
inline const std::vector<inv_port> ports = {
    {"fcport", 0, 2, 1, "FC-HBA-32G", "FCSFP32"},
    {"eth", 0, 2, 2, "ETH-25G", "ETHSFP25"},
    {"iscsi", 0, 2, 3, "ISCSI-10G", "ISCSISFP"},
};
// Both DIMMs share node 1 and slot 3, so a lookup that ignores the memory class would confuse
// them: class 1 is data cache, class 0 control cache.
inline const std::vector<inv_dimm> dimms = {
    {1, 1, 3, "DIMM32G-DC"},
    {1, 0, 3, "DIMM16G-CC"},
};
// The two models differ so that the boot drive rows can tell which of them was chosen.
inline const std::vector<inv_ide> ides = {{1, 2, {"BOOTSSD-A", "BOOTSSD-B"}}};

// The table in the stand-in's fixture format.
inline std::string inventory_text()
{
    std::string t;
    for (const inv_cage &c : cages) {
        t += "cage id=" + std::to_string(c.id) + " type=" + std::to_string(c.type) +
             " aside=" + std::to_string(c.aside) + " bside=" + std::to_string(c.bside) +
             " kx2_sfp=" + std::to_string(c.kx2_sfp) + " sas_sfp=" + std::to_string(c.sas_sfp);
        for (int i = 0; i < 4; i++) {
            // An empty entry is left out instead of being written as a bare key. The index stays
            // in the key, so cage 1 gets sfp0=SFPSAS1 and ps1=PS-9876543210 and the gaps remain
            // visible.
            if (*c.sfp[i])
                t += " sfp" + std::to_string(i) + "=" + c.sfp[i];
            if (*c.ps[i])
                t += " ps" + std::to_string(i) + "=" + c.ps[i];
        }
        t += "\n";
    }
    for (const inv_disk &d : disks)
        t += "disk wwn=" + std::to_string(d.wwn) + " id=" + std::to_string(d.id) +
             " cage=" + std::to_string(d.cage) + " last=" + std::to_string(d.last) + " devid=" + d.devid +
             "\n";
    for (const inv_port &p : ports) {
        std::string kind = p.kind;
        // Ethernet ports are written as separate node, slot and port, the other kinds as one
        // packed number: lpid=17, then node=0 slot=2 port=2, then nsp=19.
        if (kind == "eth")
            t += "eth node=" + std::to_string(p.node) + " slot=" + std::to_string(p.slot) +
                 " port=" + std::to_string(p.port) + " model=" + p.model;
        else
            t += kind + (kind == "fcport" ? " lpid=" : " nsp=") + std::to_string(p.lpid()) +
                 " cardtype=" + p.model;
        t += std::string(" sfp=") + p.sfp + "\n";
    }
    for (const inv_dimm &d : dimms)
        t += "dimm node=" + std::to_string(d.node) + " class=" + std::to_string(d.mem_class) +
             " slot=" + std::to_string(d.slot) + " part=" + d.part + "\n";
    for (const inv_ide &i : ides)
        t += "ide node=" + std::to_string(i.node) + " found=" + std::to_string(i.found) +
             " model0=" + i.model[0] + " model1=" + i.model[1] + "\n";
    return t;
}

// ---- events naming each kind, of tier 1 ----

struct cont {
    // Type 0 means there is no container; sc_event then leaves the matching flag clear.
    int type;
    qor_u64 id;
};

// A component state change of the kind with up to two containers.
inline evt_largest_evt_t sc_event(int kind, qor_u64 id, cont c1 = {0, 0}, cont c2 = {0, 0})
{
    // The state change is laid over the start of a zeroed event of the largest size, so fields not
    // set below read as zero and the result can be returned by value like any other event.
    evt_largest_evt_t e{};
    auto *sc = reinterpret_cast<evt_obj_statechange_t *>(&e);
    evt_init(&sc->sc_hdr, EVT_SEV_MAJOR, EVT_STATUS_MOD_CLASS + EVT_ALERT_CLASS, EVT_COMP_STATE_CHANGE,
             sizeof *sc);
    sc->sc_hdr.evt_tier = EVT_TIER_HW_REPLACEMENT;
    sc->sc_comptype = kind;
    sc->sc_compid = id;
    sc->sc_compstate = ES_FAILED;
    // The flags follow the container types, not the ids, so a container with id 0 still counts. An
    // SFP in port 17 gets SC_COMPID_SPECIFIED and SC_CONTID_SPECIFIED1 but not the second
    // container flag.
    sc->sc_flags =
        SC_COMPID_SPECIFIED | (c1.type ? SC_CONTID_SPECIFIED1 : 0) | (c2.type ? SC_CONTID_SPECIFIED2 : 0);
    sc->sc_conttype1 = c1.type;
    sc->sc_contid1 = c1.id;
    sc->sc_conttype2 = c2.type;
    sc->sc_contid2 = c2.id;
    return e;
}

// A generated event of that type, its arguments packed.
inline evt_largest_evt_t packed_event(int type, std::vector<em_arg_t> args)
{
    // The packed event is a separate allocation. It is copied into the local event before it is
    // freed, and its own total_len gives the size for both steps, so it must fit in
    // evt_largest_evt_t.
    evt_t *p = em_pack_event(EVT_SEV_MAJOR, EVT_ALERT_CLASS, type, EVT_TIER_HW_REPLACEMENT, args.data(),
                             static_cast<qor_u32>(args.size()), "");
    evt_largest_evt_t e{};
    memcpy(&e, p, p->total_len);
    evt_free(p, p->total_len);
    return e;
}

// The number goes in the second member; the third is for string arguments and stays null.
inline em_arg_t u32(qor_u32 v)
{
    return {CONVT_UINT32, v, nullptr};
}

// Type 477 with the PD as its first argument. Its dispatch row passes COMP_SW_CLI as the kind,
// because the event itself does not yield the component.
inline evt_largest_evt_t cli_event(qor_u32 pd)
{
    return packed_event(477, {u32(pd), u32(0), u32(0)});
}

// Type 646. The row that sends this event as COMP_SW_CLI expects UNKNOWN, which shows that its
// first argument, a cage, is not taken for a PD.
inline evt_largest_evt_t sfp_unqualified(qor_u32 cage, qor_u32 card, qor_u32 sfp)
{
    return packed_event(646, {u32(cage), {CONVT_STRING, 0, "cage"}, u32(card), u32(sfp)});
}

// ---- the platform, switched within the process ----

inline qor_u32 series_answer = jorvik;

// Takes the place of the series ioctl: it fills in the caller's buffer and reports success both in
// the header status and in the return value. It reads series_answer at the time of the call.
inline int fake_series(void *buf)
{
    auto *ss = static_cast<sc_sysseries_t *>(buf);
    ss->ss_hdr.io_status = 0;
    ss->ss_series = series_answer;
    return 0;
}

// The answer is stored and the hook installed before the two resets, so a series query made from
// then on gets the new value. The setting lasts until the next call.
inline void use_series(qor_u32 series)
{
    series_answer = series;
    qor_textconv_set_ioctl(fake_series);
    qor_textconv_reset_series();
    cli_reset_platform();
}

// The event is a function, so it is built after the row's platform has been selected. With kind 0
// the library finds the component from the event; any other value is handed to it through
// spn_of_kind.
struct dispatch_row {
    const char *what;
    qor_u32 series;
    std::function<evt_largest_evt_t()> event;
    const char *want;
    // A generated type whose component the row gives (the catalogue's
    // component functions of generated types are not built yet).
    int kind = 0;
};

// The expected numbers depend on the tables above and on the spare-part files in the fixtures
// directory, so a change to either must be carried into these rows.
inline std::vector<dispatch_row> dispatch_rows()
{
    const qor_u64 wwn1 = disks[0].wwn, wwn2 = disks[1].wwn;
    const qor_u32 fc = ports[0].lpid(), eth = ports[1].lpid(), iscsi = ports[2].lpid();
    return {
        {"disk by WWN", jorvik, [=] { return sc_event(COMP_HW_DISK, wwn1); }, "DRV-1200"},
        {"disk out of its enclosure: the last known one", jorvik,
         [=] { return sc_event(COMP_HW_DISK, wwn2); }, "DRV-726"},
        {"PD", jorvik, [] { return sc_event(COMP_SW_PD, 11); }, "DRV-1200"},
        {"chunklet of a PD", jorvik,
         [] {
             // PD 12 is the container, so the number must come from the disk behind it and not
             // from chunklet id 5.
             return sc_event(COMP_SW_CH, 5, {COMP_SW_PD, 12});
         },
         "DRV-726"},
        {"client event", jorvik, [] { return cli_event(11); }, "DRV-1200", COMP_SW_CLI},
        {"PD of another event type", jorvik, [] { return sfp_unqualified(1, 0, 0); }, "UNKNOWN", COMP_SW_CLI},
        {"FC adapter port", jorvik, [=] { return sc_event(COMP_SW_PORT, fc); }, "HBA-FC32"},
        {"Ethernet adapter port", jorvik, [=] { return sc_event(COMP_SW_PORT, eth); }, "HBA-ETH25"},
        {"iSCSI adapter port", jorvik, [=] { return sc_event(COMP_SW_PORT, iscsi); }, "HBA-IS10"},
        {"controller port, jorvik slot 1", jorvik, [] { return sc_event(COMP_SW_PORT, 9); }, "CTRL-40"},
        {"no particular port, jorvik", jorvik, [] { return sc_event(COMP_SW_PORT, 0xFFFC); }, "CTRL-40"},
        {"remote-copy target on a controller port", jorvik, [] { return sc_event(COMP_SW_RMM_TARGET, 9); },
         "CTRL-40"},
        {"controller port, solen slot 9", solen, [] { return sc_event(COMP_SW_PORT, 73); }, "CTRL-35"},
        {"adapter port, solen slot 2", solen, [=] { return sc_event(COMP_SW_PORT, fc); }, "HBA35-FC"},
        {"enclosure", jorvik, [] { return sc_event(COMP_HW_CAGE, 1); }, "ENC-LFF"},
        {"unqualified SFP (type 646)", jorvik, [] { return sfp_unqualified(1, 0, 0); }, "SFP-SAS1",
         COMP_HW_CAGE},
        {"SFP of an interface card", jorvik,
         [] {
             // Card 1, SFP 0 of cage 2 must lead to index 2 of the table, the one SFP that cage
             // has.
             return sc_event(COMP_HW_SFP, 0, {COMP_HW_CAGE_IFC, 1}, {COMP_HW_CAGE, 2});
         },
         "SFP-KX2"},
        {"SFP of a port", jorvik,
         [=] {
             return sc_event(COMP_HW_SFP, 0, {COMP_SW_PORT, fc});
         },
         "SFP-FC32"},
        {"enclosure power supply: 12 characters cut to 11", jorvik,
         [] {
             return sc_event(COMP_HW_CAGE_PS, 1, {COMP_HW_CAGE, 1});
         },
         "PS-98765432"},
        {"enclosure power supply, side A invalid", jorvik,
         [] {
             // Cage 2 has side A invalid, yet the supply at index 0 must still be found.
             return sc_event(COMP_HW_CAGE_PS, 0, {COMP_HW_CAGE, 2});
         },
         "CPS-B2"},
        {"enclosure power supply, solen", solen,
         [] {
             return sc_event(COMP_HW_CAGE_PS, 0, {COMP_HW_CAGE, 1});
         },
         "CPS-35"},
        {"interface card, jorvik", jorvik,
         [] {
             return sc_event(COMP_HW_CAGE_IFC, 0, {COMP_HW_CAGE, 1});
         },
         "IOM-40"},
        {"interface card of a KXM2", jorvik,
         [] {
             return sc_event(COMP_HW_CAGE_IFC, 0, {COMP_HW_CAGE, 3});
         },
         "UNKNOWN"},
        {"interface card, solen", solen,
         [] {
             return sc_event(COMP_HW_CAGE_IFC, 0, {COMP_HW_CAGE, 4});
         },
         "IOM35-SFF"},
        {"data-cache DIMM", jorvik,
         [] {
             return sc_event(COMP_HW_CM_DIMM, 3, {COMP_HW_NODE, 1});
         },
         "DIMM-32"},
        {"control-cache DIMM slot", jorvik,
         [] {
             // Same node and slot as the row before; the component kind alone must select the
             // class 0 DIMM.
             return sc_event(COMP_HW_DIMMSLOT, 3, {COMP_HW_NODE, 1});
         },
         "DIMM-16"},
        {"boot drive, jorvik", jorvik,
         [] {
             // Id 7 matches neither of the two drives, and the first model is still expected here.
             // The solen row below uses id 1 and expects the second.
             return sc_event(COMP_HW_NODE_IDE, 7, {COMP_HW_NODE, 1});
         },
         "BOOT-A"},
        {"boot drive, solen", solen,
         [] {
             return sc_event(COMP_HW_NODE_IDE, 1, {COMP_HW_NODE, 1});
         },
         "BOOT-B"},
        {"node", jorvik, [] { return sc_event(COMP_HW_NODE, 1); }, "CTRL-40"},
        {"node power supply, jorvik", jorvik, [] { return sc_event(COMP_HW_PS, 0); }, "UNKNOWN"},
        {"node power supply, solen", solen, [] { return sc_event(COMP_HW_PS, 0); }, "PS-35"},
        {"node battery, solen", solen, [] { return sc_event(COMP_HW_BATTERY, 0); }, "BAT-35"},
        {"node fan, solen", solen, [] { return sc_event(COMP_HW_NODEFAN, 0); }, "FAN-35"},
        {"enclosure battery, jorvik", jorvik, [] { return sc_event(COMP_HW_CAGE_BAT, 0); }, "CBAT-40"},
        {"enclosure battery, solen", solen, [] { return sc_event(COMP_HW_CAGE_BAT, 0); }, "UNKNOWN"},
        {"enclosure fan, solen", solen, [] { return sc_event(COMP_HW_CAGE_FAN, 0); }, "CFAN-35"},
        {"a kind without a lookup", jorvik, [] { return sc_event(COMP_SW_LD, 1); }, "UNKNOWN"},
    };
}

// The cluster with the stand-in answering from the table, this process
// on node 1, and the spare-part files of the fixtures.
class SpnSim : public em_e2e::EmSim {
protected:
    // The node mask 0x3 has bits 0 and 1 set, for nodes 0 and 1.
    explicit SpnSim(qor_u32 series = jorvik) : EmSim({.nodes = 0x3, .series = series, .svcd = 0x1}) {}

    void SetUp() override
    {
        // The base class comes first because the ctl commands below need its cluster.
        EmSim::SetUp();
        fixture = qor_test_tmp_template("spninv");
        // mkstemp replaces the template's X characters in place, so from here on fixture holds the
        // real path.
        int fd = mkstemp(fixture.data());
        ASSERT_GE(fd, 0);
        std::string text = inventory_text();
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        // The file is complete and closed before either service is told its path, so neither can
        // read half a table.
        ASSERT_TRUE(c.ctl_ok("svc set sysmgr spn_fixture " + fixture));
        ASSERT_TRUE(c.ctl_ok("svc set netc spn_fixture " + fixture));
        em_set_spn_dir(EM_TEST_FIXTURES "/spn");
        ASSERT_EQ(qoropen_sys(0), 0);
    }
    void TearDown() override
    {
        // The base teardown comes last, mirroring SetUp.
        em_set_spn_dir(nullptr);
        unlink(fixture.c_str());
        EmSim::TearDown();
    }

    std::string spn_of(evt_largest_evt_t e)
    {
        // The buffer starts empty, so a row that wants UNKNOWN passes only if get_comp_spn writes
        // that itself. In spn_of_kind the buffer starts as SPN_UNKNOWN and an untouched one
        // passes.
        char spn[SPN_LEN] = "";
        get_comp_spn(&e.hdr, spn, sizeof spn);
        return spn;
    }
    // The dispatch of an event whose first component is of that kind.
    std::string spn_of_kind(evt_largest_evt_t e, int kind, qor_u32 series)
    {
        // The component list is built by hand with a single entry, bypassing the step that would
        // derive it from the event.
        evt_component_info_t info{};
        add_component(&info, kind, 1);
        char spn[SPN_LEN] = SPN_UNKNOWN;
        get_comp_spn_switch(&e.hdr, &info, series == jorvik ? "S40" : "S35", spn, sizeof spn);
        return spn;
    }
    void run_dispatch_rows()
    {
        for (const dispatch_row &r : dispatch_rows()) {
            // The platform must be switched before the event is built and looked up. EXPECT_EQ
            // lets the remaining rows run after a mismatch.
            use_series(r.series);
            std::string got = r.kind ? spn_of_kind(r.event(), r.kind, r.series) : spn_of(r.event());
            EXPECT_EQ(got, r.want) << r.what << " (series " << r.series << ")";
        }
    }
    // Waits until the role has logged at least n requests with that
    // opcode (a role logs after it replies); the count then.
    int requests_at_least(const char *role, int opcode, int n) const
    {
        // The result of the wait is dropped on purpose: after 10 seconds without enough requests
        // the count returned is below n, and the caller's comparison reports it.
        qor_test::wait_until([&] { return requests(role, opcode) >= n; }, std::chrono::seconds(10));
        return requests(role, opcode);
    }

    // Requests the role has logged with that opcode.
    int requests(const char *role, int opcode) const
    {
        // The log is opened afresh on each call, so polling sees lines added since. A log that
        // cannot be opened counts as 0.
        std::ifstream log(c.state_dir() + "/svc/" + role + ".log");
        // The trailing comma keeps opcode 12 from matching a line with opcode 120.
        std::string line, want = "\"opcode\":" + std::to_string(opcode) + ",";
        int n = 0;
        while (std::getline(log, line))
            n += line.find(want) != std::string::npos;
        return n;
    }

    // Path of the inventory file; both services are given the same one, and TearDown removes it.
    std::string fixture;
};

} // namespace spn_e2e
