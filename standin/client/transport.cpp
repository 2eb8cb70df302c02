/*
 * Frame exchange on one connection, and the typed-ioctl frames. A frame
 * exchange is never left half done: EINTR is retried inside it and sends use
 * MSG_NOSIGNAL. A connection that fails mid-call is dropped; the caller sees
 * ENODEV for a typed ioctl (its buffer untouched) and -1 for the hook.
 */
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "client_internal.h"
#include "qorsim/wire.h"

namespace qorsim::client {

namespace {

// One buffer per thread: ioctl_call reuses its capacity, and threads do not overwrite each other's
// replies.
thread_local std::vector<uint8_t> reply_buf;

// Sends every byte even when the socket takes only a part at a time. The entries are advanced on
// the way, so this works on a copy and the caller's array stays as it was.
int send_all(int fd, const iovec *iov_in, int iovcnt)
{
    iovec iov[64];
    if (iovcnt > 64) {
        errno = EINVAL;
        return -1;
    }
    memcpy(iov, iov_in, sizeof(iovec) * iovcnt);
    int first = 0;
    while (first < iovcnt) {
        msghdr mh{};
        mh.msg_iov = iov + first;
        mh.msg_iovlen = iovcnt - first;
        ssize_t n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        size_t left = static_cast<size_t>(n);
        // Passes the buffers sent whole, then trims the one cut in the middle. With buffers of 40
        // and 100 bytes and n = 60, left drops to 20 and the second goes on at byte 20 with 80 to
        // send.
        while (first < iovcnt && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            first++;
        }
        if (first < iovcnt) {
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return 0;
}

int recv_all(int fd, void *p, size_t len)
{
    auto *b = static_cast<uint8_t *>(p);
    while (len > 0) {
        ssize_t n = ::recv(fd, b, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // The peer closed before len bytes came; recv sets no errno for that, so it is given one
        // here.
        if (n == 0) {
            errno = ECONNRESET;
            return -1;
        }
        b += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

uint32_t my_tid()
{
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

// One request and its reply in lock step. After a failure the stream may stand in the middle of a
// frame, so both callers give the connection up.
int raw_exchange(int fd, uint32_t seq, uint16_t kind, const iovec *iov, int iovcnt, size_t body_len,
                 std::vector<uint8_t> &body, uint64_t max_reply)
{
    qorsim_frame_hdr_t h{};
    h.magic = QORSIM_MAGIC;
    h.version = QORSIM_WIRE_VERSION;
    h.kind = kind;
    h.seq = seq;
    h.len = body_len;
    h.tid = my_tid();
    h.pid = static_cast<uint32_t>(::getpid());

    iovec all[64];
    // One slot of the array is kept for the frame header.
    if (iovcnt > 63) {
        errno = EINVAL;
        return -1;
    }
    all[0] = {&h, sizeof(h)};
    memcpy(all + 1, iov, sizeof(iovec) * iovcnt);
    if (send_all(fd, all, iovcnt + 1) != 0)
        return -1;

    qorsim_frame_hdr_t r;
    if (recv_all(fd, &r, sizeof(r)) != 0)
        return -1;
    // The length is bounded before the resize below, and seq ties the reply to this very request.
    if (r.magic != QORSIM_MAGIC || r.kind != (kind | QORSIM_KIND_REPLY) || r.seq != seq ||
        r.len > max_reply) {
        errno = EPROTO;
        return -1;
    }
    body.resize(r.len);
    if (r.len > 0 && recv_all(fd, body.data(), r.len) != 0)
        return -1;
    return 0;
}

const char *prog_name()
{
    return program_invocation_short_name ? program_invocation_short_name : "?";
}

} // namespace

// Returns the descriptor, or -1 with errno set. The node and fd of c are filled only once the peer
// has accepted the hello, which is frame 1 because seq restarts at 0.
int connect_device(const char *path, conn *c)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path as long as the field is refused too, since strcpy also writes the NUL.
    if (strlen(path) >= sizeof(sa.sun_path)) {
        ::close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(sa.sun_path, path);
    while (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        if (errno == EINTR)
            continue;
        // The cause is kept over close, which may change errno.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }

    qorsim_hello_req_t hello{};
    hello.abi = QORSIM_ABI;
    hello.node_hint = QORSIM_NODE_HINT_SOCKET;
    // hello is zeroed and its last byte left alone, so a long name is cut but stays terminated.
    strncpy(hello.prog, prog_name(), sizeof(hello.prog) - 1);
    hello.device = QORSIM_DEVICE_CONTROL;
    iovec iov{&hello, sizeof(hello)};
    std::vector<uint8_t> body;
    c->seq = 0;
    if (raw_exchange(fd, ++c->seq, QORSIM_KIND_HELLO, &iov, 1, sizeof(hello), body, QORSIM_MAX_SMALL_BODY) !=
            0 ||
        body.size() < sizeof(qorsim_hello_rep_t)) {
        int e = errno == EPROTO || errno == 0 ? EPROTO : errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    qorsim_hello_rep_t rep;
    memcpy(&rep, body.data(), sizeof(rep));
    if (rep.status != 0) {
        ::close(fd);
        errno = ENXIO;
        return -1;
    }
    c->node = rep.node;
    c->fd = fd;
    return fd;
}

int exchange(conn *c, uint16_t kind, const iovec *iov, int iovcnt, size_t body_len,
             std::vector<uint8_t> &body, uint64_t max_reply)
{
    if (raw_exchange(c->fd, ++c->seq, kind, iov, iovcnt, body_len, body, max_reply) == 0)
        return 0;
    int e = errno;
    connection_lost(c);
    errno = e;
    return -1;
}

// Sends the first io_len bytes of buf, clamped between the header's size and io_total, while the
// reply may fill it up to io_total. With io_len 0 just the header goes out.
int ioctl_call(conn *c, uint32_t request, void *buf)
{
    auto *hdr = static_cast<qorsim_iohdr_t *>(buf);
    uint32_t total = hdr->io_total;
    if (total < QORSIM_IOHDR_SIZE || total > QORSIM_MAX_IOCTL_SIZE) {
        errno = EINVAL;
        return -1;
    }
    uint32_t sent = hdr->io_len;
    if (sent < QORSIM_IOHDR_SIZE)
        sent = QORSIM_IOHDR_SIZE;
    if (sent > total)
        sent = total;

    qorsim_ioctl_req_t req{request, sent};
    iovec iov[2] = {{&req, sizeof(req)}, {buf, sent}};
    if (exchange(c, QORSIM_KIND_IOCTL, iov, 2, sizeof(req) + sent, reply_buf, QORSIM_MAX_IOCTL_BODY) != 0) {
        errno = ENODEV;
        return -1;
    }
    qorsim_ioctl_rep_t rep;
    if (reply_buf.size() < sizeof(rep)) {
        errno = ENODEV;
        return -1;
    }
    memcpy(&rep, reply_buf.data(), sizeof(rep));
    // The reply has to fit the caller's buffer and fill the received body exactly; both are
    // checked before buf is written.
    if (rep.reply_len > total || rep.reply_len != reply_buf.size() - sizeof(rep)) {
        errno = ENODEV;
        return -1;
    }
    memcpy(buf, reply_buf.data() + sizeof(rep), rep.reply_len);
    if (rep.rc < 0)
        errno = rep.err;
    return rep.rc;
}

} // namespace qorsim::client
