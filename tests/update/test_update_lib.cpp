// `update --lib` as a kit's script calls it: the program on simulated node
// 1, the system manager and process managers of qorsim-svcd on nodes 0
// and 3.  A --lib run does nothing beneath the node tree but append to its
// logs, and the process managers only record the commands they are given,
// so these runs need no user namespace and run as root as well.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qorsim/sim_cluster.h"
#include "update_fixture.h"

namespace {

using updtest::mkdirs;
using updtest::read_file;

// Runs the updater as a child process on node 1 of a simulated cluster and compares its exit
// status, screen and logs with what the simulated managers recorded. SetUp gives a test its
// cluster. From there ctl changes how the managers answer, lib runs the program, and the log
// helpers read the results back. Logs grow from run to run within one cluster, so a test that runs
// the program repeatedly notes the log size first or calls start again. The two tables drive most
// of the checks, one row per run.
class LibNode : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    /* A fresh cluster of nodes 0 to 3 with the settings ("ROLE KEY VALUE").
     * A shutdown let through reboots its nodes an hour later: after the
     * test. */
    void start(const std::vector<std::string> &settings = {})
    {
        std::vector<std::string> all = {"pmc exec record", "sysmgr nodeshutdown_delay 3600"};
        all.insert(all.end(), settings.begin(), settings.end());
        // The old cluster has to be gone before the new one is built. With the assignment alone,
        // make_unique would run first and both would exist for a moment.
        cluster.reset();
        // The node sets are bit masks: 0xF is nodes 0 to 3, and 0x9 (bits 0 and 3) puts the
        // managers on nodes 0 and 3.
        cluster = std::make_unique<qorsim::SimCluster>(
            qorsim::SimClusterOptions{.nodes = 0xF, .svcd = 0x9, .svc_settings = all});
        // A failed ASSERT leaves only this function. From SetUp it also keeps the test body from
        // running, but a body that calls start itself goes on to its next statement.
        ASSERT_TRUE(cluster->start());
        for (int n = 0; n < 4; n++)
            mkdirs(root(n) + "/var/log/qor");
    }
    std::string root(int n) const { return cluster->state_dir() + "/nodes/" + std::to_string(n) + "/fsroot"; }
    // A log not yet written reads as an empty string, so its size is 0 and a later substr from
    // there gives the whole log.
    std::string upglog() const { return read_file(root(1) + "/var/log/qor/pelvane"); }
    std::string wrapper() const { return read_file(root(1) + "/var/log/qor/update_wrapper"); }
    std::string svc_log(const char *role) const
    {
        return read_file(cluster->state_dir() + "/svc/" + role + ".log");
    }
    /* The role's log once it holds the text (a role logs a request after
     * its reply), or as it is after 10 s. */
    std::string svc_log_with(const char *role, const std::string &text) const
    {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string log = svc_log(role);
        // An empty text is found at position 0, so the loop is skipped and the log is returned at
        // once. On a timeout the caller gets the log as it stands, and its own check fails with
        // the content shown.
        while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            log = svc_log(role);
        }
        return log;
    }
    // ASSERT_TRUE needs a function that returns void, so the result cannot be handed back. A
    // failure is recorded with the command as its message.
    void ctl(const std::string &command) { ASSERT_TRUE(cluster->ctl_ok(command)) << command; }

    /* update --lib ARGS on node 1 (plain args: before --lib); the exit
     * status, the screen in *out. */
    int lib(const std::vector<std::string> &args, std::string *out = nullptr,
            const std::vector<std::string> &pre = {})
    {
        std::vector<std::string> argv = {UPD_TEST_PROGRAM};
        argv.insert(argv.end(), pre.begin(), pre.end());
        argv.push_back("--lib");
        argv.insert(argv.end(), args.begin(), args.end());
        std::string text;
        // run joins standard output and standard error, so the screen text holds both. A run past
        // 120 s is killed and gives -1, which no expected code equals.
        int r = updtest::run(argv, &text, {"QOR_DEVICE=" + cluster->device(1)}, 120);
        if (out != nullptr)
            *out = text;
        return r;
    }

    // The helpers dereference this without a check, so start must have succeeded before they are
    // used.
    std::unique_ptr<qorsim::SimCluster> cluster;
};

// One run of the request table. The members from partial on have defaults, so short rows leave
// them out. Rows share one cluster, so what before changes and later rows depend on has to be put
// back by after.
struct LibCase {
    std::vector<std::string> args;
    int code;
    std::string screen;            /* the whole screen, unless partial */
    // Looked for only in the text this run added, in no fixed order. An empty list means the
    // upgrade log is not checked for the row.
    std::vector<std::string> keys; /* in the upgrade log */
    bool partial = false;
    std::vector<std::string> before = {}; /* simulator commands */
    std::vector<std::string> after = {};
};

TEST_F(LibNode, EachRequestGivesItsExitStatusScreenAndLogLines)
{
    const std::string invalid = "Invalid options to --lib.\n";
    // With its NUL this makes 65537 bytes, one more than the 65536 that an append accepts.
    const std::string long_name(65536, 'p');
    // A wrong number of words gives 1 and the invalid message. For run_on_node the exit status is
    // that of the command, here the 3 set in the process manager. Node 259 is there because its
    // low byte is 3: cut to a byte, it would reach a node that has a process manager. The row that
    // stops the system manager starts it again and waits for its name, so that later rows find it.
    const LibCase cases[] = {
        {{}, 1, invalid, {"ERR_LIBINVOPT"}},
        {{"no_such_command"}, 1, invalid, {"ERR_LIBINVOPT"}},
        {{"update_event"}, 1, invalid, {"ERR_LIBINVOPT"}},
        {{"update_event", "a", "b"}, 1, invalid, {}},
        {{"append_pr_entry", "p", "v", "r", "0"}, 1, invalid, {}},
        {{"append_pr_entry", "p", "v", "r", "0", "0", "x"}, 1, invalid, {}},
        {{"shutdown_halvex", "30"}, 1, invalid, {}},
        {{"shutdown_halvex", "30", "26", "x"}, 1, invalid, {}},
        {{"mc_prep_update", "x"}, 1, invalid, {}},
        {{"shutdown_node"}, 1, invalid, {}},
        {{"shutdown_node", "2", "x"}, 1, invalid, {}},
        {{"shutdown_node_switchroot"}, 1, invalid, {}},
        {{"shutdown_node_switchroot", "2", "x"}, 1, invalid, {}},
        {{"mcall_version", "x"}, 1, invalid, {}},
        {{"ioctl_version", "x"}, 1, invalid, {}},
        {{"kernelint_version", "x"}, 1, invalid, {}},
        {{"is_halvex_up", "x"}, 1, invalid, {}},
        {{"run_on_node"}, 1, invalid, {}},
        {{"append_pr_entry", long_name, "v", "r", "0", "0"}, 1, invalid, {}},
        {{"mc_prep_update"}, 0, "", {}},
        {{"mcall_version"}, 0, "1220\n", {"OUT_MCVERSIONNUM;1220;;Mcall version number is 1220\n"}},
        {{"ioctl_version"},
         0,
         "804\n",
         {"OUT_IOCTVERSIONNUM;804;;System call (IOCTL) version number is 804\n"}},
        {{"kernelint_version"}, 0, "50\n", {";QORDEBUGLOG;;Kernel version of old is 50\n"}},
        {{"is_halvex_up"}, 0, "", {}},
        {{"is_halvex_up"},
         129,
         "ULVIPC_NOPHANDLE",
         {},
         true,
         {"svc stop sysmgr"},
         {"svc start sysmgr", "wait name QORMCAL"}},
        {{"run_on_node", "3"}, 0, "", {}},
        {{"run_on_node", "3", "ls", "/tmp"},
         3,
         "a.txt b.txt",
         {},
         false,
         {"svc set pmc exit 3", "svc set pmc output a.txt b.txt"},
         {"svc set pmc exit 0"}},
        {{"run_on_node", "9", "ls"}, 255, "", {}},
        {{"run_on_node", "-1", "ls"}, 255, "", {}},
        {{"run_on_node", "259", "ls"}, 255, "", {}},
        {{"update_event", std::string(1000, 'v')}, 0, "", {}},
    };
    for (const LibCase &c : cases) {
        // The empty row has no args[0] to show, and the 65536-character name is cut to 9
        // characters to keep the trace readable.
        SCOPED_TRACE(c.args.empty() ? "(none)"
                                    : c.args[0] + " " + (c.args.size() > 1 ? c.args[1].substr(0, 9) : ""));
        for (const std::string &b : c.before)
            ctl(b);
        // Taken before the run, so a key left by an earlier row cannot satisfy this one. A run
        // only appends, so the position stays valid for the substr below.
        size_t log_at = upglog().size();
        std::string out;
        EXPECT_EQ(lib(c.args, &out), c.code) << out;
        if (c.partial)
            EXPECT_NE(out.find(c.screen), std::string::npos) << out;
        else
            EXPECT_EQ(out, c.screen);
        std::string added = upglog().substr(log_at);
        for (const std::string &k : c.keys)
            EXPECT_NE(added.find(k), std::string::npos) << k << "\n" << added;
        for (const std::string &a : c.after)
            ctl(a);
    }
    // Read once after the loop, so it covers the commands of all rows together.
    std::string pmc = svc_log("pmc");
    EXPECT_NE(pmc.find("\"command\":\"ls /tmp\""), std::string::npos) << pmc;
    EXPECT_NE(pmc.find("\"len\":0,\"command\":\"\""), std::string::npos)
        << "no command words: an empty command";
    // The plain "ls" was given only with nodes 9, -1 and 259, so finding it would mean one of them
    // got through. The closing quote keeps "ls /tmp" from matching.
    EXPECT_EQ(pmc.find("\"command\":\"ls\""), std::string::npos) << "nodes outside 0 to 7 run nothing";
    // A thousand letters are enough to recognise the refused package name, which must not have
    // reached the stored tables.
    EXPECT_EQ(read_file(cluster->state_dir() + "/pr/tables").find(std::string(1000, 'p')), std::string::npos);

    std::string events = cluster->ctl("event list 1 --data");
    // The searches that follow start at this event's position, so they do not pick up fields of an
    // event listed before it.
    size_t ev = events.find("\"type\":169");
    ASSERT_NE(ev, std::string::npos) << events;
    EXPECT_NE(events.find("\"len\":768", ev), std::string::npos) << events;
    size_t data = events.find("\"data\":\"", ev);
    ASSERT_NE(data, std::string::npos);
    // 8 is the length of the "data":" prefix, so this finds the quote that closes the value. The
    // six characters before it are the last v and the NUL, which appears as two backslashes and
    // x00.
    size_t end = events.find('"', data + 8);
    EXPECT_EQ(events.substr(end - 6, 6), "v\\\\x00") << "the cut text ends with a NUL";

    std::string wr = wrapper();
    // The leading blank comes from the stamp in front of the message. The refusals are logged here
    // as well as shown on the screen.
    EXPECT_NE(wr.find(" Invalid options to --lib.\n"), std::string::npos) << wr;
    EXPECT_EQ(wr.find("= CMD:"), std::string::npos) << "a --lib run writes no header";
    EXPECT_EQ(wr.find("= update ending PID:"), std::string::npos) << "nor a trailer";
}

// A manager that answers the ping with another version: the failure code.
TEST_F(LibNode, IsHalvexUpGivesTheCodeOfAManagerOfAnotherVersion)
{
    // The manager still answers, but with 1219 where the program's own mcall version is 1220. The
    // expected code 8 thus differs from the 129 of a manager that cannot be reached.
    ctl("svc set sysmgr ping_version 1219");
    std::string out;
    EXPECT_EQ(lib({"is_halvex_up"}, &out), 8) << out;
    EXPECT_NE(out.find("reports version 1219"), std::string::npos) << out;
}

TEST_F(LibNode, AnAppendFromTheScriptLandsInTheHistory)
{
    std::string out;
    // The fourth word "1x" is accepted, as are "x" and "-5" in the next call: the words are
    // counted, but these are not refused for their form.
    EXPECT_EQ(lib({"append_pr_entry", "pkg", "1.0", "3.3.1", "1x", "1700000000"}, &out), 0) << out;
    EXPECT_EQ(lib({"append_pr_entry", std::string(65535, 'q'), "1.1", "3.3.1", "x", "-5"}, &out), 0)
        << "65536 bytes with its NUL: what the repository takes";
    std::string dump = cluster->ctl("pr dump update_history");
    EXPECT_NE(dump.find("\"key\":\"last_id\""), std::string::npos) << dump.substr(0, 2000);
    // Numbering starts at 0, so package_1 belongs to the second append and shows that it took the
    // next number.
    EXPECT_NE(dump.find("\"key\":\"package_1\""), std::string::npos) << dump.substr(0, 2000);
    EXPECT_NE(dump.find("\"len\":65536"), std::string::npos);
}

// Four updater processes append ten entries each at once: the table holds
// 0 to 39, each once.
TEST_F(LibNode, FourProcessesAppendWithoutGapOrRepeat)
{
    // Each subshell appends its ten entries in sequence while the four run side by side. The final
    // wait returns 0 whatever the appends did, so a failed one shows only through its "fail" line.
    const char *loops =
        "for p in 1 2 3 4; do\n"
        "  ( for i in 0 1 2 3 4 5 6 7 8 9; do\n"
        "      \"$UPD\" --lib append_pr_entry \"p$p-$i\" v r 0 0 >/dev/null || echo \"fail $p $i\"\n"
        "    done ) &\n"
        "done\n"
        "wait\n";
    std::string out;
    EXPECT_EQ(updtest::run({"/bin/sh", "-c", loops}, &out,
                           {"QOR_DEVICE=" + cluster->device(1), std::string("UPD=") + UPD_TEST_PROGRAM}, 300),
              0);
    // Only standard output of the updater is discarded, so an empty text means that no append
    // failed and none wrote to standard error.
    EXPECT_EQ(out, "");
    std::string dump = cluster->ctl("pr dump update_history");
    // The closing quote is part of the key, so package_1 is not satisfied by package_10.
    for (int n = 0; n < 40; n++)
        EXPECT_NE(dump.find("\"key\":\"package_" + std::to_string(n) + "\""), std::string::npos) << n;
    EXPECT_EQ(dump.find("\"key\":\"package_40\""), std::string::npos);
    for (int p = 1; p <= 4; p++)
        for (int i = 0; i < 10; i++) {
            std::string v = "\"value\":\"p" + std::to_string(p) + "-" + std::to_string(i) + "\\u0000\"";
            size_t at = dump.find(v);
            EXPECT_NE(at, std::string::npos) << v;
            EXPECT_EQ(dump.find(v, at + 1), std::string::npos) << v << " twice";
        }
}

// One shutdown run on a cluster of its own. Only screen may be left out of a row. The others are
// given by position, so a new member in the middle shifts every row.
struct ShutdownCase {
    const char *name;
    std::vector<std::string> settings; /* "ROLE KEY VALUE" */
    std::vector<std::string> pre;      /* options before --lib */
    std::vector<std::string> args;
    int code;
    std::vector<std::string> keys;   /* in the upgrade log, in this order */
    std::vector<std::string> absent; /* not in the upgrade log */
    bool pshow;                      /* MCLD_PSHOW was asked */
    std::string request;             /* the shutdown request the manager logged; "" none */
    std::string screen = {};         /* on the screen, and not in the wrapper log */
};

TEST_F(LibNode, ShutdownsThroughTheSystemManager)
{
    // The part shared by the shutdown_halvex requests. A row adds the fields it cares about, such
    // as toc_ver 26, or uses this prefix alone when the rest does not matter.
    const std::string sys = "\"nodeshutdown\":{\"ndid\":255,\"type\":2,";
    const std::string initializing =
        "sysmgr nodeshutdown_fail System manager is still initializing, try later";
    // The two numbers choose the path. 30 to 26 and 26 to 25 are conversions, while equal numbers
    // log a preparation instead. The preserved-data question is asked for 26 25, 25 25 and 0 0,
    // but not for 30 26 or a single node. A count of 1 stops the shutdown, status 8 lets it go on,
    // and status 5 becomes the exit status. A refusal by an initializing manager has its own
    // message key, while other reasons are quoted.
    const ShutdownCase cases[] = {
        {"30 26: a conversion, no preserved-data question",
         {},
         {},
         {"shutdown_halvex", "30", "26"},
         0,
         {"OUT_SHUTDOWNHALVEX", "OUT_TOCCONV;30;26;", "OUT_SHUTDOWNMSGSYSTEMTOC;26;", "OUT_HALVEXDOWN"},
         {"OUT_HALVEXPREP"},
         false,
         sys + "\"toc_ver\":26,\"is_update\":1,\"nd_switch_root\":0}"},
        {"26 25 with preserved data",
         {"sysmgr pshow_count 1"},
         {},
         {"shutdown_halvex", "26", "25"},
         1,
         {"ERR_PRESERVED"},
         {"OUT_SHUTDOWNHALVEX", "OUT_HALVEXDOWN"},
         true,
         ""},
        {"26 25 without the call",
         {"sysmgr pshow_status 8"},
         {},
         {"shutdown_halvex", "26", "25"},
         0,
         {"OUT_SHUTDOWNHALVEX", "OUT_TOCCONV;26;25;", "OUT_HALVEXDOWN"},
         {"ERR_"},
         true,
         sys + "\"toc_ver\":25,"},
        {"26 25 and a failed question",
         {"sysmgr pshow_status 5"},
         {},
         {"shutdown_halvex", "26", "25"},
         5,
         {"ERR_HALVEXREBOOTFAIL;05;qorsim: pshow_status;"},
         {"OUT_SHUTDOWNHALVEX"},
         true,
         ""},
        {"25 25: preparation",
         {},
         {},
         {"shutdown_halvex", "25", "25"},
         0,
         {"OUT_SHUTDOWNHALVEX", "OUT_HALVEXPREP", "OUT_SHUTDOWNMSGSYSTEMTOC;25;", "OUT_HALVEXDOWN"},
         {"OUT_TOCCONV"},
         true,
         sys},
        {"0 0: no TOC version",
         {},
         {},
         {"shutdown_halvex", "0", "0"},
         0,
         {"OUT_HALVEXPREP", "OUT_SHUTDOWNMSGSYSTEM;;", "OUT_HALVEXDOWN"},
         {"OUT_SHUTDOWNMSGSYSTEMTOC"},
         true,
         sys + "\"toc_ver\":0,"},
        {"still initializing",
         {initializing},
         {},
         {"shutdown_halvex", "30", "26"},
         1,
         {"OUT_SHUTDOWNMSGSYSTEMTOC", "ERR_HALVEXNOSHUTDOWN;;The system manager refused", "OUT_HALVEXDOWN"},
         {"ERR_HALVEXREBOOTFAIL"},
         false,
         sys},
        {"still initializing, --cli first",
         {initializing},
         {"--cli"},
         {"shutdown_halvex", "30", "26"},
         1,
         {"ERR_HALVEXNOSHUTDOWN;;The system manager refused", "OUT_HALVEXDOWN"},
         {"ERR_HALVEXREBOOTFAIL"},
         false,
         sys},
        {"another failure",
         {"sysmgr nodeshutdown_fail disk 3 is busy"},
         {},
         {"shutdown_halvex", "30", "26"},
         1,
         {"ERR_HALVEXREBOOTFAIL;01;disk 3 is busy;", "OUT_HALVEXDOWN"},
         {},
         false,
         sys},
        {"node 2 with root switch",
         {},
         {},
         {"shutdown_node_switchroot", "2"},
         0,
         {"OUT_SHUTDOWNMSGNODE;2;"},
         {"ERR_"},
         false,
         "\"nodeshutdown\":{\"ndid\":2,\"type\":2,\"toc_ver\":0,\"is_update\":1,\"nd_switch_root\":1}"},
        {"node 2 refused",
         {"sysmgr nodeshutdown_fail node 2 is busy"},
         {},
         {"shutdown_node", "2"},
         1,
         {"OUT_SHUTDOWNMSGNODE;2;", "ERR_SHUTDOWNFAIL;2;node 2 is busy;"},
         {},
         false,
         "\"ndid\":2,\"type\":2,\"toc_ver\":0,\"is_update\":1,\"nd_switch_root\":0}",
         "Shutdown of node 2 failed for the following reason: node 2 is busy.\n"},
    };
    for (const ShutdownCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A setting such as nodeshutdown_fail would carry over to the next row. New logs also let
        // the order and absence checks below read from the start of the file.
        start(c.settings);
        std::string out;
        std::vector<std::string> pre = c.pre;
        EXPECT_EQ(lib(c.args, &out, pre), c.code) << out;
        std::string up = upglog();
        // A row that asks the preserved-data question waits for that opcode, the others for their
        // request.
        std::string mgr = svc_log_with("sysmgr", c.pshow             ? "\"opcode\":60,"
                                                 : c.request.empty() ? ""
                                                                     : c.request);
        size_t at = 0;
        for (const std::string &k : c.keys) {
            size_t p = up.find(k, at);
            EXPECT_NE(p, std::string::npos) << k << " (in order)\n" << up;
            // The next key is searched from this match on, which enforces the order. A missing key
            // leaves the position alone, so the remaining keys are still checked.
            at = p == std::string::npos ? at : p;
        }
        for (const std::string &a : c.absent)
            EXPECT_EQ(up.find(a), std::string::npos) << a << "\n" << up;
        // Comparing the two booleans fails both when the question is missing and when it was asked
        // without need.
        EXPECT_EQ(mgr.find("\"opcode\":60,") != std::string::npos, c.pshow) << mgr;
        if (!c.screen.empty()) {
            EXPECT_NE(out.find(c.screen), std::string::npos) << out;
            EXPECT_EQ(wrapper().find(c.screen), std::string::npos) << "shown, not in the wrapper log";
        }
        if (c.request.empty())
            EXPECT_EQ(mgr.find("nodeshutdown"), std::string::npos) << mgr;
        else
            EXPECT_NE(mgr.find(c.request), std::string::npos) << c.request << "\n" << mgr;
    }
}

// The system manager stopped: each shutdown service reports the failed
// connection and ends with its status.
TEST_F(LibNode, AShutdownWithoutTheSystemManagerGivesTheConnectionStatus)
{
    ctl("svc stop sysmgr");
    for (const char *command : {"shutdown_halvex", "shutdown_node", "shutdown_node_switchroot"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, "2"};
        // Here "2" is the first of the two numbers this service needs, while for the other two it
        // is the node. Without the extra word the run would end as invalid options before any
        // connection.
        if (std::string(command) == "shutdown_halvex")
            args.push_back("26");
        size_t at = upglog().size();
        std::string out;
        // 129 is the 0x81 of the message below, passed on as the exit status.
        EXPECT_EQ(lib(args, &out), 129) << out;
        EXPECT_NE(out.find("Error contacting system manager: qoropen returned 0x81."), std::string::npos)
            << out;
        std::string added = upglog().substr(at);
        // The connection fails before the shutdown is announced. A refusal by a running manager
        // comes after that line.
        EXPECT_EQ(added.find("OUT_SHUTDOWN"), std::string::npos) << added;
    }
    EXPECT_EQ(svc_log("sysmgr").find("nodeshutdown"), std::string::npos);
}

} // namespace
