// hulmad as the service of four node sandboxes (root only): node 0 writes,
// lists and reads a file on node 2; node 1's host name and node 3's clock
// change on that node alone; a version-2 request is refused.  A lock
// self-test's deadlock, asked for through the debug call, stops node 0's
// hulmad, which the node's start-up starts again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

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
