/*
 * One interconnect request and its reply through the device seam, for the
 * stand-in's tools and tests (see qorsim/ipc_exchange.h).
 */
#include "qorsim/ipc_exchange.h"

#include <algorithm>
#include <cstring>

#include "qordev.h"
#include "qorsim/hooks.h"
#include "qorsim/wire.h"

namespace qorsim {

namespace {

// The hook's own result comes back only when the device call returned 0; otherwise -1000 takes its
// place, so one int carries both kinds of failure.
int call(int dev, int h, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0)
{
    qorsim_hook_rec_t r{0, h, a1, a2, a3, a4};
    return qordev_ioctl(dev, QORSIM_HOOK_REQUEST, &r) == 0 ? r.result : -1000;
}

template <typename T>
uint64_t addr(T *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// Lets calls be chained with ||: the first non-zero rc is recorded under its step name and ends
// the chain, so later hooks are not issued.
bool step(ipc_exchange_result &r, const char *what, int rc)
{
    if (rc == 0)
        return true;
    r.failed = what;
    r.rc = rc;
    return false;
}

} // namespace

ipc_exchange_result ipc_exchange(int dev, const std::string &name, const qorsim_ipc_msg_t &req,
                                 const std::vector<uint8_t> &data, int64_t timeout_ms)
{
    ipc_exchange_result r;
    char nm[8] = {};
    memcpy(nm, name.data(), std::min<size_t>(name.size(), sizeof(nm) - 1)); /* 7 characters and a NUL */
    uint64_t to = 0, me = 0;
    if (!step(r, "find", call(dev, hook::IPC_FIND, addr(nm), addr(&to))) ||
        !step(r, "endpoint", call(dev, hook::IPC_GET, 0, addr(&me))))
        return r;
    // Rounds up to whole units: 13 bytes give (13 + 7) / 8 = 2 words, whose last 3 bytes stay
    // zero.
    std::vector<uint64_t> d8((data.size() + 7) / 8, 0);
    if (!data.empty())
        memcpy(d8.data(), data.data(), data.size());
    qorsim_ipc_buff_t b{addr(d8.data()), d8.size()};
    qorsim_ipc_msg_t m = req;
    if (!step(r, "request", call(dev, hook::IPC_REQUEST, to, addr(&m), addr(&b), d8.empty() ? 0 : 1)) ||
        !step(r, "listen",
              call(dev, hook::IPC_LISTEN, addr(&r.reply), 1 | 4, static_cast<uint64_t>(timeout_ms))))
        return r;
    // msg_size8 counts 8-byte units, so 3 gives 24 bytes; zero or less gives an empty buffer.
    std::vector<uint64_t> back(static_cast<size_t>(r.reply.msg_size8 > 0 ? r.reply.msg_size8 : 0), 0);
    qorsim_ipc_buff_t rb{addr(back.data()), back.size()};
    // The result is used as a byte count. Zero or a negative value leaves data empty, and failed
    // stays "" because the reply itself has arrived.
    int got = call(dev, hook::IPC_READ_REPLY, r.reply.msg_id, addr(&rb), back.empty() ? 0 : 1);
    r.data.assign(reinterpret_cast<uint8_t *>(back.data()),
                  reinterpret_cast<uint8_t *>(back.data()) + (got > 0 ? got : 0));
    return r;
}

} // namespace qorsim
