// Platform identity, processor rates, persona profiles and the files
// helpers against the stand-in: the kernel's serial number and series,
// the system manager's details (asked with the browse identity), per-node
// rates including 0, profiles and copies through the node file service
// (the fsvc role), with one node's service stopped and refused paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../common/qor_test_tmp.h"
#include "cli_seam.h"
#include "qor_fs_client.h"
#include "qor_ioctl.h"
#include "qor_memory.h"
#include "qor_node_utils.h"
#include "qor_platform.h"
#include "qor_print.h"
#include "qor_util.h"
#include "qorsim/sim_cluster.h"
#include "textconv_seam.h"

namespace {

// Runs the platform and file helpers against a simulated cluster that each test starts for itself.
// The fixture connects this process to one node; a test then changes what the kernel or a service
// answers through ctl_ok, calls the helper and checks its result, its printed text, the service
// logs or the files below a node's root directory. Serial number, series and processor rates may
// be kept by the process between calls, so the order of changing, resetting and asking is part of
// what the tests check.
std::string read_text(const std::string &path)
{
    // A file that cannot be opened gives an empty text, so wait_for_text may start before the file
    // exists.
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Waits up to 10 s for the file to hold the text; the file's content.
std::string wait_for_text(const std::string &path, const std::string &needle)
{
    std::string text;
    // 1000 tries with 10 ms between them make up the 10 s. The last content is returned even when
    // the text did not appear, so the caller has to check for it.
    for (int i = 0; i < 1000; i++) {
        text = read_text(path);
        if (text.find(needle) != std::string::npos)
            break;
        usleep(10000);
    }
    return text;
}

void write_text(const std::string &path, const std::string &text)
{
    std::string dir = path.substr(0, path.rfind('/'));
    // Makes the parents from the top down, starting past the leading slash: for /a/b/c/f the loop
    // makes /a and /a/b, and the call after it makes /a/b/c. Results are ignored because a
    // directory may already be there.
    for (size_t at = 1; (at = dir.find('/', at)) != std::string::npos; at++)
        mkdir(dir.substr(0, at).c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    std::ofstream(path) << text;
}

class PlatformE2e : public ::testing::Test {
protected:
    // The masks hold one bit per node: 0x3 stands for nodes 0 and 1.
    explicit PlatformE2e(qorsim::SimClusterOptions o = {.nodes = 0x3, .svcd = 0x3, .fsvc = 0x3}) : c(o) {}
    void SetUp() override
    {
        log_message_init();
        ASSERT_TRUE(c.start());
        on_node(1);
    }
    void TearDown() override
    {
        sc_close();
        cli_reset_platform();
        qor_textconv_reset_series();
    }
    // Moves this process to node n. The old connection is closed first, the variable is set before
    // sc_open so that it opens the new device, and the kept answers go last because they came from
    // the old node.
    void on_node(int n)
    {
        sc_close();
        setenv("QOR_DEVICE", c.device(n).c_str(), 1);
        sc_open();
        cli_reset_platform();
        qor_textconv_reset_series();
    }
    // The directory that the file service of node n serves as its root: /in/file on node 1 is
    // fsroot(1) + "/in/file" here.
    std::string fsroot(int n) const { return c.state_dir() + "/nodes/" + std::to_string(n) + "/fsroot"; }

    qorsim::SimCluster c;
};

TEST_F(PlatformE2e, SerialNumberAndIdentityFromTheKernel)
{
    EXPECT_STREQ(get_sernum(), "1234567");
    ASSERT_TRUE(c.ctl_ok("sernum set 1 --quorum 1"));
    EXPECT_STREQ(get_sernum(), "1234567") << "kept for the process";
    cli_reset_platform();
    EXPECT_STREQ(get_sernum(), "1") << "no text: the serial word 0x9 in decimal";

    char name[32], serial[32], model[32];
    ASSERT_TRUE(c.ctl_ok("sernum set 42 --text ARRAYSER"));
    ASSERT_TRUE(c.ctl_ok("kernel set series 35"));
    // Nothing is reset after the serial number was changed, yet the new text appears, so this call
    // does not use the number kept by get_sernum. The model is an S followed by the series, S35
    // for 35.
    EXPECT_EQ(get_sysinfo_by_ioctl(name, serial, model), 0);
    EXPECT_STREQ(name, "0") << "the kernel names no system";
    EXPECT_STREQ(serial, "ARRAYSER");
    EXPECT_STREQ(model, "S35");

    // The fault is set for a single call. The buffers still hold ARRAYSER and S35 from the call
    // before, so the placeholders checked below were written by the failing call itself.
    ASSERT_TRUE(c.ctl_ok("fault ioctl SCCMD_SYSSERIES --status 22 --count 1"));
    EXPECT_EQ(get_sysinfo_by_ioctl(name, serial, model), 22) << "the failed call's status";
    EXPECT_STREQ(serial, "0");
    EXPECT_STREQ(model, "UNKNOWN");
}

// A serial read that failed (tolerated) is not kept as the serial number.
TEST_F(PlatformE2e, FailedSerialReadIsNotKept)
{
    ASSERT_TRUE(c.ctl_ok("fault ioctl SCCMD_GETSERNUM --status 37 --count 1"));
    // The fault is used up by this call, so the next one reads the real number with no reset in
    // between.
    EXPECT_STREQ(get_sernum(), "0");
    EXPECT_STREQ(get_sernum(), "1234567");
}

TEST_F(PlatformE2e, IdentityFromTheSystemManagerWithTheBrowseIdentity)
{
    ASSERT_TRUE(c.ctl_ok("svc set sysmgr sysname ARRAY9"));
    char name[32], serial[32], model[32];
    int rc = -1;
    // The thread is joined at once, so rc and the buffers it fills by reference are settled before
    // they are checked.
    std::thread([&] { rc = get_sysinfo_by_mcall(name, serial, model); }).join();
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(name, "ARRAY9");
    EXPECT_STREQ(serial, "1234567");
    EXPECT_STREQ(model, "S24");
    const std::string line = "\"opcode\":7,\"callerid\":\"" MC_BROWSE_CALLERID "\",\"status\":0";
    // The log is polled because the service's line may appear later than its answer. The check for
    // the system identity uses the same text, so it covers what was logged up to then.
    std::string log = wait_for_text(c.state_dir() + "/svc/sysmgr.log", line);
    EXPECT_NE(log.find(line), std::string::npos) << "waited 10 s for the call's log line: " << log;
    EXPECT_EQ(log.find(MC_SYS_CALLERID), std::string::npos) << "never the system identity";

    // Points at a socket name that no node uses, so the connection fails; UNKNOWN then has to
    // replace the S24 left from the first call.
    setenv("QOR_DEVICE", (c.state_dir() + "/sock/none").c_str(), 1);
    std::thread([&] { rc = get_sysinfo_by_mcall(name, serial, model); }).join();
    EXPECT_EQ(rc, 1) << "no control device";
    EXPECT_STREQ(model, "UNKNOWN");
}

TEST_F(PlatformE2e, ProcessorRatesPerNodeAndZero)
{
    ASSERT_TRUE(c.ctl_ok("node mhz 0 2000"));
    ASSERT_TRUE(c.ctl_ok("node mhz 1 0"));
    // The rate measured on this machine, in ticks per microsecond, which is the same as MHz. It is
    // the fallback for a node that reports 0.
    const int local = (int)qor_get_usec_ticks();
    EXPECT_EQ(getnode_ticks(0), 2000);
    EXPECT_EQ(getnode_ticks(1), local) << "a rate of 0 is no rate";
    init_nodecpufreq(0x3);
    EXPECT_EQ(nodecpu_mhz[0], 2000);
    EXPECT_EQ(nodecpu_mhz[1], local) << "the local rate serves meanwhile";
    // The tick count is scaled by the local rate so that the result does not depend on the
    // machine: at 3000 MHz it is 7500000 ticks, which are 2500 microseconds and give 2 whole
    // milliseconds.
    EXPECT_EQ(ticks_to_milliseconds(5000000ull * (qor_u64)local / 2000), 2u)
        << "node 1 (this node) has no rate yet";
    ASSERT_TRUE(c.ctl_ok("node mhz 1 2000"));
    ASSERT_TRUE(c.ctl_ok("node mhz 0 500"));
    // Node 1 had no rate and is asked again, while node 0 already has one and keeps 2000 although
    // 500 is now set.
    init_nodecpufreq(0x3);
    EXPECT_EQ(nodecpu_mhz[1], 2000) << "asked again";
    EXPECT_EQ(nodecpu_mhz[0], 2000) << "kept once read";
    // At 2000 MHz, 5000000 ticks last 2.5 ms, cut to 2, and 4000000000 ticks last 2 s.
    EXPECT_EQ(ticks_to_milliseconds(5000000), 2u);
    EXPECT_EQ(ticks_to_seconds(4000000000ull), 2u);
    ASSERT_TRUE(c.ctl_ok("node mhz 1 1000"));
    // A rate of 1000 would give 5 here, so the 2 shows that the earlier rate is still used.
    EXPECT_EQ(ticks_to_milliseconds(5000000), 2u) << "the local rate is read once";
}

TEST_F(PlatformE2e, PersonaProfileThroughTheFileService)
{
    int saved = qor_print_use_timestamp;
    qor_print_use_timestamp = 0;
    // The files lie on node 0 while this process is on node 1, so reading them goes through the
    // other node's file service. The three valid files end in one, no and two line ends, which
    // must make no difference.
    write_text(fsroot(0) + "/etc/qor/persona", "qor_profile=2\n");
    write_text(fsroot(0) + "/etc/qor/bare", "qor_profile=2");
    write_text(fsroot(0) + "/etc/qor/one", "qor_profile=1\n\n");
    write_text(fsroot(0) + "/etc/qor/bad", "profile=2\n");
    EXPECT_EQ(qor_get_profile_on_node(0, "/etc/qor/persona"), QOR_PROFILE_FILE_PREFERRED);
    EXPECT_EQ(qor_get_profile_on_node(0, "/etc/qor/bare"), QOR_PROFILE_FILE_PREFERRED) << "no newline";
    EXPECT_EQ(qor_get_profile_on_node(0, "/etc/qor/one"), QOR_PROFILE_BLOCK_PREFERRED);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qor_get_profile_on_node(0, "/etc/qor/bad"), QOR_PROFILE_FILE_UNKNOWN);
    EXPECT_EQ(qor_get_profile_on_node(0, "/etc/qor/missing"), QOR_PROFILE_FILE_UNKNOWN);
    std::string out = testing::internal::GetCapturedStdout();
    qor_print_use_timestamp = saved;
    // The file's line end is gone from the printed string, so the node number follows on the same
    // line.
    EXPECT_NE(out.find("Invalid Persona Profile string profile=2 on node 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to get Persona Profile 2 for node 0\n"), std::string::npos) << out;
}

TEST_F(PlatformE2e, FileServiceStaysInsideTheNodeRoot)
{
    write_text(fsroot(1) + "/in/file", "inside");
    // Both links lead out of the node's root, one used as a directory inside a path and one as its
    // last part.
    ASSERT_EQ(symlink("/etc", (fsroot(1) + "/in/link").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (fsroot(1) + "/in/leaf").c_str()), 0);
    // A path with "..", "." or a double slash is refused even when it would name a file inside the
    // root, as /in/../in/file does. A missing leading slash is accepted. A link gives ENOTDIR in
    // the middle of a path and ELOOP at its end.
    struct {
        const char *name;
        int err;
    } cases[] = {{"/in/file", 0},       {"in/file", 0},         {"/in/../in/file", EACCES},
                 {"//in/file", EACCES}, {"/in/./file", EACCES}, {"/in/link/passwd", ENOTDIR},
                 {"/in/leaf", ELOOP},   {"/", EACCES}};
    for (const auto &k : cases) {
        fs_read_file_msg_reply_t *r = fs_read_file(1, k.name, 0, 100);
        EXPECT_EQ(r->err, k.err) << k.name;
        if (k.err == 0) {
            EXPECT_EQ(std::string(r->data, r->len), "inside") << k.name;
        }
        // The reply belongs to the caller and is freed on failure as well as on success.
        free(r);
    }
    fs_write_file_msg_reply_t *w = fs_write_file(1, "/new/dir/f", 0, 0644, 0, "abc", 3);
    EXPECT_EQ(w->err, 0);
    free(w);
    struct stat st;
    ASSERT_EQ(stat((fsroot(1) + "/new/dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "missing directories are made 0700";
    EXPECT_EQ(fs_rm_file(1, "/new/dir/f", 1), 0);
    EXPECT_NE(stat((fsroot(1) + "/new").c_str(), &st), 0) << "emptied parents removed";
}

// Three nodes, so that node 0 has two others and one can fail while the other succeeds.
class FilesE2e : public PlatformE2e {
protected:
    FilesE2e() : PlatformE2e({.nodes = 0x7, .svcd = 0x7, .fsvc = 0x7}) {}
};

TEST_F(FilesE2e, CopyAndRemoveOnEveryOtherNode)
{
    int saved = qor_print_use_timestamp;
    qor_print_use_timestamp = 0;
    on_node(0);
    std::string path = qor_test_tmp_template("copy");
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "payload", 7), 7);
    close(fd);
    ASSERT_TRUE(c.ctl_ok("svc stop fsvc --node 2"));
    // The copy has to start after node 2's service is really gone, or it might still be served.
    ASSERT_TRUE(c.wait("unbound 2.node"));

    testing::internal::CaptureStdout();
    // One failing node makes the result 1, but node 1 still gets its copy, at the same path below
    // its own root.
    EXPECT_EQ(copy_file_to_other_nodes(path.c_str()), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to copy " + path + " to node 2, reason: "), std::string::npos) << out;
    EXPECT_EQ(out.find("to node 1"), std::string::npos) << out;
    EXPECT_EQ(read_text(fsroot(1) + path), "payload");

    testing::internal::CaptureStdout();
    EXPECT_EQ(remove_file_from_other_nodes(path.c_str(), 0), 1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to remove " + path + " from node 2. Error: 11.\n"), std::string::npos) << out;
    struct stat st;
    EXPECT_NE(stat((fsroot(1) + path).c_str(), &st), 0) << "removed on node 1";

    ASSERT_TRUE(c.ctl_ok("svc start fsvc --node 2"));
    ASSERT_TRUE(c.wait("name 2.node"));
    // Counts the requests node services have logged by the number of "code" fields. Stepping one
    // past each match lets the search move on.
    auto requests = [this] {
        std::string log = read_text(c.state_dir() + "/svc/fsvc.log");
        size_t n = 0;
        for (size_t at = 0; (at = log.find("\"code\":", at)) != std::string::npos; at++)
            n++;
        return n;
    };
    size_t before = requests();
    // Relative, empty and slash-ended paths are refused as well as ones with "..", "." or a double
    // slash. The failure is printed once per other node, with the number of EINVAL, 22, for the
    // removal.
    for (const char *bad : {"relative/file", "/a/../etc/passwd", "/a//b", "/a/./b", "/a/", ""}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(copy_file_to_other_nodes(bad), 1) << bad;
        EXPECT_EQ(remove_file_from_other_nodes(bad, 1), 1) << bad;
        out = testing::internal::GetCapturedStdout();
        for (int n : {1, 2}) {
            EXPECT_NE(out.find("Failed to copy " + std::string(bad) + " to node " + std::to_string(n) +
                               ", reason: "),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("Failed to remove " + std::string(bad) + " from node " + std::to_string(n) +
                               ". Error: 22.\n"),
                      std::string::npos)
                << out;
        }
    }
    EXPECT_EQ(requests(), before) << "nothing was sent";
    // The source file on node 0 is still there, since the earlier removal touched the other nodes
    // and not this one.
    EXPECT_EQ(copy_file_to_other_nodes(path.c_str()), 0) << "both served again";
    EXPECT_EQ(read_text(fsroot(2) + path), "payload");
    qor_print_use_timestamp = saved;
    unlink(path.c_str());
}

} // namespace
