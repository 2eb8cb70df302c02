// The PCIe switch monitor as node 1 of a simulated cluster: the node's
// PCI dump and physical-memory image made by `node pci`, reads by family,
// the trace log, discovery, snapshots, the golden copy, the differences
// and soft-error counters with their events, log rotation and the start.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "em_render.h"
#include "evt_types.h"
#include "hulmad_monitor_fixture.h"
#include "hulmad_plx.h"
#include "hulmad_start.h"
#include "orvan_seam.h"
#include "qor_print.h"

namespace hm_mon {
namespace {

std::vector<unsigned> ms_waits;
std::map<std::pair<int, int>, int> reads; // (switch, port) -> reads

qor_u32 count_read(struct pci_dev *, int s, int p, qor_u32)
{
    reads[{s, p}]++;
    return 0;
}

// Two switches: upstream ports on 0x20 and 0x30, station ports 4 and 8
// and a plain port 1 below each; a function that is no switch.
const char two_switches[] = "base e0000000\n"
                            "20:00.0 10b5:8648 2d4=00001234 f18=00000003 70=00000010 fb8=00000020\n"
                            "21:04.0 10b5:8648\n"
                            "21:08.0 10b5:8648\n"
                            "21:01.0 10b5:8648\n"
                            "30:00.0 10b5:8648\n"
                            "31:04.0 10b5:8648\n"
                            "40:00.0 8086:1234\n";

class Plx : public Monitors {
protected:
    void SetUp() override
    {
        Monitors::SetUp();
        qor_print_use_timestamp = 0;
        saved_wait_ms = hm_wait_ms;
        hm_wait_ms = [](unsigned ms) { ms_waits.push_back(ms); };
        ms_waits.clear();
        reads.clear();
        plx_logit = 0;
        plx_debug = 0;
        plx_switch_reset();
        (void)mpci_init(0x800);
        mkdir((root + "/var").c_str(), 0755);
        mkdir((root + "/var/log").c_str(), 0755);
        mkdir((root + "/var/log/qor").c_str(), 0755);
        mkdir((root + "/dev").c_str(), 0755);
    }
    void TearDown() override
    {
        if (pacc != nullptr)
            pci_cleanup(pacc);
        hm_wait_ms = saved_wait_ms;
        mpci_readl = mpci_none_readl;
        Monitors::TearDown();
    }

    // The node's functions from a description; the node root's /dev
    // names the files the simulator wrote.
    void describe(const std::string &text)
    {
        put("/desc", text);
        ASSERT_TRUE(c.ctl_ok("node pci 1 " + root + "/desc")) << c.ctl("node pci 1 " + root + "/desc");
        for (const char *f : {"pci.dump", "mem"}) {
            std::string link = root + "/dev/" + f;
            unlink(link.c_str());
            ASSERT_EQ(symlink(sim_dev(f).c_str(), link.c_str()), 0);
        }
    }
    std::string sim_dev(const char *f) const { return c.state_dir() + "/nodes/1/fsroot/dev/" + f; }
    void set(const std::string &bdf, const std::string &off, const std::string &value)
    {
        std::string cmd = "node pci 1 set " + bdf + " " + off + " " + value;
        ASSERT_TRUE(c.ctl_ok(cmd)) << c.ctl(cmd);
    }
    void open_devices()
    {
        pacc = plx_pci_open();
        ASSERT_NE(pacc, nullptr);
        plx_switch_record(pacc);
    }
    struct pci_dev *find(int bus, int dev)
    {
        for (struct pci_dev *d = pacc->devices; d != nullptr; d = d->next)
            if (d->bus == bus && d->dev == dev)
                return d;
        return nullptr;
    }
    // Runs the monitor's thread body for `comparisons` comparisons.
    std::string run_monitor(int comparisons)
    {
        waits_left = comparisons + 1;
        testing::internal::CaptureStdout();
        (void)plx_switch_monitor(nullptr);
        return testing::internal::GetCapturedStdout();
    }
    std::vector<posted> pcie_events()
    {
        std::vector<posted> out;
        for (const posted &p : events())
            if (p.type == EVT_NODE_PCIE_LINK)
                out.push_back(p);
        return out;
    }
    static std::string state_text(const posted &p)
    {
        return std::string(p.bytes.c_str() + 8); // after nid's 8-byte slot
    }
    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    void (*saved_wait_ms)(unsigned) = nullptr;
    struct pci_access *pacc = nullptr;
};

TEST(PlxTable, RowsKindsAndPortsAddUp)
{
    int kinds[3] = {}, all = 0, stations = 0, port0 = 0;
    for (int row = 0; row < nplxreg; row++) {
        const plx_register_t &r = plx_register[row];
        ASSERT_TRUE(r.plx_xor >= 0 && r.plx_xor <= 2) << row;
        kinds[r.plx_xor]++;
        all += r.plx_portmask == 0x3FF;
        stations += r.plx_portmask == 0x111;
        port0 += r.plx_portmask == 0x001;
    }
    EXPECT_EQ(nplxreg, 282);
    EXPECT_EQ(kinds[0], 3);
    EXPECT_EQ(kinds[1], 273);
    EXPECT_EQ(kinds[2], 6);
    EXPECT_EQ(all, 20);
    EXPECT_EQ(stations, 259);
    EXPECT_EQ(port0, 3);
    EXPECT_STREQ(plx_register[39].plx_name, "Bus CAM3");
    EXPECT_EQ(plx_register[39].plx_offset, 0x2D4u);
    EXPECT_EQ(plx_register[281].plx_offset, 0xBD0u);
    EXPECT_FALSE(plx_read_ok(10, 0));
    EXPECT_EQ(plx_port_to_mask(10), 0u);
}

TEST_F(Plx, SwitchNumbersFollowTheRecordedBuses)
{
    describe(two_switches);
    testing::internal::CaptureStdout();
    open_devices();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "plx_switch_record: 20\nplx_switch_record: 21\nplx_switch_record: 30\nplx_switch_record: 31\n");
    ASSERT_EQ(plx_sw_count, 4);
    const struct {
        int bus, dev, snum;
    } cases[] = {{0x20, 0, 0}, {0x21, 4, 0}, {0x21, 8, 0}, {0x30, 0, 1}, {0x31, 4, 1}};
    for (const auto &k : cases) {
        struct pci_dev *d = find(k.bus, k.dev);
        ASSERT_NE(d, nullptr) << k.bus;
        EXPECT_EQ(plx_switch_number(d), k.snum) << k.bus;
        EXPECT_EQ(plx_port_number(d), k.dev);
    }
    struct pci_dev *other = find(0x40, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(plx_switch(other));
    EXPECT_EQ(plx_switch_number(other), -1);
}

TEST_F(Plx, SnapshotReadsEachPortsRowsAndSkipsPortTen)
{
    describe(std::string(two_switches) + "21:0a.0 10b5:8648\n");
    open_devices();
    mpci_readl = count_read;
    testing::internal::CaptureStdout();
    EXPECT_EQ(plx_snapshot(plx_cursw, pacc), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "plx_snapshot: unexpected port #: a\n");
    std::map<std::pair<int, int>, int> want = {{{0, 0}, 282}, {{0, 4}, 279}, {{0, 8}, 279},
                                               {{0, 1}, 20},  {{1, 0}, 282}, {{1, 4}, 279}};
    EXPECT_EQ(reads, want);
}

// Over 20 buses the functions on an unrecorded bus are skipped; the
// others are read and the snapshot goes on.
TEST_F(Plx, FunctionOnAnUnrecordedBusIsSkipped)
{
    std::string desc = "base e0000000\n";
    for (int bus = 0x10; bus <= 0x24; bus++) {
        char line[32];
        snprintf(line, sizeof line, "%02x:01.0 10b5:8648\n", bus);
        desc += line;
    }
    describe(desc);
    testing::internal::CaptureStdout();
    open_devices();
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(plx_sw_count, 20);
    mpci_readl = count_read;
    testing::internal::CaptureStdout();
    EXPECT_EQ(plx_snapshot(plx_cursw, pacc), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "plx_snapshot: unexpected switch #: ffffffff\n");
    EXPECT_EQ(reads.size(), 10u); // ten switches, port 1 on both of each one's buses
    EXPECT_EQ(reads[std::make_pair(9, 1)], 40);
}

// Family 0x800 reads offsets of 256 and above through the image, which
// shows a change at once; libpci keeps the dump it read.
TEST_F(Plx, ReadPathByFamily)
{
    describe(two_switches);
    open_devices();
    set("20:00.0", "fb8", "00000021");
    set("20:00.0", "70", "00000011");
    struct pci_dev *d = find(0x20, 0);
    ASSERT_NE(d, nullptr);
    const struct {
        int family;
        qor_u32 offset, value;
        std::vector<unsigned> waits;
    } cases[] = {
        {0x800, 0xFB8, 0x21, {30, 30, 60}},
        {0x800, 0x070, 0x10, {20}},
        {0x900, 0xFB8, 0x20, {20}},
        {0x900, 0x070, 0x10, {20}},
    };
    for (const auto &k : cases) {
        (void)mpci_init(k.family);
        ms_waits.clear();
        EXPECT_EQ(mpci_readl(d, 0, 0, k.offset), k.value) << k.family << " " << k.offset;
        EXPECT_EQ(ms_waits, k.waits) << k.family << " " << k.offset;
    }
    (void)mpci_init(0x700);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mpci_readl(d, 1, 4, 0xFB8), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mpci_none_read: 1.4.fb8\n");
}

TEST_F(Plx, MappedReadWithoutDevMemIsZero)
{
    describe(two_switches);
    open_devices();
    unlink((root + "/dev/mem").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(mpci_readl(find(0x20, 0), 0, 0, 0xFB8), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mmcfg_read: open /dev/mem failed\nmpci_map_readl: mmap failed\n");
    EXPECT_EQ(mmcfg_read(), 0u);

    plx_debug = 1;
    describe(two_switches);
    ms_waits.clear();
    EXPECT_EQ(mpci_readl(find(0x20, 0), 0, 0, 0xFB8), 0u);
    EXPECT_TRUE(ms_waits.empty());
    plx_debug = 0;
    EXPECT_EQ(mmcfg_read(), 0xE0000000u);
}

TEST(PlxAccess, ConfigurationOffsets)
{
    qor_print_use_timestamp = 0;
    EXPECT_EQ(mpci_pcie_cfgaddr(0x21, 4, 1, 0x10), 0x2121010ul);
    EXPECT_EQ(mpci_pcie_cfgaddr(0xFF, 0x1F, 7, 0xFFC), 0xFFFFFFCul);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mpci_pcie_cfgaddr(0x100, 0, 0, 0), ~0ul);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mpci_pcie_cfgaddr: conf_off=10000000 > TOTAL SIZE 268435456\n");
}

TEST_F(Plx, TraceLogStartsAtTheFirstPortsFirstRegister)
{
    plx_logit = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(plx_read_logit(0, 4, 4), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "plx_read_logit: Error opening /var/log/qor/plx_debug_log\n");
    EXPECT_EQ(plx_read_logit(0, 0, 4), 0);
    EXPECT_EQ(plx_read_logit(1, 8, 0x2d4), 0);
    EXPECT_EQ(get("/var/log/qor/plx_debug_log"), "read 0.0.4\nread 1.8.2d4\n");
    EXPECT_EQ(plx_read_logit(0, 0, 4), 0);
    EXPECT_EQ(get("/var/log/qor/plx_debug_log"), "read 0.0.4\n");
    plx_logit = 0;
    EXPECT_EQ(plx_read_logit(0, 0, 4), 0);
    EXPECT_EQ(get("/var/log/qor/plx_debug_log"), "read 0.0.4\n");
}

// Golden copy after 120 s; a "Bus CAM3" changed after it is reported at
// every comparison as a major service alert.
TEST_F(Plx, ChangedRegisterIsReportedEveryMinute)
{
    describe(two_switches);
    plx_logit = 1;
    on_wait = [this](size_t i) {
        if (i == 1)
            set("20:00.0", "2d4", "00001334");
    };
    (void)run_monitor(2);
    // The trace holds the reads of the latest snapshot.
    EXPECT_EQ(count(get("/var/log/qor/plx_debug_log"), "read "), 282u + 279 + 279 + 20 + 282 + 279);
    EXPECT_EQ(waits, (std::vector<unsigned>{120, 60, 60, 60}));

    std::string golden = get("/var/log/qor/plx_golden_log");
    EXPECT_EQ(golden.rfind("*********************\nPLX Golden Copy at ", 0), 0u);
    EXPECT_EQ(count(golden, "PLX Golden Copy at "), 6u);
    EXPECT_NE(golden.find("\npci 20.0.0.02d4: 00001234 Bus CAM3\n"), std::string::npos);
    EXPECT_NE(golden.find("\npci 20.0.0.0070: 00000010 Device CSR\n"), std::string::npos);
    EXPECT_EQ(count(golden, "\npci 21.4.0."), 279u);

    std::string log = get("/var/log/qor/plx_log");
    const std::string block =
        "< pci 20.0.0.02d4: 00001234 Bus CAM3\n---\n> pci 20.0.0.02d4: 00001334 Bus CAM3\n"
        "---\nXOR 00000100\n---\n";
    EXPECT_EQ(count(log, block), 2u);
    EXPECT_EQ(count(log, "Diffs Sw 0 Port 0 at "), 2u);
    EXPECT_EQ(count(log, "< pci"), 2u);

    std::vector<posted> ev = pcie_events();
    ASSERT_EQ(ev.size(), 2u);
    for (const posted &p : ev) {
        EXPECT_EQ(p.severity, EVT_SEV_MAJOR);
        EXPECT_EQ(p.evt_class, EVT_SVCALERT_CLASS);
        EXPECT_EQ(p.bytes.size(), PLX_EVT_LEN - sizeof(evt_t));
        EXPECT_EQ(state_text(p), "pci 20.0.0.02d4: gold 00001234 Bus CAM3 curr 00001334 XOR 00000100");
    }
}

// A counter that grows from 3 to 4 is seen at the fifth comparison: all
// six counters of every station port are logged and posted.
TEST_F(Plx, GrownSoftErrorCounterReportsEveryCounterAtTheFifthComparison)
{
    describe(two_switches);
    std::string before_fifth;
    size_t events_before_fifth = 99;
    on_wait = [&](size_t i) {
        if (i == 2)
            set("20:00.0", "f18", "00000004");
        if (i == 5) {
            before_fifth = get("/var/log/qor/plx_log");
            events_before_fifth = pcie_events().size();
        }
    };
    // Ten comparisons: the growth is reported at the fifth, nothing at the tenth.
    (void)run_monitor(10);
    EXPECT_EQ(before_fifth.find("Soft Error Counters"), std::string::npos);
    EXPECT_EQ(events_before_fifth, 0u);
    std::string log = get("/var/log/qor/plx_log");
    // A heading for each of the six functions; the counters of the five
    // station ports (switch 0 ports 0, 4, 8; switch 1 ports 0 and 4).
    EXPECT_EQ(count(log, "Soft Error Counters at "), 6u);
    EXPECT_NE(
        log.find(
            "\npci 20.0.0.0f18: 00000004 Soft Error Ctr I\npci 20.0.0.0f1c: 00000000 Soft Error Ctr II\n"),
        std::string::npos);
    std::vector<posted> ev = pcie_events();
    ASSERT_EQ(ev.size(), 30u);
    for (const posted &p : ev) {
        EXPECT_EQ(p.severity, EVT_SEV_DEBUG);
        EXPECT_EQ(p.evt_class, EVT_DEBUG_CLASS);
    }
    EXPECT_EQ(state_text(ev[0]), "pci 20.0.0.0f18: 00000004 Soft Error Ctr I");
}

TEST_F(Plx, LogPastFourMebibytesStartsAfresh)
{
    describe(two_switches);
    open_devices();
    const struct {
        size_t size;
        bool rotated;
    } cases[] = {{4194304, false}, {4194305, true}};
    for (const auto &k : cases) {
        put("/var/log/qor/plx_log", std::string(k.size, 'x'));
        testing::internal::CaptureStdout();
        EXPECT_EQ(plx_log_softerr(plx_golden, 0, 0, 0x20, 0, 0), 0);
        std::string out = testing::internal::GetCapturedStdout();
        std::string log = get("/var/log/qor/plx_log");
        if (k.rotated) {
            EXPECT_EQ(out,
                      "plx_log_overflow (4194305 bytes)\nplx_log_softerr: rotating /var/log/qor/plx_log\n");
            EXPECT_EQ(log.rfind("*********************\nSoft Error Counters at ", 0), 0u);
        } else {
            EXPECT_EQ(out, "");
            EXPECT_GT(log.size(), k.size);
            EXPECT_EQ(log.compare(0, k.size, std::string(k.size, 'x')), 0);
        }
    }
    (void)events();
}

TEST_F(Plx, EventTextIsCutAt255)
{
    plx_evt_t e;
    std::string text(300, 'a');
    testing::internal::CaptureStdout();
    (void)evt_node_pcie_link_event(&e, 1, 1, text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "pcie_link_event: state " + text + "\n length = 300\n");
    std::vector<posted> ev = pcie_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].bytes.size(), PLX_EVT_LEN - sizeof(evt_t));
    EXPECT_EQ(state_text(ev[0]), std::string(255, 'a'));
    qor_u32 nid;
    memcpy(&nid, ev[0].bytes.data(), 4);
    EXPECT_EQ(nid, 1u);
    EXPECT_EQ(e.hdr.evt_autofix, 1);
}

TEST_F(Plx, EventRendersTheNodeAndTheWholeText)
{
    plx_evt_t e;
    (void)evt_node_pcie_link_event(&e, 0, 3, "pci 20.0.0.02d4: XOR 00000100");
    std::vector<char> text(MAX_EVT_DATA_STRLEN);
    evt_type_data_to_string(&e.hdr, text.data());
    EXPECT_STREQ(text.data(), "Node 3: pci 20.0.0.02d4: XOR 00000100.");
}

qor_u32 board_series = 0;
std::vector<std::string> started;

int fake_board(int, qor_u64 series, qor_u64, qor_u64, qor_u64)
{
    *reinterpret_cast<qor_u32 *>(series) = board_series;
    return 0;
}

TEST_F(Plx, ThreadOnlyOnSwitchFamiliesWithTheMarker)
{
    qor_orvan_set_hook(fake_board);
    plx_thread_start = [](qor_thread_fn_t, void *, const char *name) { started.emplace_back(name); };
    const struct {
        qor_u32 series;
        bool marker;
        bool starts;
    } cases[] = {{0x812, true, true}, {0x901, true, true}, {0x700, true, false}, {0x800, false, false}};
    for (const auto &k : cases) {
        started.clear();
        board_series = k.series;
        unlink((root + PLX_ENABLED_FILE).c_str());
        if (k.marker)
            put(PLX_ENABLED_FILE, "");
        mpci_readl = mpci_none_readl;
        plx_init();
        EXPECT_EQ(started,
                  k.starts ? std::vector<std::string>{"plx_switch_monitor"} : std::vector<std::string>{})
            << std::hex << k.series;
        EXPECT_EQ(mpci_readl != mpci_none_readl, k.starts) << std::hex << k.series;
    }
    plx_thread_start = crthread_detached;
    qor_orvan_set_hook(nullptr);
}

// The stand-in refuses a description or change it cannot place.
TEST_F(Plx, StandInRefusesBadDescriptions)
{
    const struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"base e0000000\n20:00.0 10b5:8648 2d4=1 # comment\n", true},
        {"20:00.0 10b5:8648\n", false},                       // no base
        {"base e0001000\n", false},                           // not 64 KiB aligned
        {"base f0000000\n", false},                           // the area over the chipset word
        {"base e0000000\n20:20.0 10b5:8648\n", false},        // device 0x20
        {"base e0000000\n20:00.8 10b5:8648\n", false},        // function 8
        {"base e0000000\n20:00.0 10b5:8648 2d6=1\n", false},  // not a dword
        {"base e0000000\n20:00.0 10b5:8648 1000=1\n", false}, // past 4 KiB
        {"base e0000000\n20:00.0 10b5\n", false},
    };
    for (const auto &k : cases) {
        put("/desc", k.text);
        EXPECT_EQ(c.ctl_ok("node pci 1 " + root + "/desc"), k.ok) << k.text;
    }
    EXPECT_FALSE(c.ctl_ok("node pci 1 set 20:01.0 2d4 1"));         // no such function
    EXPECT_FALSE(c.ctl_ok("node pci 1 set 20:00.0 2d4 100000000")); // past 32 bits
    EXPECT_FALSE(c.ctl_ok("node pci 0 set 20:00.0 2d4 1"));         // node 0 has none
    EXPECT_TRUE(c.ctl_ok("node pci 1 set 20:00.0 2d4 ffffffff"));
}

// The dump is one lspci reads: it lists the switch functions.
TEST_F(Plx, LspciListsTheDumpsSwitchFunctions)
{
    if (access("/usr/bin/lspci", X_OK) != 0)
        GTEST_SKIP() << "no lspci (Debian pciutils)";
    describe(two_switches);
    std::string cmd = "/usr/bin/lspci -n -F " + sim_dev("pci.dump") + " > " + root + "/lspci.out 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << get("/lspci.out");
    std::string out = get("/lspci.out");
    EXPECT_EQ(count(out, "10b5:8648"), 6u) << out;
    for (const char *f : {"20:00.0 0604: 10b5:8648", "21:04.0 0604: 10b5:8648", "31:04.0 0604: 10b5:8648"})
        EXPECT_NE(out.find(f), std::string::npos) << f << "\n" << out;
}

} // namespace
} // namespace hm_mon
