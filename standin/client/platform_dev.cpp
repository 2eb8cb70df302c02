/*
 * Platform devices of a simulated node: "/dev/kaldur", opened through the
 * seam once the control device is a simulated one.  Its descriptor is a
 * placeholder (/dev/null) that names the device; its command ioctl goes
 * as a DEVIOCTL frame over the calling thread's connection to its node,
 * the record and command text out, the new arg1 and the reply text back
 * through the record's pointers (never past arg3 bytes).
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "client_internal.h"
#include "qorsim/kaldur.h"
#include "qorsim/wire.h"

namespace qorsim::client {

namespace {

std::mutex fds_mu;
std::set<int> *kaldur_fds = new std::set<int>(); // lives as long as the process

thread_local std::vector<uint8_t> reply;

// The reply's blocks into the caller's record and buffer.
void apply_reply(const std::vector<uint8_t> &body, size_t off, uint32_t nblocks, qorsim_rst_t *rec)
{
    for (uint32_t i = 0; i < nblocks; i++) {
        qorsim_block_hdr_t bh;
        if (body.size() - off < sizeof(bh))
            return;
        memcpy(&bh, body.data() + off, sizeof(bh));
        off += sizeof(bh);
        if (body.size() - off < QORSIM_PAD8(bh.len))
            return;
        const uint8_t *p = body.data() + off;
        if (bh.slot == 1 && bh.len == sizeof(rec->arg1))
            memcpy(&rec->arg1, p, sizeof(rec->arg1));
        else if (bh.slot == 2 && rec->arg2 != 0)
            memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(rec->arg2)), p,
                   std::min<uint64_t>(bh.len, rec->arg3));
        off += QORSIM_PAD8(bh.len);
    }
}

} // namespace

bool platform_path(const char *path)
{
    return strcmp(path, QORSIM_KALDUR_PATH) == 0;
}

int platform_open()
{
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        std::lock_guard<std::mutex> g(fds_mu);
        kaldur_fds->insert(fd);
    }
    return fd;
}

bool platform_fd(int fd)
{
    std::lock_guard<std::mutex> g(fds_mu);
    return kaldur_fds->count(fd) != 0;
}

bool platform_close(int fd)
{
    {
        std::lock_guard<std::mutex> g(fds_mu);
        if (kaldur_fds->erase(fd) == 0)
            return false;
    }
    ::close(fd);
    return true;
}

int platform_ioctl(conn *c, unsigned long request, void *arg)
{
    if (request != QORSIM_KALDUR_CMD) {
        errno = ENOTTY;
        return -1;
    }
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    auto *rec = static_cast<qorsim_rst_t *>(arg);
    const char *text = reinterpret_cast<const char *>(static_cast<uintptr_t>(rec->arg1));
    uint32_t tlen = text ? static_cast<uint32_t>(strnlen(text, QORSIM_KALDUR_TEXT_MAX)) : 0;
    qorsim_devioctl_req_t req{static_cast<uint32_t>(request), 2};
    qorsim_block_hdr_t b1{1, 0, sizeof(*rec)}, b2{2, 0, tlen};
    static const uint8_t pad[8] = {};
    iovec iov[6] = {{&req, sizeof(req)},
                    {&b1, sizeof(b1)},
                    {rec, sizeof(*rec)},
                    {&b2, sizeof(b2)},
                    {const_cast<char *>(text ? text : ""), tlen},
                    {const_cast<uint8_t *>(pad), QORSIM_PAD8(tlen) - tlen}};
    size_t len = 0;
    for (const iovec &v : iov)
        len += v.iov_len;
    if (exchange(c, QORSIM_KIND_DEVIOCTL, iov, 6, len, reply, QORSIM_MAX_SMALL_BODY) != 0) {
        errno = ENODEV;
        return -1;
    }
    qorsim_devioctl_rep_t rep;
    if (reply.size() < sizeof(rep)) {
        errno = ENODEV;
        return -1;
    }
    memcpy(&rep, reply.data(), sizeof(rep));
    apply_reply(reply, sizeof(rep), rep.nblocks, rec);
    if (rep.rc < 0)
        errno = rep.err;
    return rep.rc;
}

} // namespace qorsim::client
