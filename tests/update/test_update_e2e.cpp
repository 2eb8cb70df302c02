// The program on a simulated node in host mode: its fixed paths beneath
// the node's tree, the refusals of its command line as an ordinary user,
// and whole runs as uid 0 of a user namespace of its own, which passes the
// root check with no power over the host.  The updater never runs as root
// on the host: as root these tests skip (they need a node sandbox).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qorsim/sim_cluster.h"
#include "update_emitters.h"
#include "update_fixture.h"

namespace {

using updtest::mkdirs;
using updtest::write_file;

// Runs the built updater on simulated nodes and judges each run by its exit status, its output and
// the two logs it leaves on the node. The fixture packs a small kit, starts a cluster, lays out
// each node's files, and hides behind its helpers whether a node is a directory tree or a sandbox.
// A test therefore calls start first, then update, and reads the logs before the cluster is
// dropped. This script inside the kit echoes its arguments and can be told by the environment to
// fail or to wait for a file.
constexpr const char *KIT_SCRIPT =
    "#!/bin/sh\nUPDATE_SCRIPT_VERSION=5\necho \"kit script $*\"\n"
    "[ -n \"$FAIL_WITH\" ] && exit \"$FAIL_WITH\"\n"
    "[ -n \"$WAIT_FOR\" ] && { echo waiting; i=0; "
    "while [ ! -e \"$WAIT_FOR\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; }\n"
    "exit 0\n";
constexpr int UPD_EXIT_NOTROOT_CODE = 23;
// The echoed IS_REVERT value lets a test see in the wrapper log that a revert ran this script and
// which setting it received.
constexpr const char *DEFAULT_SCRIPT =
    "#!/bin/sh\nUPDATE_SCRIPT_VERSION=1\necho \"default script IS_REVERT=$IS_REVERT\"\n";

/* How update meets its node: as an ordinary user, host mode with the
 * node's tree beneath STATE/nodes/N/fsroot and uid 0 of a user namespace
 * of its own; as root, a node sandbox, where the node's files are its own
 * and everything runs through node exec. */
class UpdateNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The user id chooses the mode for the whole test, and the helpers below branch on this
        // flag.
        sandbox = geteuid() == 0;
        std::string why;
        if (sandbox && !qorsim::SimCluster::sandbox_available(&why))
            GTEST_SKIP() << "update never runs as root on the host, and no node sandbox here: " << why;
        kits = updtest::make_tmpdir("updkit"); // beneath the build tree: a sandbox sees it
        mkdirs(kits + "/src/qorpackage");
        // The archive is packed from this folder, so the script must be in place, with its execute
        // bits, before make_tar runs.
        write_file(kits + "/src/qorpackage/update", KIT_SCRIPT, 0755);
        // Opens the folder to other users, since commands on a node read the kit and the copied
        // files from it.
        chmod(kits.c_str(), 0755);
        kit = kits + "/mykit.tar";
        ASSERT_TRUE(updtest::make_tar(kit, kits + "/src", {"qorpackage"}));
    }
    void TearDown() override
    {
        cluster.reset();
        // TearDown also runs after SetUp has skipped the test; the path is then still empty and
        // there is nothing to remove.
        if (!kits.empty())
            updtest::run({"/bin/rm", "-rf", kits});
    }

    /* Starts a cluster of the nodes and lays out each node's tree. */
    void start(uint16_t nodes, uint16_t svcd = 0, int rsh_exit = 0)
    {
        // Replaces any earlier cluster, which lets a test call start once per case. The svcd mask
        // is used in host mode only and becomes 0 in a sandbox.
        cluster = std::make_unique<qorsim::SimCluster>(qorsim::SimClusterOptions{
            .nodes = nodes, .sandbox = sandbox, .svcd = sandbox ? uint16_t(0) : svcd});
        ASSERT_TRUE(cluster->start());
        // Bit n of the mask stands for node n: 0x3 lays out nodes 0 and 1, 0x7 adds node 2. Bits
        // above 7 get no tree.
        for (int n = 0; n < 8; n++) {
            if (!(nodes & (1 << n)))
                continue;
            for (const char *d : {"/var/log/qor", "/tmp", "/common", "/opt/qor/bin", "/usr/bin", "/etc"})
                sh(n, "mkdir -p \"./$1\"", {d});
            put(n, "/opt/qor/bin/default_update_script", DEFAULT_SCRIPT, "755");
            // Stands in for the real rsh and only exits with the chosen status, so a test decides
            // whether the nodes seem reachable.
            put(n, "/usr/bin/rsh", "#!/bin/sh\nexit " + std::to_string(rsh_exit) + "\n", "755");
        }
    }
    std::string root(int n) const
    {
        // In a sandbox the node sees its files at their own paths, so no prefix is needed; in host
        // mode the same paths lie beneath the state directory.
        return sandbox ? "" : cluster->state_dir() + "/nodes/" + std::to_string(n) + "/fsroot";
    }
    /* A shell text on the node (host mode: in the node's tree); its output. */
    std::string sh(int n, const std::string &text, const std::vector<std::string> &args = {},
                   int *status = nullptr)
    {
        // The shell first enters the node's root, so texts must use relative paths such as ./$1 to
        // stay inside it. The final "sh" fills $0, and the caller's arguments therefore begin at
        // $1.
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$R/\" && " + text, "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int st;
        if (sandbox) {
            qorsim::SimExecResult r =
                cluster->exec(n, argv, {.env = {"R=/"}, .stdin_file = {}, .timeout_s = 60, .detach = false});
            out = r.ok ? r.output : r.error;
            // If the command could not be run at all, the status is -1 and the output holds the
            // error text, so a caller's failure message still shows the cause.
            st = r.ok ? static_cast<int>(r.status) : -1;
        } else {
            st = updtest::run(argv, &out, {"R=" + root(n)});
        }
        if (status != nullptr)
            *status = st;
        return out;
    }
    /* A file on the node, copied from the kit folder (a node command's
     * arguments are single lines). */
    void put(int n, const std::string &path, const std::string &text, const char *mode = "644")
    {
        // The counter gives each call its own source file, and the text reaches the node by a copy
        // instead of as an argument.
        std::string from = kits + "/put" + std::to_string(puts++);
        write_file(from, text, 0644);
        sh(n, "cp \"$1\" \"./$2\" && chmod \"$3\" \"./$2\"", {from, path, mode});
    }
    std::string get(int n, const std::string &path)
    {
        int st;
        std::string out = sh(n, "cat \"./$1\" 2>/dev/null", {path}, &st);
        // A file that is missing or cannot be read gives an empty string, the same as an empty
        // file.
        return st == 0 ? out : std::string();
    }
    std::string upglog(int n = 1) { return get(n, "/var/log/qor/pelvane"); }
    std::string wrapper(int n = 1) { return get(n, "/var/log/qor/update_wrapper"); }

    /* Runs update on the node as uid 0 (of its own user namespace in host
     * mode), or in host mode as the ordinary user when plain (in a sandbox
     * only root reaches the node's device); the exit status. */
    int update(int n, const std::vector<std::string> &args, bool plain = false, std::string *out = nullptr,
               const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv;
        // The new user namespace maps the caller to uid 0, so the updater sees itself as root
        // while the host grants it nothing more.
        if (!sandbox && !plain)
            argv = {"unshare", "--user", "--map-root-user"};
        argv.push_back(UPD_TEST_PROGRAM);
        argv.insert(argv.end(), args.begin(), args.end());
        std::string text;
        int r;
        if (sandbox) {
            qorsim::SimExecResult x =
                cluster->exec(n, argv, {.env = env, .stdin_file = {}, .timeout_s = 120, .detach = false});
            text = x.ok ? x.output : x.error;
            r = x.ok ? static_cast<int>(x.status) : -1;
        } else {
            std::vector<std::string> e = {"QOR_DEVICE=" + cluster->device(n)};
            // The node's device comes first and the test's own entries after it, so a test can
            // replace QOR_DEVICE.
            e.insert(e.end(), env.begin(), env.end()); // a later entry wins
            r = updtest::run(argv, &text, e, 120);
        }
        if (out != nullptr)
            *out = text;
        return r;
    }

    bool sandbox = false;
    int puts = 0;
    std::unique_ptr<qorsim::SimCluster> cluster;
    // The first is the temporary folder that holds everything the test writes outside the nodes,
    // the second the path of the archive in it.
    std::string kits, kit;
};

TEST_F(UpdateNode, TheCommandLineIsRefusedBeforeTheRootCheck)
{
    start(0x3);
    // Exit status 23 marks command lines that were accepted and then stopped at the root check.
    // The mask 017 gets that far, and 0x10 is passed over in favour of the complaint about
    // --bogus, while 0, 256, a sign, a leading blank and trailing text are all refused with 7.
    const struct {
        std::vector<std::string> args;
        int code;
        const char *key;
    } cases[] = {
        {{"--help"}, 0, "OUT_HELPMSG"},
        {{"--version"}, 0, "OUT_QORVERSIONSTR"},
        {{"--file", "a", "--file", "b"}, 8, "ERR_ONLYONESOURCE"},
        {{"--file"}, 6, "ERR_NOFILEPARAM"},
        {{"--rolling"}, 7, "ERR_BADNODEMASK"},
        {{"--rolling", ""}, 7, "ERR_BADNODEMASK"},
        {{"--rolling", "0"}, 7, "ERR_BADNODEMASK"},
        {{"--rolling", "256"}, 7, "ERR_BADNODEMASK"},
        {{"--rolling", "-1"}, 7, "ERR_BADNODEMASK"},
        {{"--rolling", "3;id"}, 7, "ERR_BADNODEMASK"},
        {{"--rolling", " 3"}, 7, "ERR_BADNODEMASK"},
        {{"--verify"}, 7, "ERR_NOVERIFYALLOWED"},
        {{"--rolling", "0x10", "--bogus"}, 9, "ERR_BADPARAM"},
        {{"--rolling", "017", "--file", "k"}, 23, "ERR_NOTROOT"},
        {{"--quiet", "--file", "k"}, 23, "OUT_DEPRECATED"},
        {std::vector<std::string>(64, "--wait"), 25, "ERR_TOOMANYARGS;update;"},
    };
    for (const auto &c : cases) {
        if (sandbox && c.code == UPD_EXIT_NOTROOT_CODE)
            continue; // root in the sandbox
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::string out;
        EXPECT_EQ(update(1, c.args, true, &out), c.code) << out;
        EXPECT_NE(upglog().find(c.key), std::string::npos) << c.key;
    }
    std::string out;
    update(1, {"--help"}, true, &out);
    EXPECT_NE(out.find("--nobootdskcheck"), std::string::npos) << out;
    update(1, {"--version"}, true, &out);
    EXPECT_NE(out.find("Vorn OS version 3.3.1.228"), std::string::npos) << out;
    // Both searches must end at the same place, or both find nothing. A general failure line
    // written between the first bad mask and the bad parameter would separate them, so this shows
    // that those refusals do not write one.
    EXPECT_EQ(upglog().find("ERR_UPDATEFAILED;;Update failed.\n", upglog().find("ERR_BADNODEMASK")),
              upglog().find("ERR_UPDATEFAILED;;Update failed.\n", upglog().find("ERR_BADPARAM")));
}

TEST_F(UpdateNode, ADeviceThatNamesNoSimulatorStopsTheRun)
{
    start(0x3);
    std::string out;
    // The path lies in the kit folder, where no simulator listens. Even --help, which exits with 0
    // on a working device, now ends with 25.
    EXPECT_EQ(update(1, {"--help"}, true, &out, {"QOR_DEVICE=" + kits + "/sock/node6"}), 25) << out;
    EXPECT_NE(out.find("Could not open"), std::string::npos) << out;
}

// One row of the main-flow table: the node's state before the run, the command line, and what the
// exit status and both logs must show. Empty key or line lists add no check.
struct FlowCase {
    // Labels the failure trace and also selects the additional check made for "getversion".
    const char *name;
    uint16_t nodes;
    std::vector<std::string> files; /* node-1 paths made before the run */
    std::vector<std::string> args;  /* "KIT" stands for the kit, "DIR" for a directory */
    std::vector<std::string> ctl;   /* simulator commands before the run */
    int rsh_exit;
    int code;
    std::vector<std::string> keys;  /* in the upgrade log */
    std::vector<std::string> lines; /* in the wrapper log */
    // Added to the updater's environment; the default lets most rows leave it out.
    std::vector<std::string> env = {};
};

TEST_F(UpdateNode, MainFlow)
{
    // The last five rows leave these options out, and their expected keys and lines come from the
    // checks on the cluster's nodes.
    const std::vector<std::string> solo = {"--nohalvex", "--local", "--initial"};
    // Puts the common options after the row's own. The install row relies on that order: its
    // script line shows --rolling 017 followed by these three, with --file and its value left out.
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.end(), solo.begin(), solo.end());
        return a;
    };
    // In the "script fails" row the script exits with 3, which the wait status holds in its high
    // byte: 3 * 256 = 768. The log shows both numbers, while the updater itself exits with 1.
    const FlowCase cases[] = {
        {"noupdate",
         0x3,
         {"/etc/noupdate"},
         with({"--file", "KIT"}),
         {},
         0,
         7,
         {"ERR_NOUPDATE", "ERR_UPDATEFAILED"},
         {}},
        {"no source", 0x3, {}, solo, {}, 0, 7, {"ERR_NOSOURCE"}, {}},
        {"both", 0x3, {}, with({"--file", "KIT", "--revert"}), {}, 0, 7, {"ERR_SRCANDREVNOTALLOWED"}, {}},
        {"revert rolling", 0x3, {}, {"--revert", "--rolling", "3"}, {}, 0, 7, {"ERR_REVERTNOTALLOWED"}, {}},
        {"online_old", 0x3, {"/online_old"}, with({"--revert"}), {}, 0, 7, {"ERR_NORVTALLOWED"}, {}},
        {"directory kit",
         0x3,
         {},
         with({"--file", "DIR"}),
         {},
         0,
         4,
         {"ERR_BADFILEFAIL", "ERR_UPDATEFAILED"},
         {"rm *  : /bin/rm -rf "}},
        {"install",
         0x3,
         {},
         with({"--file", "KIT", "--rolling", "017"}),
         {},
         0,
         0,
         {"OUT_UPDSUCCESS"},
         {">>> kit script --rolling 017 --nohalvex --local --initial\n", "= update ending PID:"}},
        {"script fails",
         0x3,
         {},
         with({"--file", "KIT"}),
         {},
         0,
         1,
         {"Update script exited with retval: 768, status: 3", "ERR_UPDATEFAILED"},
         {},
         {"FAIL_WITH=3"}},
        {"revert",
         0x3,
         {},
         with({"--revert"}),
         {},
         0,
         0,
         {"OUT_APPLYREV", "OUT_RVTSUCCESS"},
         {">>> default script IS_REVERT=1\n"}},
        {"getversion",
         0x3,
         {},
         with({"--file", "KIT", "--getversion"}),
         {},
         0,
         0,
         {"OUT_UPDSUCCESS"},
         {"= CMD: "}},
        {"node checks pass",
         0x3,
         {},
         {"--file", "KIT"},
         {},
         0,
         0,
         {"OUT_UPDSUCCESS"},
         {"rsh *  : ", "/usr/bin/rsh node0 true", "/usr/bin/rsh node1 true", "rsh ***: Succeeded"}},
        {"three nodes",
         0x7,
         {},
         {"--file", "KIT"},
         {},
         0,
         1,
         {"ERR_NODENOTPRESENT;3;", "ERR_UPDATEFAILED"},
         {}},
        {"not integrated",
         0x3,
         {},
         {"--file", "KIT"},
         {"node integrated 0 0"},
         0,
         1,
         {"ERR_NODENOTINTEGRATED;0;"},
         {}},
        {"rsh fails",
         0x3,
         {},
         {"--file", "KIT"},
         {},
         1,
         1,
         {"ERR_NOTALLNODES"},
         {"The command or process 'rsh' failed with status '1'."}},
        {"empty mask",
         0x3,
         {},
         {"--file", "KIT"},
         {"fault ioctl SCCMD_GETDCINFO --status 8"},
         0,
         1,
         {"ERR_NOMASTER", "ERR_UPDATEFAILED"},
         {}},
    };
    for (const FlowCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a cluster of its own, dropped at the end of the loop; a marker such as
        // /etc/noupdate or an injected fault would otherwise change the rows after it.
        start(c.nodes, 0, c.rsh_exit);
        for (const std::string &f : c.files)
            put(1, f, "");
        mkdirs(kits + "/adir");
        for (const std::string &cmd : c.ctl)
            ASSERT_TRUE(cluster->ctl_ok(cmd)) << cmd;
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(a == "KIT" ? kit : a == "DIR" ? kits + "/adir" : a);
        std::string out;
        EXPECT_EQ(update(1, args, false, &out, c.env), c.code) << out;
        // The logs live on the node, so they are read before the cluster is reset.
        std::string up = upglog(), wr = wrapper();
        for (const std::string &k : c.keys)
            EXPECT_NE(up.find(k), std::string::npos) << k << "\n" << up;
        for (const std::string &l : c.lines)
            EXPECT_NE(wr.find(l), std::string::npos) << l << "\n" << wr;
        // A version query is expected to log its command but no start line, which the table cannot
        // express because it lists only text that must be present.
        if (std::string(c.name) == "getversion") {
            EXPECT_EQ(wr.find("Start: "), std::string::npos) << wr;
        }
        cluster.reset();
    }
}

TEST_F(UpdateNode, APreloadWithTheSystemManagerUpPostsTheOnlineUpgradeEvent)
{
    // The second mask asks for svcd on both nodes, where other tests leave it at 0.
    start(0x3, 0x3);
    std::string out;
    EXPECT_EQ(update(1, {"--file", kit, "--preload"}, false, &out), 0) << out;
    EXPECT_NE(upglog().find("OUT_UNSAFEOPTION;--preload"), std::string::npos);
    std::string events = cluster->ctl("event list 1 --data");
    size_t at = events.find("\"type\":460");
    // The length and class are looked for from this position on, so fields of events listed
    // earlier cannot satisfy the checks.
    ASSERT_NE(at, std::string::npos) << events;
    EXPECT_NE(events.find("\"len\":64", at), std::string::npos) << events;
    EXPECT_NE(events.find("\"class\":2", at), std::string::npos) << events;
}

TEST_F(UpdateNode, ASecondUpdaterEndsWithOneAndItsTrailer)
{
    // Both in one user namespace: a process of another one cannot read
    // their /proc links, and the check skips what it cannot read.
    start(0x3);
    // The first updater runs in the background, and its kit script holds it until the WAIT_FOR
    // file appears. The second starts only after the log shows that wait, with WAIT_FOR emptied so
    // that its own kit script could not block. Touching the file then releases the first. Each
    // polling loop gives up after 600 steps of 0.1 seconds, about a minute.
    const char *both = "\"$UPD\" --file \"$KIT\" --nohalvex --local --initial >/dev/null 2>&1 &\n"
                       "first=$!\n"
                       "i=0; while ! grep -q '>>> waiting' \"$WRAP\" 2>/dev/null && [ $i -lt 600 ]; do\n"
                       "  sleep 0.1; i=$((i+1)); done\n"
                       "WAIT_FOR= \"$UPD\" --file \"$KIT\" --nohalvex --local --initial >/dev/null 2>&1\n"
                       "echo \"second=$?\"\n"
                       "touch \"$WAIT_FOR\"; wait $first; echo \"first=$?\"\n";
    // The script does not change into the node's tree, so the log and the release file are given
    // with the root prefix, which is empty in a sandbox.
    std::vector<std::string> env = {std::string("UPD=") + UPD_TEST_PROGRAM, "KIT=" + kit,
                                    "WRAP=" + root(1) + "/var/log/qor/update_wrapper",
                                    "WAIT_FOR=" + root(1) + "/tmp/go"};
    put(1, "/tmp/both.sh", both, "755");
    std::string script = root(1) + "/tmp/both.sh", out;
    if (sandbox) {
        qorsim::SimExecResult r = cluster->exec(
            1, {"/bin/sh", script}, {.env = env, .stdin_file = {}, .timeout_s = 120, .detach = false});
        out = r.ok ? r.output : r.error;
    } else {
        // In host mode the script runs as an ordinary process and must be told which node's device
        // to use.
        env.push_back("QOR_DEVICE=" + cluster->device(1));
        updtest::run({"unshare", "--user", "--map-root-user", "/bin/sh", script}, &out, env, 120);
    }
    EXPECT_NE(out.find("second=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("first=0\n"), std::string::npos) << out;
    EXPECT_NE(upglog().find("ERR_INPROG"), std::string::npos);
    std::string wr = wrapper();
    // Counts the trailers: the updater that was turned away must write one too, so two are
    // expected.
    size_t endings = 0;
    for (size_t p = wr.find("= update ending PID:"); p != std::string::npos;
         p = wr.find("= update ending PID:", p + 1))
        endings++;
    EXPECT_EQ(endings, 2u) << wr;
}

} // namespace

namespace {

// The updater's own emitter of event 169, posted from this process: a
// version text of 1000 characters is cut to the 768-byte limit and still
// ends with a NUL.
TEST(UpdateEvents, ALongVersionGivesA768ByteEventThatEndsWithANul)
{
    qorsim::SimCluster c{{.nodes = 0x3}};
    ASSERT_TRUE(c.start());
    // The emitter runs in this process, so the process has to act as node 1, and the device is
    // opened and the producer set up before the first event is posted.
    setenv("QOR_DEVICE", c.device(1).c_str(), 1);
    sc_open();
    em_producer_init();
    std::string version(1000, 'v');
    EXPECT_EQ(do_emit_software_update_event(version.c_str()), 0);
    // A null version is posted as the text "(NULL)", which the last check recognises by its
    // length.
    EXPECT_EQ(do_emit_software_update_event(nullptr), 0);
    sc_close();
    std::string events = c.ctl("event list 1 --data");
    size_t first = events.find("\"type\":169");
    ASSERT_NE(first, std::string::npos) << events;
    EXPECT_NE(events.find("\"len\":768", first), std::string::npos) << events;
    size_t data = events.find("\"data\":\"", first);
    ASSERT_NE(data, std::string::npos);
    // The marker before the value is 8 characters long, so the search for the closing quote starts
    // at the first digit of the data.
    size_t end = events.find('"', data + 8);
    // The data is printed as two hex digits per byte, so the last two before the quote are the
    // event's final byte.
    EXPECT_EQ(events.substr(end - 2, 2), "00") << events.substr(data, 80);
    // Starting one character later skips the first event and finds the one posted for the null
    // version.
    size_t second = events.find("\"type\":169", first + 1);
    ASSERT_NE(second, std::string::npos) << events;
    // The text takes 6 characters and a NUL, 7 bytes rounded up to 8, which leaves 48 of the 56
    // for the rest of the event.
    EXPECT_NE(events.find("\"len\":56", second), std::string::npos) << "\"(NULL)\" and its NUL in 8 bytes";
}

} // namespace
