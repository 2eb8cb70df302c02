/*
 * qorsim-svcd's reach of the simulator: hooks and typed ioctls through the
 * device seam (qordev_*), and single control commands as device frames
 * (the node's svcd may wait for names and reboot nodes). A
 * failed device call means the simulator is gone: the worker ends.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qordev.h"
#include "qorsim/hooks.h"
#include "qorsim/ioctl_names.h"
#include "qorsim/node_control.h"
#include "qorsim/util.h"
#include "svcd.h"

namespace qorsim::svcd {

// Keeps the one context of the process and carries requests to the simulator. Typed commands go
// through ioctl_to(), which builds the header, and issue(), which sends it; hook() sends its own
// record. Any failed hook, or an ENODEV from issue(), ends in set_fatal(), which wakes the
// worker's main thread to exit.
context &ctx()
{
    static context c;
    return c;
}

void set_fatal(const std::string &why)
{
    context &c = ctx();
    {
        // The flag changes under the mutex the worker waits with, so the wake cannot be missed;
        // only the first reason is kept.
        std::lock_guard<std::mutex> g(c.mu);
        if (!c.fatal)
            c.fatal_why = why;
        c.fatal = true;
    }
    c.cv.notify_all();
}

int hook(int h, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4)
{
    qorsim_hook_rec_t r{0, h, a1, a2, a3, a4};
    if (qordev_ioctl(ctx().dev, QORSIM_HOOK_REQUEST, &r) != 0) {
        set_fatal("hook " + std::to_string(h) + " failed: " + strerror(errno));
        return -1;
    }
    return r.result;
}

uint64_t my_endpoint()
{
    uint64_t h = 0;
    return hook(qorsim::hook::IPC_GET, 0, reinterpret_cast<uintptr_t>(&h)) == 0 ? h : 0;
}

int find_name(const std::string &name, uint64_t *handle)
{
    char n[8] = {};
    // At most 7 bytes are copied so that the zeroed eighth ends the name: "abcdefghi" is looked up
    // as "abcdefg".
    memcpy(n, name.data(), std::min<size_t>(name.size(), 7));
    return hook(qorsim::hook::IPC_FIND, reinterpret_cast<uintptr_t>(n), reinterpret_cast<uintptr_t>(handle));
}

int ioctl_to(uint32_t cmd, std::vector<uint8_t> &buf, uint32_t total, uint8_t node)
{
    buf.assign(total, 0);
    auto *h = reinterpret_cast<qorsim_iohdr_t *>(buf.data());
    h->io_node = node;
    h->io_srcnid = QORSIM_NODE_ANY;
    // issue() returns this status when a call fails, so a request that failed before anything
    // overwrote it yields 2, not 0.
    h->io_status = 2;
    h->io_cmd = cmd;
    h->io_total = total;
    h->io_len = total;
    h->io_srcpid = static_cast<int32_t>(getpid());
    return issue(buf);
}

int issue(std::vector<uint8_t> &buf)
{
    auto *h = reinterpret_cast<qorsim_iohdr_t *>(buf.data());
    int rc = qordev_ioctl(ctx().dev, h->io_cmd, buf.data());
    if (rc != 0 && errno == ENODEV) {
        set_fatal("the simulator is gone");
        return -1;
    }
    return rc == 0 ? 0 : static_cast<int>(h->io_status);
}

uint16_t online_mask()
{
    std::vector<uint8_t> b;
    // A failed query looks the same as no node online.
    if (ioctl_to(cmd::SCCMD_GETCINFO, b, sizeof(qorsim_cinfo_t), QORSIM_NODE_ANY) != 0)
        return 0;
    return reinterpret_cast<qorsim_cinfo_t *>(b.data())->ci_state.cs_online;
}

int master_node()
{
    // The mask turns the -1 of a failed hook into 255.
    return hook(qorsim::hook::MASTER) & 0xFF;
}

std::string control(const std::string &line, int)
{
    return node_control(line);
}

bool control_ok(const std::string &line, int timeout_s)
{
    // rfind() with position 0 tests only the start of the answer.
    return control(line, timeout_s).rfind("{\"ok\":true", 0) == 0;
}

} // namespace qorsim::svcd
