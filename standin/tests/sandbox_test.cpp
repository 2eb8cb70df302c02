/*
 * Node sandboxes (root) and their host-mode counterparts: what a node's
 * programs do to their own node stays on that node, and nothing reaches
 * the host.
 */
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "helpers.h"

namespace {

using qorsim::SimCluster;
using qorsim::SimClusterOptions;
using qorsim::SimExecOptions;
using qorsim::SimExecResult;

// Comes from the build as a string literal. The rows use it as argv[0], and the service line below
// takes it as part of a longer string.
const std::string probe = QORSIM_NODE_PROBE;

// Reads the clock as this process sees it, so a time change that escaped a node would show here.
// tm_year counts from 1900, hence the addition.
int host_year()
{
    time_t now = time(nullptr);
    tm t;
    gmtime_r(&now, &t);
    return t.tm_year + 1900;
}

// The name in this process's own UTS namespace; a rename that leaked out of a node would change
// it.
std::string host_name()
{
    utsname u;
    uname(&u);
    return u.nodename;
}

// A macro and not a function because GTEST_SKIP returns from the function it is written in. Used
// in SetUp, it keeps the test body from running; the do/while makes it a single statement.
#define SKIP_WITHOUT_SANDBOX()                            \
    do {                                                  \
        std::string why;                                  \
        if (!SimCluster::sandbox_available(&why))         \
            GTEST_SKIP() << "no node sandboxes: " << why; \
    } while (0)

/* The forbidden powers: boot, time, module, raw I/O, admin, mknod, ptrace. */
bool lacks_forbidden(const std::string &capeff_line)
{
    // A text without the field counts as a failure, so a program that printed nothing cannot pass.
    size_t at = capeff_line.find("CapEff:");
    if (at == std::string::npos)
        return false;
    // The 7 steps over "CapEff:", and strtoull skips the blank that follows before it reads hex
    // digits. "CapEff: 0000000000200000" gives 0x200000, which is bit 21, so the loop below
    // returns false for it.
    unsigned long long caps = strtoull(capeff_line.c_str() + at + 7, nullptr, 16);
    const int forbidden[] = {22 /* SYS_BOOT */,
                             25 /* SYS_TIME */,
                             16 /* SYS_MODULE */,
                             17 /* SYS_RAWIO */,
                             21 /* SYS_ADMIN */,
                             27 /* MKNOD */,
                             19 /* SYS_PTRACE */};
    for (int c : forbidden)
        if (caps & (1ull << c))
            return false;
    // An empty set is refused too: the programs must have lost the listed powers yet still hold
    // some others. Digits that fail to parse also give 0 and end here.
    return caps != 0;
}

// Tests on this fixture are skipped where sandboxes cannot be made. The host-mode tests use plain
// TEST and run regardless.
class Sandbox : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_SANDBOX(); }
};

/* What a node's programs do to their own node: one row per effect. */
TEST_F(Sandbox, NodeEffectsStayOnTheirNode)
{
    // The node set is a bit mask, so 0x3 means nodes 0 and 1. The service runs the probe once at
    // start, and its output is read back from its log further down.
    SimCluster c({.nodes = 0x3, .sandbox = true, .services = {"capsvc once " + probe + " caps"}});
    ASSERT_TRUE(c.start());
    std::string st = c.state_dir();
    std::string md = st + "/mdstat.in";
    std::ofstream(md) << "Personalities : [raid1]\n";
    // The length is given because the literal holds a zero byte; without it the string would end
    // after "in". The seven bytes are i, n, zero, p, u, t and newline, and the --stdin row expects
    // all of them back.
    const std::string in_bytes("in\0put\n", 7), in = st + "/stdin.in";
    std::ofstream(in, std::ios::binary) << in_bytes;
    // Taken before any row runs, for the comparison at the end of the test.
    std::string before_host = host_name();
    int year = host_year();
    // The rows share one cluster and run in order, and later ones build on earlier ones. The
    // rename on node 1 gives the "renamed1" in the last row, and the year-ahead row sets the clock
    // that the date and wait rows then see. Moving or removing a row can therefore break others.
    struct row {
        const char *what;
        int node;
        std::vector<std::string> argv;
        SimExecOptions opts;
        // The exit status as a shell reports it: 137 is 128 + 9, a program ended by SIGKILL, and 1
        // from "test -e" means the path does not exist inside the node.
        int status;
        std::string output; /* a part of it */
    } rows[] = {
        {"an exec lacks the forbidden powers", 0, {probe, "caps"}, {}, 0, "CapEff:"},
        {"sethostname renames its node", 1, {probe, "sethostname", "renamed1"}, {}, 0, "0\n"},
        {"... and only that node", 0, {"hostname"}, {}, 0, "node0\n"},
        {"settimeofday a year ahead", 0, {probe, "year-ahead"}, {}, 0, std::to_string(year + 1)},
        {"... moves that node's date", 0, {"date", "+%Y"}, {}, 0, std::to_string(year + 1)},
        {"... and only that node's", 1, {"date", "+%Y"}, {}, 0, std::to_string(year)},
        {"a raw clock_settime fails", 0, {probe, "raw-settime"}, {}, 0, "EPERM"},
        {"an absolute wait 1 s ahead ends in time", 0, {probe, "abswait"}, {.timeout_s = 60}, 0, "waited"},
        {"no control socket", 0, {"test", "-e", st + "/sock/control"}, {}, 1, ""},
        {"no other node's socket", 0, {"test", "-e", st + "/sock/node1"}, {}, 1, ""},
        {"no other node's files", 0, {"test", "-e", st + "/nodes/1/clock"}, {}, 1, ""},
        {"a reboot of another node is refused",
         0,
         {"reboot", "--node", "1"},
         {},
         1,
         "only the node's qorsim-svcd"},
        {"drop_caches is the node's copy", 0, {probe, "cat", "/proc/sys/vm/drop_caches"}, {}, 0, "0\n"},
        {"exec status", 1, {"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, 3, "out\nerr\n"},
        {"exec --timeout kills", 1, {"sleep", "30"}, {.timeout_s = 1}, 137, ""},
        {"exec --env", 1, {"sh", "-c", "echo $QOR_X $QORSIM_NODE"}, {.env = {"QOR_X=x y"}}, 0, "x y 1\n"},
        {"exec --stdin", 1, {"cat"}, {.stdin_file = in}, 0, in_bytes},
        {"loopback only", 1, {"ping", "-c1", "-W1", "127.0.0.1"}, {}, 0, "1 received"},
        {"pervix runs on every node", 0, {"pervix", "hostname"}, {}, 0, "node0\nrenamed1\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        SimExecResult x = c.exec(r.node, r.argv, r.opts);
        // ok tells that the program could be run, not that it succeeded; rows that expect status
        // 1, 3 or 137 still need it true. A failure ends the whole test, since later rows depend
        // on this one.
        ASSERT_TRUE(x.ok) << x.error;
        EXPECT_EQ(x.status, r.status) << x.output;
        // An empty expected text is found at position 0, so such rows check the status alone. The
        // search covers the full length of both strings, zero bytes included.
        EXPECT_NE(x.output.find(r.output), std::string::npos) << x.output;
        EXPECT_GT(x.host_pid, 0);
        // The row is picked by its label, so this string and the one in the table must stay
        // identical.
        if (std::string(r.what) == "an exec lacks the forbidden powers") {
            EXPECT_TRUE(lacks_forbidden(x.output)) << x.output;
        }
    }
    /* The service's log is its output. */
    SimExecResult svc = c.exec(0, {"cat", "/var/log/qor/capsvc.log"});
    // A service is not started through exec, so its powers are checked separately. If the log
    // cannot be read, the output has no "CapEff:" and the check fails.
    EXPECT_TRUE(lacks_forbidden(svc.output)) << svc.output;
    /* The node's events carry its own time. */
    std::string evt(96, '0'); /* a 48-byte header: type 264 at 36, length 48 at 40 */
    // Two hex digits make a byte, so byte 36 starts at digit 72 and byte 40 at digit 80. Values
    // are stored low byte first: 264 is 0x0108, written "0801", and 48 is 0x30, written "30" with
    // the zeros after it already in place.
    evt.replace(72, 4, "0801");
    evt.replace(80, 2, "30");
    for (int n : {0, 1}) {
        ASSERT_TRUE(c.ctl_ok("event post " + std::to_string(n) + " --raw " + evt));
        long long t = 0;
        ASSERT_TRUE(qorsim::json_int(c.ctl("event list " + std::to_string(n)), "time", &t));
        // Node 0's clock was put a year ahead by the table and node 1's was left alone. A limit of
        // 300 days lies well between the two, so the comparison must be true for node 0 and false
        // for node 1.
        EXPECT_EQ(t > time(nullptr) + 300 * 86400, n == 0) << "node " << n << " time " << t;
    }
    /* pervoth skips its own node. */
    EXPECT_EQ(c.exec(0, {"sh", "-c", "pervoth hostname"}).output, "renamed1\n");
    /* No route off the node. */
    EXPECT_NE(c.exec(1, {"ping", "-c1", "-W1", "10.255.255.1"}).status, 0);
    /* A /proc copy set from outside, read through /proc inside. */
    ASSERT_TRUE(c.ctl_ok("node proc 0 mdstat " + md));
    EXPECT_EQ(c.exec(0, {probe, "cat", "/proc/mdstat"}).output, "Personalities : [raid1]\n");
    // The copy was set for node 0, so node 1 must not have the file at all.
    EXPECT_EQ(c.exec(1, {"test", "-e", "/proc/mdstat"}).status, 1);
    /* The host is untouched; status names each node. */
    EXPECT_EQ(host_name(), before_host);
    // Compared with the values saved before the table ran, after both a rename and a clock change
    // inside nodes.
    EXPECT_EQ(host_year(), year);
    std::string s = c.ctl("status");
    EXPECT_NE(s.find("\"hostname\":\"renamed1\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"hostname\":\"node0\""), std::string::npos) << s;
    /* ... and node hostname renames a node from outside. */
    ASSERT_TRUE(c.ctl_ok("node hostname 0 outside0"));
    EXPECT_EQ(c.exec(0, {"hostname"}).output, "outside0\n");
    // Linux host names hold at most 64 characters, so 65 is the shortest name that must be
    // refused.
    EXPECT_FALSE(c.ctl_ok("node hostname 0 " + std::string(65, 'x')));
}

/* Section-19 cases: files, reboots, node down, restarts. */
TEST_F(Sandbox, NodesAreSeparateMachines)
{
    // Mask 0x7 is nodes 0, 1 and 2. The service is a long sleep under the restart policy, which
    // gives the test a process to kill.
    SimCluster c({.nodes = 0x7, .sandbox = true, .services = {"sleeper restart /bin/sleep 1000"}});
    ASSERT_TRUE(c.start());
    /* A file made on node 1 is not on node 2, nor on the host. */
    ASSERT_EQ(c.exec(1, {"touch", "/var/opt/qor/touchfiles/made-on-1"}).status, 0);
    // Shows that the check finds the file where it does exist; without that, the status 1 from
    // node 2 would prove little.
    EXPECT_EQ(c.exec(1, {"test", "-e", "/var/opt/qor/touchfiles/made-on-1"}).status, 0);
    EXPECT_EQ(c.exec(2, {"test", "-e", "/var/opt/qor/touchfiles/made-on-1"}).status, 1);
    // Called in the test process itself, so this looks at the host's own path.
    EXPECT_NE(access("/var/opt/qor/touchfiles/made-on-1", F_OK), 0);

    /* A killed service is started again. */
    SimExecResult p = c.exec(2, {"pgrep", "-x", "sleep"});
    ASSERT_EQ(p.status, 0) << p.output;
    // The first pid that pgrep printed. Text without a number would give 0, and the assertion
    // below rejects that as well as pid 1.
    long long sleeper = atoll(p.output.c_str());
    ASSERT_GT(sleeper, 1);
    std::string all = c.ctl("journal --limit 1000000");
    // The last "seq" in the journal text is the newest entry, and the 6 below is the length of the
    // key with its quotes and colon: from "seq":41 it reads 41. It has to be read before the kill,
    // so that the start seen at boot cannot satisfy the wait and a quick restart is not missed.
    size_t last = all.rfind("\"seq\":");
    ASSERT_NE(last, std::string::npos);
    long long seq = atoll(all.c_str() + last + 6);
    ASSERT_TRUE(c.kill(2, sleeper, 9));
    EXPECT_TRUE(c.wait("journal sleeper --name \"service started\" --since " + std::to_string(seq),
                       std::chrono::seconds(20)));

    /* reboot on node 1 reboots node 1 only. */
    c.exec(1, {"reboot"});
    // Must come before the wait for "online 7": until node 1 has gone down all three nodes are
    // still online, and that wait could succeed at once.
    ASSERT_TRUE(c.wait("journal \"reboot\" --name \"node down\""));
    ASSERT_TRUE(c.wait("online 7", std::chrono::seconds(20)));
    long long incn = 0;
    std::string s = c.ctl("status");
    // Cutting the text at node 1's entry keeps node 0's incarnation out of the search. If the
    // entry were absent, substr would throw.
    ASSERT_TRUE(qorsim::json_int(s.substr(s.find("\"node\":1")), "incarnation", &incn));
    // One for the first start and one for the reboot; node 2, checked next, must still be at 1.
    EXPECT_EQ(incn, 2);
    ASSERT_TRUE(qorsim::json_int(s.substr(s.find("\"node\":2")), "incarnation", &incn));
    EXPECT_EQ(incn, 1);

    /* node down leaves no process of that node. */
    SimExecResult d = c.exec(2, {"sleep", "1000"}, {.detach = true});
    ASSERT_TRUE(d.ok) << d.error;
    // kill with pid 0 would address this process's own group and succeed, so the checks below need
    // a positive pid.
    ASSERT_GT(d.host_pid, 0);
    // Signal 0 delivers nothing and only tests that the process exists. It must be alive here for
    // its absence after node_down to mean anything.
    EXPECT_EQ(::kill(static_cast<pid_t>(d.host_pid), 0), 0);
    ASSERT_TRUE(c.node_down(2));
    // There is no wait here, so the process must be gone by the time node_down returns. A dead
    // process that nobody has reaped would still be found.
    EXPECT_NE(::kill(static_cast<pid_t>(d.host_pid), 0), 0);
    EXPECT_FALSE(c.exec(2, {"true"}).ok);
}

/* Host mode: the same effects land beneath the state directory. */
TEST(NodeHostMode, EffectsLandBeneathTheStateDirectory)
{
    SimCluster c({.nodes = 0x3});
    ASSERT_TRUE(c.start());
    const std::string st = c.state_dir();
    // Records the host's state as numbers: the modification time in nanoseconds, or -1 for a path
    // that is absent. Creating, removing or changing one of these paths alters its entry. A
    // directory's time moves when its direct entries change, not when something deeper does.
    auto scan = [] {
        std::map<std::string, long long> m;
        for (const char *p :
             {"/etc/hostname", "/etc/localtime", "/etc/timezone", "/var/log/qor", "/var/opt/qor", "/opt/qor",
              "/common", "/altroot", "/proc/sys/vm/drop_caches"}) {
            struct stat sb;
            // lstat looks at a link itself, so replacing a link such as /etc/localtime would show.
            // A time of 5 s and 7 ns becomes 5000000007.
            m[p] = lstat(p, &sb) == 0 ? static_cast<long long>(sb.st_mtime) * 1000000000 + sb.st_mtim.tv_nsec
                                      : -1;
        }
        // The map holds numbers, so the name is kept as its hash.
        m["hostname"] = static_cast<long long>(std::hash<std::string>()(host_name()));
        m["year"] = host_year();
        return m;
    };
    auto before = scan();
    int year = host_year();
    // As in the sandbox table, rows run in order and the "..." rows check what the row before them
    // did. Here a row can also name a file whose content proves where the effect landed.
    struct row {
        const char *what;
        int node;
        std::vector<std::string> argv;
        int status;
        std::string output;
        std::string file;     /* beneath the state directory */
        std::string contains; /* in that file */
    } rows[] = {
        {"host name", 1, {probe, "sethostname", "hostmode1"}, 0, "0\n", "/nodes/1/hostname", "hostmode1\n"},
        {"... read back", 1, {probe, "hostname"}, 0, "hostmode1 hostmode1\n", "", ""},
        {"... on that node only", 0, {probe, "hostname"}, 0, host_name() + " " + host_name() + "\n", "", ""},
        {"clock", 0, {probe, "year-ahead"}, 0, std::to_string(year + 1), "", ""},
        {"... on that node only", 1, {probe, "year"}, 0, std::to_string(year), "", ""},
        {"a /proc copy",
         0,
         {probe, "cat", "/proc/sys/vm/drop_caches"},
         0,
         "0\n",
         "/nodes/0/fsroot/proc/sys/vm/drop_caches",
         "0\n"},
        {"the node's device", 1, {"sh", "-c", "echo $QOR_DEVICE"}, 0, st + "/sock/node1\n", "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        SimExecResult x = c.exec(r.node, r.argv);
        ASSERT_TRUE(x.ok) << x.error;
        EXPECT_EQ(x.status, r.status) << x.output;
        EXPECT_NE(x.output.find(r.output), std::string::npos) << x.output;
        if (!r.file.empty()) {
            std::ifstream f(st + r.file);
            // The extra parentheses keep the line from being parsed as a function declaration. A
            // missing file reads as empty text and fails the comparison, which covers the whole
            // content and not a part of it.
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text, r.contains);
        }
    }
    /* The clock set from outside. */
    ASSERT_TRUE(c.ctl_ok("node clock 1 --offset " + std::to_string(2 * 366 * 86400)));
    EXPECT_EQ(c.exec(1, {probe, "year"}).output, std::to_string(year + 2) + "\n");
    ASSERT_TRUE(c.ctl_ok("node clock 1 --set 86400"));
    // --set gives an absolute time and replaces the offset set before. Second 86400 is the start
    // of 2 January 1970 UTC, so the year is 1970 in any time zone.
    EXPECT_EQ(c.exec(1, {probe, "year"}).output, "1970\n");
    EXPECT_FALSE(c.ctl_ok("node clock 1 --offset 1 --set 2"));
    /* The shell texts a node server gives, from this process as node 1. */
    ASSERT_TRUE(qst::open_dev(c.device(1)));
    // Acts for the node whose device is open, here node 1. pervix reaches all nodes, so the file
    // must appear under node 0's root as well.
    EXPECT_EQ(qordev_shell("pervix touch /var/opt/qor/touchfiles/host-mode"), 0);
    EXPECT_EQ(access((st + "/nodes/0/fsroot/var/opt/qor/touchfiles/host-mode").c_str(), F_OK), 0);
    for (const char *text :
         {"/etc/init.d/sysklogd restart > /dev/null", "/etc/init.d/sysklogd reload-or-restart", "sync"})
        EXPECT_EQ(qordev_shell(text), 0) << text;
    EXPECT_EQ(qordev_shell("/etc/init.d/sysklogd stop"), 1);
    qst::close_dev();
    /* A missing program is an exec failure; hulmad and update refuse root. */
    SimExecResult missing = c.exec(0, {st + "/nodes/0/fsroot/opt/qor/bin/absent"});
    // ok is false because no program was started, unlike a program that ran and returned a nonzero
    // status.
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.error.find("exec failed"), std::string::npos) << missing.error;
    if (geteuid() == 0) {
        EXPECT_FALSE(c.exec(0, {"/usr/bin/hulmad"}).ok);
    }
    // Last, so that the comparison covers everything the test has done.
    EXPECT_EQ(scan(), before);
}

/* File-system statistics of node paths, in a sandbox and in host mode:
 * "/altroot" and "/common" are file systems of their own with the root's
 * figures; "node statfs" sets a path's figures on its node only. */
void statfs_figures(SimCluster &c, const std::string &fsroot0, const std::string &fsroot1)
{
    struct fs {
        // The two sizes are parsed as decimal. The fsid stays text because the probe prints it in
        // hex without a prefix.
        unsigned long long bsize = 0, bavail = 0;
        std::string fsid;
    };
    // Asks for all paths in one run of the probe, so the results come back in the order of the
    // paths. Expectations are used because the ASSERT macros need a function that returns void.
    auto take = [&](int node, const std::string &root, std::vector<std::string> paths) {
        std::vector<std::string> argv = {probe, "statfs"};
        for (const std::string &p : paths)
            argv.push_back(root + p);
        SimExecResult x = c.exec(node, argv);
        EXPECT_TRUE(x.ok && x.status == 0) << x.error << x.output;
        std::vector<fs> out;
        std::istringstream in(x.output);
        for (fs f; in >> f.bsize >> f.bavail >> f.fsid;)
            out.push_back(f);
        EXPECT_EQ(out.size(), paths.size()) << x.output;
        // Pads a short answer with empty entries, so callers can index by path even after the size
        // check has failed.
        out.resize(paths.size());
        return out;
    };
    // The last path repeats /common with a trailing slash, which must lead to the same file
    // system.
    std::vector<fs> d = take(0, fsroot0, {"/", "/altroot", "/common", "/common/"});
    EXPECT_NE(d[1].fsid, d[0].fsid);
    EXPECT_NE(d[2].fsid, d[0].fsid);
    EXPECT_NE(d[2].fsid, d[1].fsid);
    EXPECT_EQ(d[3].fsid, d[2].fsid);
    EXPECT_EQ(d[1].bsize, d[0].bsize);
    EXPECT_GT(d[2].bavail, 0u);
    ASSERT_TRUE(c.ctl_ok("node statfs 1 /common --bsize 4096 --bavail 42"));
    ASSERT_TRUE(c.ctl_ok("node statfs 1 /common --fsid 0x77"));
    ASSERT_TRUE(c.ctl_ok("node statfs 1 /var/tmp --fsid 0x123456789"));
    // The second command set the fsid alone and must keep the sizes from the first. This reply is
    // decimal, so 0x77 shows as 119, while the probe below prints 77.
    EXPECT_NE(c.ctl("node statfs 1 /common").find("\"bsize\":\"4096\",\"bavail\":\"42\",\"fsid\":\"119\""),
              std::string::npos)
        << c.ctl("node statfs 1 /common");
    std::vector<fs> s1 = take(1, fsroot1, {"/common", "/var/tmp", "/altroot"});
    EXPECT_EQ(s1[0].bsize, 4096u);
    EXPECT_EQ(s1[0].bavail, 42u);
    EXPECT_EQ(s1[0].fsid, "77");
    // This value needs 33 bits, so an fsid cut to 32 bits would fail here.
    EXPECT_EQ(s1[1].fsid, "123456789");
    EXPECT_NE(s1[2].fsid, "77");
    /* Node 0 keeps its own figures. */
    std::vector<fs> s0 = take(0, fsroot0, {"/common"});
    // Compared with the figure read before node 1's were changed.
    EXPECT_EQ(s0[0].fsid, d[2].fsid);
    // Refused in turn: a relative path, a path with "..", a block size of zero, a value that is no
    // number, an unknown option, and a node outside the cluster.
    for (const char *bad : {"node statfs 1 common --bavail 1", "node statfs 1 /a/../b --bavail 1",
                            "node statfs 1 /common --bsize 0", "node statfs 1 /common --bavail x",
                            "node statfs 1 /common --size 1", "node statfs 9 /common --bavail 1"})
        EXPECT_FALSE(c.ctl_ok(bad)) << bad;
}

TEST_F(Sandbox, NodePathStatistics)
{
    SimCluster c({.nodes = 0x3, .sandbox = true});
    ASSERT_TRUE(c.start());
    // No prefix, since inside a sandbox the node's root is "/".
    statfs_figures(c, "", "");
}

TEST(NodeHostMode, NodePathStatistics)
{
    SimCluster c({.nodes = 0x3});
    ASSERT_TRUE(c.start());
    const std::string st = c.state_dir();
    // Host-mode programs see the host's paths, so each node's root must be put in front. A failed
    // ASSERT in the helper leaves the helper alone, and this test goes on.
    statfs_figures(c, st + "/nodes/0/fsroot", st + "/nodes/1/fsroot");
    /* Paths outside the node's files are the host's, whatever is set. */
    ASSERT_TRUE(c.ctl_ok("node statfs 1 /tmp --fsid 0x99"));
    SimExecResult x = c.exec(1, {probe, "statfs", "/tmp"});
    // The fsid ends its line, so the blank and the newline make this match the whole value and not
    // part of a longer one.
    EXPECT_EQ(x.output.find(" 99\n"), std::string::npos) << x.output;
}

} // namespace
