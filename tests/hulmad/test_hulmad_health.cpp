// The boot mirror, the settings mirror, the daemon watcher and the core
// analyser, run in this process as node 1 of a simulated cluster whose
// master is node 0.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "em_convert.h"
#include "hulmad_health.h"
#include "hulmad_monitor_fixture.h"
#include "hulmad_service_fixture.h"
#include "qor_mcall.h"
#include "qor_test_e2e.h"

namespace hm_mon {
namespace {

// Each test plants files beneath the fixture's root or sets up answers for the simulated services,
// runs one pass of a monitor directly, and compares the events posted or the files left behind.
// Time is moved by hand: tests advance clock_now, and the pinger's waits are recorded instead of
// slept. Three fixtures extend Monitors: Health feeds disk listings, Mirror adds a file server for
// node 0, and Watcher leaves one pinged daemon without a server. Cases inside a test share one
// cluster, so each resets what the case before it left.
const char ls_host0[] = "ls -l /sys/block | grep 'sd.*host0/target.*/sd' | awk -F / '{ print $5 }'";
// The grep keeps links whose path runs through host1, and awk prints the fifth field between
// slashes. A host without a disk prints nothing, which ports() imitates with an empty answer.
const char ls_host1[] = "ls -l /sys/block | grep 'sd.*host1/target.*/sd' | awk -F / '{ print $5 }'";

// Node 1's process manager answers the port listings from a file; node 0
// runs the system manager.
class Health : public Monitors {
protected:
    // In both masks bit n stands for node n, so 0x3 covers nodes 0 and 1.
    Health() : Monitors({.nodes = 0x3, .svcd = 0x3}) {}

    // Which SATA hosts list a disk.
    void ports(bool host0, bool host1)
    {
        std::string file = root + "/pmc.answers";
        // One answer per line: the command text, a tab, 0, a tab, then the output. The output's
        // own newline is written as a backslash and an n, so the answer stays on its line. The
        // temporary stream closes at the end of this statement, before the file is named to the
        // service.
        std::ofstream(file) << ls_host0 << "\t0\t" << (host0 ? "host0\\n" : "") << "\n"
                            << ls_host1 << "\t0\t" << (host1 ? "host1\\n" : "") << "\n";
        ASSERT_TRUE(c.ctl_ok("svc set pmc answers " + file));
    }
};

// One mirror state with the events it must give. cleared also decides how many events are
// expected: two when 1, one when 0.
struct raid_case {
    const char *name;
    const char *mdstat; // nullptr: no /proc/mdstat
    bool host0, host1;
    // 728's flag, then its drive and port; 727's all-clear beside it
    int cleared;
    unsigned drive, port;
};

TEST_F(Health, MirrorStatesGiveTheirDriveAndPort)
{
    const char *super_uu = "md0 : active raid1 sdb1[1] sda1[0]\n"
                           "      1953382464 blocks super 1.2 [2/2] [UU]\n";
    // A lost drive is placed on the port its partner doesn't use. With [U_] the second member,
    // sdb, is down: if both hosts list a disk it sits on SATA1, but if just host 1 does, the
    // working sda must be there and sdb gets SATA0. With no disk listed the port is unknown. An
    // absent mdstat is still reported as a major event, with drive and port unknown.
    const raid_case cases[] = {
        {"both in", super_uu, true, true, 1, NODE_DRIVE_SDXDEV_UNKNOWN, NODE_DRIVE_SATAPORT_UNKNOWN},
        {"second missing", "      1953382464 blocks super 1.2 [2/1] [U_]\n", true, true, 0,
         NODE_DRIVE_SDXDEV_SDB, NODE_DRIVE_SATAPORT_SATA1},
        {"first missing, old form", "      104320 blocks [2/1] [_U]\n", true, true, 0, NODE_DRIVE_SDXDEV_SDA,
         NODE_DRIVE_SATAPORT_SATA0},
        {"count of one", "      104320 blocks super 1.2 [1/1] [U]\n", true, false, 0, NODE_DRIVE_SDXDEV_SDB,
         NODE_DRIVE_SATAPORT_SATA1},
        {"only port 1 has a disk", "      104320 blocks [2/1] [U_]\n", false, true, 0, NODE_DRIVE_SDXDEV_SDB,
         NODE_DRIVE_SATAPORT_SATA0},
        {"no port has a disk", "      104320 blocks [2/1] [U_]\n", false, false, 0, NODE_DRIVE_SDXDEV_SDB,
         NODE_DRIVE_SATAPORT_UNKNOWN},
        {"a drive once down stays down",
         "      104320 blocks [2/1] [_U]\n      99 blocks super 1.2 [2/2] [UU]\n", true, true, 0,
         NODE_DRIVE_SDXDEV_SDA, NODE_DRIVE_SATAPORT_SATA0},
        {"no mdstat", nullptr, true, true, 0, NODE_DRIVE_SDXDEV_UNKNOWN, NODE_DRIVE_SATAPORT_UNKNOWN},
    };
    for (const raid_case &k : cases) {
        SCOPED_TRACE(k.name);
        // The file of the case before would otherwise still be there for the case that wants none.
        unlink((root + "/proc/mdstat").c_str());
        if (k.mdstat != nullptr)
            put("/proc/mdstat", k.mdstat);
        ports(k.host0, k.host1);
        check_mdstat_once();
        std::vector<posted> e = events();
        ASSERT_EQ(e.size(), k.cleared ? 2u : 1u);
        for (const posted &p : e) {
            // The slots are indexed below, so a short event must end the test here.
            ASSERT_GE(p.slots.size(), 5u);
            EXPECT_EQ(p.slots[0], 1u);
            EXPECT_EQ(p.slots[1], k.drive);
            EXPECT_EQ(p.slots[2], k.drive);
            EXPECT_EQ(p.slots[3], k.port);
            EXPECT_EQ(p.slots[4], k.port);
            // The severity follows the state and not the event type: in the healthy case 728 is
            // posted as information too.
            EXPECT_EQ(p.severity, k.cleared ? EVT_SEV_INFO : EVT_SEV_MAJOR);
        }
        // Order matters: 728 comes first, and 727 follows it when the mirror is whole.
        EXPECT_EQ(e[0].type, 728);
        if (k.cleared) {
            EXPECT_EQ(e[1].type, 727);
        }
    }
}

// The lookup for a working drive differs from that for a lost one: with a single host listed, both
// drives resolve to that host's port, since a drive that is up must be where a disk is seen. With
// both listed, sda is on SATA0 and sdb on SATA1.
TEST_F(Health, PortOfAnUpDrive)
{
    const struct {
        bool host0, host1;
        unsigned sda, sdb;
    } cases[] = {
        {true, true, NODE_DRIVE_SATAPORT_SATA0, NODE_DRIVE_SATAPORT_SATA1},
        {true, false, NODE_DRIVE_SATAPORT_SATA0, NODE_DRIVE_SATAPORT_SATA0},
        {false, true, NODE_DRIVE_SATAPORT_SATA1, NODE_DRIVE_SATAPORT_SATA1},
        {false, false, NODE_DRIVE_SATAPORT_UNKNOWN, NODE_DRIVE_SATAPORT_UNKNOWN},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.host0) + std::to_string(k.host1));
        ports(k.host0, k.host1);
        EXPECT_EQ(get_node_drive_sata_port_up(NODE_DRIVE_SDXDEV_SDA), k.sda);
        EXPECT_EQ(get_node_drive_sata_port_up(NODE_DRIVE_SDXDEV_SDB), k.sdb);
    }
}

// ---- the settings mirror: node 0 serves its file service beneath a root ----

class Mirror : public Monitors {
protected:
    // The tree must exist before the server starts on it, and the wait for the name keeps a test
    // from calling a service that isn't there yet. The link's target "vv" isn't created here, so
    // the link dangles.
    void SetUp() override
    {
        Monitors::SetUp();
        master = root + "/master";
        mkdir(master.c_str(), 0700);
        // The volume-admin link the service reads, so that it answers at once.
        mkdir((master + "/dev").c_str(), 0700);
        ASSERT_EQ(symlink("vv", (master + "/dev/qor_vvadmin").c_str()), 0);
        server = std::make_unique<e2e::Child>(c, 0, root + "/server.out",
                                              [this] { return hm_test::serve(master); });
        ASSERT_TRUE(c.wait("name 0.node", qor_test::wait_limit)) << server->output();
    }
    // The server goes first because it was built on the cluster and the root that the base fixture
    // set up.
    void TearDown() override
    {
        server.reset();
        Monitors::TearDown();
    }
    // Can be called again within a test: mkdir may then fail unnoticed, and the old link is
    // removed because symlink refuses an existing name. The target is stored as text without a
    // check, so a bad zone name can be planted.
    void master_zone(const std::string &target)
    {
        mkdir((master + "/etc").c_str(), 0755);
        unlink((master + "/etc/localtime").c_str());
        ASSERT_EQ(symlink(target.c_str(), (master + "/etc/localtime").c_str()), 0);
    }
    // Gives "" when the path is missing or isn't a link. readlink adds no terminator, so the
    // string is built from the returned length.
    std::string link_of(const std::string &path)
    {
        char buf[256];
        ssize_t n = readlink((root + path).c_str(), buf, sizeof buf - 1);
        return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
    }
    // lstat doesn't follow links, so a dangling link counts as present.
    bool here(const std::string &path)
    {
        struct stat st;
        return lstat((root + path).c_str(), &st) == 0;
    }

    std::string master;
    std::unique_ptr<e2e::Child> server;
};

TEST_F(Mirror, NonMasterTakesTheMastersZoneMarkersAndOnlineFlags)
{
    // This is a real zone file of the machine running the test; its bytes are compared below.
    const std::string zone = "/usr/share/zoneinfo/Europe/Paris";
    master_zone(zone);
    // The two markers cover both directions: this one exists on the master alone and must appear
    // here, while cimserver_disabled exists here alone and must go.
    put("/master/etc/cli_onnode_disabled", "");
    put("/master/altroot/online_new", "flag-7");
    put("/var/opt/qor/touchfiles/etc/cimserver_disabled", "");
    put("/altroot/online_new", "an older and longer flag text");
    // The .keep files are there for their directories, into which the zone is to be written.
    put("/etc/.keep", "");
    put("/altroot/etc/.keep", "");
    put("/opt/qor/lib/clisockroot/etc/.keep", "");
    put("/altroot/opt/qor/lib/clisockroot/etc/.keep", "");

    EXPECT_EQ(match_idefiles(nullptr), 0);
    EXPECT_EQ(link_of("/etc/localtime"), zone);
    EXPECT_EQ(link_of("/altroot/etc/localtime"), zone);
    // The two clisockroot trees are compared by content, whereas the two etc directories above
    // must hold links.
    EXPECT_EQ(get("/opt/qor/lib/clisockroot/etc/localtime"), get_file(zone));
    EXPECT_EQ(get("/altroot/opt/qor/lib/clisockroot/etc/localtime"), get_file(zone));
    EXPECT_TRUE(here("/etc/cli_onnode_disabled"));
    EXPECT_FALSE(here("/var/opt/qor/touchfiles/etc/cimserver_disabled"));
    EXPECT_TRUE(here("/online_old"));
    EXPECT_EQ(get("/altroot/online_new"), "flag-7"); // no tail of the older text

    // The flag gone on the master removes both here; a refused zone name
    // leaves the links as they are.
    unlink((master + "/altroot/online_new").c_str());
    // The name has the right prefix but climbs out of the zone directory. The call still returns
    // 0, and the flags and markers are still brought into line.
    master_zone("/usr/share/zoneinfo/../../../etc/passwd");
    EXPECT_EQ(match_idefiles(nullptr), 0);
    EXPECT_FALSE(here("/online_old"));
    EXPECT_FALSE(here("/altroot/online_new"));
    EXPECT_EQ(link_of("/etc/localtime"), zone);
    EXPECT_TRUE(here("/etc/cli_onnode_disabled"));
}

TEST(MirrorZone, OnlyAZoneFileBelowTheZoneDirectoryIsTaken)
{
    const struct {
        std::string name;
        int ok;
    } cases[] = {
        {"/usr/share/zoneinfo/Europe/Paris", 1},
        {"/usr/share/zoneinfo/../../../etc/passwd", 0},
        {"/usr/share/zoneinfo/Europe/../../../../etc/passwd", 0},
        {"/etc/passwd", 0},
        {"/usr/share/zoneinfoX/Paris", 0},
        {"/usr/share/zoneinfo/", 0},
        {"/usr/share/zoneinfo/Europe", 0}, // a directory
        {"/usr/share/zoneinfo/No/Such_Zone", 0},
    };
    for (const auto &k : cases) {
        char field[128] = {};
        // No terminator is copied; the zeroed array supplies it, as every name is shorter than 128
        // bytes.
        memcpy(field, k.name.data(), k.name.size());
        EXPECT_EQ(tzfile_acceptable(field), k.ok) << k.name;
    }
    char unended[128];
    memset(unended, 'a', sizeof unended);
    // These 20 bytes are the whole prefix with its last slash, so the prefix alone gives no ground
    // for refusal. The array has no terminator anywhere.
    memcpy(unended, "/usr/share/zoneinfo/", 20);
    EXPECT_EQ(tzfile_acceptable(unended), 0);
}

// ---- the daemon watcher: the system manager on node 0, no TOC server ----

class Watcher : public Monitors {
protected:
    // Bit 0 alone is set in svcd, so row 1 of pingers finds no server. With count_pings 0 the
    // system manager answers but its count stays at 0.
    Watcher() : Monitors({.nodes = 0x3, .svcd = 0x1, .svc_settings = {"sysmgr count_pings 0"}}) {}
    void SetUp() override
    {
        Monitors::SetUp();
        // The rows outlive a test, so marks left by an earlier one would suppress or alter events.
        for (pinger_type_t &row : pingers) {
            row.could_mcall = 0;
            row.event_processed = 0;
            row.last_sent = 0;
        }
        ASSERT_EQ(qoropen_sys(0), 0);
    }
    // One period: a ping of each row, then the check; the events posted
    // other than the pings.
    std::vector<posted> period(qor_u32 seq)
    {
        // Row 0 is answered and returns 1; row 1 has nobody to answer and returns 0.
        EXPECT_EQ(pinger_once(&pingers[0], seq), 1);
        EXPECT_EQ(pinger_once(&pingers[1], seq), 0);
        clock_now += 900;
        watcher_check(1);
        std::vector<posted> out;
        for (const posted &p : events()) {
            if (p.type == 264 || p.type == 265) {
                EXPECT_EQ(p.severity, EVT_SEV_DEBUG);
                EXPECT_EQ(p.evt_class, p.type == 264 ? 2049 : 2560);
                // bytes holds what follows the evt_t header, so header and payload together make
                // 56 bytes.
                EXPECT_EQ(p.bytes.size() + sizeof(evt_t), 56u);
                EXPECT_EQ(p.slots.at(0), seq);
                continue;
            }
            out.push_back(p);
        }
        return out;
    }
    // The name begins eight bytes into the payload and ends at its first zero byte.
    static std::string name_of(const posted &p) { return std::string(p.bytes.c_str() + 8); }
};

TEST_F(Watcher, FrozenCountReportsEveryCheckAndSilenceOnceADay)
{
    // Ping 1 against a count of 0 is within one: handled.
    std::vector<posted> e = period(1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].type, 624);
    EXPECT_EQ(e[0].slots.at(0), 1u);
    EXPECT_EQ(name_of(e[0]), "wextor");

    // From ping 2 on the count of 0 lags by two or more, so each check reports halvex. wextor is
    // still silent but isn't reported again.
    for (qor_u32 seq = 2; seq <= 4; seq++) {
        SCOPED_TRACE(seq);
        e = period(seq);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].type, 625);
        EXPECT_EQ(e[0].severity, EVT_SEV_CRITICAL);
        EXPECT_EQ(name_of(e[0]), "halvex");
    }
    // The 624 came at the first check and three periods have added 2700 s. This step makes it
    // 86400 s, and period(5) adds 900, so the next check falls 87300 s after that report.
    clock_now += 86400 - 3 * 900;
    e = period(5);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].type, 625);
    EXPECT_EQ(e[1].type, 624);
}

// A failed call is retried after 15 s with the same number; an answered
// one is followed by the next number 300 s later.
TEST_F(Watcher, PingerRetriesItsNumberUntilTheCallIsAnswered)
{
    const struct {
        int row;
        unsigned wait;
        std::vector<qor_u64> seqs;
    } cases[] = {{0, 300, {1, 2, 3}}, {1, 15, {1, 1, 1}}};
    for (const auto &k : cases) {
        SCOPED_TRACE(pingers[k.row].name);
        waits.clear();
        // Two waits are let through and the third ends the loop, which gives three pings and three
        // recorded waits.
        waits_left = 2;
        EXPECT_EQ(pinger_func(&pingers[k.row]), 0);
        EXPECT_EQ(waits, std::vector<unsigned>(3, k.wait));
        std::vector<qor_u64> seqs;
        for (const posted &p : events())
            if (p.type == static_cast<int>(pingers[k.row].evt_type))
                seqs.push_back(p.slots.at(0));
        EXPECT_EQ(seqs, k.seqs);
    }
}

// ---- the core analyser ----

TEST_F(Monitors, CoreAnalysedOnceFiveMinutesOld)
{
    // The script appends its arguments, each followed by a space, and then a newline to a file
    // beside itself. Hence one line per run, and the trailing spaces in the expected lines.
    put("/opt/qor/bin/analyze_core",
        "#!/bin/sh\nprintf '%s ' \"$@\" >> \"$(dirname \"$0\")/analysed\"\necho >> \"$(dirname \"$0\")/analysed\"\n");
    chmod((root + "/opt/qor/bin/analyze_core").c_str(), 0755);
    // wextor has both a program and a log, so both paths are passed on. nolog has just the
    // program, and its core is then passed alone.
    put("/opt/qor/bin/wextor", "");
    put("/var/log/qor/wextor", "");
    put("/opt/qor/bin/nolog", "");
    // The last three names must be ignored: an empty program name, no program name at all, and a
    // wrong prefix.
    for (const char *name : {"core.wextor.12", "core.nolog.3", "core..4", "core", "notcore.wextor.1"})
        put(std::string("/var/core/proc/") + name, "");
    struct stat st;
    ASSERT_EQ(stat((root + "/var/core/proc/core.wextor.12").c_str(), &st), 0);

    // A file's change time can't be set from here, so the clock is placed relative to it. At
    // exactly 300 s the core is still too young; at 301 s it is taken.
    clock_now = st.st_ctime + 300;
    analyze_core();
    EXPECT_EQ(get("/opt/qor/bin/analysed"), "");

    clock_now = st.st_ctime + 301;
    analyze_core();
    std::istringstream lines(get("/opt/qor/bin/analysed"));
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);)
        got.push_back(l);
    // Directory order isn't fixed, so the lines are sorted before comparing.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {
        root + "/var/core/proc/core.nolog.3 ",
        root + "/var/core/proc/core.wextor.12 " + root + "/opt/qor/bin/wextor " + root +
            "/var/log/qor/wextor ",
    };
    EXPECT_EQ(got, want);
}

} // namespace
} // namespace hm_mon
