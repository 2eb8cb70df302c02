/* What a hostile or broken client can make the simulator hold or do:
 * oversized frame headers, replies never read, lines sent behind a parked
 * wait, list counts that wrap, long texts against a parked journal wait,
 * huge time-outs and empty copies. Each case ends with a normal client
 * still being answered. Labelled unit as well, so that the --asan run
 * takes the simulator through them under its sanitizers. */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "helpers.h"
#include "qorsim/wire.h"

using namespace qst;
using qorsim::SimCluster;

namespace {

/* A client speaking frames by hand, on its own connection. */
class raw_client {
public:
    explicit raw_client(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, path.c_str());
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0) << path;
    }
    ~raw_client() { close(fd_); }
    raw_client(const raw_client &) = delete;
    raw_client &operator=(const raw_client &) = delete;

    int fd() const { return fd_; }

    bool hello()
    {
        qorsim_hello_req_t h{};
        h.abi = QORSIM_ABI;
        h.node_hint = QORSIM_NODE_HINT_SOCKET;
        strcpy(h.prog, "bounds");
        send_frame(QORSIM_KIND_HELLO, &h, sizeof(h));
        std::vector<uint8_t> body;
        return reply(&body) && body.size() == sizeof(qorsim_hello_rep_t) &&
               reinterpret_cast<qorsim_hello_rep_t *>(body.data())->status == 0;
    }

    void send_header(uint16_t kind, uint64_t len)
    {
        qorsim_frame_hdr_t h{
            QORSIM_MAGIC, QORSIM_WIRE_VERSION, kind, ++seq_, 0, len, 1, static_cast<uint32_t>(getpid())};
        put(&h, sizeof(h));
    }
    void send_frame(uint16_t kind, const void *body, size_t len)
    {
        send_header(kind, len);
        put(body, len);
    }
    /* A hook frame with its blocks (slot, bytes). */
    void send_hook(int hook, std::array<uint64_t, 4> arg,
                   const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> &blocks = {})
    {
        std::vector<uint8_t> body(sizeof(qorsim_hook_req_t));
        qorsim_hook_req_t req{hook, static_cast<uint32_t>(blocks.size()), {arg[0], arg[1], arg[2], arg[3]}};
        memcpy(body.data(), &req, sizeof(req));
        for (auto &[slot, bytes] : blocks) {
            qorsim_block_hdr_t bh{slot, 0, static_cast<uint32_t>(bytes.size())};
            size_t at = body.size();
            body.resize(at + sizeof(bh) + QORSIM_PAD8(bytes.size()), 0);
            memcpy(body.data() + at, &bh, sizeof(bh));
            memcpy(body.data() + at + sizeof(bh), bytes.data(), bytes.size());
        }
        send_frame(QORSIM_KIND_HOOK, body.data(), body.size());
    }
    /* One hook call: its result, and the first out-block of slot 1 in *out. */
    int hook(int h, std::array<uint64_t, 4> arg,
             const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> &blocks = {},
             std::vector<uint8_t> *out = nullptr)
    {
        send_hook(h, arg, blocks);
        std::vector<uint8_t> body;
        if (!reply(&body) || body.size() < sizeof(qorsim_hook_rep_t))
            return -1000;
        qorsim_hook_rep_t rep;
        memcpy(&rep, body.data(), sizeof(rep));
        if (out && rep.nblocks > 0) {
            qorsim_block_hdr_t bh;
            memcpy(&bh, body.data() + sizeof(rep), sizeof(bh));
            out->assign(body.begin() + sizeof(rep) + sizeof(bh),
                        body.begin() + sizeof(rep) + sizeof(bh) + bh.len);
        }
        return rep.result;
    }

    /* The next reply frame's body; false when none comes within 10 s. */
    bool reply(std::vector<uint8_t> *body)
    {
        qorsim_frame_hdr_t h;
        if (!get(&h, sizeof(h)))
            return false;
        body->resize(h.len);
        return get(body->data(), h.len);
    }

    /* True once the simulator has closed the connection (within 10 s);
     * whatever it had sent before is read and dropped. */
    bool closed_by_peer()
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char b[65536];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = recv(fd_, b, sizeof(b), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return true;
        }
        return false;
    }

    /* Sends n bytes; false once the peer has gone. */
    bool put(const void *p, size_t n)
    {
        const char *c = static_cast<const char *>(p);
        while (n > 0) {
            ssize_t w = ::send(fd_, c, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            c += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

private:
    bool get(void *p, size_t n)
    {
        char *c = static_cast<char *>(p);
        while (n > 0) {
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, 10000) <= 0)
                return false;
            ssize_t r = recv(fd_, c, n, 0);
            if (r <= 0)
                return false;
            c += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    int fd_ = -1;
    uint32_t seq_ = 0;
};

std::vector<uint8_t> bytes_of(const void *p, size_t n)
{
    return std::vector<uint8_t>(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
}

template <typename T>
std::vector<uint8_t> bytes_of(const T &v)
{
    return bytes_of(&v, sizeof(v));
}

/* Resident kilobytes of a process. */
long rss_kb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

class Bounds : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(open_dev(c.device(1)));
    }
    void TearDown() override { close_dev(); }

    /* A normal client is still answered (within a bound, never hanging). */
    void still_serves()
    {
        auto f = std::async(std::launch::async, [] { return call_hook(hook::MY_NODE); });
        ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "a normal call went unanswered";
        EXPECT_EQ(f.get(), 1);
        EXPECT_TRUE(c.ctl_ok("ping"));
    }
    bool journal_has(const std::string &text)
    {
        return c.ctl("journal --name 'connection over its bound'").find(text) != std::string::npos;
    }

    SimCluster c{
        {.nodes = 0x3,
         .extra_args = {"--max-pending", "1048576", "--max-queued", "262144", "--max-parked-in", "65536"}}};
};

TEST_F(Bounds, AnOversizedHeaderHoldsOnlyTheBytesThatArrive)
{
    /* Two connections each announce a 256 MiB hook and send a little of it. */
    std::vector<std::unique_ptr<raw_client>> rogues;
    for (int i = 0; i < 2; i++) {
        rogues.push_back(std::make_unique<raw_client>(c.device(1)));
        ASSERT_TRUE(rogues.back()->hello());
        rogues.back()->send_header(QORSIM_KIND_HOOK, 256ull << 20);
        std::vector<uint8_t> some(4096, 0);
        rogues.back()->put(some.data(), some.size());
    }
    still_serves();
    EXPECT_LT(rss_kb(c.pid()), 160 * 1024) << "the announced lengths were allocated";

    /* Past the bound of all incomplete frames, the connection goes. */
    std::vector<uint8_t> chunk(64 << 10, 0);
    for (int i = 0; i < 32 && rogues[0]->put(chunk.data(), chunk.size()); i++) {
    }
    EXPECT_TRUE(rogues[0]->closed_by_peer());
    EXPECT_TRUE(journal_has("incomplete frames"));
    still_serves();
}

TEST_F(Bounds, AClientThatNeverReadsIsClosedAtItsQueueBound)
{
    raw_client r(c.device(1));
    ASSERT_TRUE(r.hello());
    /* Requests whose replies are never read, until the simulator gives up. */
    bool gone = false;
    for (int i = 0; i < 100000 && !gone; i++) {
        qorsim_hook_req_t req{hook::MY_NODE, 0, {}};
        qorsim_frame_hdr_t h{QORSIM_MAGIC,
                             QORSIM_WIRE_VERSION,
                             QORSIM_KIND_HOOK,
                             static_cast<uint32_t>(i),
                             0,
                             sizeof(req),
                             1,
                             static_cast<uint32_t>(getpid())};
        uint8_t frame[sizeof(h) + sizeof(req)];
        memcpy(frame, &h, sizeof(h));
        memcpy(frame + sizeof(h), &req, sizeof(req));
        pollfd p{r.fd(), POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0 || (p.revents & (POLLERR | POLLHUP)))
            gone = (p.revents & (POLLERR | POLLHUP)) != 0 || journal_has("replies queued");
        else
            gone = !r.put(frame, sizeof(frame));
    }
    EXPECT_TRUE(gone || r.closed_by_peer());
    EXPECT_TRUE(journal_has("replies queued over the bound"));
    still_serves();
}

TEST_F(Bounds, LinesBehindAParkedWaitAreBounded)
{
    raw_client r(c.control_path());
    std::string wait = "wait master 7 --timeout 30\n";
    ASSERT_TRUE(r.put(wait.data(), wait.size()));
    std::string lines;
    for (int i = 0; i < 4096; i++)
        lines += "ping\n";
    for (int i = 0; i < 64 && r.put(lines.data(), lines.size()); i++) {
    }
    EXPECT_TRUE(r.closed_by_peer());
    EXPECT_TRUE(journal_has("while a call is parked"));
    still_serves();
}

/* Read hooks with a count whose byte length would wrap: refused (0 bytes),
 * the message untouched. */
TEST_F(Bounds, ReadCountsThatWouldWrapAreRefused)
{
    const uint64_t wrapping = (1ull << 61) + 1; /* × 8 = 8 modulo 2^64 */
    uint64_t one_cap = 1;

    /* 112: a request this process received. */
    uint64_t me = bind("WRAP");
    ASSERT_NE(me, 0u);
    qorsim_ipc_msg_t m;
    ASSERT_EQ(send(me, "kept", 3, &m, true), 0);
    ASSERT_EQ(listen(&m, 1000), 0);
    {
        raw_client r(c.device(1));
        ASSERT_TRUE(r.hello());
        EXPECT_EQ(r.hook(hook::IPC_READ_REQ, {m.msg_id, 0, wrapping, 0}, {{slot::two, bytes_of(one_cap)}}),
                  0);
    }
    int n = 0;
    EXPECT_EQ(read_text(m.msg_id, false, &n), "kept");

    /* 114: a reply to a request of the raw connection. */
    raw_client r(c.device(1));
    ASSERT_TRUE(r.hello());
    qorsim_ipc_msg_t req{};
    req.msg_code = 9;
    ASSERT_EQ(r.hook(hook::IPC_REQUEST, {me, 0, 0, 0}, {{slot::one, bytes_of(req)}}), 0);
    ASSERT_EQ(listen(&m, 1000), 0);
    ASSERT_EQ(reply(m.msg_id, 0, "answer"), 0);
    std::vector<uint8_t> desc;
    ASSERT_EQ(r.hook(hook::IPC_LISTEN, {0, 1 | 4, 5000, 0}, {}, &desc), 0);
    ASSERT_EQ(desc.size(), sizeof(qorsim_ipc_msg_t));
    qorsim_ipc_msg_t rep;
    memcpy(&rep, desc.data(), sizeof(rep));
    EXPECT_EQ(r.hook(hook::IPC_READ_REPLY, {rep.msg_id, 0, wrapping, 0}, {{slot::two, bytes_of(one_cap)}}),
              0);
    EXPECT_EQ(r.hook(hook::IPC_READ_REPLY, {rep.msg_id, 0, 1, 0}, {{slot::two, bytes_of(one_cap)}}), 8);
    still_serves();
}

/* A long journal text and a pattern that would make a regular expression
 * recurse: a parked journal wait tests only each new entry, as a substring. */
TEST_F(Bounds, ALongFaultNameWithAParkedJournalWait)
{
    raw_client w(c.control_path());
    std::string wait = "wait journal '(a|b)*QZQ' --timeout 20\n";
    ASSERT_TRUE(w.put(wait.data(), wait.size()));
    ASSERT_TRUE(c.ctl_ok("fault ioctl " + std::string(20000, 'a') + " --count 1"));
    still_serves();
    ASSERT_TRUE(c.ctl_ok("fault ioctl marker-(a|b)*QZQ --count 1"));
    std::vector<uint8_t> line(4096);
    pollfd p{w.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the wait did not answer";
    ssize_t got = recv(w.fd(), line.data(), line.size(), 0);
    ASSERT_GT(got, 0);
    std::string answer(line.begin(), line.begin() + got);
    EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
    EXPECT_NE(answer.find("marker-(a|b)*QZQ"), std::string::npos) << answer;
}

TEST_F(Bounds, HugeTimeOutsBlockInsteadOfFiring)
{
    /* A listen with the largest time-out stays parked until a message comes. */
    std::promise<uint64_t> handle;
    auto listener = std::async(std::launch::async, [&handle] {
        handle.set_value(my_endpoint());
        qorsim_ipc_msg_t m;
        int r = listen(&m, INT64_MAX);
        return r == 0 ? m.msg_code : 1000u + static_cast<unsigned>(r);
    });
    uint64_t h = handle.get_future().get();
    ASSERT_TRUE(c.wait("parked 1"));
    EXPECT_EQ(listener.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the listen ended at once";

    /* So does a control wait. */
    raw_client w(c.control_path());
    std::string wait = "wait master 7 --timeout 9223372036854775807\n";
    ASSERT_TRUE(w.put(wait.data(), wait.size()));
    pollfd p{w.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "the wait answered at once";
    still_serves();

    qorsim_ipc_msg_t m;
    ASSERT_EQ(send(h, "wake", 1, &m, true, 77), 0);
    ASSERT_EQ(listener.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(listener.get(), 77u);
}

TEST_F(Bounds, NodeErrorsOfANodeWithoutAny)
{
    auto b = iobuf(cmd::SCCMD_GETNODECERRS, sizeof(qorsim_getnodecerrs_t) + 4 * 128);
    reinterpret_cast<qorsim_getnodecerrs_t *>(b.data())->gnc_count = 4;
    ASSERT_EQ(issue(b), 0);
    EXPECT_EQ(reinterpret_cast<qorsim_getnodecerrs_t *>(b.data())->gnc_count, 0u);
    still_serves();
}

} // namespace
