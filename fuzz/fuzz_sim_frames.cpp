// Random, truncated and oversized frames against the simulator: one
// simulator runs on a thread for the whole run; each input is sent on a
// new connection, after a valid HELLO to a device socket (first byte
// even) or as lines to the control socket (odd), and the replies are read
// until the simulator has nothing more to say. The simulator must neither
// crash nor stop answering a normal call. Its state folder lies under
// TMPDIR (else /tmp) and is removed when the run ends.
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "qorsim/sim.h"
#include "qorsim/wire.h"

namespace {

std::string state_dir;

int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

/* Reads until the peer closes or is quiet for quiet_ms. */
void drain(int fd, int quiet_ms)
{
    char b[65536];
    for (int i = 0; i < 1000; i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0)
            return;
        if (recv(fd, b, sizeof(b), 0) <= 0)
            return;
    }
}

void hello(int fd)
{
    qorsim_hello_req_t h{};
    h.abi = QORSIM_ABI;
    h.node_hint = QORSIM_NODE_HINT_SOCKET;
    snprintf(h.prog, sizeof(h.prog), "fuzz");
    qorsim_frame_hdr_t f{QORSIM_MAGIC,
                         QORSIM_WIRE_VERSION,
                         QORSIM_KIND_HELLO,
                         1,
                         0,
                         sizeof(h),
                         1,
                         static_cast<uint32_t>(getpid())};
    send_all(fd, &f, sizeof(f));
    send_all(fd, &h, sizeof(h));
}

/* A normal hook call (30, this node) is still answered. */
void check_alive()
{
    int fd = connect_to(state_dir + "/sock/node0");
    if (fd < 0)
        abort();
    hello(fd);
    qorsim_hook_req_t req{30, 0, {}};
    qorsim_frame_hdr_t f{QORSIM_MAGIC,
                         QORSIM_WIRE_VERSION,
                         QORSIM_KIND_HOOK,
                         2,
                         0,
                         sizeof(req),
                         1,
                         static_cast<uint32_t>(getpid())};
    send_all(fd, &f, sizeof(f));
    send_all(fd, &req, sizeof(req));
    size_t want = 2 * sizeof(qorsim_frame_hdr_t) + sizeof(qorsim_hello_rep_t) + sizeof(qorsim_hook_rep_t),
           got = 0;
    char b[256];
    /* A wedged loop, not a slow one: a bulk command (a journal query over a
     * full ring, an event posted 100,000 times) holds the loop for seconds
     * under the sanitizers.  libFuzzer's alarm interrupts the waits. */
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (got < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int r = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            fprintf(stderr, "fuzz_sim_frames: a normal call went unanswered for 120 s\n");
            abort();
        }
        ssize_t n = recv(fd, b, sizeof(b), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "fuzz_sim_frames: the simulator closed a normal connection\n");
            abort();
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
}

void remove_state_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(state_dir, ignored);
}

void start_simulator()
{
    const char *tmp = getenv("TMPDIR");
    std::string t = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qorsim-fuzz-XXXXXX";
    if (!mkdtemp(t.data()))
        abort();
    state_dir = t;
    atexit(remove_state_dir);
    qorsim::sim_options o;
    o.state_dir = state_dir;
    o.nodes = 0x3;
    o.keep_procs = true;
    o.handle_signals = false;
    o.quiet = true;
    o.boot_delay_ms = 0;
    o.max_pending_in = 64u << 20; /* bounds small enough for a fuzzing process */
    o.max_queued_out = 16u << 20;
    static qorsim::simulator s(o);
    if (s.open() != 0) {
        fprintf(stderr, "fuzz_sim_frames: %s\n", s.error().c_str());
        abort();
    }
    std::thread([] { s.run(); }).detach();
    for (int i = 0; i < 1000; i++) {
        int fd = connect_to(state_dir + "/sock/node0");
        if (fd >= 0) {
            close(fd);
            break;
        }
        usleep(10000);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    start_simulator();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string_view body(reinterpret_cast<const char *>(data + 1), size - 1);
    bool control = data[0] & 1;
    /* Commands that end the simulator or take its nodes away end the run's
     * usefulness, not the simulator's soundness. */
    if (control && (body.find("shutdown") != body.npos || body.find("down") != body.npos ||
                    body.find("reboot") != body.npos || body.find("kill") != body.npos))
        return 0;
    int fd = connect_to(state_dir +
                        (control ? "/sock/control" : "/sock/node" + std::to_string((data[0] >> 1) & 1)));
    if (fd < 0)
        abort();
    if (!control)
        hello(fd);
    send_all(fd, body.data(), body.size());
    shutdown(fd, SHUT_WR);
    drain(fd, 20);
    close(fd);
    check_alive();
    return 0;
}
