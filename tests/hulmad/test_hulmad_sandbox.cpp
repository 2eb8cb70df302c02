// hulmad as the service of four node sandboxes (root only): node 0 writes,
// lists and reads a file on node 2; node 1's host name and node 3's clock
// change on that node alone; a version-2 request is refused.  A lock
// self-test's deadlock, asked for through the debug call, stops node 0's
// hulmad, which the node's start-up starts again.  Node 1's checksum
// verifier with the real debsums, beside md5sum.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "qor_fs_client.h"
#include "qor_ipcmsg.h"
#include "qor_test_e2e.h"

namespace {

class HulmadSandbox : public ::testing::Test {
protected:
    void SetUp() override { start({std::string("hulmad restart ") + HM_TEST_HULMAD + " --foreground"}); }
    void start(std::vector<std::string> services)
    {
        std::string why;
        if (!qorsim::SimCluster::sandbox_available(&why))
            GTEST_SKIP() << "no node sandboxes here: " << why;
        c_ = std::make_unique<qorsim::SimCluster>(
            qorsim::SimClusterOptions{.nodes = 0xF, .sandbox = true, .services = std::move(services)});
        ASSERT_TRUE(c_->start());
        for (int n = 0; n < 4; n++)
            ASSERT_TRUE(c_->wait("name " + std::to_string(n) + ".node", qor_test::wait_limit)) << n;
        log_message_init();
        e2e::act_as_node(*c_, 0);
        ASSERT_EQ(sc_open_try(), 1);
    }
    void TearDown() override
    {
        if (c_)
            sc_close();
    }

    // The output of a program run on a node.
    std::string on_node(int node, const std::vector<std::string> &argv) const
    {
        qorsim::SimExecResult r = c_->exec(node, argv);
        return r.ok ? r.output : "(" + r.error + ")";
    }

    std::unique_ptr<qorsim::SimCluster> c_;
};

TEST_F(HulmadSandbox, ServesFilesHostNameAndClockOfItsOwnNode)
{
    fs_write_file_msg_reply_t *w = fs_write_file(2, "/var/tmp/demo", 0, 0644, 0, "from node 0", 11);
    EXPECT_EQ(w->err, 0);
    free(w);
    fs_ls_msg_reply_t *l = fs_ls(2, "/var/tmp", 0);
    EXPECT_NE(std::string(l->err == 0 ? l->data : "").find("demo\t11\n"), std::string::npos);
    free(l);
    fs_read_file_msg_reply_t *r = fs_read_file(2, "/var/tmp/demo", 0, 100);
    EXPECT_EQ(std::string(r->data, static_cast<size_t>(r->len)), "from node 0");
    free(r);
    EXPECT_EQ(on_node(2, {"/bin/cat", "/var/tmp/demo"}), "from node 0");

    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    EXPECT_EQ(os_set_hostname_work(1, "SER42"), 0); // "node1" stays: it holds "node"
    EXPECT_EQ(on_node(1, {"/bin/hostname"}), "node1\n");
    on_node(1, {"/bin/hostname", "spare"});
    EXPECT_EQ(os_set_hostname_work(1, "SER42"), 0);
    EXPECT_EQ(on_node(1, {"/bin/hostname"}), "SER42-1\n");
    EXPECT_EQ(on_node(1, {"/bin/cat", "/etc/hostname"}), "SER42-1\n");
    EXPECT_EQ(on_node(2, {"/bin/hostname"}), "node2\n");
    char after[256] = {};
    gethostname(after, sizeof(after) - 1);
    EXPECT_STREQ(after, host);

    time_t now = time(nullptr);
    EXPECT_EQ(os_set_time(3, now + 86400), 1);
    EXPECT_GE(os_get_time(3), now + 86400);
    EXPECT_LT(os_get_time(2), now + 3600);
    EXPECT_LT(time(nullptr), now + 3600);

    qor_u64 ph = get_server_handle(2);
    ASSERT_NE(ph, 0u);
    qor_u32 none = 0;
    ASSERT_EQ(send_message(ph, &none, sizeof(none), OS_MSG_GET_TIME, 2), 0u);
    void *buf = nullptr;
    int len = 0;
    ASSERT_EQ(alloc_and_get_reply(&buf, &len), 0);
    ASSERT_GE(len, 4);
    EXPECT_EQ(static_cast<fs_invalid_version_msg_t *>(buf)->max_version, 1u);
    free(buf);
}

} // namespace

namespace {

// hulmad started with its debug calls on: the touch file and developer
// mode in the node's tree, each start counted.
class HulmadSandboxDebug : public HulmadSandbox {
protected:
    void SetUp() override
    {
        std::string script = std::string(HM_TEST_DIR) + "/hulmad_debug_start.sh";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "mkdir -p /var/opt/qor/touchfiles /etc/vorn\n"
                                 "touch /var/opt/qor/touchfiles/hulmad_debug_calls /etc/vorn/DEVELOPER\n"
                                 "echo start >> /var/tmp/hulmad.starts\n"
                                 "exec " HM_TEST_HULMAD " --foreground\n";
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        start({"hulmad restart " + script});
    }
    int starts() const
    {
        std::string s = on_node(0, {"/bin/cat", "/var/tmp/hulmad.starts"});
        int n = 0;
        for (size_t p = s.find("start"); p != std::string::npos; p = s.find("start", p + 1))
            n++;
        return n;
    }
    std::string call_func(const char *name, int arg) const
    {
        return on_node(0, {HM_TEST_MCALL, "call", "MCNS_CALLFUNC", "--size", "1352", "--str",
                           std::string("1152=") + name, "--u64", "1216=" + std::to_string(arg), "--dump",
                           "1344:8:u64"});
    }
};

TEST_F(HulmadSandboxDebug, DeadlockSelfTestStopsTheServerWhichStartsAgain)
{
    if (!c_)
        return;
    ASSERT_TRUE(c_->wait("name MCHDLR", qor_test::wait_limit));
    ASSERT_EQ(starts(), 1);
    EXPECT_NE(call_func("mutex_test", 6).find("1344: 18446744073709551615"), std::string::npos)
        << "-1: no such case";
    call_func("mutex_test", 1);
    ASSERT_TRUE(e2e::eventually([&] { return starts() == 2; }, std::chrono::seconds(30)))
        << on_node(0, {"/bin/cat", "/var/log/qor/hulmad.log"});
    std::string log = on_node(0, {"/bin/cat", "/var/log/qor/hulmad.log"});
    EXPECT_NE(log.find("Grabbed mutex 1"), std::string::npos) << log;
    EXPECT_NE(log.find("Deadlock detected between threads "), std::string::npos) << log;
    ASSERT_TRUE(e2e::eventually(
        [&] { return call_func("mutex_test", 6).find("1344: 18446744073709551615") != std::string::npos; },
        std::chrono::seconds(30)))
        << call_func("mutex_test", 6);
}

} // namespace

namespace {

// The bytes of an "event list --data" text (JSON-escaped "\xNN" for bytes
// outside the printable ones).
std::string unescape(const std::string &t)
{
    std::string out;
    for (size_t i = 0; i < t.size(); i++) {
        if (t.compare(i, 3, "\\\\x") == 0 && i + 5 <= t.size()) {
            out += static_cast<char>(std::stoi(t.substr(i + 3, 2), nullptr, 16));
            i += 4;
        } else if (t[i] == '\\' && i + 1 < t.size()) {
            out += t[++i];
        } else {
            out += t[i];
        }
    }
    return out;
}

// Node 1 with the real debsums: the node's package database holds one
// tiny package, two of its files changed; the full check of hulmad's next
// start reports what md5sum -c reports, less the expected change.
TEST_F(HulmadSandbox, RealDebsumsAgreesWithMd5sum)
{
    if (!c_)
        return;
    if (access("/usr/bin/debsums", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/debsums here (scripts/common.sh installs debsums)";
    const char *setup =
        "set -e; P=/var/tmp/qortest; rm -rf $P; mkdir -p $P/DEBIAN $P/usr/share/qortest "
        "$P/var/opt/qor; echo a > $P/usr/share/qortest/a; echo b > $P/usr/share/qortest/b; "
        "echo filter > $P/var/opt/qor/spfilter.cfg; printf 'Package: qortest\\nVersion: 1.0\\n"
        "Architecture: all\\nMaintainer: Test <test@example.invalid>\\nDescription: test\\n' "
        "> $P/DEBIAN/control; (cd $P && find usr var -type f | sort | xargs md5sum > "
        "DEBIAN/md5sums); dpkg-deb --root-owner-group --build $P $P.deb >/dev/null; "
        "rm -rf /var/lib/dpkg; mkdir -p /var/lib/dpkg/info /var/lib/dpkg/updates; "
        ": > /var/lib/dpkg/status; dpkg --log=/dev/null -i $P.deb >/dev/null; "
        "echo changed > /usr/share/qortest/a; echo changed > /var/opt/qor/spfilter.cfg; "
        "cd / && md5sum -c /var/lib/dpkg/info/qortest.md5sums 2>/dev/null || true";
    qorsim::SimExecResult r = c_->exec(1, {"/bin/sh", "-c", setup});
    ASSERT_TRUE(r.ok && r.status == 0) << r.error << r.output;
    std::vector<std::string> failed;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
        if (line.size() > 8 && line.compare(line.size() - 8, 8, ": FAILED") == 0)
            failed.push_back("/" + line.substr(0, line.size() - 8));
    ASSERT_EQ(failed, (std::vector<std::string>{"/usr/share/qortest/a", "/var/opt/qor/spfilter.cfg"}))
        << r.output;

    ASSERT_TRUE(c_->ctl_ok("node tools 1 --real-debsums"));
    ASSERT_TRUE(c_->ctl_ok("node reboot 1"));
    std::string list, data;
    ASSERT_TRUE(e2e::eventually(
        [&] {
            list = c_->ctl("event list 1 --data");
            size_t at = list.find("\"type\":675,");
            size_t d = at == std::string::npos ? at : list.find("\"data\":\"", at);
            if (d == std::string::npos)
                return false;
            d += 8;
            data = unescape(list.substr(d, list.find('"', d) - d));
            return true;
        },
        std::chrono::seconds(60)))
        << list;
    ASSERT_GT(data.size(), 32u);
    qor_u64 count = 0;
    memcpy(&count, data.data() + 8, 8);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::string(data.c_str() + 32), failed[0]);
}

} // namespace
