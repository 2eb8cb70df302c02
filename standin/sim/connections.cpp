/*
 * The simulator's connections: accepting and checking peers, reading
 * input (grown with the bytes that arrive, within the simulator's bounds),
 * splitting it into frames or control lines, queueing and writing
 * replies, closing, and the processes behind the connections.
 */
#include "core.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "control.h"
#include "json.h"

#ifndef SO_PEERPIDFD
// Fallback for system headers that lack the constant. A kernel without the option fails the
// getsockopt call, and track_proc then opens the process by its pid.
#define SO_PEERPIDFD 77
#endif

namespace qorsim {

namespace {

// The largest body a peer may announce for a frame kind. 0 marks a kind that is not accepted,
// which parse_frames reports differently from a body that is too long.
uint64_t max_body(uint16_t kind)
{
    switch (kind) {
    case QORSIM_KIND_HELLO:
    case QORSIM_KIND_DEVIOCTL:
    case QORSIM_KIND_SHELL:
    case QORSIM_KIND_CONTROL: return QORSIM_MAX_SMALL_BODY;
    // The ioctl limit covers the payload, so the fixed request struct in front of it is added.
    case QORSIM_KIND_IOCTL: return QORSIM_MAX_IOCTL_BODY + sizeof(qorsim_ioctl_req_t);
    case QORSIM_KIND_HOOK: return QORSIM_MAX_HOOK_BODY;
    default: return 0;
    }
}

// len counts the body without the header. The tid is that of the frame last dispatched on this
// connection, while the pid is the simulator's own.
qorsim_frame_hdr_t reply_hdr(const connection &c, uint16_t kind, uint32_t seq, uint64_t len)
{
    qorsim_frame_hdr_t h{};
    h.magic = QORSIM_MAGIC;
    h.version = QORSIM_WIRE_VERSION;
    h.kind = static_cast<uint16_t>(kind | QORSIM_KIND_REPLY);
    h.seq = seq;
    h.len = len;
    h.tid = c.tid;
    h.pid = static_cast<uint32_t>(::getpid());
    return h;
}

} // namespace

// Accepts until accept4 fails, so one event drains the whole backlog. The listening socket must be
// non-blocking, or the last call would stall the loop. A negative node marks a control socket.
void sim::accept_on(int lfd, int node)
{
    for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ucred cr{};
        socklen_t len = sizeof(cr);
        auto c = std::make_unique<connection>();
        c->id = next_conn_++;
        c->fd = fd;
        c->control = node < 0;
        c->node = node;
        // Only root and the simulator's own user may connect. A refused peer is journaled without
        // a connection, since it never enters conns_.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 ||
            (cr.uid != 0 && cr.uid != ::geteuid())) {
            journal(c->control ? "control" : "node", nullptr, "peer refused", node, 1,
                    json()
                        .obj()
                        .kv("uid", static_cast<int64_t>(cr.uid))
                        .kv("pid", static_cast<int64_t>(cr.pid))
                        .end_obj()
                        .str());
            ::close(fd);
            continue;
        }
        c->pid = cr.pid;
        c->uid = cr.uid;
        c->in.resize(4096);
        uint64_t id = c->id;
        connection &ref = *c;
        conns_.emplace(id, std::move(c));
        // The callback keeps the id and not a pointer, so an event that arrives after the
        // connection closed finds nothing in conn_by_id.
        loop_.add(fd, EPOLLIN | EPOLLRDHUP, [this, id](uint32_t ev) { on_conn_event(id, ev); });
        (void)ref;
    }
}

// A closing connection stays in conns_ until the loop erases it, but counts as gone here, so
// deferred callbacks do not touch it.
connection *sim::conn_by_id(uint64_t id)
{
    auto it = conns_.find(id);
    return it == conns_.end() || it->second->closing ? nullptr : it->second.get();
}

void sim::on_conn_event(uint64_t id, uint32_t events)
{
    connection *c = conn_by_id(id);
    if (!c)
        return;
    if (events & EPOLLOUT)
        write_conn(*c);
    // write_conn may have closed the connection; the object is still there because close_conn
    // defers its erasure. Hang-ups and errors go to read_conn too, where recv tells what happened.
    if (!c->closing && (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)))
        read_conn(*c);
}

/* Room for the next read, grown with the bytes that arrived, never with
 * what a header announces; false (the connection closed) past a bound. */
bool sim::read_room(connection &c)
{
    const char *why = nullptr;
    if (pending_in_ > opt_.max_pending_in)
        why = "input over the bound of all incomplete frames";
    else if (c.park && c.in_have > opt_.max_parked_in)
        why = "input over the bound while a call is parked";
    if (why) {
        journal("conn", &c, "connection over its bound", c.node, 1,
                json().obj().kv("why", why).end_obj().str());
        close_conn(c, why);
        return false;
    }
    // With less than 16384 bytes free the buffer is sized to 64 KiB past the data. For example,
    // 60000 bytes held in a 65536-byte buffer leave 5536 free, and the buffer grows to 125536.
    if (c.in.size() - c.in_have < 16384) {
        c.in.resize(c.in_have + 65536);
        count_in(c);
    }
    return true;
}

/* Input buffers above 1 MiB count in one total, so that the capacity kept
 * across calls stays within the bound of all incomplete frames. */
void sim::count_in(connection &c)
{
    size_t n = c.in.capacity() > (1u << 20) ? c.in.capacity() : 0;
    // Replaces this connection's old share of the total with its new one: growth from 2 MiB to 3
    // MiB adds 1 MiB, and a drop to 1 MiB or less removes the share. It has to run after each
    // change of c.in's storage, or the total drifts.
    in_capacity_ = in_capacity_ + n - c.in_counted;
    c.in_counted = n;
}

/* An idle connection keeps its input buffer for the next call unless the
 * large buffers of all connections are over the bound. */
void sim::trim_idle_in(connection &c)
{
    if (c.in_have != 0 || c.in_counted == 0 || in_capacity_ <= opt_.max_pending_in)
        return;
    // A new vector is assigned because resize would keep the old capacity.
    c.in = std::vector<uint8_t>(4096);
    count_in(c);
}

/* Storage of a call that ended becomes the input buffer again when it is
 * larger than the one an idle connection has. */
void sim::reuse_in(connection &c, std::vector<uint8_t> storage)
{
    // Unread input must not be lost, so the swap happens only with in_have at 0. This also
    // protects parse_frames, which still counts the frames it has walked over in in_have while
    // dispatch runs.
    if (c.closing || c.in_have != 0 || storage.size() < 65536 || storage.size() <= c.in.size())
        return;
    c.in = std::move(storage);
    count_in(c);
    trim_idle_in(c);
}

/* The first n bytes of the input were used. */
void sim::consumed(connection &c, size_t n)
{
    if (n == 0)
        return;
    // Moves the unread rest to the front: with 100 bytes held and 60 used, the last 40 move to
    // offset 0. pending_in_ drops by the same amount, so it stays the sum of in_have over the
    // connections.
    memmove(c.in.data(), c.in.data() + n, c.in_have - n);
    c.in_have -= n;
    pending_in_ -= n;
}

// Reads until the socket has nothing more. What each recv brings is parsed before the next one, so
// used bytes are released before read_room tests the bounds again.
void sim::read_conn(connection &c)
{
    for (;;) {
        if (!read_room(c))
            return;
        ssize_t n =
            ::recv(c.fd, c.in.data() + c.in_have, std::min<size_t>(c.in.size() - c.in_have, 65536), 0);
        if (n > 0) {
            c.in_have += static_cast<size_t>(n);
            pending_in_ += static_cast<size_t>(n);
            if (c.control)
                parse_control(c);
            else if (!parse_frames(c))
                return;
            if (c.closing)
                return;
            continue;
        }
        if (n == 0) {
            close_conn(c, "closed by peer");
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            close_conn(c, "read error");
        return;
    }
}

// The connection is closed on return, and callers must stop using its input.
void sim::reject(connection &c, const char *why)
{
    journal("frame", &c, "frame rejected", c.node, 1, json().obj().kv("why", why).end_obj().str());
    close_conn(c, why);
}

// Returns false when the connection was closed. off counts the frames already walked over, so that
// many small frames cost one move of the remaining bytes at the end.
bool sim::parse_frames(connection &c)
{
    size_t off = 0;
    while (c.in_have - off >= sizeof(qorsim_frame_hdr_t)) {
        qorsim_frame_hdr_t h;
        // A frame can start at any offset, so the header is copied out instead of being read
        // through a possibly misaligned pointer.
        memcpy(&h, c.in.data() + off, sizeof(h));
        if (h.magic != QORSIM_MAGIC || h.version != QORSIM_WIRE_VERSION) {
            reject(c, "bad magic or version");
            return false;
        }
        uint64_t limit = max_body(h.kind);
        // Tested on the header alone, so an oversized frame is refused before its body arrives. It
        // also keeps the sum for whole small.
        if (limit == 0 || h.len > limit) {
            reject(c, limit == 0 ? "unknown frame kind" : "frame too long");
            return false;
        }
        if (!c.hello && h.kind != QORSIM_KIND_HELLO) {
            reject(c, "frame before HELLO");
            return false;
        }
        size_t whole = sizeof(h) + h.len;
        if (c.in_have - off < whole)
            break; /* the buffer grows as the rest arrives */
        // Only a complete frame is an error here; a partial one may wait in the buffer during a
        // parked call.
        if (c.park) {
            reject(c, "frame while a call is parked");
            return false;
        }
        iobuf body;
        if (off == 0 && whole == c.in_have && whole >= 65536) {
            /* The frame is the whole input: the buffer itself is the body. */
            body = iobuf(std::move(c.in), sizeof(h), h.len);
            c.in = std::vector<uint8_t>();
            count_in(c);
            c.in_have = 0;
            // off stays 0 on this path, so the call to consumed below does nothing and the
            // counters must be settled here.
            pending_in_ -= whole;
        } else {
            body = iobuf(c.in.data() + off + sizeof(h), h.len);
            off += whole;
        }
        // Set before dispatch, because reply_hdr copies it into the replies.
        c.tid = h.tid;
        dispatch(c, h, std::move(body));
        // close_conn has already set in_have to 0 and given back the pending bytes; running
        // consumed now would make both counters wrap.
        if (c.closing)
            return false;
    }
    consumed(c, off);
    trim_idle_in(c);
    return true;
}

void sim::parse_control(connection &c)
{
    for (;;) {
        if (c.park)
            return; /* a wait is parked: later lines stay queued */
        auto *b = reinterpret_cast<char *>(c.in.data());
        auto *nl = static_cast<char *>(memchr(b, '\n', c.in_have));
        if (!nl) {
            if (c.in_have > 65536)
                close_conn(c, "control line too long");
            return;
        }
        // The line is copied and consumed before it runs: consumed moves the bytes under it, and
        // the command may close the connection and drop the buffer.
        std::string line(b, nl);
        consumed(c, static_cast<size_t>(nl - b) + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        control_->line(c, line);
        if (c.closing)
            return;
    }
}

// Sends what the socket takes at once and queues the rest; bytes always goes out before tail.
void sim::queue_bytes(connection &c, iobuf bytes, iobuf tail)
{
    if (c.closing || c.fd < 0 || c.over_bound)
        return;
    // The bound applies only when something is already queued, so a single reply larger than the
    // bound can still go out.
    if (!c.out.empty() && c.out_bytes + bytes.size() + tail.size() > opt_.max_queued_out) {
        c.over_bound = true;
        /* A client that does not read its replies: closed once the loop is
         * out of the caller (a handler may still hold the connection). */
        const char *why = "replies queued over the bound";
        journal("conn", &c, "connection over its bound", c.node, 1,
                json().obj().kv("why", why).end_obj().str());
        c.out.clear();
        c.out_bytes = 0;
        uint64_t id = c.id;
        loop_.after(0, [this, id, why] {
            if (connection *cc = conn_by_id(id))
                close_conn(*cc, why);
        });
        loop_.del(c.fd);
        ::shutdown(c.fd, SHUT_RDWR);
        return;
    }
    for (iobuf *part : {&bytes, &tail}) {
        if (part->empty())
            continue;
        // A direct send is allowed only with an empty queue. If part of bytes is left over, tail
        // has to wait behind it, or the stream would be out of order.
        if (c.out.empty()) {
            size_t done = 0;
            while (done < part->size()) {
                ssize_t n =
                    ::send(c.fd, part->data() + done, part->size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                // A full socket and a real error both leave the rest queued; write_conn meets the
                // error again and closes.
                break;
            }
            if (done == part->size()) {
                reuse_in(c, part->release());
                continue;
            }
            c.out_bytes += part->size() - done;
            // out_off is the sent part of the front buffer and out_bytes the unsent total. If
            // 30000 of 100000 bytes went out, they become 30000 and 70000.
            c.out_off = done;
        } else {
            c.out_bytes += part->size();
        }
        c.out.push_back(std::move(*part));
    }
    if (!c.out.empty() && !c.want_out) {
        c.want_out = true;
        loop_.mod(c.fd, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
    }
}

void sim::write_conn(connection &c)
{
    while (!c.out.empty()) {
        iobuf &b = c.out.front();
        ssize_t n = ::send(c.fd, b.data() + c.out_off, b.size() - c.out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            close_conn(c, "write error");
            return;
        }
        c.out_off += static_cast<size_t>(n);
        c.out_bytes -= static_cast<size_t>(n);
        if (c.out_off == b.size()) {
            reuse_in(c, b.release());
            c.out.pop_front();
            c.out_off = 0;
        }
    }
    // With level-triggered polling, a writable socket left on EPOLLOUT would wake the loop again
    // and again.
    if (c.want_out) {
        c.want_out = false;
        loop_.mod(c.fd, EPOLLIN | EPOLLRDHUP);
    }
}

void sim::send_frame(connection &c, uint16_t kind, uint32_t seq, const void *a, size_t alen, const void *b,
                     size_t blen)
{
    qorsim_frame_hdr_t h = reply_hdr(c, kind, seq, alen + blen);
    std::vector<uint8_t> bytes(sizeof(h) + alen + blen);
    memcpy(bytes.data(), &h, sizeof(h));
    // The length tests allow a null pointer for an empty part.
    if (alen)
        memcpy(bytes.data() + sizeof(h), a, alen);
    if (blen)
        memcpy(bytes.data() + sizeof(h) + alen, b, blen);
    queue_bytes(c, std::move(bytes));
}

void sim::send_frame_buf(connection &c, uint16_t kind, uint32_t seq, const void *a, size_t alen, iobuf body)
{
    // Small bodies are copied behind the header so that they leave in one send; from 64 KiB on the
    // body is moved into the queue as its own part, which saves the copy.
    if (body.size() < 65536) {
        send_frame(c, kind, seq, a, alen, body.data(), body.size());
        reuse_in(c, body.release());
        return;
    }
    qorsim_frame_hdr_t h = reply_hdr(c, kind, seq, alen + body.size());
    std::vector<uint8_t> head(sizeof(h) + alen);
    memcpy(head.data(), &h, sizeof(h));
    if (alen)
        memcpy(head.data() + sizeof(h), a, alen);
    queue_bytes(c, std::move(head), std::move(body));
}

void sim::send_control_line(connection &c, const std::string &line)
{
    if (!c.control) { /* the answer of a CONTROL frame */
        send_frame(c, QORSIM_KIND_CONTROL, c.ctl_seq, line.data(), line.size(), nullptr, 0);
        return;
    }
    std::vector<uint8_t> bytes(line.begin(), line.end());
    // The newline ends an answer on a control socket; a frame needs none, since its header carries
    // the length.
    bytes.push_back('\n');
    queue_bytes(c, std::move(bytes));
}

void sim::close_conn(connection &c, const char *why)
{
    if (c.closing)
        return;
    // Set before the callbacks run, so a reply or a second close from inside them has no effect.
    c.closing = true;
    if (std::unique_ptr<parked_call> p = unpark(c)) {
        if (p->on_drop)
            p->on_drop();
        journal(c.control ? "control" : "ipc", &c, "parked call dropped", c.node, 0,
                json().obj().kv("why", why).end_obj().str());
    }
    if (c.hello)
        journal("conn", &c, "connection closed", c.node, 0, json().obj().kv("why", why).end_obj().str());
    // The callbacks run while the descriptor is open and the process still tracked.
    for (auto &fn : conn_closed_fns_)
        fn(c);
    // track_proc must have run for a connection whose hello is set, or this takes away another
    // connection's count for the same pid.
    if (c.hello)
        untrack_proc(c);
    pending_in_ -= c.in_have;
    c.in_have = 0;
    c.in = std::vector<uint8_t>();
    count_in(c);
    loop_.del(c.fd);
    ::close(c.fd);
    c.fd = -1;
    uint64_t id = c.id;
    // Callers further up may still hold a reference, so the object is destroyed from the loop and
    // not here.
    loop_.after(0, [this, id] { conns_.erase(id); });
}

/* ---- processes of a node ---- */

void sim::track_proc(connection &c)
{
    proc &p = procs_[c.pid];
    p.nconns++;
    // The process's connections share one descriptor. If opening it failed, the next connection of
    // that process tries again.
    if (p.pidfd >= 0)
        return;
    int pfd = -1;
    socklen_t len = sizeof(pfd);
    // The socket option refers to the process that made the connection, even if its pid was reused
    // since; opening by pid is the fallback.
    if (::getsockopt(c.fd, SOL_SOCKET, SO_PEERPIDFD, &pfd, &len) != 0)
        pfd = static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0));
    if (pfd >= 0)
        ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    p.pidfd = pfd;
}

void sim::untrack_proc(connection &c)
{
    auto it = procs_.find(c.pid);
    if (it == procs_.end())
        return;
    // The last connection of a process closes its pidfd and removes the entry.
    if (--it->second.nconns <= 0) {
        if (it->second.pidfd >= 0)
            ::close(it->second.pidfd);
        procs_.erase(it);
    }
}

} // namespace qorsim
