/* Interconnect IPC: names, request/reply across nodes and threads, server
 * death and node loss, queue limits, backups. */
#include <signal.h>

#include <future>
#include <thread>

#include "helpers.h"

using namespace qst;
using qorsim::SimCluster;

namespace {

// Each test gets a simulated cluster of its own and calls its hooks through a device on node 1.
// Servers and rivals are forked children that open node 2's device, or threads, since a thread has
// an endpoint of its own. An endpoint ends with its thread, so promises keep a thread alive for as
// long as its name or queue is needed, and channels or c.wait hold a test back until the other
// side is ready. A child reports the step that failed through its exit status, which wait_exit
// reads.
class Ipc : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(open_dev(c.device(1)));
    }
    // Runs before c is destroyed, so the device closes while the cluster still stands.
    void TearDown() override { close_dev(); }

    /* Runs fn on a new thread, which has a connection (and endpoint) of its own. */
    template <typename F>
    static auto on_thread(F fn)
    {
        // The launch policy matters: without it fn could run on the calling thread and so share
        // its endpoint.
        return std::async(std::launch::async, fn).get();
    }

    SimCluster c;
};

TEST_F(Ipc, NamesBindOncePerEndpointAndCluster)
{
    int r;
    uint64_t alpha = bind("ALPHA", &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(alpha >> 56, 1u); /* the node is in the handle */
    EXPECT_EQ(bind("ALPHA", &r), alpha);
    EXPECT_EQ(r, 0);
    bind("BETA", &r);
    EXPECT_EQ(r, 131); /* this endpoint already has another name */
    EXPECT_EQ(on_thread([] {
                  int x;
                  bind("ALPHA", &x);
                  return x;
              }),
              130);
    EXPECT_EQ(find("ALPHA"), alpha);
    find("NOSUCH", &r);
    EXPECT_EQ(r, 129);

    /* A name must end within its 8 bytes. */
    name8 full("ABCDEFGH");
    uint64_t h = 0;
    EXPECT_EQ(call_hook(hook::IPC_FIND, full.b, &h), 132);
    EXPECT_EQ(call_hook(hook::IPC_GET, full.b, &h), 132);

    /* An empty name gets a generated one, written back to the caller. */
    auto [gr, gen, gh] = on_thread([] {
        char n[8] = {};
        uint64_t hh = 0;
        int x = call_hook(hook::IPC_GET, n, &hh);
        return std::make_tuple(x, std::string(n), hh);
    });
    EXPECT_EQ(gr, 0);
    EXPECT_EQ(gen.rfind("@1", 0), 0u) << gen;
    EXPECT_LE(gen.size(), 7u);

    /* Backups: a second thread registers, and is listed as the backup. */
    std::promise<void> go, registered;
    // registered tells the test that the backup is in place before it is asked about; go lets the
    // thread end after the last check that needs it.
    auto backup = std::async(std::launch::async, [&go, &registered] {
        uint64_t mine = my_endpoint();
        name8 n("ALPHA");
        uint64_t hh = 0;
        int x = call_hook(hook::IPC_REGISTER, n.b, &hh);
        registered.set_value();
        go.get_future().wait(); /* keep the thread (and endpoint) alive */
        return std::make_tuple(x, hh, mine);
    });
    registered.get_future().wait();
    uint64_t bh = 0;
    name8 an("ALPHA");
    EXPECT_EQ(call_hook(hook::IPC_BACKUP, an.b, &bh), 0);
    EXPECT_EQ(call_hook(hook::IPC_IS_PRIMARY, alpha), 1);
    EXPECT_EQ(call_hook(hook::IPC_IS_BACKUP, bh), 1);
    EXPECT_EQ(call_hook(hook::IPC_IS_BACKUP, alpha), 0);
    uint32_t seq = 0, nodes = 0, ppid = 0, bpid = 0;
    qorsim_ipc_info_arg_t arg{alpha, 0, reinterpret_cast<uintptr_t>(&seq)};
    EXPECT_EQ(call_hook(hook::IPC_INFO, &arg, &nodes, &ppid, &bpid), 0);
    // One byte for each side's node: 257 is node 1 twice, as both threads belong to this process.
    EXPECT_EQ(nodes, (1u << 8) | 1u);
    EXPECT_EQ(ppid, static_cast<uint32_t>(getpid()));
    EXPECT_NE(bpid, 0u);
    EXPECT_GT(seq, 0u);
    go.set_value();
    auto [rr, rh, mine] = backup.get();
    EXPECT_EQ(rr, 0);
    EXPECT_EQ(rh, alpha); /* the name's handle */
    // IPC_BACKUP gives the backup's own endpoint, while registering returned the handle of the
    // name's primary.
    EXPECT_EQ(bh, mine);

    /* Unbind frees the name; the endpoint stays, anonymous. */
    EXPECT_EQ(call_hook(hook::IPC_UNBIND, alpha), 0);
    find("ALPHA", &r);
    EXPECT_EQ(r, 129);
    EXPECT_EQ(call_hook(hook::IPC_UNBIND, alpha), 129);
    // BETA was refused with 131 while ALPHA was bound. The handle is the old one because it
    // belongs to the endpoint, not to the name.
    EXPECT_EQ(bind("BETA", &r), alpha);
}

/* A server on node 2 listens on one thread, reads on a second and replies
 * from a third; the reply reaches only the thread that sent the request. */
TEST_F(Ipc, RequestAndReplyAcrossNodesAndThreads)
{
    std::string dev2 = c.device(2);
    pid_t server = spawn([&] {
        // open_dev drops the descriptor inherited through fork and opens node 2's, which puts 2 in
        // the top byte of SRV's handle.
        if (!open_dev(dev2) || bind("SRV") == 0)
            return 2;
        qorsim_ipc_msg_t m;
        if (listen(&m, 10000) != 0)
            return 3;
        auto text = std::async(std::launch::async, [&] {
                        int n;
                        std::string t = read_text(m.msg_id, false, &n);
                        // n counts bytes and msg_size8 words of 8: "hello" is padded to one word,
                        // so both sides are 8.
                        return n == m.msg_size8 * 8 ? t : std::string("short");
                    }).get();
        /* A second read copies nothing. */
        if (std::async(std::launch::async, [&] {
                int n;
                read_text(m.msg_id, false, &n);
                return n;
            }).get() != 0)
            return 4;
        int r = std::async(std::launch::async, [&] { return reply(m.msg_id, 7, "re:" + text); }).get();
        if (r != 0)
            return 5;
        /* Replying twice is refused. */
        return reply(m.msg_id, 7, "again") == 48 ? 0 : 6;
    });
    ASSERT_TRUE(c.wait("name SRV"));
    uint64_t srv = find("SRV");
    EXPECT_EQ(srv >> 56, 2u);

    /* An idle listener on another thread of this process. */
    std::promise<uint64_t> idle_ep;
    auto idle = std::async(std::launch::async, [&idle_ep] {
        // my_endpoint answers for the calling thread, so the handle must be fetched here and
        // passed out before the thread parks.
        idle_ep.set_value(my_endpoint());
        qorsim_ipc_msg_t m;
        int r = listen(&m, 20000);
        return std::make_pair(r, m.msg_code);
    });
    uint64_t idle_handle = idle_ep.get_future().get();
    // The listener must be waiting before the request goes out, or its silence would prove nothing
    // about where the reply went.
    ASSERT_TRUE(c.wait("parked 1"));

    auto caller = std::async(std::launch::async, [srv] {
        qorsim_ipc_msg_t m;
        int r = send(srv, "hello", 0xABCDEF, &m);
        if (r != 0)
            return std::make_tuple(r, qorsim_ipc_msg_t{}, std::string(), 0u);
        uint32_t id = m.msg_id;
        qorsim_ipc_msg_t rep;
        r = listen(&rep, 10000);
        /* Only the thread that sent the request may read its reply. */
        int other = std::async(std::launch::async, [&rep] {
                        int n;
                        read_text(rep.msg_id, true, &n);
                        return n;
                    }).get();
        int n;
        // This must still find the text, so the other thread's refused read may not consume the
        // reply.
        std::string t = read_text(rep.msg_id, true, &n);
        if (other != 0)
            t = "read by another thread";
        return std::make_tuple(r, rep, t, id);
    });
    auto [r, rep, text, id] = caller.get();
    ASSERT_EQ(r, 0);
    EXPECT_EQ(rep.msg_id, id);
    // A reply carries the request's code with the top bit set, and its tag unchanged; the 7 in
    // usr_reason is the server's reason, not this code.
    EXPECT_EQ(rep.msg_code, 7u | 0x80000000u);
    EXPECT_EQ(rep.msg_tag, 0xABCDEFu);
    EXPECT_EQ(rep.usr_reason, 7);
    EXPECT_EQ(rep.sys_reason, 0);
    // "re:hello" has 8 characters, and reply adds room for a NUL: (8 + 8) / 8 = 2 words.
    EXPECT_EQ(rep.msg_size8, 2);
    EXPECT_EQ(rep.msg_src & 0xFF, 2u);
    EXPECT_EQ(text, "re:hello");
    EXPECT_EQ(wait_exit(server), 0);

    /* The idle thread is still parked: nothing reached it. Wake it. */
    EXPECT_TRUE(c.wait("parked 1"));
    qorsim_ipc_msg_t m;
    // Code 99 tells this message from the reply: had the reply reached the idle listener, its code
    // would be 7 with the top bit set.
    ASSERT_EQ(send(idle_handle, "x", 1, &m, true, 99), 0);
    auto [ir, icode] = idle.get();
    EXPECT_EQ(ir, 0);
    EXPECT_EQ(icode, 99u);
}

TEST_F(Ipc, ListenWithoutBlockingAndOnAHandle)
{
    qorsim_ipc_msg_t m;
    // Flag 4 without flag 1 and with no time allowed: an empty queue answers at once.
    EXPECT_EQ(listen(&m, 0, 4), 133);
    EXPECT_EQ(listen(&m, 50), 133); /* a bounded wait ends with 133 */
    uint64_t me = bind("SELF");
    ASSERT_EQ(send(me, "one", 5, &m, true, 1), 0);
    uint64_t other = on_thread([] { return my_endpoint(); });
    EXPECT_EQ(call_hook(hook::IPC_LISTEN_PH, &m, other, 1 | 4, 100), 132); /* not this thread's */
    EXPECT_EQ(call_hook(hook::IPC_LISTEN_PH, &m, me, 1 | 4, 100), 0);
    EXPECT_EQ(m.msg_code, 1u);
    int n;
    EXPECT_EQ(read_text(m.msg_id, false, &n), "one");
    EXPECT_EQ(n, 8);
    read_text(m.msg_id, false, &n); /* a one-way message is gone once read */
    EXPECT_EQ(n, 0);
    EXPECT_EQ(reply(m.msg_id, 0, "x"), 48);
}

TEST_F(Ipc, AKilledServerTurnsItsRequestsIntoErrorReplies)
{
    channel got;
    std::string dev2 = c.device(2);
    pid_t server = spawn([&] {
        if (!open_dev(dev2) || bind("VICTIM") == 0)
            return 2;
        qorsim_ipc_msg_t m;
        if (listen(&m, 10000) != 0)
            return 3;
        // The server passes on the id but does not read or answer, which leaves the first request
        // delivered and the second queued when it dies.
        got.put(m.msg_id);
        pause();
        return 0;
    });
    ASSERT_TRUE(c.wait("name VICTIM"));
    uint64_t victim = find("VICTIM");
    qorsim_ipc_msg_t first, second;
    ASSERT_EQ(send(victim, "a", 11, &first), 0);
    ASSERT_EQ(got.get(), first.msg_id);           /* delivered to the server */
    ASSERT_EQ(send(victim, "b", 22, &second), 0); /* still queued */
    ::kill(server, SIGKILL);
    // Death by a signal is 1000 plus its number, here 1009, apart from exit statuses, which end at
    // 255.
    EXPECT_EQ(wait_exit(server), 1000 + SIGKILL);

    for (const qorsim_ipc_msg_t *sent : {&first, &second}) {
        qorsim_ipc_msg_t rep;
        ASSERT_EQ(listen(&rep, 10000), 0);
        EXPECT_EQ(rep.msg_id, sent->msg_id);
        EXPECT_EQ(rep.msg_tag, sent->msg_tag);
        EXPECT_EQ(rep.msg_code, 7u | 0x80000000u);
        // 38 for the delivered request and the queued one alike: the death of the server answers
        // both, in the order sent.
        EXPECT_EQ(rep.sys_reason, 38);
        EXPECT_EQ(rep.usr_reason, 0);
        EXPECT_EQ(rep.msg_size8, 0);
        int n;
        read_text(rep.msg_id, true, &n);
        EXPECT_EQ(n, 0);
    }
    qorsim_ipc_msg_t m;
    EXPECT_EQ(send(victim, "c", 33, &m), 137); /* the endpoint is gone */
}

TEST_F(Ipc, ANodeGoingDownKillsItsProcessesAndAnswers39)
{
    channel ready;
    std::string dev2 = c.device(2);
    pid_t server = spawn([&] {
        if (!open_dev(dev2) || bind("DOOMED") == 0)
            return 2;
        ready.put(1);
        pause();
        return 0;
    });
    ASSERT_EQ(ready.get(), 1u);
    uint64_t doomed = find("DOOMED");
    qorsim_ipc_msg_t sent;
    ASSERT_EQ(send(doomed, "a", 5, &sent), 0);
    ASSERT_TRUE(c.node_down(2));
    EXPECT_EQ(wait_exit(server), 1000 + SIGKILL);
    qorsim_ipc_msg_t rep;
    ASSERT_EQ(listen(&rep, 10000), 0);
    EXPECT_EQ(rep.msg_id, sent.msg_id);
    // 39 means the node was lost, where the death of the process alone gave 38; a new send is then
    // refused with 39 too, not 137.
    EXPECT_EQ(rep.sys_reason, 39);
    qorsim_ipc_msg_t m;
    EXPECT_EQ(send(doomed, "b", 6, &m), 39);
    auto b = iobuf(cmd::SCCMD_GETCINFO, sizeof(qorsim_cinfo_t), 2);
    EXPECT_EQ(issue(b), -1);
    EXPECT_EQ(hdr(b)->io_status, 37u);
}

TEST_F(Ipc, SendLimitThenSuccessAfterAReply)
{
    std::promise<uint64_t> sink_ep;
    std::promise<void> serve_one, finish;
    auto sink = std::async(std::launch::async, [&] {
        sink_ep.set_value(bind("SINK"));
        serve_one.get_future().wait();
        qorsim_ipc_msg_t m;
        int r = listen(&m, 10000) == 0 ? reply(m.msg_id, 0, "ok") : -1;
        finish.get_future().wait(); /* keeps the endpoint alive */
        return r;
    });
    uint64_t to = sink_ep.get_future().get();
    uint64_t me = my_endpoint();
    // The first number limits unanswered requests sent, the second what may wait in the receive
    // queue. With 1, a second request gets 52 until the first is answered.
    ASSERT_EQ(call_hook(hook::IPC_LIMITS, me, 1, 0), 0);
    qorsim_ipc_msg_t m1, m2, m3, rep;
    ASSERT_EQ(send(to, "1", 1, &m1), 0);
    EXPECT_EQ(send(to, "2", 2, &m2), 52);
    serve_one.set_value();
    ASSERT_EQ(listen(&rep, 10000), 0);
    EXPECT_EQ(rep.msg_id, m1.msg_id);
    EXPECT_EQ(send(to, "3", 3, &m3), 0);

    /* The receive limit of the server's queue. */
    ASSERT_EQ(call_hook(hook::IPC_LIMITS, to, 0, 1), 0);
    EXPECT_EQ(send(to, "4", 4, &m2, true), 52);           /* m3 is still queued */
    ASSERT_EQ(call_hook(hook::IPC_CANCEL, m3.msg_id), 0); /* withdraws it */
    EXPECT_EQ(send(to, "5", 5, &m2, true), 0);
    EXPECT_EQ(call_hook(hook::IPC_CANCEL, 999999), 48);
    finish.set_value();
    EXPECT_EQ(sink.get(), 0);
}

TEST_F(Ipc, ABackupWaitingOnANameIsPromotedWhenThePrimaryEnds)
{
    std::promise<void> end_primary;
    std::promise<uint64_t> primary_handle;
    std::thread primary([&] {
        primary_handle.set_value(bind("ROLE"));
        end_primary.get_future().wait(); /* the thread's end closes its connection */
    });
    uint64_t role = primary_handle.get_future().get();
    ASSERT_NE(role, 0u);
    auto backup = std::async(std::launch::async, [] {
        name8 n("ROLE");
        uint64_t h = 0;
        int r;
        // 133 is a wait that ran out, so the backup asks again; another result ends the loop.
        while ((r = call_hook(hook::IPC_WAIT, n.b, &h)) == 133) {
        }
        // The promotion comes as a message of its own with reason 138, ahead of the request, so it
        // must be taken first.
        qorsim_ipc_msg_t notice;
        int lr = listen(&notice, 10000);
        qorsim_ipc_msg_t req;
        int rr = listen(&req, 10000);
        return std::make_tuple(r, h, lr, notice.sys_reason, rr, req.msg_code);
    });
    // The backup must be waiting before the primary ends, or nobody would be there to take over
    // the name and its handle.
    ASSERT_TRUE(c.wait("parked 1"));
    end_primary.set_value();
    primary.join();
    // The join shows that the primary's thread ended, not that the backup took over, and the find
    // and send below need the promotion done.
    ASSERT_TRUE(c.wait("journal promoted")) << c.ctl("journal --limit 100") << c.ctl("status");
    EXPECT_EQ(find("ROLE"), role); /* the handle survives the failover */
    qorsim_ipc_msg_t m;
    ASSERT_EQ(send(role, "to the new primary", 3, &m, true, 555), 0);
    auto [r, h, lr, reason, rr, code] = backup.get();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(h, role);
    EXPECT_EQ(lr, 0);
    EXPECT_EQ(reason, 138);
    EXPECT_EQ(rr, 0);
    EXPECT_EQ(code, 555u);
}

TEST_F(Ipc, LargePayloadsAndManyBuffers)
{
    uint64_t me = bind("BIG");
    std::vector<std::vector<uint64_t>> parts(40);
    std::vector<qorsim_ipc_buff_t> list;
    uint64_t v = 1;
    for (size_t i = 0; i < parts.size(); i++) {
        // The parts differ in length and hold 1, 2, 3 and so on across their borders, 68860 words
        // in all.
        parts[i].resize(1000 + i * 37);
        for (auto &x : parts[i])
            x = v++;
        list.push_back({reinterpret_cast<uintptr_t>(parts[i].data()), parts[i].size()});
    }
    qorsim_ipc_msg_t m{};
    m.msg_code = 1;
    ASSERT_EQ(call_hook(hook::IPC_SEND, me, &m, list.data(), list.size()), 0);
    uint64_t total = v - 1;
    EXPECT_EQ(m.msg_size8, static_cast<int>(total));
    qorsim_ipc_msg_t got;
    ASSERT_EQ(listen(&got, 1000), 0);
    // Two halves of 34430 words, whose border falls inside a sent part: the reader's buffers need
    // not match the sender's.
    std::vector<uint64_t> a(total / 2), b(total - total / 2);
    qorsim_ipc_buff_t rl[2] = {{reinterpret_cast<uintptr_t>(a.data()), a.size()},
                               {reinterpret_cast<uintptr_t>(b.data()), b.size()}};
    EXPECT_EQ(call_hook(hook::IPC_READ_REQ, got.msg_id, rl, 2), static_cast<int>(total * 8));
    for (uint64_t i = 0; i < total; i++)
        ASSERT_EQ(i < a.size() ? a[i] : b[i - a.size()], i + 1);
    /* Above the size limit. */
    qorsim_ipc_buff_t huge{reinterpret_cast<uintptr_t>(a.data()), (256ull << 20) / 8 + 1};
    // One word over 256 MiB, that is 33554433 words. a holds far fewer, so the refusal must rest
    // on the stated count, before data is read.
    EXPECT_EQ(call_hook(hook::IPC_SEND, me, &m, &huge, 1), 141);
}

/* Every delivered message stays until it is read, replied to or cancelled,
 * with data or without: a read with no buffers only consumes it. */
TEST_F(Ipc, DeliveredMessagesWithoutDataStayUntilConsumed)
{
    // n stays -1 when the status has no such number, which matches none of the counts expected
    // below.
    auto messages = [this] {
        long long n = -1;
        std::string s = c.ctl("status");
        EXPECT_TRUE(json_int(s, "messages", &n)) << s;
        return n;
    };
    uint64_t me = bind("KEEP");
    qorsim_ipc_msg_t m;
    /* A one-way message without data. */
    ASSERT_EQ(call_hook(hook::IPC_SEND, me, &m, 0, 0), 0);
    ASSERT_EQ(listen(&m, 1000), 0);
    EXPECT_EQ(messages(), 1);
    EXPECT_NE(c.ctl("status").find("\"unread\":1"), std::string::npos);
    // Listening delivers a message but does not consume it; this read, with nothing to copy,
    // returns 0 and does.
    EXPECT_EQ(call_hook(hook::IPC_READ_REQ, m.msg_id, 0, 0), 0);
    EXPECT_EQ(messages(), 0);

    /* A status-only reply, kept while its requester lives without reading it. */
    std::promise<void> checked;
    std::promise<std::pair<int, qorsim_ipc_msg_t>> answered;
    std::thread requester([me, &checked, &answered] {
        qorsim_ipc_msg_t r{};
        r.msg_code = 5;
        int rc = call_hook(hook::IPC_REQUEST, me, &r, 0, 0);
        if (rc == 0)
            rc = listen(&r, 5000);
        // Passes on the reply's descriptor without reading its data, then stays alive so the reply
        // stays too.
        answered.set_value({rc, r});
        checked.get_future().wait_for(std::chrono::seconds(10));
    });
    ASSERT_EQ(listen(&m, 5000), 0);
    ASSERT_EQ(call_hook(hook::IPC_REPLY, m.msg_id, 7, 0, 0), 0);
    auto got = answered.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [rc, rep] = got.get();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rep.usr_reason, 7);
    EXPECT_EQ(rep.msg_size8, 0);
    // The one message is the reply: answering the request consumed that.
    EXPECT_EQ(messages(), 1) << "the reply went when it was delivered";
    checked.set_value();
    requester.join();
    /* Its thread (and endpoint) ended with the reply unread: the journal says so. */
    EXPECT_TRUE(c.wait("journal '\"count\":1' --name 'unread messages dropped'"));
    EXPECT_EQ(messages(), 0);
}

} // namespace
