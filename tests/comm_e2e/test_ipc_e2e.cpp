// The IPC request/reply helpers and server loops between processes through
// the simulator: payload rounding, the reply checks and their panics, the
// request refused while a client waits, failed waits that cancel, requests
// whose data cannot be read, the receive-error rule, the sender check, and
// the management-call server's pool, queueing notice and failover.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qor_test_death.h"
#include "qor_test_e2e.h"
#include "qor_ipcmsg.h"
#include "qor_status.h"

namespace ipc_e2e {

using e2e::addr;
using e2e::Child;

enum : qor_u32 {
    C_HOLD = 0x10,    // with data: kept unanswered until C_RELEASE
    C_PROBE = 0x11,   // answered with the held request's tag
    C_RELEASE = 0x12, // answers the held request, then this one
    C_ECHO = 0x20,    // answered with its own data
    C_INTRUDE = 0x21, // sends a request to the handle in its data first
    C_BAD = 0x30,     // the code the error-count test fails
};

// ---- the test server (runs in a child) ----

struct held_req {
    // What a delayed answer needs: the id to reply to and the tag, which C_PROBE hands to a test
    // that wants to imitate a reply. has keeps a release from answering a request that is not
    // there.
    qor_u32 id;
    qor_u64 tag;
    bool has;
};
// A single slot in the server's process: another C_HOLD with data overwrites it and leaves the
// earlier request unanswered.
held_req g_held;

// Sends a request from this thread and waits for its reply with the raw
// calls; the reply's usr_reason, or -1.
int raw_exchange(ulvipc_phandle_t to, qor_u32 code, ulvipc_msg_t *r)
{
    ulvipc_msg_t m;
    memset(&m, 0, sizeof(m));
    m.msg_code = code;
    m.msg_ver = 1;
    // A fixed tag that is not zero, since these raw calls bypass the library's own tagging.
    m.msg_tag = 0x7777;
    if (ulvipc_request(to, &m, nullptr, 0) != 0)
        return -1;
    // This takes the next message whatever it is, so the result belongs to this request only if
    // nothing else can arrive first. held_tag relies on that: the request held at the time stays
    // unanswered.
    if (ulvipc_listen(r, ULVIPC_FLAG_BLOCKED, -1) != 0)
        return -1;
    // An ordinary answer through send_reply has 1 here, and a refused request has the error code.
    return r->usr_reason;
}

void serve(ulvipc_msg_t *m, void *data, void *)
{
    switch (m->msg_code) {
    case C_HOLD:
        // Without data the code falls through to the empty reply at the end. The mismatch test
        // uses this to get an immediate answer under the C_HOLD code.
        if (m->msg_size8 == 0)
            break;
        g_held = {m->msg_id, m->msg_tag, true};
        return;
    case C_PROBE: send_reply(m->msg_id, &g_held.tag, sizeof(g_held.tag)); return;
    // The order matters: the held request is answered before the release, so a client that has the
    // release's answer knows the late reply was already sent.
    case C_RELEASE:
        if (g_held.has)
            send_reply(g_held.id, "late", 4);
        g_held.has = false;
        send_reply(m->msg_id, nullptr, 0);
        return;
    // msg_size8 counts 8-byte units, and the reply length is in bytes.
    case C_ECHO: send_reply(m->msg_id, data, m->msg_size8 * 8); return;
    // The data must hold a handle of 8 bytes. The server becomes a client for a moment and blocks
    // in raw_exchange until its request is answered or refused, then reports the reason to the
    // original sender.
    case C_INTRUDE: {
        ulvipc_phandle_t target;
        memcpy(&target, data, sizeof(target));
        ulvipc_msg_t r;
        int reason = raw_exchange(target, 0x77, &r);
        send_reply(m->msg_id, &reason, sizeof(reason));
        return;
    }
    default: break;
    }
    send_reply(m->msg_id, nullptr, 0);
}

// Body of a server child. 10 means the name could not be taken; otherwise the server loop keeps
// the process, and no value is returned after it.
int run_server(const char *name, const svr_sender_check_t *check = nullptr)
{
    log_message_init();
    ulvipc_phandle_t ph;
    if (ulvipc_get_phandle(name, &ph) != 0)
        return 10;
    start_server_checked(serve, nullptr, check);
}

// The test process acts as the client on node 0, and servers run as children on other nodes. No
// server is started by the fixture itself, as several tests need special ones.
class Ipc : public e2e::SimTest {
protected:
    // The test server on node 1 as "SRV".
    ulvipc_phandle_t start_server_child()
    {
        // Assigning replaces an earlier child, so a test can call this again after killing its
        // server. The handle must then be looked up anew.
        server_ = std::make_unique<Child>(c, 1, tmp / "server.out", [] { return run_server("SRV"); });
        EXPECT_TRUE(c.wait("name SRV"));
        return find("SRV");
    }

    // The tag of the request the server holds, asked for with raw calls.
    qor_u64 held_tag(ulvipc_phandle_t srv)
    {
        ulvipc_msg_t r;
        // The server handles its messages one after the other, so an answer to the probe also
        // proves that the earlier C_HOLD has been received. Several tests call this for that
        // reason alone.
        EXPECT_EQ(raw_exchange(srv, C_PROBE, &r), 1);
        qor_u64 tag = 0;
        // The buffer length is in 8-byte units while the read returns bytes, hence 1 here and 8
        // below.
        ulvipc_buff_t b = {addr(&tag), 1};
        EXPECT_EQ(ulvipc_read_reply(r.msg_id, &b, 1), 8) << "the rest of the block is not read";
        return tag;
    }

    std::unique_ptr<Child> server_;
};

// ---- payloads ----

TEST_F(Ipc, EchoRoundsRequestsToWholeBlocks)
{
    ulvipc_phandle_t srv = start_server_child();
    ASSERT_NE(get_ph(), QOR_IPC_NO_PHANDLE);
    // The sizes lie on both sides of the 8-byte unit and of the 64-byte block.
    for (int size : {1, 7, 8, 9, 63, 64, 65, 1000}) {
        std::vector<char> data(size);
        for (int i = 0; i < size; i++)
            data[i] = static_cast<char>(i * 7 + size);
        // Rounds up to whole blocks: 64 bytes give 127 / 64 = 1, 65 give 128 / 64 = 2, and 1000
        // give 16.
        int blocks = (size + 63) / 64;

        qor_u32 msgid = 0;
        ASSERT_EQ(send_message_msgid(srv, data.data(), size, C_ECHO, 1, &msgid), 0u) << size;
        EXPECT_NE(msgid, 0u);
        void *buf = nullptr;
        int len = -1;
        ASSERT_EQ(alloc_and_get_reply(&buf, &len), 0) << size;
        ASSERT_EQ(len, blocks * 64) << size << " bytes travel as " << blocks << " blocks";
        EXPECT_EQ(memcmp(buf, data.data(), size), 0) << size;
        // Everything behind the caller's bytes must be zero. For 65 bytes that is 63 bytes of the
        // second block.
        std::string padding(static_cast<char *>(buf) + size, static_cast<size_t>(len - size));
        EXPECT_EQ(padding, std::string(len - size, '\0')) << "the padding carries no stale bytes";
        free(buf);

        std::vector<char> back(blocks * 64);
        ASSERT_EQ(send_message(srv, data.data(), size, C_ECHO, 1), 0u);
        // get_reply needs the exact length in 8-byte units, so the one block for 65 bytes too many
        // would not do: two blocks are 16 units.
        ASSERT_EQ(get_reply(back.data(), blocks * 8), 0) << size;
        EXPECT_EQ(memcmp(back.data(), data.data(), size), 0) << size;
    }

    // The caller's own buffer, in 8-byte units, is sent as it is.
    uint64_t words[3] = {1, 2, 3}, echoed[8];
    // The 3 counts words, that is 24 bytes. The answer still fills a whole block, so echoed has 8
    // words.
    ASSERT_EQ(send_message_allocated(srv, words, 3, C_ECHO, 1), 0u);
    ASSERT_EQ(get_reply(echoed, 8), 0) << "the reply is copied into a whole block";
    EXPECT_EQ(echoed[2], 3u);

    // No data: the reply is empty.
    ASSERT_EQ(send_message(srv, nullptr, 0, C_ECHO, 1), 0u);
    EXPECT_EQ(get_reply(nullptr, 0), 0);
    ASSERT_EQ(send_message(srv, nullptr, 0, C_ECHO, 1), 0u);
    // Both outputs start with impossible values to show that the call sets them.
    void *buf = reinterpret_cast<void *>(1);
    int len = -1;
    // An empty reply is 1 here although get_reply calls it a success, and there is no buffer to
    // free.
    EXPECT_EQ(alloc_and_get_reply(&buf, &len), 1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0);
}

TEST_F(Ipc, SendFailuresAndTheOwnEndpoint)
{
    qor_u32 msgid = 99;
    // No process owns this made-up handle. The failed send must also reset msgid, which starts at
    // 99 for that reason.
    EXPECT_EQ(send_message_msgid(0x0700000000000001ull, "x", 1, C_ECHO, 1, &msgid),
              (qor_u32)ULVIPC_NOPHANDLE);
    EXPECT_EQ(msgid, 0u);
    uint64_t word = 1;
    EXPECT_EQ(send_message_allocated(0x0700000000000001ull, &word, 1, C_ECHO, 1), (qor_u32)ULVIPC_NOPHANDLE);

    // get_ph keeps its 32-bit failure value; the endpoint itself is stable.
    ASSERT_TRUE(c.ctl_ok("fault hook 81 --result 129 --count 1 --node 0"));
    // The return type has 64 bits, but the failure value fills only the lower 32, so a comparison
    // with an all-ones 64-bit value would miss it.
    EXPECT_EQ(get_ph(), 0xFFFFFFFFull);
    // The fault was set for one call, so this one succeeds. It shows that the failure was not
    // remembered, and the next call that the endpoint is.
    qor_u64 ph = get_ph();
    EXPECT_NE(ph, 0xFFFFFFFFull);
    EXPECT_EQ(get_ph(), ph);
}

// ---- the reply checks, in their order ----

TEST_F(Ipc, MismatchedRepliesStopTheClient)
{
    // In the last four cases one field is wrong and those checked before it are right; the last
    // has tag, code and version right, so only the message ID is left to differ. Codes are
    // compared with the reply bit set: the reply to 0x13 is 0x80000013, where C_HOLD expects
    // 0x80000010.
    struct {
        const char *what;
        int tag; // 0: none, 1: the held request's, 2: another value
        qor_u32 code;
        qor_u32 ver;
        const char *panic;
    } cases[] = {
        {"null tag", 0, C_HOLD, 1, "Received reply message with a NULL tag\\.  msg=0x"},
        {"unknown tag", 2, C_HOLD, 1,
         "Received reply message with an unknown tag \\(0x5555 not 0x[0-9a-f]+\\)"},
        {"code", 1, 0x13, 1, "incorrect message code \\(0x80000013 not 0x80000010\\)"},
        {"version", 1, C_HOLD, 2, "incorrect message version \\(0x2 not 0x1\\)"},
        {"id", 1, C_HOLD, 1, "incorrect message ID \\(0x[0-9a-f]+ not 0x[0-9a-f]+\\)"},
    };
    // "A" stays outstanding at the server while a raw request without data is answered at once.
    // get_reply therefore meets a reply that is not its own and must stop the process rather than
    // hand over foreign data.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_QOR_PANIC(
            {
                ulvipc_phandle_t srv = start_server_child();
                get_ph();
                ASSERT_EQ(send_message(srv, "A", 1, C_HOLD, 1), 0u);
                qor_u64 tag = held_tag(srv);
                // A second request from this thread, answered at once, whose
                // reply differs from the outstanding request in one field.
                ulvipc_msg_t m;
                memset(&m, 0, sizeof(m));
                m.msg_code = k.code;
                m.msg_ver = k.ver;
                m.msg_tag = k.tag == 0 ? 0 : k.tag == 1 ? tag : 0x5555;
                ASSERT_EQ(ulvipc_request(srv, &m, nullptr, 0), 0);
                get_reply(nullptr, 0);
            },
            k.panic);
    }
    // Eight bytes are sent as one block, so the reply has 8 units where the caller asks for 1.
    EXPECT_QOR_PANIC(
        {
            ulvipc_phandle_t srv = start_server_child();
            get_ph();
            ASSERT_EQ(send_message(srv, "12345678", 8, C_ECHO, 1), 0u);
            uint64_t one;
            get_reply(&one, 1);
        },
        "Assertion failed: msg->msg_size8 == datalen_8");
}

// ---- waiting ----

TEST_F(Ipc, RequestArrivingWhileWaitingIsRefusedAndTheWaitGoesOn)
{
    ulvipc_phandle_t srv = start_server_child();
    // The client sends its own handle, so the server's extra request arrives at the endpoint on
    // which get_reply is waiting.
    qor_u64 me = get_ph();
    ASSERT_EQ(send_message(srv, &me, sizeof(me), C_INTRUDE, 1), 0u);
    int reason[16] = {};
    // The 8 units are the one block that carries the 4-byte reason. Getting it at all shows that
    // the wait outlived the refusal.
    ASSERT_EQ(get_reply(reason, 8), 0);
    EXPECT_EQ(reason[0], TE_NOTREADY) << "the intruder's request was refused with 28";
}

TEST_F(Ipc, FailedWaitsReportNoReply)
{
    ulvipc_phandle_t srv = start_server_child();
    get_ph();
    // The server dies with the request: an error reply.
    ASSERT_EQ(send_message(srv, "A", 1, C_HOLD, 1), 0u);
    // Makes sure that the server has the request before it is killed.
    held_tag(srv);
    server_->kill();
    EXPECT_EQ(get_reply(nullptr, 0), 1);

    // The name is free again after the kill, and the new server has its own handle.
    srv = start_server_child();
    ASSERT_EQ(send_message(srv, "A", 1, C_HOLD, 1), 0u);
    held_tag(srv);
    server_->kill();
    void *buf = reinterpret_cast<void *>(1);
    int len = -1;
    EXPECT_EQ(alloc_and_get_reply(&buf, &len), 1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0);
}

TEST_F(Ipc, ListenErrorCancelsTheRequest)
{
    ulvipc_phandle_t srv = start_server_child();
    get_ph();
    ASSERT_EQ(send_message(srv, "A", 1, C_HOLD, 1), 0u);
    held_tag(srv);
    // The next hook 111 on node 0 fails once with 128, while the request is still held by the
    // server.
    ASSERT_TRUE(c.ctl_ok("fault hook 111 --result 128 --count 1 --node 0"));
    EXPECT_EQ(get_reply(nullptr, 0), 1);

    // The server answers the abandoned request now; that reply is dropped,
    // so the next message here is the answer to the release.
    ulvipc_msg_t r;
    // raw_exchange takes the next message without checking it. If the wait had not cancelled the
    // request, "late" would arrive first and its code would be that of C_HOLD.
    ASSERT_EQ(raw_exchange(srv, C_RELEASE, &r), 1);
    EXPECT_EQ(r.msg_code, C_RELEASE | ULVIPC_REPLY);

    // The usual calls must work again as well; 6 bytes cover the text and its terminator.
    char data[64] = "fresh";
    ASSERT_EQ(send_message(srv, data, 6, C_ECHO, 1), 0u);
    char back[64];
    ASSERT_EQ(get_reply(back, 8), 0);
    EXPECT_STREQ(back, "fresh");
}

TEST_F(Ipc, RequestWhoseDataCannotBeReadIsAnswered)
{
    ulvipc_phandle_t srv = start_server_child();
    get_ph();
    // On node 1, the server's side, one hook 112 yields 0, so the data of the next request appears
    // to be missing.
    ASSERT_TRUE(c.ctl_ok("fault hook 112 --result 0 --count 1 --node 1"));
    char data[100] = "lost";
    // -1 means still waiting, 2 that the send failed; other values come from alloc_and_get_reply.
    std::atomic<int> rc{-1};
    // The client has a thread of its own so that this one can stop waiting for it after a limit.
    std::thread client([&] {
        get_ph();
        void *b;
        int l;
        rc = send_message(srv, data, sizeof(data), C_ECHO, 1) != 0 ? 2 : alloc_and_get_reply(&b, &l);
    });
    bool answered = e2e::eventually([&] { return rc != -1; });
    if (!answered)
        server_->kill(); // the error reply of a dead server frees the client
    // Joining a client that still waits would block for ever, so an unanswered one is freed by the
    // kill above first.
    client.join();
    ASSERT_TRUE(answered) << "the sender of an unreadable request was left waiting";
    EXPECT_EQ(rc, 1) << "an empty error reply";
    EXPECT_NE(server_->output().find("Error from ulvipc_read_request: 0x0"), std::string::npos);

    void *buf;
    int len;

    // The fault is used up, so the same request now has to pass.
    ASSERT_EQ(send_message(srv, data, sizeof(data), C_ECHO, 1), 0u);
    ASSERT_EQ(alloc_and_get_reply(&buf, &len), 0) << "the loop goes on";
    EXPECT_STREQ((char *)buf, "lost");
    free(buf);
}

TEST_F(Ipc, RequestWithTheReplyBitIsRefusedAndTheLoopGoesOn)
{
    ulvipc_phandle_t srv = start_server_child();
    get_ph();
    ulvipc_msg_t r;
    // The raw call is used to put the reply bit into the request's own code.
    EXPECT_EQ(raw_exchange(srv, C_ECHO | ULVIPC_REPLY, &r), ULVIPC_BADARG);
    // A dead server also leads to an error reply, so the system's reason is checked to tell the
    // two apart.
    EXPECT_EQ(r.sys_reason, 0) << "answered by the server, not by its death";
    EXPECT_EQ(r.msg_size8, 0);
    // The server's output may appear after its reply, so it is polled.
    EXPECT_TRUE(e2e::eventually([&] {
        return server_->output().find("Refused request with the reply bit: msg_code 0x80000020") !=
               std::string::npos;
    }));

    uint64_t w = 5, back[8] = {};
    ASSERT_EQ(send_message(srv, &w, 8, C_ECHO, 1), 0u);
    ASSERT_EQ(get_reply(back, 8), 0) << "the server still serves its name";
    EXPECT_EQ(back[0], 5u);
}
// ---- the receiver's error rule ----

TEST_F(Ipc, TwentyReceiveErrorsLiveTheTwentyFirstStops)
{
    // The fault settings are variables of the process and are set in the child, so only this
    // server is affected. The count of 1000 is well above the 61 bad requests of the test.
    Child srv_child(c, 1, tmp / "bad.out", [] {
        inject_fail_opcode = C_BAD;
        inject_fail_opcode_count = 1000;
        return run_server("BADSRV");
    });
    ASSERT_TRUE(c.wait("name BADSRV"));
    ulvipc_phandle_t srv = find("BADSRV");
    get_ph();
    // Sends n requests that count as receive errors in the server but are still answered with an
    // empty reply.
    auto bad = [&](int n) {
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(send_message(srv, nullptr, 0, C_BAD, 1), 0u);
            ASSERT_EQ(get_reply(nullptr, 0), 0) << "error " << i + 1 << " is answered";
        }
    };
    auto good = [&] {
        uint64_t w = 5, back[8] = {};
        ASSERT_EQ(send_message(srv, &w, 8, C_ECHO, 1), 0u);
        ASSERT_EQ(get_reply(back, 8), 0);
        EXPECT_EQ(back[0], 5u);
    };
    // The good request in between sets the count back to zero. Without that, the second batch
    // would reach 21 on its first request.
    bad(20);
    good();
    bad(20);
    good();
    bad(20);
    // The third batch has brought the count to 20 again, so this request is the 21st in a row.
    ASSERT_EQ(send_message(srv, nullptr, 0, C_BAD, 1), 0u);
    EXPECT_EQ(get_reply(nullptr, 0), 1) << "the 21st error in a row stops the server";
    // reap adds 1000 to the signal number when a child was ended by a signal.
    EXPECT_EQ(srv_child.reap(), 1000 + SIGABRT);
    std::string out = srv_child.output();
    EXPECT_NE(out.find("message processor: too many errors"), std::string::npos) << out;
    EXPECT_NE(out.find("Error in received message : 0, 38"), std::string::npos) << out;
}

// ---- the sender check ----

int refuse_code_66(const ulvipc_msg_t *m, void *)
{
    return m->msg_code != 0x66;
}

TEST_F(Ipc, SenderCheckRefusesOtherNodesAndWhatTheCallbackRefuses)
{
    Child srv_child(c, 1, tmp / "checked.out", [] {
        // The first member is a bit mask of nodes: bits 1 and 2 give 6, which leaves out node 0,
        // where this test runs. The structure stays valid for the server because run_server keeps
        // the stack frame alive.
        svr_sender_check_t check = {static_cast<cluster_t>((1 << 1) | (1 << 2)), refuse_code_66, nullptr};
        return run_server("CHKSRV", &check);
    });
    ASSERT_TRUE(c.wait("name CHKSRV"));
    ulvipc_phandle_t srv = find("CHKSRV");

    ulvipc_msg_t r;
    EXPECT_EQ(raw_exchange(srv, C_ECHO, &r), TE_AUTH_ERR) << "node 0 is not allowed";
    EXPECT_EQ(r.msg_size8, 0);

    // Node 2 is in the mask, so its echo passes and only the code 0x66 is refused. The results 1
    // and 2 tell which half failed.
    Child peer(c, 2, tmp / "peer.out", [srv] {
        log_message_init();
        get_ph();
        uint64_t w = 9, back[8] = {};
        if (send_message(srv, &w, 8, C_ECHO, 1) != 0 || get_reply(back, 8) != 0 || back[0] != 9)
            return 1;
        ulvipc_msg_t r2;
        if (raw_exchange(srv, 0x66, &r2) != TE_AUTH_ERR)
            return 2;
        return 0;
    });
    EXPECT_EQ(peer.reap(), 0) << peer.output();
    std::string out = srv_child.output();
    EXPECT_NE(out.find("Refused request msg_code 0x20 from node 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Refused request msg_code 0x66 from node 2"), std::string::npos) << out;
}

// ---- the management-call server ----

constexpr qor_u32 MQ_BLOCK = 0xB10C;

// Shared between the test and the handlers in the server child: a byte goes out on started_w when
// a handler is about to block, and one comes in on release_r to let it go on.
struct mq_state {
    int started_w;
    int release_r;
    mcall_svr_ctx_t ctx;
};

void mq_handler(ulvipc_msg_t *msg, qor_u32 order, void **buf, void *arg)
{
    mq_state *s = static_cast<mq_state *>(arg);
    // buf is the address of the member inside the queued request, so subtracting the member's
    // offset leads back to the whole structure and its context. This holds only as long as the
    // server passes that very member and not a copy of the pointer.
    const mcall_process_req_t *req = reinterpret_cast<const mcall_process_req_t *>(
        reinterpret_cast<char *>(buf) - offsetof(mcall_process_req_t, buf));
    // Stays 0 for a request without data.
    qor_u32 word = 0;
    if (*buf != nullptr)
        memcpy(&word, *buf, sizeof(word));
    // One byte is written and one is read per blocked handler, so the test can count the busy
    // handlers and release them singly.
    if (word == MQ_BLOCK) {
        char ch;
        (void)!write(s->started_w, "s", 1);
        (void)!read(s->release_r, &ch, 1);
    }
    qor_u32 out[4] = {order, req->context, mcall_server_is_ready(&s->ctx), word};
    send_reply(msg->msg_id, out, sizeof(out));
}

TEST_F(Ipc, McallServerQueuesWhileAllHandlersAreBusy)
{
    // The pipes must exist before the child is forked, so that both processes share them.
    int started[2], release[2];
    ASSERT_EQ(pipe(started), 0);
    ASSERT_EQ(pipe(release), 0);
    Child srv_child(c, 1, tmp / "mcall.out", [&]() -> int {
        log_message_init();
        static mq_state s;
        s.started_w = started[1];
        s.release_r = release[0];
        qor_thdpool_t *pool = nullptr;
        // 0 means not waiting for a name that is already taken, and 2 limits the pool to two
        // handlers.
        mcall_start_server("MQSRV", 0, 2, mq_handler, &s, &pool, &s.ctx);
    });
    ASSERT_TRUE(c.wait("name MQSRV", qor_test::wait_limit));
    ulvipc_phandle_t srv = find("MQSRV");
    const std::string notice = "Queueing mcall request for later processing due to all threads in use";
    // Counts how often the notice stands in the server's output so far.
    auto notices = [&] {
        std::string out = srv_child.output();
        int n = 0;
        for (size_t at = out.find(notice); at != std::string::npos; at = out.find(notice, at + 1))
            n++;
        return n;
    };

    // The two flags are atomic because the test polls them while the sender thread runs. out and
    // rc are plain and may be read only after the join.
    struct call {
        qor_u32 word;
        std::atomic<bool> sent{false}, done{false};
        qor_u32 out[4] = {};
        int rc = -1;
    } calls[4];
    calls[0].word = calls[1].word = MQ_BLOCK;
    calls[2].word = 2;
    calls[3].word = 3;
    std::vector<std::thread> threads;
    // Each call gets a thread of its own, since a sender is blocked until its reply arrives. The
    // thread refers to its entry in calls, which outlives it because the threads are joined below.
    auto send = [&](call &k) {
        threads.emplace_back([&k, srv] {
            get_ph();
            void *buf;
            int len;
            bool ok = send_message(srv, &k.word, sizeof(k.word), 0x1D0, 1220) == 0;
            k.sent = true; /* in the server's queue */
            k.rc = ok ? alloc_and_get_reply(&buf, &len) : -1;
            if (k.rc == 0) {
                memcpy(k.out, buf, sizeof(k.out));
                free(buf);
            }
            k.done = true;
        });
    };
    char ch;
    send(calls[0]);
    // Waits until the first handler runs before the next call is sent. These steps fix the order
    // of arrival that is checked at the end.
    ASSERT_EQ(read(started[0], &ch, 1), 1);
    send(calls[1]);
    ASSERT_EQ(read(started[0], &ch, 1), 1) << "a second handler starts while the first is busy";
    send(calls[2]);
    ASSERT_TRUE(e2e::eventually([&] { return notices() == 1; })) << "both handlers busy: the request queues";
    // The notice may come with the second call already (the pool's first
    // worker not yet idle when the first call came): the third must have
    // arrived before the fourth is sent.
    ASSERT_TRUE(e2e::eventually([&] { return calls[2].sent.load(); }));
    send(calls[3]);
    EXPECT_FALSE(calls[2].done) << "nothing is served while both handlers are busy";
    // One byte for each of the two blocked handlers; a single one would leave the other waiting
    // and the join below hanging.
    ASSERT_EQ(write(release[1], "rr", 2), 2);
    for (auto &t : threads)
        t.join();
    for (qor_u32 i = 0; i < 4; i++) {
        ASSERT_EQ(calls[i].rc, 0) << i;
        // The calls were sent strictly one after the other, so the server's number equals the
        // index.
        EXPECT_EQ(calls[i].out[0], i) << "arrival number";
        EXPECT_EQ(calls[i].out[1], calls[i].word) << "context: the first word, set by the constructor";
        EXPECT_EQ(calls[i].out[2], 1u) << "the server reports ready";
    }
    // Two calls had to queue, yet the notice appears once.
    EXPECT_EQ(notices(), 1) << "at most one notice a minute";
    for (int fd : {started[0], started[1], release[0], release[1]})
        close(fd);
}

// Answers with the arrival number alone, which shows whether another message was counted before
// the request.
void order_handler(ulvipc_msg_t *msg, qor_u32 order, void **, void *)
{
    send_reply(msg->msg_id, &order, sizeof(order));
}

TEST_F(Ipc, McallServerWaitsToBecomePrimaryAndDropsTheNotice)
{
    Child first(c, 1, tmp / "first.out", [] { return run_server("PRIM"); });
    ASSERT_TRUE(c.wait("name PRIM"));
    ulvipc_phandle_t ph = find("PRIM");
    Child second(c, 2, tmp / "second.out", []() -> int {
        // second asks for a name that first still holds. The argument 1 makes it wait as the
        // backup until it becomes the primary.
        log_message_init();
        mcall_start_server("PRIM", 1, 2, order_handler, nullptr, nullptr, nullptr);
    });
    ulvipc_phandle_t bk;
    // The first server may be killed only once the second is registered behind it; otherwise there
    // would be nobody to take over the name and its handle.
    ASSERT_TRUE(e2e::eventually([&] { return ulvipc_phandle_backup("PRIM", &bk) == 0; }));
    first.kill();
    // The call's result is ignored: after a failure pri_pid stays 0, which matches no child, and
    // the poll simply tries again.
    auto primary_pid = [&] {
        qor_u32 seq;
        node_t pri, bkn;
        int pri_pid = 0, bk_pid = 0;
        ulvipc_phandle_info(ph, &seq, 1, &pri, &bkn, &pri_pid, &bk_pid);
        return pri_pid;
    };
    ASSERT_TRUE(e2e::eventually([&] { return primary_pid() == second.pid(); })) << "promoted";

    get_ph();
    // 16 words of 4 bytes make the 64-byte block that get_reply expects as 8 units. The 99 differs
    // from the expected answer 0.
    qor_u32 order[16] = {99};
    ASSERT_EQ(send_message(ph, nullptr, 0, 0x1D0, 1220), 0u) << "the handle follows the new primary";
    ASSERT_EQ(get_reply(order, 8), 0) << "one block";
    // Numbers start at 0, so the message that told the server of its promotion did not use one up.
    EXPECT_EQ(order[0], 0u) << "the promotion notice is no request";
    EXPECT_EQ(second.output().find("Error in received message"), std::string::npos) << second.output();

    // Without retrying, a name that is taken stops the server.
    Child third(c, 3, tmp / "third.out", []() -> int {
        log_message_init();
        mcall_start_server("PRIM", 0, 2, order_handler, nullptr, nullptr, nullptr);
    });
    // With 0 in place of 1, the third server ends by SIGABRT instead of joining the queue for the
    // name.
    EXPECT_EQ(third.reap(), 1000 + SIGABRT);
    EXPECT_NE(third.output().find("Unable to get PRIM process handle:\n0x82 ("), std::string::npos)
        << third.output();
}

// Not built on the fixture: the name is checked before an endpoint is needed, so no simulator has
// to run.
TEST(IpcLocal, ReturnWhenPrimaryRefusesGeneratedNames)
{
    // In this style the test program is started again for the death test instead of merely going
    // on after a fork, which matters when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ulvipc_phandle_t unused;
    // The leading "@" is the reserved character, so the assertion stops the call before it uses
    // the handle.
    EXPECT_QOR_PANIC(return_when_primary("@0x", &unused, nullptr),
                     "Assertion failed: name && name\\[0\\] != SYS_RSVD_CHAR");
}

} // namespace ipc_e2e
