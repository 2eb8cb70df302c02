// Interconnect IPC through the simulator: names and endpoints, requests and
// replies between processes and threads, servers that die, the listen
// repetition and its time-out, the reply-length check and the hook's fatal failures.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "qor_test_death.h"
#include "qor_test_wait.h"
#include "qor_hook.h"
#include "sim_test.h"
#include "ulvipc.h"

namespace ulvipc_test {

using qorsim::SimCluster;
using simtest::addr;
using simtest::Child;

// Exercises message passing between endpoints on a simulated two-node cluster, with the test's own
// process on node 0 and servers in threads or forked children. A server binds a name and listens;
// a client looks the name up, sends a request, and later receives the reply by listening on the
// same thread. Since each thread has its own endpoint, a test must wait until the server's name is
// bound before it sends. Later tests cover the reply-length assertion and what the kernel hook
// does when its device cannot be used.
class Ipc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // In this style a death test's child runs the test again from its start rather than going
        // on from a bare fork, which matters here because many tests have threads running.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(c.start());
        simtest::act_as_node(c, 0);
    }
    void TearDown() override { sc_close(); }

    // A request of `n` words with this thread's endpoint as the reply address.
    static int send(const char *name, qor_u64 tag, uint64_t *words, int n, ulvipc_msg_t *m)
    {
        ulvipc_phandle_t me, to;
        // The reply comes back to the calling thread's endpoint, so the thread gets one, without a
        // name, before it sends.
        ulvipc_get_phandle(nullptr, &me);
        int rc = ulvipc_find_phandle(name, &to);
        if (rc != 0)
            return rc;
        memset(m, 0, sizeof(*m));
        m->msg_code = 0x1234;
        m->msg_ver = 1;
        // The size counts 8-byte words, not bytes: n = 4 announces 32 bytes of data.
        m->msg_size8 = n;
        m->usr_reason = 99;
        m->msg_tag = tag;
        ulvipc_buff_t b = {addr(words), static_cast<qor_u64>(n)};
        // With n = 0 neither a buffer nor a count is passed, so callers may give a null words
        // pointer.
        return ulvipc_request(to, m, n ? &b : nullptr, n ? 1 : 0);
    }

    SimCluster c{{.nodes = 0x3}};
};

// Stands as a child's exit status for the first check that failed.
#define CHILD_CHECK(cond, code) \
    do {                        \
        if (!(cond))            \
            return code;        \
    } while (0)

// ---- names and endpoints ----

TEST_F(Ipc, NamesAreCutToSevenCharacters)
{
    // Seven characters decide a match: COMPR_GC0, COMPR_GC7 and COMPR_GXYZ all become COMPR_G,
    // while COMPR_ has only six and stays a different name.
    ulvipc_phandle_t mine, found, other;
    ASSERT_EQ(ulvipc_get_phandle("COMPR_GC0", &mine), 0);
    EXPECT_EQ(ulvipc_get_phandle("COMPR_GC0", &found), 0) << "binding the own name again";
    EXPECT_EQ(found, mine);
    for (const char *n : {"COMPR_GC7", "COMPR_G", "COMPR_GXYZ"}) {
        EXPECT_EQ(ulvipc_find_phandle(n, &found), 0) << n;
        EXPECT_EQ(found, mine) << n;
    }
    EXPECT_EQ(ulvipc_find_phandle("COMPR_", &found), ULVIPC_NOPHANDLE);
    EXPECT_EQ(ulvipc_get_phandle("MCALL_NETC", &found), ULVIPC_ASSIGNED) << "an endpoint holds one name";

    // A second thread brings an endpoint that has no name yet, so a taken name gives it ULVIPC_DUP
    // where the main thread got ULVIPC_ASSIGNED. The fault is limited to one use, so the first try
    // for MCALL_NETC fails and the next succeeds.
    std::thread([&] {
        EXPECT_EQ(ulvipc_get_phandle("COMPR_GC5", &other), ULVIPC_DUP);
        ASSERT_TRUE(c.ctl_ok("fault ipc MCALL_N --collision --count 1"));
        EXPECT_EQ(ulvipc_get_phandle("MCALL_NETC", &other), ULVIPC_DUP) << "a collision is reported as taken";
        EXPECT_EQ(ulvipc_get_phandle("MCALL_NETC", &other), 0);
        ulvipc_phandle_t again;
        EXPECT_EQ(ulvipc_find_phandle("MCALL_N", &again), 0);
        EXPECT_EQ(again, other);
    }).join();
}

TEST_F(Ipc, EmptyNameReceivesTheGeneratedName)
{
    // The name is both input and output here: the generated text is written back into this buffer,
    // so it must be writable and of full length.
    char name[ULVIPC_NAME_LEN] = "";
    ulvipc_phandle_t ph, found, anon;
    ASSERT_EQ(ulvipc_get_phandle(name, &ph), 0);
    EXPECT_EQ(name[0], SYS_RSVD_CHAR);
    EXPECT_LE(strlen(name), 7u);
    ASSERT_EQ(ulvipc_find_phandle(name, &found), 0);
    EXPECT_EQ(found, ph);
    ASSERT_EQ(ulvipc_get_phandle(nullptr, &anon), 0);
    EXPECT_EQ(anon, ph) << "the thread has one endpoint";

    qor_u32 seq = 0;
    // The starting values differ from the expected 0 and 253, so an output that was never written
    // fails the checks below.
    node_t pri = 9, bk = 9;
    int pri_pid = 0, bk_pid = -1;
    ASSERT_EQ(ulvipc_phandle_info(ph, &seq, 1, &pri, &bk, &pri_pid, &bk_pid), 0);
    EXPECT_NE(seq, 0u);
    EXPECT_EQ(pri, 0);
    EXPECT_EQ(bk, 253);
    EXPECT_EQ(ulvipc_is_primary(ph), 1);
    EXPECT_EQ(ulvipc_is_backup(ph), 0);
    EXPECT_EQ(ulvipc_unbind_phandle(ph), 0);
    EXPECT_EQ(ulvipc_find_phandle(name, &found), ULVIPC_NOPHANDLE);
}

// Needs no cluster: the device path does not exist, and a hook call that tried to open it would
// end the process. The closed handle at the end confirms that the refusals came before any such
// call.
TEST(IpcNoDevice, WaitRefusesNoNameAndGeneratedNamesWithoutTheKernel)
{
    sc_close();
    setenv("QOR_DEVICE", "/nonexistent/qor", 1);
    ulvipc_phandle_t ph;
    EXPECT_EQ(ulvipc_get_phandle_wait(nullptr, &ph), ULVIPC_NOPHANDLE);
    EXPECT_EQ(ulvipc_get_phandle_wait("@0abc", &ph), ULVIPC_NOPHANDLE);
    for (auto fn : {ulvipc_find_phandle, ulvipc_phandle_backup, ulvipc_register_phandle})
        EXPECT_EQ(fn(nullptr, &ph), ULVIPC_NOPHANDLE);
    EXPECT_EQ(sys_handle, -1) << "no hook was called";
    unsetenv("QOR_DEVICE");
}

// ---- requests and replies ----

TEST_F(Ipc, RequestAndReplyBetweenTwoProcessesOnTwoNodes)
{
    // A gtest failure recorded in a forked child would not reach this process, so the child
    // answers with its exit status: 10 to 15 tell which step failed, 0 that all passed.
    Child server(c, 1, [] {
        ulvipc_phandle_t ph;
        CHILD_CHECK(ulvipc_get_phandle("ECHOSRV", &ph) == 0, 10);
        ulvipc_msg_t m;
        CHILD_CHECK(ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, -1) == 0, 11);
        CHILD_CHECK(
            m.msg_code == 0x1234 && m.msg_ver == 1 && m.usr_reason == 99 && m.msg_tag == 0xFEEDFACEull, 12);
        CHILD_CHECK(m.msg_src_nid == 0 && m.msg_des_nid == 1 && m.msg_size8 == 4, 13);
        uint64_t in[4];
        ulvipc_buff_t rb = {addr(in), 4};
        // The read returns bytes while msg_size8 counts words, so the 4 words must come back as
        // 32.
        CHILD_CHECK(ulvipc_read_request(m.msg_id, &rb, 1) == m.msg_size8 * 8, 14);
        uint64_t out[2][2] = {{~in[0], ~in[1]}, {~in[2], ~in[3]}};
        ulvipc_buff_t ob[2] = {{addr(out[0]), 2}, {addr(out[1]), 2}};
        CHILD_CHECK(ulvipc_reply(m.msg_id, 7, ob, 2) == 0, 15);
        return 0;
    });
    // A lookup made before the child has bound its name would return ULVIPC_NOPHANDLE, and the
    // request would not be sent.
    ASSERT_TRUE(c.wait("name ECHOSRV"));

    uint64_t words[4] = {1, 2, 3, 4};
    ulvipc_msg_t m;
    ASSERT_EQ(send("ECHOSRV", 0xFEEDFACEull, words, 4, &m), 0);
    EXPECT_NE(m.msg_id, 0u);
    ulvipc_msg_t r;
    ASSERT_EQ(ulvipc_listen(&r, ULVIPC_FLAG_BLOCKED, -1), 0);
    EXPECT_EQ(r.msg_id, m.msg_id);
    EXPECT_EQ(r.msg_code, 0x1234u | ULVIPC_REPLY_BIT);
    EXPECT_EQ(r.msg_tag, 0xFEEDFACEull);
    EXPECT_EQ(r.usr_reason, 7);
    EXPECT_EQ(r.sys_reason, 0);
    EXPECT_EQ(r.msg_src_nid, 1u);
    ASSERT_EQ(r.msg_size8, 4);
    // The reply was sent as 2 + 2 words and is read as 3 + 1, so the buffer borders need not
    // agree: a receives ~1, ~2, ~3 and b receives ~4, 32 bytes in all.
    uint64_t a[3], b[1];
    ulvipc_buff_t rb[2] = {{addr(a), 3}, {addr(b), 1}};
    EXPECT_EQ(ulvipc_read_reply(r.msg_id, rb, 2), 32);
    EXPECT_EQ(a[0], ~1ull);
    EXPECT_EQ(a[2], ~3ull);
    EXPECT_EQ(b[0], ~4ull);
    EXPECT_EQ(server.reap(), 0);
}

TEST_F(Ipc, ReplyReachesOnlyItsSendingThread)
{
    std::atomic<bool> bound{false};
    std::thread server([&] {
        ulvipc_phandle_t ph;
        ASSERT_EQ(ulvipc_get_phandle("TSRV", &ph), 0);
        bound = true;
        // Both requests are taken before either is answered, so two replies are outstanding at
        // once and the order of arrival cannot pair them by luck.
        ulvipc_msg_t m[2];
        for (ulvipc_msg_t &x : m)
            ASSERT_EQ(ulvipc_listen(&x, ULVIPC_FLAG_BLOCKED, -1), 0);
        // Answer in reverse order, each with its requester's tag as data.
        for (int i = 1; i >= 0; i--) {
            uint64_t tag = m[i].msg_tag;
            ulvipc_buff_t b = {addr(&tag), 1};
            // Reading with no buffers returns 0 bytes; the server needs only the tag, which came
            // with the message header.
            ASSERT_EQ(ulvipc_read_request(m[i].msg_id, nullptr, 0), 0);
            ASSERT_EQ(ulvipc_reply(m[i].msg_id, 0, &b, 1), 0);
        }
    });
    qor_test::wait_or_fail([&] { return bound.load(); }, "the server thread to bind its endpoint");

    // Neither client listens until both have sent, which keeps the two threads waiting for replies
    // at the same time.
    std::barrier sent(2);
    std::vector<ulvipc_phandle_t> endpoints(2);
    auto client = [&](int i) {
        uint64_t word = 100 + i;
        ulvipc_msg_t m, r;
        ASSERT_EQ(ulvipc_get_phandle(nullptr, &endpoints[i]), 0);
        ASSERT_EQ(send("TSRV", 100 + i, &word, 1, &m), 0);
        sent.arrive_and_wait();
        ASSERT_EQ(ulvipc_listen(&r, ULVIPC_FLAG_BLOCKED, -1), 0);
        EXPECT_EQ(r.msg_tag, 100u + i);
        uint64_t data = 0;
        ulvipc_buff_t b = {addr(&data), 1};
        EXPECT_EQ(ulvipc_read_reply(r.msg_id, &b, 1), 8);
        EXPECT_EQ(data, 100u + i);
        // Without the blocking flag the listen returns at once, so a reply meant for the other
        // thread would show up here as a 0 result.
        EXPECT_EQ(ulvipc_listen(&r, 0, 0), ULVIPC_BLOCKED) << "nothing else arrives for thread " << i;
    };
    std::thread t0(client, 0), t1(client, 1);
    t0.join();
    t1.join();
    server.join();
    EXPECT_NE(endpoints[0], endpoints[1]);
}

TEST_F(Ipc, ServerKilledTurnsOutstandingRequestsIntoErrorReplies)
{
    // The pipe tells the test that the server has taken the first request. Only then is the second
    // sent, so at the kill one request is received and the other still queued.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Child server(c, 1, [&] {
        ulvipc_phandle_t ph;
        CHILD_CHECK(ulvipc_get_phandle("KSRV", &ph) == 0, 10);
        ulvipc_msg_t m;
        CHILD_CHECK(ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, -1) == 0, 11);
        CHILD_CHECK(write(ready[1], "r", 1) == 1, 12);
        // The child stays alive but does not listen again, which leaves the second request in its
        // queue.
        pause();
        return 0;
    });
    ASSERT_TRUE(c.wait("name KSRV"));
    ulvipc_msg_t received, queued;
    ASSERT_EQ(send("KSRV", 1, nullptr, 0, &received), 0);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(send("KSRV", 2, nullptr, 0, &queued), 0);
    kill(server.pid(), SIGKILL);
    // Reaping also clears the stored pid, so the Child destructor will not signal a process that
    // is already gone; the result is 1000 + 9 = 1009.
    EXPECT_EQ(server.reap(), 1000 + SIGKILL);

    std::vector<qor_u64> tags;
    for (int i = 0; i < 2; i++) {
        ulvipc_msg_t r;
        ASSERT_EQ(ulvipc_listen(&r, ULVIPC_FLAG_BLOCKED, -1), 0);
        EXPECT_EQ(r.sys_reason, ULV_PROCESS_DOWN);
        EXPECT_EQ(r.msg_code, 0x1234u | ULVIPC_REPLY_BIT);
        EXPECT_EQ(r.msg_size8, 0);
        // The two error replies may come in either order, so the tag selects the id to compare,
        // and the tags are sorted before the final check.
        EXPECT_EQ(r.msg_id, r.msg_tag == 1 ? received.msg_id : queued.msg_id);
        tags.push_back(r.msg_tag);
    }
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<qor_u64>{1, 2}));
    ulvipc_phandle_t ph;
    // The name goes away as part of the cleanup after the server's death, so the lookup waits for
    // that event.
    EXPECT_TRUE(c.wait("unbound KSRV"));
    EXPECT_EQ(ulvipc_find_phandle("KSRV", &ph), ULVIPC_NOPHANDLE);
    close(ready[0]);
    close(ready[1]);
}

TEST(IpcNodeDown, ServerNodeDownTurnsRequestsIntoNodeDownReplies)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This cluster needs an option the shared fixture does not set, so the test builds its own and
    // closes the device itself at the end. The child is declared after the cluster and is
    // therefore killed and reaped before the cluster is destroyed.
    SimCluster c({.nodes = 0x3, .keep_procs = true});
    ASSERT_TRUE(c.start());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Child server(c, 1, [&] {
        ulvipc_phandle_t ph;
        CHILD_CHECK(ulvipc_get_phandle("DSRV", &ph) == 0, 10);
        ulvipc_msg_t m;
        CHILD_CHECK(ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, -1) == 0, 11);
        CHILD_CHECK(write(ready[1], "r", 1) == 1, 12);
        pause();
        return 0;
    });
    simtest::act_as_node(c, 0);
    ASSERT_TRUE(c.wait("name DSRV"));
    ulvipc_phandle_t to, me;
    // The handle is looked up while node 1 is still up, because it is used once more after the
    // node has gone down.
    ASSERT_EQ(ulvipc_find_phandle("DSRV", &to), 0);
    ASSERT_EQ(ulvipc_get_phandle(nullptr, &me), 0);
    ulvipc_msg_t m{};
    m.msg_code = 5;
    m.msg_tag = 77;
    ASSERT_EQ(ulvipc_request(to, &m, nullptr, 0), 0);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    ASSERT_TRUE(c.node_down(1));
    ulvipc_msg_t r;
    ASSERT_EQ(ulvipc_listen(&r, ULVIPC_FLAG_BLOCKED, -1), 0);
    EXPECT_EQ(r.sys_reason, ULVIPC_NODE_DOWN);
    EXPECT_EQ(r.msg_tag, 77u);
    EXPECT_EQ(r.msg_code, 5u | ULVIPC_REPLY_BIT);
    // The earlier request learned of the failure through a reply; a new one to the same handle is
    // refused directly by the return code.
    EXPECT_EQ(ulvipc_request(to, &m, nullptr, 0), ULVIPC_NODE_DOWN) << "the old handle of a downed node";
    sc_close();
    close(ready[0]);
    close(ready[1]);
}

TEST_F(Ipc, CancelledRequestGetsNoReply)
{
    // One variable passes the turn back and forth: the server stores the nonzero request id, the
    // test cancels and stores 0, the server replies and stores 1. This order makes sure that the
    // reply comes after the cancel.
    std::atomic<qor_u32> seen_id{0};
    std::thread server([&] {
        ulvipc_phandle_t ph;
        ASSERT_EQ(ulvipc_get_phandle("CSRV", &ph), 0);
        ulvipc_msg_t m;
        ASSERT_EQ(ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, -1), 0);
        seen_id = m.msg_id;
        qor_test::wait_or_fail([&] { return seen_id == 0; }, "the test to cancel the request");
        EXPECT_EQ(ulvipc_reply(m.msg_id, 0, nullptr, 0), 0) << "a reply to a cancelled request is dropped";
        seen_id = 1;
    });
    ASSERT_TRUE(c.wait("name CSRV"));
    ulvipc_msg_t m;
    ASSERT_EQ(send("CSRV", 9, nullptr, 0, &m), 0);
    qor_test::wait_or_fail([&] { return seen_id != 0; }, "the server to take the request");
    EXPECT_EQ(ulvipc_cancel_request(m.msg_id), 0);
    seen_id = 0;
    qor_test::wait_or_fail([&] { return seen_id != 0; }, "the server to answer the cancelled request");
    server.join();
    ulvipc_msg_t r;
    // The server has answered by now, so an empty queue means that its reply was dropped, not that
    // it is late.
    EXPECT_EQ(ulvipc_listen(&r, 0, 0), ULVIPC_BLOCKED);
}

TEST_F(Ipc, BlockingListenEndsAtItsTimeOut)
{
    ulvipc_msg_t r;
    EXPECT_EQ(ulvipc_listen(&r, 0, 0), ULVIPC_BLOCKED) << "without the blocking flag";

    // With a time-out: ULVIPC_BLOCKED once it has passed; without: the
    // message that comes.
    std::atomic<int> timed{-1}, endless{-1};
    std::thread listener([&] {
        ulvipc_phandle_t ph;
        ASSERT_EQ(ulvipc_get_phandle("LSTN", &ph), 0);
        ulvipc_msg_t m;
        timed = ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, 50);
        endless = ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, -1);
        ulvipc_reply(m.msg_id, 0, nullptr, 0);
    });
    ASSERT_TRUE(c.wait("name LSTN"));
    // The wait has a limit of its own, so a listen that ignores its time-out becomes a failed
    // check instead of a hanging test.
    bool ended = qor_test::wait_until([&] { return timed != -1; }, std::chrono::seconds(10));
    ulvipc_msg_t m;
    // In the normal case this message ends the second listen. If the first listen is still
    // waiting, it takes this message, and one more is needed before the join can finish.
    EXPECT_EQ(send("LSTN", 3, nullptr, 0, &m), 0);
    if (!ended) {
        EXPECT_EQ(send("LSTN", 4, nullptr, 0, &m), 0) << "frees a listener that missed its time-out";
    }
    listener.join();
    EXPECT_TRUE(ended) << "the blocking listen went on past its time-out";
    EXPECT_EQ(timed, ULVIPC_BLOCKED);
    EXPECT_EQ(endless, 0);
}

TEST_F(Ipc, OneWayMessage)
{
    std::atomic<bool> bound{false};
    std::thread receiver([&] {
        ulvipc_phandle_t ph;
        ASSERT_EQ(ulvipc_get_phandle("ONEWAY", &ph), 0);
        bound = true;
        ulvipc_msg_t m;
        // This variant names the endpoint to listen on instead of using the calling thread's own
        // by default.
        ASSERT_EQ(ulvipc_listen_phandle(&m, ph, ULVIPC_FLAG_BLOCKED, -1), 0);
        EXPECT_EQ(m.msg_code, 42u);
        EXPECT_EQ(m.msg_ver, 3u);
        uint64_t w = 0;
        ulvipc_buff_t b = {addr(&w), 1};
        EXPECT_EQ(ulvipc_read_request(m.msg_id, &b, 1), 8);
        EXPECT_EQ(w, 0x55u);
    });
    qor_test::wait_or_fail([&] { return bound.load(); }, "the server thread to bind its endpoint");
    ulvipc_phandle_t to;
    ASSERT_EQ(ulvipc_find_phandle("ONEWAY", &to), 0);
    uint64_t w = 0x55;
    ulvipc_buff_t b = {addr(&w), 1};
    EXPECT_EQ(ulvipc_send_msg(to, 42, 3, &b, 1, 1), 0);
    receiver.join();
    // The last argument is do_cpy; the send above passed 1, and 0 fails the assertion.
    EXPECT_QOR_PANIC(ulvipc_send_msg(to, 42, 3, &b, 1, 0), "Assertion failed: do_cpy == 1");
}

// ---- the reply-length check ----

TEST_F(Ipc, ReplyLengthIsCheckedIn64Bits)
{
    // Lengths only: the data is never read once the total is over the limit.
    static uint64_t dummy;
    // The limit is 1073741760 bytes, or 134217720 words of 8 bytes. The first pair adds up to
    // exactly that and passes; the next pair is one word more and must panic.
    const qor_u64 limit8 = 1073741760 / 8;
    ulvipc_buff_t at_limit[] = {{addr(&dummy), limit8 - 1}, {addr(&dummy), 1}};
    EXPECT_NE(ulvipc_reply(0xABCDEF, 0, at_limit, 2), 0) << "passes the check; no such request";

    const char *assertion = "Assertion failed: \\(reply64 << XCBT_ADDR_LEN_SHIFT\\) <= ULV_TOTAL_BIG_SG_MAX";
    ulvipc_buff_t over[] = {{addr(&dummy), limit8}, {addr(&dummy), 1}};
    EXPECT_QOR_PANIC(ulvipc_reply(0xABCDEF, 0, over, 2), assertion);
    // Two lengths whose 32-bit sum would wrap to 0.
    ulvipc_buff_t wrapping[] = {{addr(&dummy), 0x80000000ull}, {addr(&dummy), 0x80000000ull}};
    EXPECT_QOR_PANIC(ulvipc_reply(0xABCDEF, 0, wrapping, 2), assertion);
    // Here even a plain 64-bit sum wraps, ~0 + 2 = 1 word, and the same assertion is still
    // expected.
    ulvipc_buff_t huge[] = {{addr(&dummy), ~0ull}, {addr(&dummy), 2}};
    EXPECT_QOR_PANIC(ulvipc_reply(0xABCDEF, 0, huge, 2), assertion);
}

// ---- the hook's fatal failures ----

TEST(Hook, UnusableDeviceEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sc_close();
    setenv("QOR_DEVICE", "/nonexistent/qor", 1);
    EXPECT_EXIT(qor_krn_hook(QOR_HOOK_CLUS_MY_NODE, 0, 0, 0, 0), testing::ExitedWithCode(255),
                "qor_krn_hook:  open: No such file or directory\nqor_krn_hook: /dev/qor is inaccessible\n");
    // Removes the unusable path from the environment, which later tests in this process would
    // otherwise inherit.
    unsetenv("QOR_DEVICE");
}

TEST_F(Ipc, LostSimulatorEndsTheProcess)
{
    // This call opens the device first, so the panic below comes from an ioctl on a live
    // connection that is lost, not from a failed open.
    EXPECT_EQ(qor_krn_hook(QOR_HOOK_CLUS_MY_NODE, 0, 0, 0, 0), 0);
    EXPECT_EXIT(
        {
            c.kill();
            qor_krn_hook(QOR_HOOK_CLUS_MY_NODE, 0, 0, 0, 0);
        },
        testing::ExitedWithCode(255), "qor_krn_hook:  the ioctl failed \\(-1\\)\n");
}

TEST_F(Ipc, ConcurrentFirstHooksShareOneDevice)
{
    // No test code has opened the device yet; the barrier releases all eight threads together so
    // that they compete for the first open.
    std::barrier start(8);
    std::vector<std::thread> threads;
    std::atomic<int> nodes{0};
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            // Adds 1 for each thread that was told it is on node 0, so the total counts correct
            // answers, not nodes.
            nodes += qor_krn_hook(QOR_HOOK_CLUS_MY_NODE, 0, 0, 0, 0) == 0;
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(nodes, 8);
    // The thread that opens the device uses the anchor and the other seven connect for themselves:
    // 1 + 7 = 8.
    EXPECT_EQ(simtest::journal_count(c, "^HELLO$"), 8) << "one anchor and one connection per other thread";
}

} // namespace ulvipc_test
