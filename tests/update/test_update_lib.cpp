// `update --lib` as a kit's script calls it: the program on simulated node
// 1, the system manager and process managers of qorsim-svcd on nodes 0
// and 3.  A --lib run does nothing beneath the node tree but append to its
// logs, and the process managers only record the commands they are given,
// so these runs need no user namespace and run as root as well.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qorsim/sim_cluster.h"
#include "update_fixture.h"

namespace {

using updtest::mkdirs;
using updtest::read_file;

class LibNode : public ::testing::Test {
  protected:
    void SetUp() override
    {
        cluster = std::make_unique<qorsim::SimCluster>(
            qorsim::SimClusterOptions{.nodes = 0xF, .svcd = 0x9, .svc_settings = {"pmc exec record"}});
        ASSERT_TRUE(cluster->start());
        for (int n = 0; n < 4; n++)
            mkdirs(root(n) + "/var/log/qor");
    }
    std::string root(int n) const { return cluster->state_dir() + "/nodes/" + std::to_string(n) + "/fsroot"; }
    std::string upglog() const { return read_file(root(1) + "/var/log/qor/pelvane"); }
    std::string wrapper() const { return read_file(root(1) + "/var/log/qor/update_wrapper"); }
    std::string svc_log(const char *role) const { return read_file(cluster->state_dir() + "/svc/" + role + ".log"); }
    void ctl(const std::string &command) { ASSERT_TRUE(cluster->ctl_ok(command)) << command; }

    /* update --lib ARGS on node 1 (plain args: before --lib); the exit
     * status, the screen in *out. */
    int lib(const std::vector<std::string> &args, std::string *out = nullptr, const std::vector<std::string> &pre = {})
    {
        std::vector<std::string> argv = {UPD_TEST_PROGRAM};
        argv.insert(argv.end(), pre.begin(), pre.end());
        argv.push_back("--lib");
        argv.insert(argv.end(), args.begin(), args.end());
        std::string text;
        int r = updtest::run(argv, &text, {"QOR_DEVICE=" + cluster->device(1)}, 120);
        if (out != nullptr)
            *out = text;
        return r;
    }

    std::unique_ptr<qorsim::SimCluster> cluster;
};

struct LibCase {
    std::vector<std::string> args;
    int code;
    std::string screen;            /* the whole screen, unless partial */
    std::vector<std::string> keys; /* in the upgrade log */
    bool partial = false;
    std::vector<std::string> before = {}; /* simulator commands */
    std::vector<std::string> after = {};
};

TEST_F(LibNode, EachRequestGivesItsExitStatusScreenAndLogLines)
{
    const std::string invalid = "Invalid options to --lib.\n";
    const std::string long_name(65536, 'p');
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
        {{"ioctl_version"}, 0, "804\n", {"OUT_IOCTVERSIONNUM;804;;System call (IOCTL) version number is 804\n"}},
        {{"kernelint_version"}, 0, "50\n", {";QORDEBUGLOG;;Kernel version of old is 50\n"}},
        {{"is_halvex_up"}, 0, "", {}},
        {{"is_halvex_up"}, 129, "ULVIPC_NOPHANDLE", {}, true, {"svc stop sysmgr"}, {"svc start sysmgr", "wait name QORMCAL"}},
        {{"run_on_node", "3"}, 0, "", {}},
        {{"run_on_node", "3", "ls", "/tmp"}, 3, "a.txt b.txt", {}, false,
         {"svc set pmc exit 3", "svc set pmc output a.txt b.txt"}, {"svc set pmc exit 0"}},
        {{"run_on_node", "9", "ls"}, 255, "", {}},
        {{"run_on_node", "-1", "ls"}, 255, "", {}},
        {{"run_on_node", "259", "ls"}, 255, "", {}},
        {{"update_event", std::string(1000, 'v')}, 0, "", {}},
    };
    for (const LibCase &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1].substr(0, 9) : ""));
        for (const std::string &b : c.before)
            ctl(b);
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
    std::string pmc = svc_log("pmc");
    EXPECT_NE(pmc.find("\"command\":\"ls /tmp\""), std::string::npos) << pmc;
    EXPECT_NE(pmc.find("\"len\":0,\"command\":\"\""), std::string::npos) << "no command words: an empty command";
    EXPECT_EQ(pmc.find("\"command\":\"ls\""), std::string::npos) << "nodes outside 0 to 7 run nothing";
    EXPECT_EQ(read_file(cluster->state_dir() + "/pr/tables").find(std::string(1000, 'p')), std::string::npos);

    std::string events = cluster->ctl("event list 1 --data");
    size_t ev = events.find("\"type\":169");
    ASSERT_NE(ev, std::string::npos) << events;
    EXPECT_NE(events.find("\"len\":768", ev), std::string::npos) << events;

    std::string wr = wrapper();
    EXPECT_NE(wr.find(" Invalid options to --lib.\n"), std::string::npos) << wr;
    EXPECT_EQ(wr.find("= CMD:"), std::string::npos) << "a --lib run writes no header";
    EXPECT_EQ(wr.find("= update ending PID:"), std::string::npos) << "nor a trailer";
}

// A manager that answers the ping with another version: the failure code.
TEST_F(LibNode, IsHalvexUpGivesTheCodeOfAManagerOfAnotherVersion)
{
    ctl("svc set sysmgr ping_version 1219");
    std::string out;
    EXPECT_EQ(lib({"is_halvex_up"}, &out), 8) << out;
    EXPECT_NE(out.find("reports version 1219"), std::string::npos) << out;
}

TEST_F(LibNode, AnAppendFromTheScriptLandsInTheHistory)
{
    std::string out;
    EXPECT_EQ(lib({"append_pr_entry", "pkg", "1.0", "3.3.1", "1x", "1700000000"}, &out), 0) << out;
    EXPECT_EQ(lib({"append_pr_entry", std::string(65535, 'q'), "1.1", "3.3.1", "x", "-5"}, &out), 0)
        << "65536 bytes with its NUL: what the repository takes";
    std::string dump = cluster->ctl("pr dump update_history");
    EXPECT_NE(dump.find("\"key\":\"last_id\""), std::string::npos) << dump.substr(0, 2000);
    EXPECT_NE(dump.find("\"key\":\"package_1\""), std::string::npos) << dump.substr(0, 2000);
    EXPECT_NE(dump.find("\"len\":65536"), std::string::npos);
}

// Four updater processes append ten entries each at once: the table holds
// 0 to 39, each once.
TEST_F(LibNode, FourProcessesAppendWithoutGapOrRepeat)
{
    const char *loops = "for p in 1 2 3 4; do\n"
                        "  ( for i in 0 1 2 3 4 5 6 7 8 9; do\n"
                        "      \"$UPD\" --lib append_pr_entry \"p$p-$i\" v r 0 0 >/dev/null || echo \"fail $p $i\"\n"
                        "    done ) &\n"
                        "done\n"
                        "wait\n";
    std::string out;
    EXPECT_EQ(updtest::run({"/bin/sh", "-c", loops}, &out,
                           {"QOR_DEVICE=" + cluster->device(1), std::string("UPD=") + UPD_TEST_PROGRAM}, 300),
              0);
    EXPECT_EQ(out, "");
    std::string dump = cluster->ctl("pr dump update_history");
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

}  // namespace
