// The system-log monitor: rules over chunks (frequency, deferred reports
// from the kept line, templates, the year of a stamp), the tail loop over
// a fixture file stepped poll by poll, and the rolling of the system logs.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "hulmad_conf.h"
#include "hulmad_configure.h"
#include "hulmad_monitor_fixture.h"
#include "hulmad_syslog.h"

namespace hm_mon {
namespace {

// Drives the system-log monitor by hand and compares the texts it posts with the expected ones.
// Each test builds its rules with configure, then feeds text either straight to the parser through
// pass or through a fixture file that syslog_handler tails, and collects the result with messages.
// Time comes from clock_now, and the polls of the tail loop are scripted through on_wait and
// bounded by waits_left. The rule list has to exist before first() or a pass uses it. The later
// tests need no rules: they check log rolling, the cached board series and the signal to a daemon.
class Syslog : public Monitors {
protected:
    void configure(std::vector<std::string> args) { (void)hm_configure(std::move(args)); }
    // An empty display leaves the element out, and the rule then reports the whole line it matched
    // in.
    static std::string rule(const std::string &pattern, int freq, const std::string &display = "")
    {
        std::string r = "<name>r</name><pattern>" + pattern + "</pattern><frequency>" + std::to_string(freq) +
                        "</frequency>";
        return display.empty() ? r : r + "<display>" + display + "</display>";
    }
    // The texts of the notifications posted since the last call.
    std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        for (const posted &p : events()) {
            EXPECT_EQ(p.type, 4);
            // The text is the last string in the event's bytes. For "ab\0cd\0\0", end is 4 and
            // start is 2, which gives "cd". With no NUL before the text, start is npos and start +
            // 1 wraps to 0, so the whole front is taken.
            size_t end = p.bytes.find_last_not_of('\0');
            size_t start = p.bytes.rfind('\0', end);
            out.push_back(p.bytes.substr(start + 1, end - start));
        }
        return out;
    }
    // The chunk is taken by value because the parser gets a writable pointer. The parser runs with
    // the configuration mutex held.
    void pass(std::string chunk)
    {
        qor_mutex_enter(&hulmad_config_mutex);
        parse_syslog_output_for_re(chunk.data());
        qor_mutex_exit(&hulmad_config_mutex);
    }
    void append(const std::string &path, const std::string &text)
    {
        // The stream is a temporary, so it is closed and the text is in the file before the next
        // poll reads it.
        std::ofstream(root + path, std::ios::app | std::ios::binary) << text;
    }
    re_ent_t &first() { return re_list->rle[0]; }
};

using strings = std::vector<std::string>;

TEST_F(Syslog, FrequencyAndDeferredReportFromTheKeptLine)
{
    configure({"--logmessage", rule("disk (sd[a-z])", 0), "--logmessage", rule("fan ([0-9])", 86400)});
    pass("x disk sda\nfan 1 slow\ny disk sdb z\nfan 2 slow\n");
    EXPECT_EQ(messages(), (strings{"x disk sda", "y disk sdb z", "fan 2 slow"}));
    // fan 1 is held back, fan 2 reports and counts towards the next.
    re_ent_t &fan = re_list->rle[1];
    EXPECT_EQ(fan.re_evt_ct, 1);
    // The next report is due one full frequency after the one just made.
    EXPECT_EQ(fan.re_next_time, clock_now + 86400);

    pass("fan 3 slow\nfan 4 slow\n"); // within the day: counted only
    EXPECT_TRUE(messages().empty());
    // Fan 2 left a count of 1, and fans 3 and 4 add one each.
    EXPECT_EQ(fan.re_evt_ct, 3);
    clock_now += 86401;
    pass("nothing here\n"); // deferred, from the rule's own copy of its last line
    EXPECT_EQ(messages(), (strings{"fan 4 slow"}));
    // A deferred report clears the count, while a report made on a matching line leaves it at 1,
    // as fan 2 did above.
    EXPECT_EQ(fan.re_evt_ct, 0);
}

TEST_F(Syslog, Templates)
{
    // "#1" and "#2" give the groups, "##" a single "#", and a group the pattern lacks, "#9",
    // nothing. "#x" and a "#" at the end stay as they are. "#0" runs from the start of the line to
    // the end of the match, so the final " now" is missing from it.
    struct row {
        const char *display;
        const char *want;
    } rows[] = {
        {"#1 on ## #9 #x #", "sda on #  #x #"},
        {"whole: #0.", "whole: Jan  1 00:00:00 h k: disk sda failed."},
        {"##1 #2", "#1 failed"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.display);
        configure({"--logmessage", rule("disk (sd[a-z]) (failed)", 0, r.display)});
        pass("Jan  1 00:00:00 h k: disk sda failed now\n");
        EXPECT_EQ(messages(), (strings{r.want}));
    }
}

TEST_F(Syslog, MessageStartAndEmptyMatch)
{
    configure({"--logmessage", rule("b*", 0), "--logmessage", rule("\nerr [0-9]", 0)});
    first().re_freq = 0;
    pass("xy\nerr 1 a\n");
    // The empty expression matches at every byte and ends; the newline
    // match's message starts after its newline.
    strings m = messages();
    ASSERT_FALSE(m.empty());
    // How often the empty match reports is left open. Just the last message is pinned, and it
    // comes from the second rule.
    EXPECT_EQ(m.back(), "err 1 a");
}

TEST_F(Syslog, StampOfLastYear)
{
    setenv("TZ", "UTC", 1);
    tzset();
    configure({"--logmessage", rule("late", 100)});
    struct tm tm = {};
    tm.tm_year = 126;
    tm.tm_mday = 1;
    tm.tm_sec = 30; // 1 January 00:00:30
    clock_now = timegm(&tm);
    first().re_evt_ct = 1;
    // By the clock the rule is 10 s overdue, but the line is stamped 31 s ago, which is 21 s
    // before re_next_time. A stamp placed in the current year would lie far ahead and be reported.
    first().re_next_time = clock_now - 10;
    std::string chunk = "Dec 31 23:59:59 h k: late\n";
    find_re(chunk.data(), &first(), clock_now);
    // Dated 31 s before now (not 364 days after): held back.
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(first().re_evt_ct, 2);
}

TEST_F(Syslog, TailLoop)
{
    configure({"--logmessage", rule("match [a-z0-9]+", 0), "--log-file", "/var/log/messages"});
    // This line is there before the handler starts and is missing from the expected texts: tailing
    // begins at the end of the file.
    put("/var/log/messages", "old match zero\n");
    std::string long_line(600, 'a');
    std::vector<std::function<void()>> script = {
        [&] { append("/var/log/messages", "Jan  1 00:00:00 h: match one\n"); },
        [&] { append("/var/log/messages", "match tab\there \xc8 end\n"); },
        [&] { append("/var/log/messages", long_line + "\nJan  1 00:00:01 h: a longer match two here\n"); },
        [&] {
            // The rename has to come first, so that put creates a new file under the old name, as
            // a log rotation does. Of the new file, "match late" is expected and "match early" is
            // not.
            rename((root + "/var/log/messages").c_str(), (root + "/var/log/messages.moved").c_str());
            put("/var/log/messages", "match early\n" + std::string(1500, 'b') + "\nmatch late\n");
        },
    };
    on_wait = [&](size_t i) {
        if (i < script.size())
            script[i]();
    };
    // Far more waits than the four steps, so the handler still gets polls to read what the last
    // step wrote.
    waits_left = 40;
    (void)syslog_handler(nullptr);
    EXPECT_EQ(messages(), (strings{"Jan  1 00:00:00 h: match one", "match tab here   end",
                                   "Jan  1 00:00:01 h: a longer match two here", "match late"}));
}

TEST_F(Syslog, TruncatedFileReadsNothingBelowTheOldOffset)
{
    configure({"--logmessage", rule("match", 0)});
    // The file is 101 bytes long, so reading goes on from offset 101. "match 1" fills bytes 0 to 7
    // of the emptied file and is passed over. The last step grows the file to 117 bytes, and what
    // is read from 101 on is seven "y", a newline and "match 2".
    put("/var/log/messages", std::string(100, 'x') + "\n");
    on_wait = [&](size_t i) {
        if (i == 0)
            truncate((root + "/var/log/messages").c_str(), 0);
        if (i == 1)
            append("/var/log/messages", "match 1\n");
        if (i == 2)
            append("/var/log/messages", std::string(100, 'y') + "\nmatch 2\n");
    };
    waits_left = 4;
    (void)syslog_handler(nullptr);
    EXPECT_EQ(messages(), (strings{"match 2"}));
}

TEST_F(Syslog, RollLogs)
{
    configure({"--keep-count", "3"});
    // truncate sets the size without writing data, so a file of ROLL_SIZE costs next to nothing.
    auto sized = [&](const char *path, off_t size) {
        put(path, "");
        ASSERT_EQ(truncate((root + path).c_str(), size), 0);
    };
    // The limit itself is still allowed: this file stays, while the next one, a byte larger, is
    // rolled.
    sized("/var/log/syslog", ROLL_SIZE);
    sized("/var/log/messages", ROLL_SIZE + 1);
    put("/var/log/messages.0", "g0");
    put("/var/log/messages.1", "g1");
    // With three generations kept, .0 to .2, this oldest one is overwritten by g1 and no .3
    // appears.
    put("/var/log/messages.2", "g2");
    EXPECT_EQ(roll_logs(), 1);
    EXPECT_EQ(get("/var/log/messages.1"), "g0");
    EXPECT_EQ(get("/var/log/messages.2"), "g1");
    struct stat st;
    ASSERT_EQ(stat((root + "/var/log/messages.0").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, ROLL_SIZE + 1);
    EXPECT_NE(stat((root + "/var/log/messages").c_str(), &st), 0);
    EXPECT_NE(stat((root + "/var/log/messages.3").c_str(), &st), 0);
    EXPECT_EQ(stat((root + "/var/log/syslog.0").c_str(), &st), -1);
    EXPECT_EQ(shell, (strings{"/etc/init.d/sysklogd reload-or-restart"}));
    shell.clear();
    // The large file has been moved away and syslog still stands exactly at the limit, so nothing
    // rolls and no reload is run.
    EXPECT_EQ(roll_logs(), 0);
    EXPECT_TRUE(shell.empty());
}

TEST_F(Syslog, BoardSeriesReadOnce)
{
    board_series_cache = -1; // earlier passes of this process read it
    put("/proc/bios/boardseries", "901\n");
    // The digits in the file are read as hexadecimal.
    EXPECT_EQ(get_board_series(), 0x901);
    put("/proc/bios/boardseries", "800\n");
    EXPECT_EQ(get_board_series(), 0x901);
}

// A child named name that exits with 0 on SIGUSR1, 1 when it ends waiting.
pid_t child(const char *name)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name);
        // _exit ends the child without running the exit handlers it inherited from the test
        // program.
        signal(SIGUSR1, [](int) { _exit(0); });
        sleep(20);
        _exit(1);
    }
    return pid;
}

TEST_F(Syslog, McelogSignalledOnlyWhenThePidIsTheDaemon)
{
    configure({});
    for (const char *name : {"mcelog", "other"}) {
        SCOPED_TRACE(name);
        pid_t pid = child(name);
        std::string comm = "/proc/" + std::to_string(pid) + "/comm";
        // Waits up to 2 s for the new name to show. Until then the child still carries the name of
        // the test program.
        for (int i = 0; i < 200 && get_file(comm) != std::string(name) + "\n"; i++)
            usleep(10000);
        put("/var/log/mcelog", "");
        ASSERT_EQ(truncate((root + "/var/log/mcelog").c_str(), ROLL_SIZE + 1), 0);
        put("/var/run/mcelog.pid", std::to_string(pid) + "\n");
        // Rolling mcelog does not count towards the result, which stays 0 for both names.
        EXPECT_EQ(roll_logs(), 0);
        // The other child must still be waiting here. Had it received SIGUSR1 it would have exited
        // with 0, and the check for an end by SIGTERM would fail.
        if (std::string(name) != "mcelog")
            kill(pid, SIGTERM);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        if (std::string(name) == "mcelog")
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        else
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    }
}

} // namespace
} // namespace hm_mon
