/* Small helpers for the stand-in's tests: hooks, ioctl buffers, children. */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qordev.h"
#include "qorsim/ipc_exchange.h"
#include "qorsim/hooks.h"
#include "qorsim/ioctl_names.h"
#include "qorsim/layouts.h"
#include "qorsim/sim_cluster.h"

namespace qst {

using namespace qorsim;

/* The device descriptor of this process (one per process, as in the system). */
inline int &dev()
{
    static int fd = -1;
    return fd;
}

inline bool open_dev(const std::string &path)
{
    if (dev() >= 0)
        qordev_close(dev());
    dev() = qordev_open(path.c_str(), O_RDWR);
    return dev() >= 0;
}

inline void close_dev()
{
    if (dev() >= 0)
        qordev_close(dev());
    dev() = -1;
}

template <typename A = uint64_t, typename B = uint64_t, typename C = uint64_t, typename D = uint64_t>
inline int call_hook(int h, A a1 = 0, B a2 = 0, C a3 = 0, D a4 = 0)
{
    auto v = [](auto x) -> uint64_t {
        if constexpr (std::is_pointer_v<decltype(x)>)
            return reinterpret_cast<uintptr_t>(x);
        else
            return static_cast<uint64_t>(x);
    };
    qorsim_hook_rec_t r{0, h, v(a1), v(a2), v(a3), v(a4)};
    if (qordev_ioctl(dev(), QORSIM_HOOK_REQUEST, &r) != 0)
        return -1000;
    return r.result;
}

inline std::vector<uint8_t> iobuf(uint32_t cmd, uint32_t total, uint8_t node = QORSIM_NODE_ANY)
{
    std::vector<uint8_t> b(total, 0);
    auto *h = reinterpret_cast<qorsim_iohdr_t *>(b.data());
    h->io_node = node;
    h->io_prio_flg = 2;
    h->io_status = 2;
    h->io_cmd = cmd;
    h->io_total = total;
    h->io_len = total;
    return b;
}

inline qorsim_iohdr_t *hdr(std::vector<uint8_t> &b)
{
    return reinterpret_cast<qorsim_iohdr_t *>(b.data());
}

inline int issue(std::vector<uint8_t> &b)
{
    return qordev_ioctl(dev(), hdr(b)->io_cmd, b.data());
}

struct name8 {
    char b[8] = {};
    explicit name8(const std::string &s) { memcpy(b, s.data(), std::min<size_t>(s.size(), 8)); }
};

inline uint64_t bind(const std::string &name, int *result = nullptr)
{
    name8 n(name);
    uint64_t h = 0;
    int r = call_hook(hook::IPC_GET, n.b, &h);
    if (result)
        *result = r;
    return r == 0 ? h : 0;
}

inline uint64_t my_endpoint()
{
    uint64_t h = 0;
    return call_hook(hook::IPC_GET, 0, &h) == 0 ? h : 0;
}

inline uint64_t find(const std::string &name, int *result = nullptr)
{
    name8 n(name);
    uint64_t h = 0;
    int r = call_hook(hook::IPC_FIND, n.b, &h);
    if (result)
        *result = r;
    return r == 0 ? h : 0;
}

/* Sends text (NUL-padded to 8 bytes) as a request or one-way message. */
inline int send(uint64_t to, const std::string &text, uint64_t tag, qorsim_ipc_msg_t *m, bool oneway = false,
                uint32_t code = 7)
{
    std::vector<uint64_t> data((text.size() + 8) / 8, 0);
    memcpy(data.data(), text.data(), text.size());
    qorsim_ipc_buff_t b{reinterpret_cast<uintptr_t>(data.data()), data.size()};
    *m = qorsim_ipc_msg_t{};
    m->msg_code = code;
    m->msg_ver = 1;
    m->msg_tag = tag;
    return call_hook(oneway ? hook::IPC_SEND : hook::IPC_REQUEST, to, m, &b, 1);
}

inline int listen(qorsim_ipc_msg_t *m, int64_t timeout_ms, unsigned flags = 1 | 4)
{
    *m = qorsim_ipc_msg_t{};
    return call_hook(hook::IPC_LISTEN, m, flags, static_cast<uint64_t>(timeout_ms));
}

/* Reads a request's (or reply's) data as text; bytes copied in *n. */
inline std::string read_text(uint32_t msg_id, bool reply, int *n = nullptr, size_t cap8 = 64)
{
    std::vector<uint64_t> buf(cap8 + 1, 0);
    qorsim_ipc_buff_t b{reinterpret_cast<uintptr_t>(buf.data()), cap8};
    int got = call_hook(reply ? hook::IPC_READ_REPLY : hook::IPC_READ_REQ, msg_id, &b, 1);
    if (n)
        *n = got;
    return std::string(reinterpret_cast<const char *>(buf.data()));
}

inline int reply(uint32_t msg_id, int reason, const std::string &text)
{
    std::vector<uint64_t> data((text.size() + 8) / 8, 0);
    memcpy(data.data(), text.data(), text.size());
    qorsim_ipc_buff_t b{reinterpret_cast<uintptr_t>(data.data()), data.size()};
    return call_hook(hook::IPC_REPLY, msg_id, reason, &b, 1);
}

/* One request to a name and its reply: the result of the step that failed
 * (find, request or listen), the reply's descriptor and its data. */
struct exchange_result {
    int rc = 0;
    qorsim_ipc_msg_t m{};
    std::vector<uint8_t> data;
};

inline exchange_result request(const std::string &name, uint32_t code, uint32_t ver,
                               const std::vector<uint8_t> &data, int32_t usr_reason = 0,
                               int64_t timeout_ms = 30000)
{
    qorsim_ipc_msg_t m{};
    m.msg_code = code;
    m.msg_ver = ver;
    m.usr_reason = usr_reason;
    m.msg_tag = 0x7a7a;
    ipc_exchange_result x = ipc_exchange(dev(), name, m, data, timeout_ms);
    return {x.rc, x.reply, std::move(x.data)};
}

/* Runs fn in a child process; the child's exit status is fn's result. */
inline pid_t spawn(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int rc = 99;
        try {
            rc = fn();
        } catch (...) {
        }
        _exit(rc);
    }
    return pid;
}

inline int wait_exit(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    return 1000 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

/* Runs a shell command: its exit status (-1 when it did not exit) and its
 * standard output. */
inline std::pair<int, std::string> run_command(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return {-1, out};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

/* A pipe for one-byte signals between a parent and a child. */
struct channel {
    int fd[2] = {-1, -1};
    channel() { EXPECT_EQ(pipe(fd), 0); }
    ~channel()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void put(uint64_t v) { EXPECT_EQ(write(fd[1], &v, sizeof(v)), static_cast<ssize_t>(sizeof(v))); }
    /* The next value, or ~0 when none comes within the bound. */
    uint64_t get(int timeout_ms = 10000)
    {
        pollfd p{fd[0], POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return ~0ull;
        uint64_t v = 0;
        ssize_t n;
        while ((n = read(fd[0], &v, sizeof(v))) < 0 && errno == EINTR) {
        }
        return n == sizeof(v) ? v : ~0ull;
    }
};

} // namespace qst
