// The system-log handlers on a single-boot node: lines per handler against
// the events posted, their texts, the gates and the held-back count.
#include "hulmad_configure.h"
#include "hulmad_emitters.h"
#include "hulmad_monitor_fixture.h"
#include "hulmad_syslog.h"
#include "qor_test_death.h"

namespace hm_mon {
namespace {

// Configures one rule at a time, matches log lines against it and compares the events posted by
// the rule's handler with the expected types and texts. feed does the matching and the handler
// call as two separate steps, with this empty handler standing in during the match. Rules live in
// the global re_list and handlers in the global syslog_cb table, so a rule is fetched anew after
// each hm_configure and the table entry is restored after each match. The clock stands still
// within a test, so repeated lines fall inside a rule's gate.
void no_report(re_ent_t *) {}

class Handlers : public Monitors {
protected:
    // Matches one line as the monitor does and hands the rule to its handler.
    void feed(re_ent_t &rule, std::string line)
    {
        emit_syslog_proc_t cb = syslog_cb[rule.re_hdl];
        time_t freq = rule.re_freq;
        syslog_cb[rule.re_hdl] = no_report;
        rule.re_freq = 0;
        find_re(line.data(), &rule, clock_now);
        // Both values go back before the call, since the handler uses the frequency for its own
        // gate.
        rule.re_freq = freq;
        syslog_cb[rule.re_hdl] = cb;
        cb(&rule);
    }
};

struct row {
    const char *what;
    const char *type, *name, *pattern, *severity;
    int freq;
    std::vector<std::string> lines;
    // Types of all events from all lines, in order.
    std::vector<int> want;
    std::vector<std::string> texts; // found in the last event's payload
};

TEST_F(Handlers, LinesToEvents)
{
    // Captures just the leading word. User and address are not captured, so the handler has to
    // pick them out of the line itself, and the wording decides the event type.
    const char *auth_re = "(Authentication|authentication|Failed|Max).*";
    // Captures the device, the attribute number and the attribute name, in that order.
    const char *attr_re = "/dev/(sd[a-z]).*Attribute: ([0-9]+) ([a-z_]+)";
    std::string a1 = "sshd[1]: Authentication failure for bob from 10.0.0.1";
    std::string a2 = "sshd[2]: authentication failure; logname= uid=0 tty=ssh ruser= rhost=10.1.1.1 user=amy";
    std::string a3 = "sshd[3]: Failed password for invalid user eve from 1.2.3.4 port 22";
    std::string attr = "smartd: Device: /dev/sda, Failed SMART usage Attribute: ";
    // Two equal lines show whether a gate applies: with a frequency of 100 the first
    // authentication form posts once, the second posts twice. A critical S.M.A.R.T. rule is gated
    // per attribute: 194 posts once and 5 still posts within the same 100 seconds, giving two
    // events. For an unknown attribute under a major rule, the rule's own gate holds the second
    // line back. An empty list of types means that the handler stays silent.
    const row rows[] = {
        {"notify", "notify", "plain", "kernel: .*", "major", 100, {"kernel: oops"}, {4}, {"kernel: oops"}},
        {"lost interrupt",
         "notify",
         "Lost interrupt",
         "lost interrupt on (hd[a-z])",
         "major",
         0,
         {"lost interrupt on hdc"},
         {852},
         {"hdc"}},
        {"auth 1 gated", "auth", "a", auth_re, "info", 100, {a1, a1}, {501}, {"bob", "10.0.0.1"}},
        {"auth 2 ungated", "auth", "a", auth_re, "info", 100, {a2, a2}, {501, 501}, {"amy", "10.1.1.1"}},
        {"auth 3 gated", "auth", "a", auth_re, "info", 100, {a3, a3}, {502}, {"eve", "1.2.3.4"}},
        {"auth 4",
         "auth",
         "a",
         auth_re,
         "info",
         100,
         {"Max num SSH conns from an IP: IN=eth0 SRC=5.6.7.8 DST=x"},
         {1032},
         {"5.6.7.8"}},
        {"auth 5",
         "auth",
         "a",
         auth_re,
         "info",
         100,
         {"Max num of SSH conns: IN=eth0 SRC=5.6.7.9 DST=x"},
         {742},
         {"5.6.7.9"}},
        {"auth 6",
         "auth",
         "a",
         auth_re,
         "info",
         100,
         {"login: authentication failure; logname=LOGIN uid=0 tty=tty1 ruser= rhost=  user=joe"},
         {503},
         {"joe"}},
        {"auth 7",
         "auth",
         "a",
         auth_re,
         "info",
         100,
         {"login: authentication failure; logname=LOGIN uid=0 tty=tty1 ruser= rhost= "},
         {504},
         {}},
        {"auth none", "auth", "a", auth_re, "info", 100, {"Authentication ok"}, {}, {}},
        {"smart 190 skipped, 194 posts once, another attribute posts",
         "ide_smart",
         "Failed usage Attr",
         attr_re,
         "critical",
         100,
         {attr + "190 temperature_celsius", attr + "194 temperature_celsius",
          attr + "194 temperature_celsius", attr + "5 reallocated_sector_ct"},
         {857, 857},
         {"sda", "5", "reallocated_sector_ct"}},
        {"smart known attribute, not critical",
         "ide_smart",
         "Failed usage Attr",
         attr_re,
         "major",
         100,
         {attr + "194 temperature_celsius"},
         {},
         {}},
        {"smart unknown attribute gated by the rule",
         "ide_smart",
         "Failed usage Attr",
         attr_re,
         "major",
         100,
         {attr + "7 made_up_name", attr + "7 made_up_name"},
         {857},
         {"made_up_name"}},
        {"disk health",
         "ide_smart",
         "unreadable sectors",
         "/dev/(sd[a-z]+).* ([0-9]+) Currently unreadable",
         "critical",
         0,
         {"smartd: /dev/sdbz, 8 Currently unreadable"},
         {854},
         {"sdb", "8"}},
        {"unnamed smart rule",
         "ide_smart",
         "odd smart",
         "smartd: .*",
         "minor",
         0,
         {"smartd: strange"},
         {118},
         {"odd smart", "smartd: strange"}},
        {"dhcp",
         "netc",
         "DHCP lease expired",
         "dhclient: (lease .* expired)",
         "info",
         100,
         {"dhclient: lease of 1.1.1.1 expired", "dhclient: lease of 1.1.1.1 expired"},
         {968},
         {"lease of 1.1.1.1 expired"}},
        {"ntp", "netc", "ntp", "ntpd: (.*)", "info", 0, {"ntpd: time reset"}, {969}, {"time reset"}},
        {"netc unknown", "netc", "other", "netc: .*", "info", 0, {"netc: x"}, {}, {}},
        {"dualboot on a single-boot node",
         "dualboot",
         "d",
         "(sd[a-z]) failed",
         "major",
         0,
         {"sda failed"},
         {},
         {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string spec = std::string("<name>") + r.name + "</name><pattern>" + r.pattern +
                           "</pattern><type>" + r.type + "</type><severity>" + r.severity +
                           "</severity><frequency>" + std::to_string(r.freq) + "</frequency>";
        // Replaces the whole rule list, so each row starts with one rule and an open gate.
        std::string err = hm_configure({"--logmessage", spec});
        // Ends the test on a bad rule, because the next line would otherwise use an entry that is
        // not there.
        ASSERT_EQ(re_list->rl_used_ct, 1) << err;
        re_ent_t &rule = re_list->rle[0];
        for (const std::string &l : r.lines)
            feed(rule, l);
        std::vector<posted> e = events();
        std::vector<int> got;
        for (const posted &p : e)
            got.push_back(p.type);
        EXPECT_EQ(got, r.want);
        // Looks at the last event alone; with no event at all, an expected text counts as not
        // found.
        for (const std::string &t : r.texts)
            EXPECT_NE(e.empty() ? std::string::npos : e.back().bytes.find(t), std::string::npos) << t;
    }
}

TEST_F(Handlers, CountsAndGates)
{
    // The unnamed S.M.A.R.T. rule carries the matches held back and starts again.
    (void)hm_configure({"--logmessage", "<name>odd</name><pattern>smartd: .*</pattern><type>ide_smart</type>"
                                        "<frequency>0</frequency>"});
    re_ent_t &rule = re_list->rle[0];
    // Starts from a known count, so the number in the event depends on this feed alone.
    rule.re_evt_ct = 0;
    feed(rule, "smartd: a");
    std::vector<posted> e = events();
    ASSERT_EQ(e.size(), 1u);
    qor_i32 ct;
    // bytes is the payload without the event header, and the count is the 32-bit number at offset
    // 4. memcpy avoids reading an int from a possibly unaligned address.
    memcpy(&ct, e[0].bytes.data() + 4, sizeof ct);
    EXPECT_EQ(ct, 0);
    EXPECT_EQ(rule.re_evt_ct, 0);

    // The notification moves the rule's gate.
    (void)hm_configure({"--logmessage", "<name>n</name><pattern>x</pattern><frequency>300</frequency>"});
    re_ent_t &n = re_list->rle[0];
    // Pretends that four matches were held back; the notification must clear them.
    n.re_evt_ct = 4;
    feed(n, "x");
    // feed matched with a frequency of 0, so a gate of 300 seconds can only come from the handler.
    EXPECT_EQ(n.re_next_time, clock_now + 300);
    EXPECT_EQ(n.re_evt_ct, 0);
    // The type follows from the rule's name; 0 stands for a name with no type of its own.
    EXPECT_EQ(getevttype("ntp"), 969);
    EXPECT_EQ(getevttype("failed self-check"), 853);
    EXPECT_EQ(getevttype("nothing"), 0);
}

TEST_F(Handlers, InvalidTypePanics)
{
    re_ent_t rule = {};
    // The threadsafe style starts the test program again for the child, so the panic does not run
    // in a plain fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_QOR_PANIC(emit_invalid_type(&rule), "emit_invalid_type was called");
}

} // namespace
} // namespace hm_mon

namespace hm_mon {
namespace {

TEST_F(Handlers, BootDriveEventsHaveTheirFixedLengths)
{
    (void)do_emit_dual_boot_drive_failure_event(0, 1, NODE_DRIVE_SDXDEV_SDB, 1, NODE_DRIVE_SATAPORT_SATA1, 1);
    (void)do_emit_node_drive_raid_degraded_event(1, 1, NODE_DRIVE_SDXDEV_SDA, 0, NODE_DRIVE_SATAPORT_SATA0,
                                                 0);
    std::vector<posted> e = events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].type, 727);
    // The payload excludes the header, so its size is added back: the fixed lengths, 112 and 96,
    // are those of the whole event.
    EXPECT_EQ(e[0].bytes.size() + sizeof(evt_t), 112u);
    EXPECT_EQ(e[0].severity, EVT_SEV_MAJOR);
    EXPECT_EQ(e[1].type, 728);
    EXPECT_EQ(e[1].bytes.size() + sizeof(evt_t), 96u);
    EXPECT_EQ(e[1].severity, EVT_SEV_INFO); // the all-clear form
    EXPECT_EQ(e[1].evt_class, EVT_NOTIFY_CLASS);
}

} // namespace
} // namespace hm_mon
