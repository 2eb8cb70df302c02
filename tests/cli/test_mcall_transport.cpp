// The management-call transport through the simulator, against servers of
// the test process: the request as it travels, replies longer and shorter
// than the buffer, every transport error, the fatal mismatches, the retry
// helpers, and many threads calling at once.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qor_test_death.h"
#include "cli_seam.h"
#include "mcall_server.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_status.h"
#include "qor_textxlat.h"
#include "qorsim/mcall.h"
#include "qorsim/sim_cluster.h"

namespace {

using clitest::answer;
using clitest::Reply;
using clitest::Request;
using clitest::Server;

// Filled by record_sleep in the order in which the client asks to sleep. It is a plain vector
// without a lock, so only one thread at a time may run code that sleeps through the hook.
std::vector<time_t> sleeps;
void record_sleep(time_t s)
{
    sleeps.push_back(s);
}

// Every test gets a cluster of its own, and the servers are objects that the test creates by name.
// A test that creates no server therefore sees a missing endpoint.
class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The threadsafe style runs the test binary again for each death test, so the child passes
        // through SetUp and gets its own cluster instead of inheriting forked threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(c.start());
        sc_close();
        // The path belongs to the cluster just started, so it can only be set after start().
        setenv("QOR_DEVICE", c.device(0).c_str(), 1);
        sleeps.clear();
        cli_set_sleep(record_sleep);
    }
    void TearDown() override
    {
        // The hook outlives the fixture, so it is taken out here; otherwise later tests would go
        // on recording into sleeps.
        cli_set_sleep(nullptr);
        sc_close();
    }

    // The caller owns the buffer and releases it with mcall_free. Its mc_bufsize comes out as
    // 1152, which the size checks below rely on.
    static mcall_t *ping_buffer() { return static_cast<mcall_t *>(mcall_alloc(MC_PING, sizeof(mcping_t))); }

    qorsim::SimCluster c{{.nodes = 0x3, .in_process = true}};
};

// Expected messages take their wording from the same table as the client, so the tests pin down
// the text around it and not the wording itself.
std::string text_of(status_t s)
{
    return findtext(texlat, s);
}

// ---- the request and the reply ----

TEST_F(Transport, RequestTravelsInWholeBlocksWithTheBufferAsTag)
{
    Server s("QORMCAL", clitest::ping_handler());
    mcall_t *m = ping_buffer();
    // 1148 is deliberately not a multiple of 64. It rounds up to 18 blocks, which is 1152 bytes or
    // 144 units of eight, and still fits the buffer.
    m->mc_size = 1148;
    strcpy(m->mc_ertxt, "stale text");
    m->mc_errinfo.code = static_cast<err_type_t>(32);
    m->mc_errinfo.parms.count = 1;
    // Taken before the call, because qorcall receives the address of m and may put another buffer
    // there.
    const qor_u64 tag = clitest::addr(m);
    ASSERT_EQ(qorcall(&m), 0);
    EXPECT_EQ(((mcping_t *)m)->mp_version, MCALL_VERSION);
    EXPECT_EQ(m->mc_size, 1152u) << "the reply header";

    std::vector<Request> got = s.received();
    ASSERT_EQ(got.size(), 1u);
    const ulvipc_msg_t &msg = got[0].msg;
    EXPECT_EQ(msg.msg_code, (qor_u32)MC_PING);
    EXPECT_EQ(msg.msg_ver, 1220u);
    EXPECT_EQ(msg.msg_size8, 144) << "1148 bytes travel as 1152";
    EXPECT_EQ(msg.usr_reason, 1152) << "the room for the reply";
    EXPECT_EQ(msg.msg_tag, tag);
    const mcall_t *sent = got[0].hdr();
    ASSERT_NE(sent, nullptr);
    EXPECT_STREQ(sent->mc_ertxt, "") << "the error text is emptied before sending";
    EXPECT_EQ((int)sent->mc_errinfo.code, 0);
    EXPECT_EQ(sent->mc_errinfo.parms.count, 0);
    mcall_free(m);
}

TEST_F(Transport, LongerReplyGrowsTheBufferShorterOneKeepsIt)
{
    // The two lengths lie on either side of the client's buffers: 4096 is more than the first call
    // has room for, 1216 is less than the 2048 of the second.
    Server s("MCHDLR", [](const Request &r) {
        const mcall_t *h = r.hdr();
        size_t len = h->mc_opcode == MC_VERSIONS ? 4096 : 1216;
        Reply rep = answer(r, 0, len);
        mcall_t *out = reinterpret_cast<mcall_t *>(rep.data.data());
        out->mc_bufsize = 99999;  // the server's idea; the client keeps its own
        rep.data[len - 1] = 0x5A; // the last byte of the reply
        return rep;
    });
    mcall_t *m = static_cast<mcall_t *>(mcall_alloc(MC_VERSIONS, 1148));
    ASSERT_EQ(qorcall(&m), 0);
    // The new size is the length of the reply that arrived, not the 99999 written in its header.
    EXPECT_EQ(m->mc_bufsize, 4096u);
    EXPECT_EQ(m->mc_size, 4096u);
    EXPECT_EQ(((uint8_t *)m)[4095], 0x5A);
    mcall_free(m);

    m = static_cast<mcall_t *>(mcall_alloc(MC_GETUSERS, 2048));
    // Kept to compare addresses afterwards: growing may move the buffer, a reply that fits must
    // not.
    mcall_t *before = m;
    ASSERT_EQ(qorcall(&m), 0);
    EXPECT_EQ(m, before) << "a shorter reply keeps the buffer";
    // Neither the reply's 1216 bytes nor its claimed 99999 may replace the real capacity, or later
    // size checks would work with a wrong limit.
    EXPECT_EQ(m->mc_bufsize, 2048u);
    EXPECT_EQ(((uint8_t *)m)[1215], 0x5A);
    mcall_free(m);
}

// A grown buffer is not a whole number of 64-byte blocks; sent again as a
// request, its last block must not carry bytes from beyond the buffer.
TEST_F(Transport, RequestFromAGrownBufferStaysInsideIt)
{
    // 4104 is 64 blocks of 64 bytes plus 8, so the buffer grown by the first call ends eight bytes
    // into its 65th block.
    Server s("MCHDLR",
             [](const Request &r) { return answer(r, 0, r.hdr()->mc_opcode == MC_VERSIONS ? 4104 : 0); });
    mcall_t *m = static_cast<mcall_t *>(mcall_alloc(MC_VERSIONS, 1148));
    ASSERT_EQ(qorcall(&m), 0);
    ASSERT_EQ(m->mc_bufsize, 4104u);
    // Marks the payload up to the buffer's last byte, so that the end of the real data can be told
    // from the padding in the received request.
    memset(reinterpret_cast<char *>(m) + sizeof(mcall_t), 0x77, 4104 - sizeof(mcall_t));
    m->mc_opcode = MC_GETUSERS;
    m->mc_size = 4104;
    ASSERT_EQ(qorcall(&m), 0);
    std::vector<Request> got = s.received();
    ASSERT_EQ(got.size(), 2u);
    // 65 whole blocks make 4160 bytes. Byte 4103 is the last one of the buffer, and the 56 bytes
    // after it must be zeros supplied by the transport.
    ASSERT_EQ(got[1].data.size(), 4160u);
    EXPECT_EQ(got[1].data[4103], 0x77);
    for (size_t i = 4104; i < 4160; i++)
        ASSERT_EQ(got[1].data[i], 0) << "byte " << i;
    mcall_free(m);
}

// ---- failures ----

struct FailureCase {
    const char *what;
    std::function<Reply(const Request &)> handler; // nullptr: no server
    const char *fault;                             // control command before the call
    status_t status;
    // Zero where the status came from the server. A nonzero code also makes the loop check the one
    // parameter stored with it.
    int errcode;
    std::string ertxt;
};

TEST_F(Transport, TransportFailuresAndServerStatuses)
{
    // The first four cases fail in the transport and carry an error code; the last two deliver a
    // status chosen by the server. A status without data brings no header, so the client has to
    // fill in the status and the text itself.
    const FailureCase cases[] = {
        {"endpoint not found", nullptr, nullptr, ULVIPC_NOPHANDLE, 44,
         "Could not find request handler: " + text_of(ULVIPC_NOPHANDLE) + "\n"},
        {"send failed", clitest::ping_handler(), "fault ipc QORMCAL --send-fail 141 --count 1",
         ULVIPC_SEND_LM, 45, "ulvipc_request failed: " + text_of(ULVIPC_SEND_LM) + "\n"},
        {"queue full", clitest::ping_handler(), "fault ipc QORMCAL --queue-full 1", ULVIPC_QUEUE_FULL, 45,
         "ulvipc_request failed: " + text_of(ULVIPC_QUEUE_FULL) + "\n"},
        {"server gone while handling",
         [](const Request &) {
             // The server's thread ends with the request unanswered, so the client must be woken
             // by the loss of its partner and not by a reply.
             return Reply{Reply::EXIT_THREAD, 0, {}};
         },
         nullptr, ULV_PROCESS_DOWN, 48, "Orvan IPC transport error: " + text_of(ULV_PROCESS_DOWN) + "\n"},
        {"status without data",
         [](const Request &) {
             return Reply{Reply::REPLY, 5, {}};
         },
         nullptr, 5, 0, "Orvan IPC user transport error: 5"},
        {"the server's status and text", [](const Request &r) { return answer(r, 17, 0, "disk busy\n"); },
         nullptr, 17, 0, "disk busy\n"},
    };
    for (const FailureCase &fc : cases) {
        SCOPED_TRACE(fc.what);
        // Lives for one round only, so the name QORMCAL is free again when the next case starts
        // its server.
        std::unique_ptr<Server> s;
        if (fc.handler)
            s = std::make_unique<Server>("QORMCAL", fc.handler);
        // The fault is armed just before the single call. The limits of one in the commands let
        // that call use it up, so the next case starts without it.
        if (fc.fault) {
            ASSERT_TRUE(c.ctl_ok(fc.fault));
        }
        mcall_t *m = ping_buffer();
        m->mc_status = 77; // stale, from an earlier reply
        EXPECT_EQ(qorcall(&m), fc.status);
        EXPECT_EQ(m->mc_status, fc.status);
        EXPECT_EQ((int)m->mc_errinfo.code, fc.errcode);
        EXPECT_EQ(std::string(m->mc_ertxt), fc.ertxt);
        if (fc.errcode) {
            EXPECT_EQ(m->mc_errinfo.parms.count, 1);
            // The parameter keeps at most 63 characters of the status text, while mc_ertxt carries
            // it in full; a longer text is cut, not rejected.
            EXPECT_EQ(std::string(m->mc_errinfo.parms.parm[0].value), text_of(fc.status).substr(0, 63));
        }
        EXPECT_EQ(m->mc_bufsize, 1152u);
        mcall_free(m);
        /* Every reply taken was consumed, one without data too. */
        long long held = -1;
        // held starts at -1 so that a status without the field cannot pass for zero messages.
        EXPECT_TRUE(qorsim::json_int(c.ctl("status"), "messages", &held));
        EXPECT_EQ(held, 0) << "a reply is still held by the simulator";
    }
}

TEST_F(Transport, OpcodeWithoutServerLeavesTheHeaderUntouched)
{
    for (unsigned op : {691u, 692u, 909u, 0u}) {
        mcall_t *m = static_cast<mcall_t *>(mcall_alloc(op, sizeof(mcall_t)));
        strcpy(m->mc_ertxt, "kept");
        m->mc_status = 3;
        m->mc_errinfo.code = static_cast<err_type_t>(27);
        // A copy of the whole buffer, taken after the stale values are set. Comparing all of it
        // shows that this failure comes before the step that empties the error text for sending.
        std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(m),
                                    reinterpret_cast<uint8_t *>(m) + m->mc_bufsize);
        EXPECT_EQ(qorcall(&m), TE_FAIL) << "opcode " << op;
        EXPECT_EQ(memcmp(m, before.data(), before.size()), 0) << "opcode " << op;
        mcall_free(m);
    }
}

// A failed listen withdraws the request: its reply must not be taken for
// the reply of the thread's next call on the same buffer.  The server holds
// the first request until the client's listen has failed.
TEST_F(Transport, FailedListenWithdrawsTheRequest)
{
    // Holds back the first reply until the client has given up on it, which makes the late arrival
    // certain instead of a matter of timing.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> n{0};
    Server s("QORMCAL", [&](const Request &r) {
        // Only the first request waits. The running number goes back as mp_version, so a reply
        // tells which request it answers: 1 would be the withdrawn one, 2 the second.
        if (++n == 1)
            opened.wait();
        Reply rep = answer(r, 0, sizeof(mcping_t));
        (reinterpret_cast<mcping_t *>(rep.data.data()))->mp_version = static_cast<qor_u32>(n.load());
        return rep;
    });
    // The fault below strikes a single listen. The server must already be parked in its own, or it
    // could use up the fault meant for the client.
    ASSERT_TRUE(c.wait("parked 1")) << "the server listens";
    ASSERT_TRUE(c.ctl_ok("fault hook 111 --result 132 --count 1"));
    mcall_t *m = ping_buffer();
    EXPECT_EQ(qorcall(&m), ULVIPC_BADARG);
    EXPECT_EQ((int)m->mc_errinfo.code, 46);
    EXPECT_EQ(std::string(m->mc_ertxt), "ulvipc_listen failed: " + text_of(ULVIPC_BADARG) + "\n");
    // Opened only after the failed call has returned. The next call uses the same buffer and hence
    // the same tag, so the tag alone could not tell the old reply from the new one.
    gate.set_value();
    ASSERT_EQ(qorcall(&m), 0);
    EXPECT_EQ(((mcping_t *)m)->mp_version, 2u) << "the reply of the second request";
    mcall_free(m);
}

TEST_F(Transport, FatalReplies)
{
    // A bare status 5 is simply returned, as the failure table shows, but a bare TE_INVALID ends
    // the process. The server is created inside the statement because that runs in the child.
    EXPECT_QOR_PANIC(
        {
            Server s("QORMCAL", [](const Request &) { return Reply{Reply::REPLY, TE_INVALID, {}}; });
            mcall_t *m = ping_buffer();
            qorcall(&m);
        },
        "QORMCAL has a different mcall version than we do!");
    EXPECT_QOR_PANIC(
        {
            mcall_t **none = nullptr;
            qorcall(none);
        },
        "hdr != NULL && \\*hdr != NULL");
    // 1000 is less than the header alone, so there is no complete request to send. The expected
    // texts are regular expressions, hence the escaped parentheses and star.
    EXPECT_QOR_PANIC(
        {
            mcall_t *m = ping_buffer();
            m->mc_size = 1000;
            qorcall(&m);
        },
        "mc->mc_size >= sizeof \\(mcall_t\\)");
    // 1200 bytes are claimed in a buffer of 1152, so sending them would read beyond its end.
    EXPECT_QOR_PANIC(
        {
            mcall_t *m = ping_buffer();
            m->mc_size = 1200;
            qorcall(&m);
        },
        "mc->mc_bufsize >= mc->mc_size");
}

// A message that is not this call's reply reaches the waiting thread: a
// request sent to its endpoint, or a reply with another tag.
TEST_F(Transport, MismatchedReplyIsFatal)
{
    // The first case has both a wrong code and a wrong tag and must stop at the code, which is
    // compared first. The second has the right code, so that only the tag can fail.
    struct {
        qor_u32 code;
        qor_u64 tag;
        const char *assertion;
    } cases[] = {
        {0x1234, 0, "msg.msg_code == \\(mc->mc_opcode \\| ULVIPC_REPLY\\)"},
        {MC_PING | ULVIPC_REPLY_BIT, 0xDEAD, "msg.msg_tag == \\(qor_uintptr\\)mc"},
    };
    for (const auto &k : cases) {
        EXPECT_QOR_PANIC(
            {
                ulvipc_phandle_t me;
                ulvipc_get_phandle("CLIENT", &me);
                Server s("QORMCAL", [&](const Request &) {
                    // The handler reaches the client through the name CLIENT, which the calling
                    // thread takes before the server starts.
                    ulvipc_phandle_t to;
                    ulvipc_find_phandle("CLIENT", &to);
                    ulvipc_msg_t foreign;
                    memset(&foreign, 0, sizeof(foreign));
                    foreign.msg_code = k.code;
                    foreign.msg_tag = k.tag;
                    ulvipc_request(to, &foreign, nullptr, 0);
                    // No proper reply follows, so the foreign message is the only one that can
                    // wake the client.
                    return Reply{Reply::NO_REPLY, 0, {}};
                });
                mcall_t *m = ping_buffer();
                qorcall(&m);
            },
            k.assertion);
    }
}

// A thread obtains its own endpoint once, not at every call.
TEST_F(Transport, AThreadAsksForItsEndpointOnce)
{
    Server s("QORMCAL", clitest::ping_handler());
    // Counts journal entries by their "seq" keys, one for each entry. The high limit keeps the
    // listing from being cut short, which would hide lookups.
    auto lookups = [this] {
        std::string j = c.ctl("journal --name '^hook 81$' --limit 100000");
        size_t n = 0;
        for (size_t at = j.find("\"seq\""); at != std::string::npos; at = j.find("\"seq\"", at + 1))
            n++;
        return n;
    };
    size_t before = lookups();
    // A new thread has no endpoint yet, whatever the main thread has done before, so its three
    // calls may add one lookup at most.
    std::thread([] {
        mcall_t *m = ping_buffer();
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(qorcall(&m), 0);
        mcall_free(m);
    }).join();
    EXPECT_LE(lookups() - before, 1u) << "the endpoint was asked for at each call";
}

// ---- the ping ----

TEST_F(Transport, PingChecksTheVersion)
{
    {
        // Each block ends its server before the next one takes the name. After the second block
        // none is left, which sets up the failing ping at the end.
        Server s("QORMCAL", clitest::ping_handler(1220));
        EXPECT_EQ(mc_ping(), 0);
    }
    {
        Server s("QORMCAL", clitest::ping_handler(1219));
        testing::internal::CaptureStderr();
        // The call itself succeeds here; it is mc_ping that compares the versions and turns 1219
        // into TE_INVALID.
        EXPECT_EQ(mc_ping(), TE_INVALID);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "qormcall MC_PING reports version 1219, but I was compiled with version 1220\n");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(mc_ping(), ULVIPC_NOPHANDLE);
    // Two newlines end the output: the error text brings its own and mc_ping adds another.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "qormcall MC_PING function failed --\nCould not find request "
              "handler: " +
                  text_of(ULVIPC_NOPHANDLE) + "\n\n");
}

// A server's error text without a terminator is printed within its field,
// never past it (the rest of the reply, then the heap, would follow).
TEST_F(Transport, PingPrintsAnUnterminatedErrorTextWithinItsField)
{
    Server s("QORMCAL", [](const Request &r) {
        Reply rep = answer(r, TE_FAIL, sizeof(mcping_t));
        // Fills everything from the error text to the end of the reply, leaving no zero byte at
        // which an unbounded print could happen to stop at the right place.
        memset(rep.data.data() + offsetof(mcall_t, mc_ertxt), 'x',
               rep.data.size() - offsetof(mcall_t, mc_ertxt));
        return rep;
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(mc_ping(), TE_FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "qormcall MC_PING function failed --\n" +
                  std::string(sizeof(((mcall_t *)nullptr)->mc_ertxt), 'x') + "\n");
}

// ---- retries ----

// A server that answers the statuses of a script in turn (the last one
// from then on) and checks that every request is the original one.
class Scripted {
public:
    explicit Scripted(std::vector<status_t> script)
        : script_(std::move(script)), server_("QORMCAL", [this](const Request &r) { return handle(r); })
    {
    }
    int calls() const { return server_.requests(); }
    int bad_requests() const { return bad_.load(); }

private:
    Reply handle(const Request &r)
    {
        // The 1201 bytes of the request travel as 1216, and 0xAB is the last of the 1201. The size
        // is tested first, so byte 1200 exists when it is read. A status or text left over from
        // the previous reply counts as a bad request too.
        const mcall_t *h = r.hdr();
        if (r.data.size() != 1216 || h->mc_opcode != MC_SYSINFO || h->mc_status != 0 ||
            h->mc_ertxt[0] != '\0' || r.data[1200] != 0xAB)
            bad_++;
        // The count already includes the request in hand, hence the -1. With the script {1, 16, 0}
        // the third request has index 2 and gets 0; with {1} index 2 is past the end, so the last
        // entry, 1, is repeated.
        size_t i = static_cast<size_t>(server_.requests()) - 1;
        status_t st = script_[i < script_.size() ? i : script_.size() - 1];
        // A reply that grows the buffer and overwrites the payload.
        Reply rep = answer(r, st, 2048, st ? "try again\n" : nullptr);
        // Together with the changed opcode and the larger size this spoils everything handle()
        // checks, so a helper that sent the reply buffer again without restoring the request would
        // be noticed.
        memset(rep.data.data() + sizeof(mcall_t), 0xEE, rep.data.size() - sizeof(mcall_t));
        (reinterpret_cast<mcall_t *>(rep.data.data()))->mc_opcode =
            static_cast<mcops_e_t>(MC_SYSINFO | ULVIPC_REPLY_BIT);
        return rep;
    }
    std::vector<status_t> script_;
    std::atomic<int> bad_{0};
    // Declared last on purpose: the handler uses script_ and bad_, so they must exist before the
    // server starts and outlast it when the object is destroyed.
    Server server_;
};

mcall_t *sysinfo_request()
{
    // 1201 bytes put the mark on the very last byte of the request, so a copy that is one byte
    // short loses it.
    mcall_t *m = static_cast<mcall_t *>(mcall_alloc(MC_SYSINFO, 1201));
    (reinterpret_cast<uint8_t *>(m))[1200] = 0xAB;
    return m;
}

TEST_F(Transport, RetryRules)
{
    // retry_cnt is the total number of calls, not of repeats: 3 gives three calls with two sleeps
    // between them, and there is no sleep after the last. A count of 0 still calls once, and
    // status 8 is not retried.
    struct {
        const char *what;
        std::vector<status_t> script;
        qor_u32 retry_cnt;
        status_t result;
        int calls;
        size_t sleeps;
    } cases[] = {
        {"8 ends at once", {8}, 3, 8, 1, 0},
        {"1 three times", {1}, 3, 1, 3, 2},
        {"success on the third call", {1, 16, 0}, 3, 0, 3, 2},
        {"retry count 0 calls once", {1}, 0, 1, 1, 0},
        {"success at once", {0}, 5, 0, 1, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        sleeps.clear();
        Scripted s(k.script);
        mcall_t *m = sysinfo_request();
        EXPECT_EQ(qorcall_retry(&m, k.retry_cnt, 7), k.result);
        EXPECT_EQ(s.calls(), k.calls);
        EXPECT_EQ(s.bad_requests(), 0) << "every call sends the original request";
        // The parentheses build k.sleeps copies of 7, so 2 means {7, 7}. This checks the length of
        // each sleep as well as their number.
        EXPECT_EQ(sleeps, std::vector<time_t>(k.sleeps, 7));
        // The caller ends up with the grown buffer even though each retry started from the
        // original request.
        EXPECT_EQ(m->mc_bufsize, 2048u);
        mcall_free(m);
    }
}

TEST_F(Transport, RetryWhileTheQueueIsFull)
{
    // full is the number of sends that find the queue full. In the last case the first round
    // spends two of the three with a sleep between; the second round fails once, sleeps and gets
    // through, which makes one call at the server and two sleeps.
    struct {
        int full;
        qor_u32 retry_cnt;
        status_t result;
        int calls;
        size_t sleeps;
    } cases[] = {
        {6, 1, ULVIPC_QUEUE_FULL, 0, 0},  // six rounds of one call
        {5, 1, 0, 1, 0},                  // the sixth call gets through
        {12, 2, ULVIPC_QUEUE_FULL, 0, 6}, // six rounds of two calls, a sleep inside each round
        {3, 2, 0, 1, 2},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.full);
        sleeps.clear();
        // Any request that arrives succeeds, so the number of calls seen by the server is 0 or 1,
        // and all other failures come from the queue.
        Scripted s({0});
        ASSERT_TRUE(c.ctl_ok("fault ipc QORMCAL --queue-full " + std::to_string(k.full)));
        mcall_t *m = sysinfo_request();
        EXPECT_EQ(qorcall_rty_ulvipc_qfull(&m, k.retry_cnt, 1), k.result);
        EXPECT_EQ(s.calls(), k.calls);
        EXPECT_EQ(s.bad_requests(), 0);
        EXPECT_EQ(sleeps.size(), k.sleeps);
        ASSERT_TRUE(c.ctl_ok("fault clear all"));
        // The fault was used up exactly: the next call reaches the server.
        mcall_t *probe = sysinfo_request();
        EXPECT_EQ(qorcall(&probe), 0);
        mcall_free(probe);
        mcall_free(m);
    }
}

// ---- many threads ----

TEST_F(Transport, ManyThreadsGetTheirOwnReplies)
{
    constexpr int THREADS = 8;
    constexpr int CALLS = 10000;
    Server s("MCHDLR", [](const Request &r) { return answer(r, 0); });
    // Without this the server would store all 80,000 requests, and the test needs only their
    // number.
    s.keep_requests(false);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([t, &mismatches] {
            qoropen_sys(0);
            mcall_t *m = static_cast<mcall_t *>(mcall_alloc(MC_VERSIONS, sizeof(mcall_t) + 8));
            for (int i = 0; i < CALLS; i++) {
                // Worked out anew in each round because m may change. It is read again after the
                // call, which requires replies no longer than the buffer, so that the buffer stays
                // where it is.
                qor_u32 *words = reinterpret_cast<qor_u32 *>(reinterpret_cast<char *>(m) + sizeof(mcall_t));
                words[0] = static_cast<qor_u32>(t);
                words[1] = static_cast<qor_u32>(i);
                // The reply overwrites the header, so the opcode is set again before the buffer is
                // reused.
                m->mc_opcode = MC_VERSIONS;
                // The server sends the payload back, so thread number and call number together
                // identify the reply: one meant for another thread, or for an earlier call of this
                // one, differs in at least one word.
                if (qorcall(&m) != 0 || words[0] != static_cast<qor_u32>(t) ||
                    words[1] != static_cast<qor_u32>(i))
                    mismatches++;
            }
            mcall_free(m);
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Exactly 80,000 requests also rules out a call that was sent twice or that returned success
    // without reaching the server.
    EXPECT_EQ(s.requests(), THREADS * CALLS);
}

} // namespace
