// The typed ioctl layer against a scripted kernel: a small server on a Unix
// socket that speaks the device seam's frames and answers each command with
// the outcome a test asks for (success or failure, status, errno, positive
// results), so every failure policy is reached through the real seam.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qor_test_death.h"
#include "qor_test_wait.h"
#include "qor_inject.h"
#include "qor_ioctl.h"
#include "qor_status.h"
#include "qordev.h"
#include "qorsim/ioctl_names.h"
#include "qorsim/layouts.h"
#include "qorsim/wire.h"
#include "qor_test_tmp.h"
#include "qor_test_death.h"

namespace ioctl_test {

// What the scripted kernel does with one command.
struct Outcome {
    // With its defaults an Outcome is plain success. rc and err travel in the reply frame, while
    // status and text are written into the ioctl header itself, so a script can combine them
    // freely, as in result 0 with status 8.
    int rc = 0;
    int err = 0;
    int status = 0;
    const char *text = "";
};

// A kernel on a Unix socket: HELLO, IOCTL and (result 0) HOOK frames.
class FakeKernel {
public:
    using Script = std::function<Outcome(const iohdr_t &)>;

    // TearDown() has normally stopped the kernel by now. stop() then finds no joinable acceptor
    // and returns at once, so the second call does not close the descriptors again.
    ~FakeKernel() { stop(); }

    void start()
    {
        // mkdtemp() rewrites the X characters in place, so the template has to be a writable
        // string of our own. dir_ is taken from it only afterwards, when it holds the real name.
        std::string tmpl = qor_test_tmp_template("qor-ioctl-");
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/dev";
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(lfd_, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, path_.c_str());
        ASSERT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        ASSERT_EQ(listen(lfd_, 64), 0);
        // The pipe and the listening socket must exist before the acceptor thread starts, because
        // accept_loop() polls both at once. Since listen() has already run, a client that connects
        // right after start() waits in the backlog instead of being refused.
        ASSERT_EQ(pipe2(stop_pipe_, O_CLOEXEC), 0);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    void stop()
    {
        // Covers a kernel that was never started, or whose start() failed early, as well as one
        // already stopped.
        if (!acceptor_.joinable())
            return;
        (void)!write(stop_pipe_[1], "x", 1);
        // Once the acceptor has ended, nothing appends to conns_ or servers_ any more. That is why
        // the join loop below can walk servers_ without the lock.
        acceptor_.join();
        {
            // shutdown() makes a recv() blocked in serve() return, which ends that thread. Closing
            // has to wait until the threads are joined: a descriptor number closed earlier could
            // be reused while a server thread still reads from it.
            std::lock_guard<std::mutex> g(m_);
            for (int fd : conns_)
                shutdown(fd, SHUT_RDWR);
        }
        // m_ must not be held here. A server thread may still be inside run(), which takes m_, and
        // joining it under the lock would deadlock.
        for (std::thread &t : servers_)
            t.join();
        for (int fd : conns_)
            close(fd);
        close(lfd_);
        close(stop_pipe_[0]);
        close(stop_pipe_[1]);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    const std::string &path() const { return path_; }

    // Installing a script also forgets the recorded calls, so calls() counts from the latest
    // script() or answer(). Tests use this to leave earlier commands out of their counts.
    void script(Script s)
    {
        std::lock_guard<std::mutex> g(m_);
        script_ = std::move(s);
        calls_.clear();
    }
    // Answers every command with one outcome.
    void answer(Outcome o)
    {
        script([o](const iohdr_t &) { return o; });
    }
    // Returns a copy made under the lock, so the caller can walk it while server threads go on
    // recording.
    std::vector<iohdr_t> calls()
    {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    int hellos() const { return hellos_.load(); }
    // The version that run() puts into replies to SCCMD_VERSION. The HELLO reply does not follow
    // it and stays at 804, so changing this affects the ioctl answer alone.
    int version = 804;

private:
    void accept_loop()
    {
        for (;;) {
            // Waiting on the listener and the stop pipe together, with no timeout, lets the byte
            // written by stop() wake a thread that would otherwise sleep in accept forever.
            pollfd p[2] = {{lfd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0)
                continue;
            // The stop pipe is looked at before the listener, so a connection that arrives
            // together with the stop request is not accepted and no new server thread appears
            // during shutdown.
            if (p[1].revents)
                return;
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // The descriptor and its thread are added under one lock. The new thread may reach
            // run() at once, but it merely waits for m_ until both vectors are updated.
            std::lock_guard<std::mutex> g(m_);
            conns_.push_back(fd);
            servers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // A stream socket may deliver a frame in pieces, so this loops until n bytes have arrived. End
    // of stream and errors both give false, which serve() takes as the end of the connection.
    static bool read_all(int fd, void *p, size_t n)
    {
        auto *b = static_cast<uint8_t *>(p);
        while (n > 0) {
            ssize_t r = recv(fd, b, n, 0);
            if (r <= 0)
                return false;
            b += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    // The reply header starts as a copy of the request's, so fields other than kind and len go
    // back as they came. len counts the two payload parts without the header. MSG_NOSIGNAL turns a
    // vanished client into a failed send instead of a SIGPIPE that would kill the test process.
    static bool reply(int fd, const qorsim_frame_hdr_t &h, const void *a, size_t alen, const void *b,
                      size_t blen)
    {
        qorsim_frame_hdr_t r = h;
        r.kind = static_cast<uint16_t>(h.kind | QORSIM_KIND_REPLY);
        r.len = alen + blen;
        iovec iov[3] = {{&r, sizeof(r)}, {const_cast<void *>(a), alen}, {const_cast<void *>(b), blen}};
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = 3;
        return sendmsg(fd, &mh, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(r) + alen + blen);
    }

    void serve(int fd)
    {
        for (;;) {
            qorsim_frame_hdr_t h;
            if (!read_all(fd, &h, sizeof(h)))
                return;
            std::vector<uint8_t> body(h.len);
            if (h.len && !read_all(fd, body.data(), h.len))
                return;
            if (h.kind == QORSIM_KIND_HELLO) {
                hellos_++;
                qorsim_hello_rep_t rep{};
                rep.ioctl_version = 804;
                reply(fd, h, &rep, sizeof(rep), nullptr, 0);
            } else if (h.kind == QORSIM_KIND_IOCTL) {
                qorsim_ioctl_req_t req;
                // Copied out rather than cast, since the request is read as a struct from a plain
                // byte vector. The caller's ioctl buffer follows directly behind it in the same
                // body.
                memcpy(&req, body.data(), sizeof(req));
                uint8_t *buf = body.data() + sizeof(req);
                qorsim_ioctl_rep_t rep{};
                // run() edits the received buffer in place, and those same bytes are then sent
                // back as the second payload part.
                Outcome o = run(buf, req.sent_len);
                rep.rc = o.rc;
                rep.err = o.err;
                // An interrupted command returns no buffer bytes, so the status and text that
                // run() wrote never reach the caller. Other outcomes, failures included, return
                // the full length that was sent.
                rep.reply_len = o.err == EINTR ? 0 : req.sent_len;
                reply(fd, h, &rep, sizeof(rep), buf, rep.reply_len);
            } else {
                qorsim_hook_rep_t rep{};
                reply(fd, h, &rep, sizeof(rep), nullptr, 0);
            }
        }
    }

    Outcome run(uint8_t *buf, uint32_t len)
    {
        auto *hdr = reinterpret_cast<iohdr_t *>(buf);
        // The script is copied under the lock and run outside it. A script may block, as the one
        // in OutstandingCountCoversCallsInProgress does, and holding m_ meanwhile would stall
        // calls() and the other connections.
        Script s;
        {
            std::lock_guard<std::mutex> g(m_);
            // Recorded before the outcome is written into the header, so calls() shows the header
            // as the client sent it.
            calls_.push_back(*hdr);
            s = script_;
        }
        Outcome o = s ? s(*hdr) : Outcome{};
        hdr->io_status = o.status;
        snprintf(hdr->io_ertxt, sizeof(hdr->io_ertxt), "%s", o.text);
        // The length check keeps the version from being written past a buffer shorter than
        // iover_t. The version is filled in whatever outcome the script chose.
        if (hdr->io_cmd == SCCMD_VERSION && len >= sizeof(iover_t))
            reinterpret_cast<iover_t *>(buf)->iv_versn.vr_ioctl = version;
        return o;
    }

    std::string dir_, path_;
    int lfd_ = -1;
    // stop() writes one byte to end [1]; accept_loop() polls end [0] and leaves the byte unread.
    int stop_pipe_[2] = {-1, -1};
    std::thread acceptor_;
    // Guards conns_, servers_, script_ and calls_ while the acceptor and server threads run.
    std::mutex m_;
    std::vector<int> conns_;
    std::vector<std::thread> servers_;
    Script script_;
    std::vector<iohdr_t> calls_;
    // Atomic because each connection has its own server thread and any of them may count a HELLO
    // while the test reads the number.
    std::atomic<int> hellos_{0};
};

class Ioctl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake kernel keeps threads running in this process. The threadsafe style re-executes
        // the binary for a death test, so the child does not depend on locks and threads copied by
        // a bare fork.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // path() is empty until start() has made the directory, so the environment variable can be
        // set only after this.
        kernel.start();
        setenv("QOR_DEVICE", kernel.path().c_str(), 1);
    }
    void TearDown() override
    {
        // The client side closes first, while the kernel still serves it. This also puts
        // sys_handle back to -1, which the next test relies on to open its own kernel.
        sc_close();
        kernel.stop();
        unsetenv("QOR_DEVICE");
    }

    // "Ioctl error:" and the four lines that ioctl_check and ioctl_allow panic with.
    static std::string errtext_panic(ioctl_enum_t cmd, unsigned node, int status, const std::string &info)
    {
        return "Ioctl error:\n    Opcode         = " + std::string(ioctl_cmdtext(cmd)) +
               "\n    Node           = " + std::to_string(node) +
               "\n    Qor error code = " + findtext(texlat, status) + "\n    Qor error info = " + info + "\n";
    }

    FakeKernel kernel;
};

// ---- buffers ----

TEST_F(Ioctl, HeaderBytesAtTheirOffsets)
{
    // The source is remembered and stamped into buffers allocated later: the type shows up at
    // offset 20 and 4242 at offset 24.
    ioctl_set_source(IO_TYPE_WEXTOR, 3, 4242);
    auto *p = static_cast<uint8_t *>(ioctl_alloc(SCCMD_GETCINFO, 704));
    // The setting outlives the buffer, so it is put back before other tests allocate. The buffer
    // already built keeps its values.
    ioctl_set_source(IO_TYPE_NOTDEFINED, IO_NODE_ANY, -1);

    struct Field {
        size_t off, width;
        uint64_t value;
    } fields[] = {
        {0, 1, 253},
        {1, 1, 3},
        {2, 2, 2},
        {4, 4, TE_ACTIVE},
        {8, 4, SCCMD_GETCINFO},
        {12, 4, 704},
        {16, 4, 704},
        {20, 4, IO_TYPE_WEXTOR},
        {24, 4, 4242},
        {28, 4, 0},
        {32, 4, 0},
        {36, 4, 0},
        {40, 8, 0},
        {560, 8, 0x7777777777777777ull},
        {568, 8, 0x7777777777777778ull},
        {576, 8, 0x7777777777777779ull},
        {584, 8, 0x777777777777777Aull},
    };
    for (const Field &f : fields) {
        // Starting from zero lets one comparison serve every width. On a little-endian machine the
        // copied bytes land in the low end, so offset 2 with width 2 reads as the plain number 2.
        uint64_t v = 0;
        memcpy(&v, p + f.off, f.width);
        EXPECT_EQ(v, f.value) << "offset " << f.off;
    }
    // Bytes 48 to 559 are the 512 of io_ertxt. The four 8-byte values checked above end at 592,
    // where the payload begins.
    for (size_t i = 48; i < 560; i++)
        ASSERT_EQ(p[i], 0) << "io_ertxt byte " << i;
    for (size_t i = 592; i < 704; i++)
        ASSERT_EQ(p[i], 0) << "payload byte " << i;

    // Re-initialising keeps the payload only without clearing.
    memset(p + 592, 0xAB, 112);
    // Spoils a header byte so that the next check proves ioctl_reinitn() writes it again instead
    // of finding the old 253.
    p[0] = 5;
    ioctl_reinitn(p, SCCMD_CICHANGE, 704);
    EXPECT_EQ(p[0], 253);
    EXPECT_EQ(reinterpret_cast<iohdr_t *>(p)->io_cmd, SCCMD_CICHANGE);
    EXPECT_EQ(p[700], 0xAB);
    ioctl_reinit(p, SCCMD_CICHANGE, 704);
    EXPECT_EQ(p[700], 0);

    ioctl_free(&p);
    EXPECT_EQ(p, nullptr);
    // A null argument is accepted, unlike the usual call, which takes the address of the pointer
    // so that it can be set to null.
    ioctl_free(nullptr);
}

TEST_F(Ioctl, BufferSizeLimits)
{
    // 592 bytes is the header alone, the smallest size allowed. One byte less trips the lower
    // assertion, and one more than MAX_IOCTL_SIZE trips the upper.
    void *p = ioctl_alloc(SCCMD_VERSION, 592);
    EXPECT_EQ(static_cast<iohdr_t *>(p)->io_total, 592u);
    ioctl_free(&p);
    EXPECT_QOR_PANIC(ioctl_alloc(SCCMD_VERSION, 591),
                     regex_literal("Assertion failed: total >= sizeof (*hdr)"));
    EXPECT_QOR_PANIC(ioctl_allocn(SCCMD_VERSION, MAX_IOCTL_SIZE + 1),
                     regex_literal("Assertion failed: total <= MAX_IOCTL_SIZE"));
}

// ---- the failure policies ----

enum Policy { CALL, CHECK, ALLOW_LISTED, ALLOW_UNLISTED, ALLOW_ALL, NUM_POLICIES };
// Indexed by Policy, so the order must match the enum and the columns of Row::expect.
const char *const policy_names[] = {"ioctl_call", "ioctl_check", "ioctl_allow {8}", "ioctl_allow {}",
                                    "ioctl_allow all"};

int issue(Policy p, void *buf)
{
    // Status lists end with 0, which makes the list below an empty one. It also means that status
    // 0 cannot be listed, so a failure with status 0 panics under ioctl_allow unless
    // all_ioctl_errs is passed.
    static const status_t listed[] = {TE_INVALID, 0};
    static const status_t unlisted[] = {0};
    switch (p) {
    case CALL: return ioctl_call(buf);
    case CHECK: return ioctl_check(buf);
    case ALLOW_LISTED: return ioctl_allow(buf, listed);
    case ALLOW_UNLISTED: return ioctl_allow(buf, unlisted);
    default: return ioctl_allow(buf, all_ioctl_errs);
    }
}

// A cell of the table: the result returned, or the panic.
enum { BAD_STATUS = 1000, ERRTEXT };

TEST_F(Ioctl, FailurePoliciesTable)
{
    struct Row {
        const char *outcome;
        Outcome o;
        // One entry for each Policy. The panic markers start at 1000, clear of the results -1, 0
        // and 3 that the rows expect.
        int expect[NUM_POLICIES];
    } rows[] = {
        // outcome               rc  errno status text          call check       allow {8}  allow {}    all
        {"success", {0, 0, 0, ""}, {0, 0, 0, 0, 0}},
        {"success, positive", {3, 0, 0, ""}, {3, 3, 3, 3, 3}},
        {"success, status 8", {0, 0, 8, ""}, {0, BAD_STATUS, 0, ERRTEXT, 0}},
        {"power failure", {-1, EIO, 22, "pf"}, {-1, -1, -1, -1, -1}},
        {"node down", {-1, EIO, 37, "down"}, {-1, -1, -1, -1, -1}},
        {"failure, status 8", {-1, EIO, 8, "qorsim: bad"}, {-1, ERRTEXT, -1, ERRTEXT, -1}},
        {"failure, status 0", {-1, EIO, 0, ""}, {-1, ERRTEXT, ERRTEXT, ERRTEXT, -1}},
    };
    // Statuses 22 and 37 come back as -1 under all five policies, even with an empty list. Status
    // 8 with result -1 depends on the policy: ioctl_call returns it, ioctl_check panics, and
    // ioctl_allow returns or panics according to its list.
    for (const Row &r : rows) {
        for (int p = 0; p < NUM_POLICIES; p++) {
            SCOPED_TRACE(std::string(r.outcome) + " / " + policy_names[p]);
            kernel.answer(r.o);
            // A fresh buffer for each cell keeps the status and text of the previous outcome out
            // of this one.
            void *buf = ioctl_alloc(SCCMD_GETCINFO, 704);
            int want = r.expect[p];
            if (want == BAD_STATUS) {
                // The device is opened inside the statement because the statement runs in the
                // death test's child process. The panic ends that child, so the parent still owns
                // buf and frees it below.
                EXPECT_QOR_PANIC(
                    {
                        sc_open_try();
                        issue(static_cast<Policy>(p), buf);
                    },
                    regex_literal("]: Ioctl error - bad status: " + std::to_string(r.o.status) + "\n"));
            } else if (want == ERRTEXT) {
                // With no text from the kernel, the panic carries this fixed phrase instead.
                std::string info = r.o.text[0] ? r.o.text : "No additional information";
                EXPECT_QOR_PANIC(
                    {
                        sc_open_try();
                        issue(static_cast<Policy>(p), buf);
                    },
                    regex_literal("]: " + errtext_panic(SCCMD_GETCINFO, 253, r.o.status, info)));
            } else {
                ASSERT_EQ(sc_open_try(), 1);
                EXPECT_EQ(issue(static_cast<Policy>(p), buf), want);
                // Shows that the header came back from the kernel, also for calls that failed: the
                // node-down row leaves 37 here.
                EXPECT_EQ(static_cast<iohdr_t *>(buf)->io_status, r.o.status);
            }
            ioctl_free(&buf);
        }
    }
}

// An interrupted call: ioctl_check retries it, ioctl_allow does not.
TEST_F(Ioctl, InterruptedCall)
{
    auto interrupt_once = [this] {
        // run() copies the script for each command, so a flag held by value would start afresh in
        // every copy and interrupt without end. The shared flag makes the first command fail and
        // the later ones succeed.
        auto first = std::make_shared<bool>(true);
        kernel.script([first](const iohdr_t &) {
            Outcome o;
            if (*first)
                o = {-1, EINTR, 0, ""};
            *first = false;
            return o;
        });
    };
    ASSERT_EQ(sc_open_try(), 1);
    void *buf = ioctl_alloc(SCCMD_GETCINFO, 704);
    interrupt_once();
    testing::internal::CaptureStdout();
    EXPECT_EQ(ioctl_check(buf), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Retrying ioctl " + std::to_string((int)SCCMD_GETCINFO) + " due to interrupt\n"),
              std::string::npos)
        << out;
    // The interrupted command and its retry.
    EXPECT_EQ(kernel.calls().size(), 2u);

    interrupt_once();
    ioctl_reinit(buf, SCCMD_GETCINFO, 704);
    // Even the list that allows every error does not cause a retry: -1 and EINTR reach the caller
    // after a single command.
    EXPECT_EQ(ioctl_allow(buf, all_ioctl_errs), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(kernel.calls().size(), 1u);
    ioctl_free(&buf);
}

// ---- node masks ----

struct InjSeen {
    std::mutex m;
    std::vector<ioctl_allnodes_injctx_t> allnodes;
    std::vector<int> send_status, reply_status;
};
// Global because the recording callback is given no argument of ours. It has to be set before the
// points are registered and outlive them.
InjSeen *seen;

extern "C" unsigned int ioctl_test_record(void *ctx, qor_inj_t *inj, inj_action_t *)
{
    std::lock_guard<std::mutex> g(seen->m);
    switch (inj->inj_ifp.inj_point) {
    case IOCTL_ALLNODES_INJ_POINT:
        // The context is copied, so the masks are kept as they stood at this call even though the
        // next node changes them.
        seen->allnodes.push_back(*static_cast<ioctl_allnodes_injctx_t *>(ctx));
        break;
    case 2: seen->send_status.push_back(static_cast<iohdr_t *>(ctx)->io_status); break;
    case 3: seen->reply_status.push_back(static_cast<iohdr_t *>(ctx)->io_status); break;
    }
    return 0;
}

class IoctlInjection : public Ioctl {
protected:
    void SetUp() override
    {
        Ioctl::SetUp();
        seen = new InjSeen;
        // Each point's id equals its index, so ids 2, 3 and IOCTL_ALLNODES_INJ_POINT must stay
        // below 40.
        for (qor_u32 i = 0; i < 40; i++)
            points[i] = {{i, "p", "point"}, nullptr, nullptr};
        init_inj_context(points, 40, actions, 1);
        for (qor_u32 pt : {2u, 3u, static_cast<qor_u32>(IOCTL_ALLNODES_INJ_POINT)}) {
            qor_inj_ifc_t ifc{};
            ifc.inj_point = pt;
            ifc.inj_action = 0;
            // Keeps the injection firing after its first hit; the all-nodes test needs it twice,
            // once for each node.
            ifc.inj_recurring = 1;
            ASSERT_EQ(register_inj(&ifc), 0);
        }
    }
    void TearDown() override
    {
        // Clearing the ids, then the context, and deleting the record last means no action can run
        // against a freed record.
        iocinj_send_point_id = iocinj_reply_point_id = 0;
        cleanup_inj_context();
        delete seen;
        Ioctl::TearDown();
    }
    // Members rather than locals of SetUp(), so the tables stay alive until cleanup_inj_context()
    // has run.
    inj_point_t points[40];
    inj_action_t actions[1] = {{{0, "record", "record the context"}, nullptr, ioctl_test_record, nullptr}};
};

TEST_F(IoctlInjection, AllNodesGoesInNodeOrderAndReportsDownNodes)
{
    kernel.script([](const iohdr_t &h) {
        return h.io_node == 2 ? Outcome{-1, EIO, ULV_NODE_DOWN, "down"} : Outcome{};
    });
    ASSERT_EQ(sc_open_try(), 1);
    void *buf = ioctl_alloc(SCCMD_GETCINFO, 704);
    EXPECT_EQ(ioctl_allnodes(buf, 0x5), 0x4u);

    std::vector<int> nodes;
    for (const iohdr_t &h : kernel.calls())
        nodes.push_back(h.io_node);
    EXPECT_EQ(nodes, (std::vector<int>{0, 2}));
    // Mask 0x5 means nodes 0 and 2. After node 0 the remaining mask is 0x4 and the done mask 0x1;
    // after node 2 they are 0 and 0x5. A down node counts as done and is reported through the
    // return value.
    ASSERT_EQ(seen->allnodes.size(), 2u);
    EXPECT_EQ(seen->allnodes[0].rmmask, 0x4u);
    EXPECT_EQ(seen->allnodes[0].dnmask, 0x1u);
    EXPECT_EQ(seen->allnodes[0].node, 0);
    EXPECT_EQ(seen->allnodes[1].rmmask, 0u);
    EXPECT_EQ(seen->allnodes[1].dnmask, 0x5u);
    EXPECT_EQ(seen->allnodes[1].node, 2);
    EXPECT_EQ(seen->allnodes[1].hdr, buf);
    ioctl_free(&buf);
}

TEST_F(IoctlInjection, SendAndReplyPointsFireAroundTheCall)
{
    iocinj_send_point_id = 2;
    iocinj_reply_point_id = 3;
    kernel.answer({-1, EIO, 37, ""});
    ASSERT_EQ(sc_open_try(), 1);
    void *buf = ioctl_alloc(SCCMD_GETCINFO, 704);
    EXPECT_EQ(ioctl_call(buf), -1);
    // The send point sees the header as prepared, still TE_ACTIVE. The reply point sees the
    // kernel's status 37, so it fires after the reply is copied in, and for a failed call too.
    EXPECT_EQ(seen->send_status, (std::vector<int>{TE_ACTIVE}));
    EXPECT_EQ(seen->reply_status, (std::vector<int>{ULV_NODE_DOWN}));
    ioctl_free(&buf);
}

TEST_F(Ioctl, AllowAllNodesReportsFailuresAndPositiveResults)
{
    kernel.script([](const iohdr_t &h) {
        switch (h.io_node) {
        case 1: return Outcome{-1, EIO, TE_INVALID, "bad"};
        case 2: return Outcome{1, 0, 0, ""};
        case 4: return Outcome{-1, EIO, ULV_NODE_DOWN, "down"};
        default: return Outcome{};
        }
    });
    ASSERT_EQ(sc_open_try(), 1);
    static const status_t ok[] = {TE_INVALID, 0};
    void *buf = ioctl_alloc(SCCMD_GETCINFO, 704);
    int status = -1;
    // 0x17 selects nodes 0, 1, 2 and 4. Nodes 1 and 4 failed, giving 0x2 and 0x10; node 2 returned
    // a positive result, so its bit 0x4 appears shifted up by 8. The sum is 0x412. An allowed
    // error still sets its node's bit.
    EXPECT_EQ(ioctl_allow_allnodes(buf, ok, 0x17, &status), 0x2u | 0x10u | (0x4u << 8));
    EXPECT_EQ(status, ULV_NODE_DOWN);
    // Nodes 0 and 3 succeed, and the status left by the previous call is reset to 0.
    EXPECT_EQ(ioctl_allow_allnodes(buf, ok, 0x9, &status), 0u);
    EXPECT_EQ(status, 0);
    ioctl_free(&buf);
}

// ---- the control device ----

TEST_F(Ioctl, ConcurrentFirstUseOpensOnce)
{
    ASSERT_EQ(sys_handle, -1);
    constexpr int n = 8;
    // The barrier holds all eight threads until the last arrives, so their first opens overlap as
    // closely as possible. Each thread writes its own array slot, and the slots are read after the
    // joins.
    std::barrier start(n);
    int results[n], handles[n];
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = sc_open_try();
            handles[i] = sys_handle;
        });
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(results[i], 1);
        EXPECT_EQ(handles[i], sys_handle);
    }
    // A single HELLO proves that the losers of the race shared the winner's connection instead of
    // opening and dropping their own.
    EXPECT_EQ(kernel.hellos(), 1);
    EXPECT_EQ(fcntl(sys_handle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(Ioctl, OpenChecksTheInterfaceVersion)
{
    sc_open();
    ASSERT_NE(sys_handle, -1);
    std::vector<iohdr_t> calls = kernel.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].io_cmd, SCCMD_VERSION);
    EXPECT_EQ(calls[0].io_total, sizeof(iover_t));
    sc_close();
    EXPECT_EQ(sys_handle, -1);

    // The version is compared while opening, so the device had to be closed above for the changed
    // number to be noticed.
    kernel.version = 803;
    EXPECT_QOR_PANIC(sc_open(), regex_literal("]: \n\tKernel reports ioctl interfaction version 803\n"
                                              "\tBut I was compiled with version 804\n"));
}

TEST_F(Ioctl, MissingDevice)
{
    setenv("QOR_DEVICE", "/nonexistent/qor", 1);
    // The trying form reports a missing device as 0 and leaves no handle; sc_open() panics
    // instead. The panic names /dev/qor even though QOR_DEVICE points elsewhere.
    EXPECT_EQ(sc_open_try(), 0);
    EXPECT_EQ(sys_handle, -1);
    EXPECT_QOR_PANIC(sc_open(), regex_literal("]: Unable to open /dev/qor: No such file or directory"));
}

TEST_F(Ioctl, OutstandingCountCoversCallsInProgress)
{
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    kernel.script([&](const iohdr_t &) {
        std::unique_lock<std::mutex> g(m);
        qor_test::cv_wait_or_fail(
            cv, g, [&] { return release; }, "the test to release the call");
        return Outcome{};
    });
    // The script already blocks every command at this point, so this succeeds because
    // sc_open_try() sends no ioctl before it returns.
    ASSERT_EQ(sc_open_try(), 1);
    std::thread t([] {
        void *buf = ioctl_alloc(SCCMD_GETCINFO, 704);
        ioctl_call(buf);
        ioctl_free(&buf);
    });
    // The thread may not have reached ioctl_call() yet, so the count is awaited before it is
    // compared. It then stays at 1, since the kernel withholds its answer until release is set.
    qor_test::wait_or_fail([] { return ioctl_outstanding_count() != 0; }, "the call to be in progress");
    EXPECT_EQ(ioctl_outstanding_count(), 1);
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_EQ(ioctl_outstanding_count(), 0);
}

// ---- texts ----

TEST(IoctlText, CommandNames)
{
    // The first and last known codes with their neighbours just outside the range, plus one
    // inside: 0xC0561434 lies 0x200 above the first code.
    struct {
        ioctl_enum_t cmd;
        const char *name;
    } cases[] = {
        {0xC0561234, "SCCMD_VERSION"},        {0xC0561484, "VVCMD_GC_REC_DCOW"},
        {0xC0561233, "no ioctl translation"}, {0xC0561485, "no ioctl translation"},
        {0, "no ioctl translation"},          {SCCMD_CLUSTERWAITCHANGE, "SCCMD_CLUSTERWAITCHANGE"},
        {0xC0561434, "SCCMD_RESERVED_0200"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(ioctl_cmdtext(c.cmd), c.name) << std::hex << c.cmd;

    // Every row as the stand-in names it, and the closing row.
    for (uint32_t n = 0; n < QOR_IOCTL_COUNT; n++) {
        // The table has no gaps: row n holds code QOR_IOCTL_FIRST + n.
        ASSERT_EQ(ioxlat[n].tx_code, QOR_IOCTL_FIRST + n);
        ASSERT_STREQ(ioxlat[n].tx_text, qorsim::ioctl_names[n]) << n;
    }
    // The row with code -1 ends the search, and its text is what an unknown code gets.
    EXPECT_EQ(ioxlat[QOR_IOCTL_COUNT].tx_code, -1);
    EXPECT_STREQ(findtext(ioxlat, 0x12345), "no ioctl translation");
}

TEST(IoctlText, ErrorDescription)
{
    auto *hdr = static_cast<iohdr_t *>(ioctl_alloc(SCCMD_GETCINFO, 704));
    hdr->io_node = 2;
    hdr->io_status = ULV_NODE_DOWN;
    char buf[IOCTL_ERRTEXT_LEN];
    std::string full = std::string("Opcode         = SCCMD_GETCINFO\nNode           = 2\nQor error code = ") +
                       findtext(texlat, ULV_NODE_DOWN) + "\nQor error info = No additional information\n";
    // A null prefix means no prefix. The missing info text is filled into the header itself, not
    // just into the output, as the next check shows.
    EXPECT_EQ(std::string(ioctl_errtext(hdr, buf, nullptr)), full);
    EXPECT_STREQ(hdr->io_ertxt, "No additional information");

    // A long prefix: the lines stop where the buffer ends.
    std::string prefix(300, '>');
    strcpy(hdr->io_ertxt, "kernel text");
    std::string want;
    for (const char *line : {"Opcode         = SCCMD_GETCINFO\n", "Node           = 2\n"})
        want += prefix + line;
    want += prefix + "Qor error code = " + findtext(texlat, ULV_NODE_DOWN) + "\n" + prefix +
            "Qor error info = kernel text\n";
    ioctl_errtext_errno(hdr, buf, prefix.c_str(), EIO);
    // Four prefixes of 300 characters make the full text well over 1200. The output must be its
    // first IOCTL_ERRTEXT_LEN - 1 characters, with the last byte left for the terminator. The
    // errno passed in adds nothing to the text.
    EXPECT_EQ(std::string(buf), want.substr(0, IOCTL_ERRTEXT_LEN - 1));

    // An error text without its terminator stays inside the header.
    memset(hdr->io_ertxt, 'x', sizeof(hdr->io_ertxt));
    ioctl_errtext(hdr, buf, "");
    EXPECT_LT(strlen(buf), sizeof(buf));
    ioctl_free(&hdr);
}

} // namespace ioctl_test
