// The repository server's client against the stand-in server "pr" of
// qorsim-svcd: every file-store call, the worker's send retries, a
// server that is absent, stopped or restarted, control requests and the
// state wait, forked children, and a double that sends replies shorter
// than their records or counts beyond what arrived.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pr_server.h"

namespace {

using prtest::PrDouble;
using prtest::sleeps;

class PrServer : public prtest::ServerSuite {
protected:
    static pr_error_t put(const char *name, const std::string &text)
    {
        // The count is passed by address and the call may change it, so it needs a variable of its
        // own. Callers of put see only the error code.
        qor_u32 count = (qor_u32)text.size();
        return pr_write_file(name, text.data(), &count, 0, 0);
    }
    static std::string get(const char *name, pr_error_t *err = nullptr, qor_u32 room = 4096)
    {
        // The count goes in as the room in the buffer and comes back as the bytes read, which is
        // where the text is cut. A failed read returns an empty string, just like an empty file,
        // so a caller that must tell them apart passes err.
        std::string buf(room, '\0');
        qor_u32 count = room;
        pr_error_t e = pr_read_file(name, buf.data(), &count, 0, nullptr, nullptr);
        if (err != nullptr)
            *err = e;
        return e == PR_SUCCESS ? buf.substr(0, count) : std::string();
    }
};

TEST_F(PrServer, FileStoreCalls)
{
    ASSERT_EQ(put("f1", "hello"), PR_SUCCESS);
    qor_u32 count = 3, len = 0;
    // The file held 5 bytes and gets 3 more, so the new length is 8.
    ASSERT_EQ(pr_append_file("f1", "abc", &count, &len, 1), PR_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(len, 8u) << "appended at the end whatever the position";
    count = 2;
    // Two bytes at position 0 replace "he" and the other six stay as they are.
    ASSERT_EQ(pr_write_file("f1", "HE", &count, 0, 1), PR_SUCCESS);
    EXPECT_EQ(get("f1"), "HElloabc");

    std::string buf(16, '\0');
    count = 4;
    // The state and node start at values the server does not return here, so a call that left them
    // unset would fail the checks. Reading 4 bytes from position 2 of "HElloabc" gives "lloa".
    int state = -1;
    node_t nid = 99;
    ASSERT_EQ(pr_read_file("f1", buf.data(), &count, 2, &state, &nid), PR_SUCCESS);
    EXPECT_EQ(buf.substr(0, count), "lloa");
    EXPECT_EQ(state, PR_STATE_ON_ADMIN_VOL);
    EXPECT_EQ(nid, 0);
    // The count is set again before each call because the previous one may have changed it.
    count = 4;
    EXPECT_EQ(pr_read_file("f1", nullptr, &count, 0, nullptr, nullptr), PR_SUCCESS)
        << "no buffer: nothing copied";

    ASSERT_EQ(pr_get_length("f1", &len), PR_SUCCESS);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(pr_fsync_file("f1"), PR_SUCCESS);
    EXPECT_EQ(pr_copy_file("f1", "f2"), PR_SUCCESS);
    EXPECT_EQ(pr_rename_file("f2", "f3"), PR_SUCCESS);
    EXPECT_EQ(get("f3"), get("f1"));
    // Rolling moves the text to f3.0, which is then removed, so that the calls below meet a name
    // that no longer exists.
    EXPECT_EQ(pr_roll_file("f3", 2), PR_SUCCESS);
    EXPECT_EQ(get("f3.0"), get("f1"));
    EXPECT_EQ(pr_remove_file("f3.0"), PR_SUCCESS);
    pr_error_t err;
    get("f3.0", &err);
    EXPECT_EQ(err, PR_INVAL_NAME);
    EXPECT_EQ(pr_remove_file("f3.0"), PR_INVAL_NAME);
    // No recorded sleep means that no send had to be repeated.
    EXPECT_TRUE(sleeps::taken().empty());
}

// Names beyond 254 characters are refused before anything is sent.
TEST_F(PrServer, OverLongNamesAreNotSent)
{
    std::string name(PR_MAX_NAME_LEN + 1, 'n');
    // A missing file gives PR_INVAL_NAME too, so the error alone does not show where a name was
    // refused. The unchanged number of sends shows that it happened in this process.
    int before = sends();
    qor_u32 count = 1, len;
    EXPECT_EQ(pr_read_file(name.c_str(), nullptr, &count, 0, nullptr, nullptr), PR_INVAL_NAME);
    EXPECT_EQ(pr_write_file(name.c_str(), "x", &count, 0, 0), PR_INVAL_NAME);
    // The target name is checked as well as the source.
    EXPECT_EQ(pr_copy_file("ok", name.c_str()), PR_INVAL_NAME);
    EXPECT_EQ(pr_roll_file(name.c_str(), 1), PR_INVAL_NAME);
    EXPECT_EQ(pr_get_length(name.c_str(), &len), PR_INVAL_NAME);
    EXPECT_EQ(sends(), before);
    // 254 characters is the longest name accepted, so this one has to reach the server.
    ASSERT_EQ(put(std::string(PR_MAX_NAME_LEN, 'n').c_str(), "254"), PR_SUCCESS);
}

TEST_F(PrServer, NoServerEndpoint)
{
    // The first read may still use a cached handle, which costs one send and drops the handle. The
    // second has no handle left and finds no name to look up, so it sends nothing. SetUp starts
    // the server again for the next test.
    stop_server();
    int before = sends();
    pr_error_t err;
    get("any", &err);
    EXPECT_EQ(err, PR_EIO);
    EXPECT_LE(sends() - before, 1) << "at most the one send that finds the cached handle gone";
    before = sends();
    get("any", &err);
    EXPECT_EQ(err, PR_EIO);
    EXPECT_EQ(sends(), before) << "nothing sent without an endpoint";
    // Control requests report the absent server by a code of their own, while the file calls above
    // give the general PR_EIO.
    EXPECT_EQ(pr_get_state(), PR_STATE_NO_SVR);
    EXPECT_EQ(pr_stop(), PR_NO_SVR);
    EXPECT_EQ(pr_transition_to_ide(), PR_NO_SVR);
    EXPECT_EQ(pr_sync_ide(), PR_NO_SVR);
    // A missing endpoint fails at once; the 5 s pauses are kept for sends that fail.
    EXPECT_TRUE(sleeps::taken().empty());
}

// The counter lives across requests: 7 sends and six 5 s pauses, then a
// single send per request until one succeeds.  The faults fail only this
// node's sends: the daemons on node 0 send "pr" their own wake-ups when a
// setting changes, and one of those must not use up a counted failure.
TEST_F(PrServer, FailingSendsRetryThenTrySingly)
{
    ASSERT_EQ(put("retry", "r"), PR_SUCCESS) << "the handle is known";
    // The count of 8 covers the first request's 7 sends and the single send of the second. The
    // third request then meets no fault.
    ASSERT_TRUE(c->ctl_ok("fault ipc pr --send-fail 52 --count 8 --from-node 1"));
    int before = sends();
    pr_error_t err;
    get("retry", &err);
    EXPECT_EQ(err, PR_EIO);
    EXPECT_EQ(sends() - before, 7);
    // Six pauses lie between seven sends. They are recorded and not slept, so the 30 s pass only
    // on the fake clock.
    EXPECT_EQ(sleeps::taken(), std::vector<qor_u32>(6, 5000));
    sleeps::clear();
    before = sends();
    get("retry", &err);
    EXPECT_EQ(err, PR_EIO);
    EXPECT_EQ(sends() - before, 1);
    EXPECT_TRUE(sleeps::taken().empty());
    EXPECT_EQ(get("retry", &err), "r");
    EXPECT_EQ(err, PR_SUCCESS) << "the fault is used up";
    // One failure is enough to tell the two modes apart. With the counter reset, the request
    // pauses once and succeeds on its second send; with the old counter it would have given up
    // after the first.
    ASSERT_TRUE(c->ctl_ok("fault ipc pr --send-fail 52 --count 1 --from-node 1"));
    sleeps::clear();
    EXPECT_EQ(get("retry", &err), "r") << "the counter was reset by the success";
    EXPECT_EQ(sleeps::taken(), std::vector<qor_u32>{5000});
}

// The cached handle is dropped when its server is gone, so a server that
// came back under a new handle is reached by the same process.
TEST_F(PrServer, RestartedServerIsReached)
{
    // This write makes the process cache the handle of the server that is about to stop.
    ASSERT_EQ(put("again", "before"), PR_SUCCESS);
    stop_server();
    start_server();
    pr_error_t err;
    EXPECT_EQ(get("again", &err), "before");
    EXPECT_EQ(err, PR_SUCCESS);
    EXPECT_EQ(pr_get_state(), PR_STATE_ON_ADMIN_VOL);
    // The read above has already fetched a new handle, so the state request after it proves
    // nothing about stale ones. A second restart makes the control path meet a stale handle by
    // itself.
    stop_server();
    start_server();
    EXPECT_EQ(pr_get_state(), PR_STATE_ON_ADMIN_VOL) << "a control request after a restart";
}

TEST_F(PrServer, StopResults)
{
    // A stop counts as done when the server goes away without an answer, so a reply is the failure
    // here. The server keeps running, as the successful pr_stop below shows.
    EXPECT_EQ(pr_stop_on_node(1), PR_EIO) << "a server that replies";
    EXPECT_EQ(pr_stop(), PR_SUCCESS) << "the server ends without replying";
    // Without this wait the next stop could still find the name bound.
    ASSERT_TRUE(c->wait("unbound pr"));
    EXPECT_EQ(pr_stop(), PR_NO_SVR);
}

TEST_F(PrServer, StateAndTransitions)
{
    // 99 is not a node of this cluster, so the 0 must have come from the reply.
    node_t nid = 99;
    EXPECT_EQ(pr_get_state_node(&nid), PR_STATE_ON_ADMIN_VOL);
    EXPECT_EQ(nid, 0);
    EXPECT_EQ(pr_transition_to_ide(), PR_SUCCESS);
    EXPECT_EQ(pr_get_state(), PR_STATE_ON_IDE);
    EXPECT_EQ(pr_sync_ide(), PR_SUCCESS);
    EXPECT_EQ(pr_transition_to_admin_vol(), PR_SUCCESS);
    EXPECT_EQ(pr_get_state(), PR_STATE_ON_ADMIN_VOL);
}

TEST_F(PrServer, WaitForAState)
{
    int s = -1;
    int before = sends();
    // State 1 is refused before anything is sent, so s keeps its -1.
    EXPECT_EQ(pr_wait_ready_state(1, &s, 0), 0);
    EXPECT_EQ(s, -1) << "an unknown state is refused unread";
    EXPECT_EQ(sends(), before);

    // The server stays in state 2 while the call waits for 3, so the wait has to run out. It
    // returns 0 but still leaves the last state it read in s.
    ASSERT_TRUE(c->ctl_ok("svc set pr state 2"));
    EXPECT_EQ(pr_wait_ready_state(3, &s, 0), 0);
    EXPECT_EQ(s, PR_STATE_ON_IDE);
    EXPECT_EQ(sends() - before, 5) << "the state is read 5 times in 25 s";
    // Five reads have four pauses between them, 4 x 5000 ms. The library's clock moves only by
    // recorded sleeps, so the test itself takes no such time.
    EXPECT_EQ(sleeps::taken(), std::vector<qor_u32>(4, 5000)) << "about 20 s";

    sleeps::clear();
    // State 2 already counts as ready here, so the call returns without a pause.
    EXPECT_EQ(pr_wait_ready(&s), 1);
    EXPECT_EQ(s, PR_STATE_ON_IDE);
    EXPECT_TRUE(sleeps::taken().empty());
}

TEST_F(PrServer, AdminVolumeNode)
{
    // The process id in the name keeps test runs on one machine apart. The file does not exist
    // yet, which is the case where the setup answers 0.
    std::string path =
        std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/pr_vvadmin." + std::to_string(getpid());
    pr_set_vvadmin_path(path.c_str());
    EXPECT_EQ(pr_vv_setup(), 0);
    {
        // The stream lives for this one statement, so the file is written and closed before the
        // setup looks again.
        std::ofstream(path).put('x');
    }
    EXPECT_EQ(pr_vv_setup(), 1);
    unlink(path.c_str());
    // Takes the override back before the local path string goes away.
    pr_set_vvadmin_path(nullptr);
}

// ---- forked children ----

// Runs body in a child (output to a file); its exit status, or 1000 + the
// signal; -1 when it did not end within the limit (it is killed).
int run_child(const std::function<int()> &body, std::string *output)
{
    std::string out =
        std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/pr_child." + std::to_string(getpid());
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        // Neither _exit nor a death by signal flushes stdio buffers. Unbuffered output makes sure
        // that the last words before an abort reach the file.
        setvbuf(stdout, nullptr, _IONBF, 0);
        // Leaves without running the exit handlers and the rest of the test program that the child
        // inherited.
        _exit(body());
    }
    int st = 0;
    // This is real time on the system's steady clock, not the fake clock the library is given.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // With WNOHANG the call returns 0 while the child is still running, so the loop can watch the
    // limit between short sleeps.
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            // A killed child still has to be waited for, or it would stay behind as a zombie.
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream f(out);
    std::stringstream s;
    s << f.rdbuf();
    *output = s.str();
    unlink(out.c_str());
    // Exit statuses end at 255, so the two ranges cannot meet: an abort, signal 6, gives 1006.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
}

TEST_F(PrServer, ForkedChildren)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a multi-threaded fork";
#endif
    ASSERT_EQ(put("forked", "child"), PR_SUCCESS);
    std::string out;
    int rc = run_child(
        [] {
            // A fork copies only the calling thread, so the parent's worker does not exist in the
            // child until this call starts one.
            pr_init();
            pr_error_t err;
            // Adding 10 keeps a failure apart from 0 and carries the error code out in the exit
            // status.
            return get("forked", &err) == "child" ? 0 : 10 + err;
        },
        &out);
    EXPECT_EQ(rc, 0) << "a child that runs pr_init has its own worker: " << out;

    rc = run_child(
        [] {
            // Here the child skips pr_init although the parent had called it. Without a worker the
            // request would wait with nobody to serve it, so the library has to stop on its
            // assertion instead.
            pr_error_t err;
            get("forked", &err);
            return 0;
        },
        &out);
    EXPECT_NE(rc, -1) << "a child without pr_init waited for ever";
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("Assertion failed: mod_init == 1"), std::string::npos) << out;

    EXPECT_EQ(get("forked"), "child") << "the parent's worker still serves";
}

// ---- replies no sound server sends ----

TEST_F(PrServer, MalformedRepliesFailTheExchange)
{
    // The name has to be free before the double can bind it.
    stop_server();
    {
        PrDouble d([](qor_u32 code, const std::vector<uint8_t> &) {
            pr_read_file_msg_reply_t r = {};
            // Message codes on the wire count from PRCMD_LOOKUP_TABLE, so it is subtracted before
            // the comparison.
            if (code == PRCMD_READ_FILE - PRCMD_LOOKUP_TABLE) {
                r.count = 1000; // 8 bytes follow
                return prtest::bytes_of(r, "dddddddd");
            }
            // This reply is well formed. It shows that the client still completes an exchange
            // after the two bad ones.
            if (code == PRCMD_GET_LENGTH - PRCMD_LOOKUP_TABLE)
                return std::vector<uint8_t>(8, 0); // whole: error 0, len 0
            return std::vector<uint8_t>();         // empty: shorter than any record
        });
        ASSERT_TRUE(d.bound());
        testing::internal::CaptureStdout();
        pr_error_t err;
        get("x", &err);
        EXPECT_EQ(err, PR_EIO) << "a count beyond the bytes that arrived";
        qor_u32 count = 1;
        EXPECT_EQ(pr_write_file("x", "y", &count, 0, 0), PR_EIO) << "no reply data at all";
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("PR client: read reply counts 1000 bytes, 8 arrived\n"), std::string::npos)
            << printed;
        // The 7 has to be overwritten by the zero length in the reply.
        qor_u32 len = 7;
        EXPECT_EQ(pr_get_length("x", &len), PR_SUCCESS);
        EXPECT_EQ(len, 0u);
    }
    {
        // The previous double was destroyed at the end of its block, which joined its thread and
        // released the name for this one.
        PrDouble d([](qor_u32, const std::vector<uint8_t> &) {
            return std::vector<uint8_t>(8, 0); // half a read reply
        });
        ASSERT_TRUE(d.bound());
        testing::internal::CaptureStdout();
        pr_error_t err;
        get("x", &err);
        EXPECT_EQ(err, PR_EIO) << "a reply shorter than its record";
        std::string printed = testing::internal::GetCapturedStdout();
        // 8 bytes are just half of the 16-byte record, so the client must not read fields from it.
        EXPECT_NE(printed.find("PR client: reply to message 15 holds 8 bytes, expected 16\n"),
                  std::string::npos)
            << printed;
    }
    {
        PrDouble d([](qor_u32, const std::vector<uint8_t> &) {
            pr_read_file_msg_reply_t r = {};
            // All 8 bytes do arrive, so the reply itself is valid. It only holds more than the
            // caller's room of 3, and the copy must stop there.
            r.count = 8;
            return prtest::bytes_of(r, "01234567");
        });
        ASSERT_TRUE(d.bound());
        EXPECT_EQ(get("x", nullptr, 3), "012") << "never more than asked for";
    }
}

} // namespace

namespace {

// The append's message: append 1 and position 0 whatever the file holds,
// then the data.
TEST_F(PrServer, AppendSendsAppendAtPositionZero)
{
    stop_server();
    // Declared outside the block because the double's thread fills it. The end of the block joins
    // that thread, so the checks below read it without a lock.
    std::vector<uint8_t> seen;
    {
        PrDouble d([&](qor_u32 code, const std::vector<uint8_t> &req) {
            if (code == PRCMD_WRITE_FILE - PRCMD_LOOKUP_TABLE)
                seen = req;
            // 42 is unrelated to the 3 bytes sent, so finding it in len proves that the length
            // comes from the reply and is not worked out by the client.
            pr_write_file_msg_reply_t r = {PR_SUCCESS, 3, 42};
            return prtest::bytes_of(r);
        });
        ASSERT_TRUE(d.bound());
        qor_u32 count = 3, len = 0;
        ASSERT_EQ(pr_append_file("log", "abc", &count, &len, 1), PR_SUCCESS);
        EXPECT_EQ(len, 42u);
    }
    // Requests travel in units of 8 bytes, so padding may follow the data and the size is checked
    // as a minimum.
    ASSERT_GE(seen.size(), sizeof(pr_write_file_msg_t) + 3);
    pr_write_file_msg_t m;
    memcpy(&m, seen.data(), sizeof(m));
    EXPECT_STREQ(m.fname, "log");
    EXPECT_EQ(m.append, 1);
    EXPECT_EQ(m.pos, 0u);
    EXPECT_EQ(m.count, 3u);
    EXPECT_EQ(m.sync_when_done, 1);
    // The data starts directly behind the record, and its length is the count checked above.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(seen.data()) + sizeof(m), 3), "abc");
}

} // namespace
