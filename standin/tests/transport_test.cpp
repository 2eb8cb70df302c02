/* The device seam and the frames: typed ioctls, node targets, HELLO and
 * rejected frames, the peer check, fork handling, signals, a lost simulator. */
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <atomic>
#include <future>
#include <thread>

#include "helpers.h"
#include "qorsim/wire.h"

using namespace qst;
using qorsim::SimCluster;

namespace {

// Exercises the client side of the device, from opening a path to ioctls and hooks, against a
// running simulator. The fixture starts a default cluster of nodes 0 to 3 and opens node 1's
// device, so calls that name no node are answered by node 1. Typed ioctls carry a header with
// target, status and error text, while hooks return a bare result; both travel as frames over a
// connection that belongs to the calling thread and process. Tests that need another cluster, or
// none, do without the fixture and open and close the device themselves.
class Transport : public ::testing::Test {
protected:
    // The sockets exist only once the cluster has started, hence the order. A failed assertion
    // here makes the framework skip the test body, so the bodies may rely on an open simulator
    // device.
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(open_dev(c.device(1)));
        ASSERT_TRUE(qordev_is_sim());
    }
    // Runs even when the body stopped at a failed assertion, and before c is destroyed, so the
    // device is closed while the cluster object still exists.
    void TearDown() override { close_dev(); }
    SimCluster c;
};

TEST(DeviceSeam, PathFollowsEnvironment)
{
    // Drops a value inherited from the shell, so that the default path is what gets tested. The
    // second check then fails if the first answer was cached.
    unsetenv("QOR_DEVICE");
    EXPECT_STREQ(qordev_path(), "/dev/qor");
    setenv("QOR_DEVICE", "/tmp/x/sock/node3", 1);
    EXPECT_STREQ(qordev_path(), "/tmp/x/sock/node3");
    unsetenv("QOR_DEVICE");
}

TEST(DeviceSeam, NonSocketPathIsAPlainFile)
{
    // Only a socket is treated as a simulator. Any other path is opened as it is, and its ioctls
    // go to the real kernel.
    int fd = qordev_open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    qorsim_hook_rec_t r{0, 30, 0, 0, 0, 0};
    EXPECT_EQ(qordev_ioctl(fd, QORSIM_HOOK_REQUEST, &r), -1); /* a real ioctl on /dev/null */
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(qordev_close(fd), 0);
}

TEST(DeviceSeam, NoSimulatorListening)
{
    SimCluster c;
    ASSERT_TRUE(c.start());
    std::string path = c.device(0);
    c.kill();
    // The killed simulator leaves its socket file behind: a missing file would give ENOENT, a
    // socket nobody listens on gives ECONNREFUSED.
    EXPECT_EQ(qordev_open(path.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(Transport, VersionAndClusterRecords)
{
    auto v = iobuf(cmd::SCCMD_VERSION, sizeof(qorsim_iover_t));
    ASSERT_EQ(issue(v), 0);
    auto *iv = reinterpret_cast<qorsim_iover_t *>(v.data());
    EXPECT_EQ(iv->iv_hdr.io_status, 0u);
    EXPECT_EQ(iv->iv_versn.vr_ioctl, 804);
    EXPECT_EQ(iv->iv_versn.vr_maxnodes, 8);
    EXPECT_STREQ(iv->iv_versn.vr_hname, "node1");
    EXPECT_GT(iv->iv_versn.vr_mhz, 0);
    /* The version word sits at byte 608 of the buffer. */
    int32_t at608;
    // Reads the raw bytes, because a shifted struct layout would go unnoticed when both sides
    // access the field by name.
    memcpy(&at608, v.data() + 608, 4);
    EXPECT_EQ(at608, 804);

    // The change applies to the connection already open; nothing is reopened before the next call.
    ASSERT_TRUE(c.ctl_ok("kernel set ioctl-version 803"));
    v = iobuf(cmd::SCCMD_VERSION, 4096); /* a larger buffer is served too */
    ASSERT_EQ(issue(v), 0);
    EXPECT_EQ(reinterpret_cast<qorsim_iover_t *>(v.data())->iv_versn.vr_ioctl, 803);

    auto ci = iobuf(cmd::SCCMD_GETCINFO, sizeof(qorsim_cinfo_t));
    ASSERT_EQ(issue(ci), 0);
    const qorsim_cstate_t &cs = reinterpret_cast<qorsim_cinfo_t *>(ci.data())->ci_state;
    EXPECT_EQ(cs.cs_mynode, 1);
    EXPECT_EQ(cs.cs_master, 0);
    EXPECT_EQ(cs.cs_online, 0xF);
    EXPECT_EQ(cs.cs_state, 1u);
    // Node 3 has booted once; slot 4 belongs to no node of this cluster and stays 0.
    EXPECT_EQ(cs.cs_node_incns[3], 1u);
    EXPECT_EQ(cs.cs_node_incns[4], 0u);
    EXPECT_GT(cs.cs_start_time, 0);

    // Goes to node 2 through node 1's device: the node in the header decides, not the socket.
    auto np = iobuf(cmd::SCCMD_GETNODEPRESENT, sizeof(qorsim_nodepresent_t), 2);
    ASSERT_EQ(issue(np), 0);
    EXPECT_EQ(reinterpret_cast<qorsim_nodepresent_t *>(np.data())->nodes_present, 0xF);

    int32_t count = -1;
    EXPECT_EQ(call_hook(hook::MY_NODE), 1);
    EXPECT_EQ(call_hook(hook::MASTER), 0);
    EXPECT_EQ(call_hook(hook::PREV_MASTER), 253);
    // The result is the mask of online nodes and count receives the number of its bits: 0xF gives
    // 4.
    EXPECT_EQ(call_hook(hook::ALIVE, &count), 0xF);
    EXPECT_EQ(count, 4);
    qorsim_cstate_t hs{};
    call_hook(hook::CSTATE, &hs);
    // The hook and the typed ioctl must give the same record byte for byte. cs points into ci, so
    // ci must not be reassigned before this.
    EXPECT_EQ(memcmp(&hs, &cs, sizeof(hs)), 0);
    int32_t series = 0;
    call_hook(hook::SERIES, &series);
    EXPECT_EQ(series, 24);
    qorsim_clus_t cl{};
    // nid is input: it selects the node, and the channel passed as the next argument comes back in
    // nd_channel.
    cl.nid = 2;
    call_hook(hook::INCN, &cl, 5);
    EXPECT_EQ(cl.nid, 2);
    EXPECT_EQ(cl.nd_channel, 5);
    EXPECT_EQ(cl.nd_sysid, 34567);
    EXPECT_EQ(cl.session, 1u);
}

/* One table of (target, command, buffer) → (rc, errno, status, text). */
TEST_F(Transport, FailuresOfTypedIoctls)
{
    // Makes node 2 a node that exists but is down. It fails with 37 just like node 5, which was
    // never there, while 9 is no valid node number and gives 8.
    ASSERT_TRUE(c.node_down(2));
    struct row {
        const char *what;
        uint32_t cmd;
        uint32_t request; /* 0: same as cmd */
        uint8_t node;
        uint32_t total;
        int err;
        uint32_t status;
        const char *text;
    } rows[] = {
        {"down node", cmd::SCCMD_VERSION, 0, 2, 1320, EIO, 37, "qorsim: node 2 is not online"},
        {"no such node", cmd::SCCMD_VERSION, 0, 9, 1320, EIO, 8, "qorsim: io_node 9 is not a node"},
        {"absent node", cmd::SCCMD_GETCINFO, 0, 5, 704, EIO, 37, "qorsim: node 5 is not online"},
        {"not simulated", cmd::SCCMD_KDB, 0, 253, 4096, EIO, 8, "qorsim: SCCMD_KDB is not simulated"},
        {"short buffer", cmd::SCCMD_VERSION, 0, 253, 600, EIO, 8, "qorsim: SCCMD_VERSION needs a buffer"},
        {"request differs", cmd::SCCMD_VERSION, cmd::SCCMD_GETCINFO, 253, 1320, EINVAL, 8,
         "qorsim: request number differs from io_cmd"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        auto b = iobuf(r.cmd, r.total, r.node);
        // Keeps everything behind the 592-byte header. A failure may write status and text into
        // the header but must leave the payload as the caller filled it.
        std::vector<uint8_t> payload_before(b.begin() + 592, b.end());
        // The request number is passed apart from io_cmd so that one row can make them disagree;
        // that row expects EINVAL instead of EIO.
        EXPECT_EQ(qordev_ioctl(dev(), r.request ? r.request : r.cmd, b.data()), -1);
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(hdr(b)->io_status, r.status);
        // rfind from position 0 is a prefix test, so a message may go on after the expected text.
        EXPECT_EQ(std::string(hdr(b)->io_ertxt).rfind(r.text, 0), 0u) << hdr(b)->io_ertxt;
        EXPECT_TRUE(std::equal(payload_before.begin(), payload_before.end(), b.begin() + 592));
    }
    /* A request outside both ranges never reaches the simulator. */
    auto b = iobuf(cmd::SCCMD_VERSION, 1320);
    EXPECT_EQ(qordev_ioctl(dev(), 0x1234, b.data()), -1);
    EXPECT_EQ(errno, ENOTTY);
    /* After all that the connection still serves. */
    EXPECT_EQ(call_hook(hook::MY_NODE), 1);
}

TEST_F(Transport, FaultSwitches)
{
    ASSERT_TRUE(c.ctl_ok("fault ioctl SCCMD_VERSION --status 0 --errno EIO --count 1"));
    auto b = iobuf(cmd::SCCMD_VERSION, 1320);
    EXPECT_EQ(issue(b), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(hdr(b)->io_status, 0u); /* a failure whose status is 0 */
    b = iobuf(cmd::SCCMD_VERSION, 1320);
    EXPECT_EQ(issue(b), 0); /* the count is spent */

    // The wildcard matches every command, but only when aimed at node 3, so the call has to name
    // that node.
    ASSERT_TRUE(c.ctl_ok("fault ioctl * --node 3 --status 22 --count 1"));
    b = iobuf(cmd::SCCMD_GETCINFO, 704, 3);
    EXPECT_EQ(issue(b), -1);
    EXPECT_EQ(hdr(b)->io_status, 22u);

    ASSERT_TRUE(c.ctl_ok("fault hook 30 --result 77 --count 1"));
    // The fault replaces the hook's result once; the next call sees the real node number again.
    EXPECT_EQ(call_hook(hook::MY_NODE), 77);
    EXPECT_EQ(call_hook(hook::MY_NODE), 1);

    /* A delayed call aimed at a node that goes down fails at once with 37. */
    ASSERT_TRUE(c.ctl_ok("fault ioctl SCCMD_VERSION --node 2 --delay 60000"));
    // The call blocks until it is answered, so it runs on another thread while this one takes the
    // node down.
    auto delayed = std::async(std::launch::async, [] {
        auto v = iobuf(cmd::SCCMD_VERSION, 1320, 2);
        int rc = issue(v);
        return std::make_pair(rc, hdr(v)->io_status);
    });
    // Without this wait the node could be down before the call arrives. That also gives 37, and
    // the test would pass without ever failing a parked call.
    ASSERT_TRUE(c.wait("parked 1"));
    ASSERT_TRUE(c.node_down(2));
    auto [rc, status] = delayed.get();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(status, 37u);
    // The delay was set without a count, so it would stay in force for later calls.
    ASSERT_TRUE(c.ctl_ok("fault clear all"));
}

TEST_F(Transport, EachThreadHasItsOwnConnection)
{
    /* A thread parked in a wait holds only its own connection. */
    auto waiter = std::async(std::launch::async, [] {
        // The caller passes the mask it already knows, and the call stays parked until the online
        // nodes differ from it.
        auto w = iobuf(cmd::SCCMD_CLUSTERWAITCHANGE, sizeof(qorsim_clwait_t));
        reinterpret_cast<qorsim_clwait_t *>(w.data())->cws_online = 0xF;
        int rc = issue(w);
        return std::make_pair(rc, reinterpret_cast<qorsim_clwait_t *>(w.data())->cws_online);
    });
    // The waiter must be parked first; otherwise the hooks below might finish before there is
    // anything to be blocked by.
    ASSERT_TRUE(c.wait("parked 1"));
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    for (int i = 0; i < 6; i++)
        ts.emplace_back([&good] {
            for (int k = 0; k < 20; k++)
                if (call_hook(hook::MY_NODE) == 1)
                    good++;
        });
    for (auto &t : ts)
        t.join();
    // Six threads with 20 calls each make 120. On a connection shared with the waiter they would
    // sit behind its parked call and the joins would not return.
    EXPECT_EQ(good.load(), 120);
    ASSERT_TRUE(c.ctl_ok("node down 3"));
    auto [rc, online] = waiter.get();
    EXPECT_EQ(rc, 0);
    // Node 3 leaving clears bit 3: 0xF becomes 0x7.
    EXPECT_EQ(online, 0x7u);
}

TEST_F(Transport, RejectedFramesCloseOnlyTheirConnection)
{
    // Sends bytes on a socket of its own, past the client library, and returns what recv gives: 0
    // means the simulator closed the connection, a positive value that it answered. MSG_NOSIGNAL
    // turns a send to a closed socket into an error instead of a SIGPIPE that ends the test.
    auto raw = [&](const void *p, size_t n) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, c.device(1).c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(send(fd, p, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
        char b[64];
        ssize_t got = recv(fd, b, sizeof(b), 0);
        close(fd);
        return got;
    };
    qorsim_frame_hdr_t bad{};
    bad.magic = 0x12345678;
    EXPECT_EQ(raw(&bad, sizeof(bad)), 0);

    // Magic and version are right here, so only the missing HELLO can be the reason.
    qorsim_frame_hdr_t early{QORSIM_MAGIC, QORSIM_WIRE_VERSION, QORSIM_KIND_HOOK, 1, 0, 0, 1, 1};
    EXPECT_EQ(raw(&early, sizeof(early)), 0); /* a hook before HELLO */

    // A proper HELLO that announces 2^40 bytes and sends none. The simulator must refuse it on the
    // header alone, since waiting for the payload would leave recv hanging.
    qorsim_frame_hdr_t huge{QORSIM_MAGIC, QORSIM_WIRE_VERSION, QORSIM_KIND_HELLO, 1, 0, 1ull << 40, 1, 1};
    EXPECT_EQ(raw(&huge, sizeof(huge)), 0);

    // All three connections just closed, which looks alike from outside; the journal tells whether
    // each was refused for its own reason.
    std::string j = c.ctl("journal --name \"frame rejected\"");
    EXPECT_NE(j.find("bad magic"), std::string::npos) << j;
    EXPECT_NE(j.find("frame before HELLO"), std::string::npos) << j;
    EXPECT_NE(j.find("frame too long"), std::string::npos) << j;
    EXPECT_EQ(call_hook(hook::MY_NODE), 1);
}

/* A folder whose every ancestor any user may traverse, or "" when none. */
std::string traversable_folder()
{
    for (const char *cand : {"/tmp", "/var/tmp", "/dev/shm"}) {
        bool ok = true;
        // Walks up by cutting the last component: /var/tmp, then /var, then an empty string, which
        // ends the loop. The root is therefore checked separately below.
        for (std::string p = cand; ok && !p.empty(); p = p.substr(0, p.rfind('/'))) {
            struct stat sb;
            ok = stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && (sb.st_mode & S_IXOTH) != 0;
        }
        struct stat root;
        if (ok && stat("/", &root) == 0 && (root.st_mode & S_IXOTH) != 0)
            return cand;
    }
    return "";
}

TEST(PeerCheck, OnlyRootOrTheSimulatorsUserGetsIn)
{
    /* The checkout may lie under a folder other users cannot traverse:
     * this simulator's state directory lies in one they can. */
    std::string parent = traversable_folder();
    if (parent.empty())
        GTEST_SKIP() << "no folder that every user may traverse";
    SimCluster c({.parent_dir = parent});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(1)));
    struct stat sb;
    ASSERT_EQ(stat(c.state_dir().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(c.device(1).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(c.control_path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // The mode checks above run for every user. Only root can take on another identity, so the
    // rest is skipped for others.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";

    /* Open the file modes, so that only the peer check stands in the way. */
    ASSERT_EQ(chmod(c.state_dir().c_str(), 0711), 0);
    // Connecting needs search permission on each folder of the path and write permission on the
    // socket, so both folders and the socket are opened up.
    ASSERT_EQ(chmod((c.state_dir() + "/sock").c_str(), 0711), 0);
    ASSERT_EQ(chmod(c.device(1).c_str(), 0666), 0);
    std::string path = c.device(1);
    pid_t pid = spawn([&] {
        // The group changes before the user, because a process that has given up root can no
        // longer change its group. Exit code 3 means the switch failed, 1 that the open succeeded,
        // and 0 the expected refusal.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 3;
        close_dev();
        int fd = qordev_open(path.c_str(), O_RDWR);
        return fd < 0 ? 0 : 1;
    });
    EXPECT_EQ(wait_exit(pid), 0);
    // The journal entry shows that the simulator refused the peer by its uid; a failed open alone
    // could have other causes.
    EXPECT_NE(c.ctl("journal --name \"peer refused\"").find("\"uid\":65534"), std::string::npos);
    close_dev();
}

TEST_F(Transport, ForkedChildrenReconnectWithTheirOwnPid)
{
    uint64_t parent_ep = bind("FPARENT");
    ASSERT_NE(parent_ep, 0u);
    // report carries the grandchild's pid up to the test, and release keeps the grandchild alive
    // until the test has looked up its endpoint.
    channel report, release;
    int anchor = dev();
    pid_t child = spawn([&] {
        /* The inherited descriptor stays valid and harmless until used. */
        if (fcntl(anchor, F_GETFD) < 0)
            return 2;
        if (bind("FCHILD") == 0)
            return 3;
        pid_t grand = fork();
        if (grand < 0)
            return 4;
        if (grand == 0) {
            setsid();
            uint64_t h = bind("FGRAND");
            uint32_t seq = 0, nodes = 0, ppid = 0, bpid = 0;
            qorsim_ipc_info_arg_t arg{h, 0, reinterpret_cast<uintptr_t>(&seq)};
            int r = call_hook(hook::IPC_INFO, &arg, &nodes, &ppid, &bpid);
            // The endpoint must be listed under the grandchild's own pid. A connection kept from
            // before the fork would show an ancestor's. A 0 reports failure.
            report.put(r == 0 && ppid == static_cast<uint32_t>(getpid()) && (nodes >> 8) == 1 ? getpid() : 0);
            // The time limit lets the grandchild end by itself if the test stops before releasing
            // it.
            release.get(20000);
            // _exit leaves without running the exit handlers and static destructors copied from
            // the test process.
            _exit(0);
        }
        return 0; /* the child exits: its endpoint must go */
    });
    EXPECT_EQ(wait_exit(child), 0);
    uint64_t grand = report.get();
    ASSERT_NE(grand, ~0ull);
    EXPECT_NE(grand, 0u);
    // The child's endpoint must vanish although the grandchild, forked after that bind, is still
    // running.
    EXPECT_TRUE(c.wait("unbound FCHILD"));
    EXPECT_NE(find("FGRAND"), 0u);
    EXPECT_EQ(find("FPARENT"), parent_ep); /* the parent keeps its endpoint */
    EXPECT_EQ(call_hook(hook::MY_NODE), 1);
    release.put(1);
    EXPECT_TRUE(c.wait("unbound FGRAND"));
}

// sig_atomic_t is the type a handler may write while ordinary code reads it.
volatile sig_atomic_t signals_seen = 0;
void on_usr1(int)
{
    signals_seen = signals_seen + 1;
}

TEST_F(Transport, SignalsDuringAParkedListenKeepTheConnectionInStep)
{
    struct sigaction sa {};
    // Without SA_RESTART a blocking system call returns EINTR on each signal, so the client has to
    // resume its read by itself.
    sa.sa_handler = on_usr1; /* no SA_RESTART */
    sigaction(SIGUSR1, &sa, nullptr);
    std::promise<std::pair<pthread_t, uint64_t>> who;
    auto got = who.get_future();
    auto listener = std::async(std::launch::async, [&who] {
        // Hands over the thread and its endpoint before listening, because listen() does not
        // return until a message arrives.
        who.set_value({pthread_self(), my_endpoint()});
        qorsim_ipc_msg_t m;
        int r = listen(&m, -1);
        // If an interrupted read had lost its place in the stream, this call would pick up the
        // wrong bytes and not return 1.
        int after = call_hook(hook::MY_NODE);
        return std::make_tuple(r, m.msg_code, after);
    });
    auto [thread, handle] = got.get();
    ASSERT_TRUE(c.wait("parked 1"));
    for (int i = 0; i < 200; i++)
        pthread_kill(thread, SIGUSR1);
    qorsim_ipc_msg_t m;
    ASSERT_EQ(send(handle, "wake", 1, &m, true, 4242), 0);
    auto [r, code, after] = listener.get();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(code, 4242u);
    EXPECT_EQ(after, 1);
    // Pending signals of the same number merge, so the 200 sent may arrive as far fewer; only at
    // least one is certain.
    EXPECT_GT(signals_seen, 0);
    // The default action of SIGUSR1 ends the process, so it is restored only after the listener
    // has delivered its result.
    signal(SIGUSR1, SIG_DFL);
}

TEST_F(Transport, ALostSimulatorFailsCallsWithoutTouchingTheBuffer)
{
    // Connects this thread first, so that the loss hits a live connection; the thread further down
    // covers the case without one.
    EXPECT_EQ(call_hook(hook::MY_NODE), 1);
    c.kill();
    auto b = iobuf(cmd::SCCMD_VERSION, 1320);
    EXPECT_EQ(issue(b), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(hdr(b)->io_status, 2u);
    qorsim_hook_rec_t r{0, 30, 0, 0, 0, 0};
    EXPECT_EQ(qordev_ioctl(dev(), QORSIM_HOOK_REQUEST, &r), -1);
    /* The same from a thread that had not connected yet. */
    std::thread([] {
        qorsim_hook_rec_t t{0, 30, 0, 0, 0, 0};
        EXPECT_EQ(qordev_ioctl(dev(), QORSIM_HOOK_REQUEST, &t), -1);
    }).join();
}

TEST(InProcess, ServesFromAThreadOfTheTest)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    EXPECT_EQ(call_hook(hook::MY_NODE), 0);
    ASSERT_TRUE(c.node_down(0)); /* keeps the test process alive */
    // The master moves from node 0 to node 1, and the hook still answers on the device of the node
    // that went down.
    EXPECT_EQ(call_hook(hook::MASTER), 1);
    close_dev();
    c.stop();
}

TEST(Tools, CtlAndProbeFromAShell)
{
    SimCluster c;
    ASSERT_TRUE(c.start());
    std::string bin = SimCluster::bin_dir();
    std::string s = " -s " + c.state_dir() + " ";
    auto r = run_command(bin + "/qorsimctl" + s + "status");
    EXPECT_EQ(r.first, 0);
    EXPECT_NE(r.second.find("\"master\":0"), std::string::npos) << r.second;
    r = run_command(bin + "/qorsim-probe" + s + "-n 2 version");
    EXPECT_EQ(r.first, 0);
    EXPECT_NE(r.second.find("\"hname\":\"node2\""), std::string::npos) << r.second;
    // With node 2 down, each row that targets it must end in status 37. That shows --node was read
    // and took precedence over the 1 given with -n.
    r = run_command(bin + "/qorsimctl" + s + "node down 2");
    EXPECT_EQ(r.first, 0);
    /* Each option read as given, in any order; a bad number is a usage error. */
    struct row {
        const char *args;
        // The probe's exit code: 0 for success, 1 when the command itself failed, 2 for arguments
        // it could not read.
        int rc;
        const char *expect;
    } rows[] = {
        {"-n 1 ioctl SCCMD_VERSION --node 2", 1, "\"io_status\":37"},
        {"-n 1 ioctl SCCMD_VERSION --node 2 --size 4096", 1, "\"io_status\":37"},
        {"-n 1 ioctl SCCMD_VERSION --size 4096 --node 2 --dump 4", 1, "\"io_status\":37"},
        {"-n 1 ioctl SCCMD_VERSION --node 2x", 2, ""},
        {"-n 1 ioctl SCCMD_VERSION --size 4k", 2, ""},
        {"-n 1 ioctl SCCMD_VERSION --size 16", 2, ""},
        {"-n one version", 2, ""},
        {"-n 1 hook 0x", 2, ""},
        {"-n 1 hook 30 0xffffffffffffffff -1", 0, "\"result\":1"}, /* MY_NODE: words of 64 bits */
        {"-n 1 hook 30 0x10000000000000000", 2, ""},
        {"-n 1 event next --ticks ten", 2, ""},
    };
    for (const row &w : rows) {
        r = run_command(bin + "/qorsim-probe" + s + w.args + " 2>/dev/null");
        EXPECT_EQ(r.first, w.rc) << w.args << ": " << r.second;
        EXPECT_NE(r.second.find(w.expect), std::string::npos) << w.args << ": " << r.second;
    }
    // With a timeout of 0 the wait gives up at once, and node 7 cannot be master in a cluster of
    // four.
    r = run_command(bin + "/qorsimctl" + s + "wait master 7 --timeout 0");
    EXPECT_EQ(r.first, 1);

    /* A second simulator on a state directory in use refuses to start. */
    r = run_command(bin + "/qorsimd --state " + c.state_dir() + " --nodes 0 --quiet 2>&1");
    EXPECT_EQ(r.first, 1);
    EXPECT_NE(r.second.find("in use"), std::string::npos) << r.second;
    EXPECT_TRUE(c.ctl_ok("ping")); /* and leaves the running one alone */

    /* start and shutdown a second cluster the way a shell would. */
    std::string dir = c.state_dir() + "/second";
    r = run_command(bin + "/qorsimctl -s " + dir + " start --nodes 0-1 --boot-delay 0");
    EXPECT_EQ(r.first, 0) << r.second;
    r = run_command(bin + "/qorsimctl -s " + dir + " shutdown");
    EXPECT_EQ(r.first, 0) << r.second;
    /* Started again without nodes, it takes those of its first start. */
    r = run_command(bin + "/qorsimctl -s " + dir + " start --boot-delay 0");
    EXPECT_EQ(r.first, 0) << r.second;
    r = run_command(bin + "/qorsimctl -s " + dir + " status");
    // Nodes 0 and 1 make the mask 3, remembered in the state directory across the shutdown. The
    // comma in the pattern keeps a longer number such as 31 from matching.
    EXPECT_NE(r.second.find("\"present\":3,"), std::string::npos) << r.second;
    // This cluster was started by a shell command and not by a SimCluster, so the test shuts it
    // down itself.
    r = run_command(bin + "/qorsimctl -s " + dir + " shutdown");
    EXPECT_EQ(r.first, 0) << r.second;
}

} // namespace
