/*
 * Frame dispatch: HELLO, typed ioctls and hooks handed to the handlers the
 * services registered, and finishing a call (its journal entry and its
 * reply frame).
 */
#include "core.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control.h"
#include "json.h"
#include "qorsim/ioctl_names.h"

namespace qorsim {

/* ---- calls ---- */

bool ioctl_call::need(uint32_t n)
{
    if (io_total < n) {
        fail(8, "qorsim: %s needs a buffer of %u bytes, got %u", name, n, io_total);
        return false;
    }
    // Only the bytes that were sent are in buf, while io_total is the size the caller says its
    // buffer has. With 40 bytes sent, io_total 100 and n 64, buf grows to 64 so a handler can use
    // the whole structure.
    if (buf.size() < n)
        buf.resize(n);
    return true;
}

void ioctl_call::ok(uint32_t len)
{
    hdr()->io_status = 0;
    rc = 0;
    err = 0;
    // A reply carries at least the io header, because io_status travels in it; ok(0) still sends
    // QORSIM_IOHDR_SIZE bytes.
    reply_len = std::max<uint32_t>(len, QORSIM_IOHDR_SIZE);
}

void ioctl_call::fail(int status, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The text is already formatted and goes on as plain data, so a percent sign in it is not
    // interpreted again. Text beyond 511 characters is cut.
    fail_errno(status, EIO, text);
}

void ioctl_call::fail_errno(int status, int err_no, const char *text)
{
    if (buf.size() < QORSIM_IOHDR_SIZE)
        buf.resize(QORSIM_IOHDR_SIZE);
    qorsim_iohdr_t *h = hdr();
    h->io_status = static_cast<uint32_t>(status);
    // Clears the whole field first, so bytes the caller had sent there do not follow the
    // terminator in the reply.
    memset(h->io_ertxt, 0, sizeof(h->io_ertxt));
    snprintf(h->io_ertxt, sizeof(h->io_ertxt), "%s", text);
    rc = -1;
    err = err_no;
    reply_len = QORSIM_IOHDR_SIZE;
}

// Returns the first block with this slot, or null. The result points into the in vector, which
// finish() clears.
const hook_call::in_block *hook_call::block(uint16_t slot) const
{
    for (const in_block &b : in)
        if (b.slot == slot)
            return &b;
    return nullptr;
}

void hook_call::put(uint16_t slot, const void *p, size_t n)
{
    // Copies the bytes, so p need not outlive the call. Blocks are sent in the order of the put()
    // calls, and a repeated slot is sent twice.
    out_block b{slot, {}};
    b.data.assign(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    out.push_back(std::move(b));
}

/* ---- frames ---- */

void sim::dispatch(connection &c, const qorsim_frame_hdr_t &h, iobuf body)
{
    switch (h.kind) {
    case QORSIM_KIND_HELLO: do_hello(c, h, body); break;
    case QORSIM_KIND_IOCTL: do_ioctl(c, h, std::move(body)); break;
    case QORSIM_KIND_HOOK: do_hook(c, h, std::move(body)); break;
    case QORSIM_KIND_SHELL: do_shell(c, h, body); break;
    case QORSIM_KIND_DEVIOCTL: do_devioctl(c, h, body); break;
    case QORSIM_KIND_CONTROL: do_control(c, h, body); break;
    default: reject(c, "unexpected frame kind");
    }
    control_->poke();
}

void sim::do_hello(connection &c, const qorsim_frame_hdr_t &h, const iobuf &body)
{
    qorsim_hello_req_t req{};
    // c.hello is set only by a HELLO answered with status 0, so a connection that got status 1 may
    // send another one.
    if (body.size() < sizeof(req) || c.hello) {
        reject(c, c.hello ? "second HELLO" : "short HELLO");
        return;
    }
    memcpy(&req, body.data(), sizeof(req));
    if (req.abi != QORSIM_ABI) {
        reject(c, "unknown abi");
        return;
    }
    // The sender need not have terminated the name; without this the conversion to a string could
    // run past the field.
    req.prog[sizeof(req.prog) - 1] = 0;
    c.prog = req.prog;
    c.hello_pid = h.pid;
    c.tid = h.tid;
    qorsim_hello_rep_t rep{};
    // The test for a negative node comes first because it guards the index into nodes. An
    // unconfigured node still gets a reply, with status 1, whereas a bad length or abi is
    // rejected.
    bool configured = c.node >= 0 && ms_.nodes[c.node].present && req.device == QORSIM_DEVICE_CONTROL &&
                      (req.node_hint == QORSIM_NODE_HINT_SOCKET || req.node_hint == c.node);
    rep.status = configured ? 0 : 1;
    rep.node = static_cast<uint8_t>(c.node);
    rep.ioctl_version = opt_.ioctl_version;
    rep.conn_id = c.id;
    c.hello = configured;
    if (configured)
        track_proc(c);
    journal("hello", &c, "HELLO", c.node, rep.status);
    send_frame(c, h.kind, h.seq, &rep, sizeof(rep), nullptr, 0);
}

void sim::do_ioctl(connection &c, const qorsim_frame_hdr_t &h, iobuf body)
{
    qorsim_ioctl_req_t req;
    if (body.size() < sizeof(req)) {
        reject(c, "short IOCTL");
        return;
    }
    memcpy(&req, body.data(), sizeof(req));
    // sent_len must match the rest of the frame exactly and cover an io header, since hdr() is
    // read from these bytes below.
    if (req.sent_len != body.size() - sizeof(req) || req.sent_len < QORSIM_IOHDR_SIZE) {
        reject(c, "IOCTL length mismatch");
        return;
    }
    auto call = std::make_unique<ioctl_call>();
    call->seq = h.seq;
    call->cmd = req.request;
    call->started_ms = event_loop::now_ms();
    body.drop_front(sizeof(req));
    call->buf = std::move(body);
    // Both lengths are saved before a handler can overwrite the header; need() and the journal use
    // these copies.
    call->io_total = call->hdr()->io_total;
    call->io_len = call->hdr()->io_len;
    // io_total may exceed what was sent, but not fall below it. The upper limit also bounds how
    // far need() can grow the buffer.
    if (call->io_total < req.sent_len || call->io_total > QORSIM_MAX_IOCTL_SIZE) {
        reject(c, "io_total out of range");
        return;
    }
    const char *nm = ioctl_name(call->cmd);
    call->name = nm ? nm : "unknown";
    if (call->hdr()->io_cmd != call->cmd) {
        call->fail_errno(st::INVALID, EINVAL, "qorsim: request number differs from io_cmd");
        finish(c, *call);
        return;
    }
    unsigned node = call->hdr()->io_node;
    if (node == QORSIM_NODE_ANY)
        node = static_cast<unsigned>(c.node);
    // Set before the range check so that the journal entry of a refused call names the node. If
    // c.node is -1, QORSIM_NODE_ANY becomes 4294967295 here and is refused by the same check.
    call->target = static_cast<int>(node);
    if (node >= QORSIM_MAX_NODES) {
        call->fail(st::INVALID, "qorsim: io_node %u is not a node", node);
        finish(c, *call);
        return;
    }

    // Faults are looked up before the handler, so one can also hit a request that has no handler.
    // Calls refused above never get this far.
    if (const fault *f = take_fault("ioctl", call->name, call->target, c.node)) {
        apply_ioctl_fault(c, *f, std::move(call));
        return;
    }
    run_ioctl(c, std::move(call));
}

void sim::run_ioctl(connection &c, std::unique_ptr<ioctl_call> call)
{
    auto it = ioctls_.find(call->cmd);
    if (it == ioctls_.end()) {
        call->fail(st::INVALID, "qorsim: %s is not simulated", call->name);
        finish(c, *call);
        return;
    }
    // Runs only for requests registered with needs_online_target; others reach their handler even
    // when the target is down.
    if (it->second.second && !ms_.online(call->target)) {
        call->fail(st::NODE_DOWN, "qorsim: node %d is not online", call->target);
        finish(c, *call);
        return;
    }
    // A gate that returns true has settled the call: its result is sent, and neither the later
    // gates nor the handler run.
    for (auto &gate : gates_)
        if (gate(c, *call)) {
            finish(c, *call);
            return;
        }
    // A handler that returns parked must have set up c.park already. The call moves in there, and
    // its answer is sent later instead of by finish() below.
    if (it->second.first(c, *call) == outcome::parked) {
        c.park->ioctl = std::move(call);
        return;
    }
    finish(c, *call);
}

void sim::do_hook(connection &c, const qorsim_frame_hdr_t &h, iobuf body)
{
    qorsim_hook_req_t req;
    if (body.size() < sizeof(req)) {
        reject(c, "short HOOK");
        return;
    }
    memcpy(&req, body.data(), sizeof(req));
    auto call = std::make_unique<hook_call>();
    call->seq = h.seq;
    call->hook = req.hook;
    memcpy(call->arg, req.arg, sizeof(call->arg));
    // The body moves into the call before parsing because the in blocks point into it, and a
    // parked hook needs them after this function returns.
    call->body = std::move(body);
    size_t off = sizeof(req);
    for (uint32_t i = 0; i < req.nblocks; i++) {
        qorsim_block_hdr_t bh;
        // off advances only by amounts checked against the remaining size, so this subtraction
        // cannot wrap.
        if (call->body.size() - off < sizeof(bh)) {
            reject(c, "HOOK block beyond the frame");
            return;
        }
        memcpy(&bh, call->body.data() + off, sizeof(bh));
        off += sizeof(bh);
        if (call->body.size() - off < QORSIM_PAD8(bh.len)) {
            reject(c, "HOOK block beyond the frame");
            return;
        }
        call->in.push_back({bh.slot, call->body.data() + off, bh.len});
        off += QORSIM_PAD8(bh.len);
    }

    if (const fault *f = take_fault("hook", std::to_string(call->hook), c.node, c.node)) {
        call->result = f->result;
        // A fragment without braces: finish() puts it inside the journal object.
        call->info = "\"fault\":" + std::to_string(f->id);
        finish(c, *call);
        return;
    }
    auto it = hooks_.find(call->hook);
    if (it == hooks_.end()) {
        call->result = st::BADARG;
        finish(c, *call);
        return;
    }
    if (it->second(c, *call) == outcome::parked) {
        c.park->hook = std::move(call);
        return;
    }
    finish(c, *call);
}

/* ---- registration and replies ---- */

void sim::on_ioctl(uint32_t cmd, ioctl_fn fn, bool needs_online_target)
{
    // Registering a request again replaces its earlier handler and flag.
    ioctls_[cmd] = {std::move(fn), needs_online_target};
}

void sim::on_hook(int hook, hook_fn fn)
{
    hooks_[hook] = std::move(fn);
}

void sim::finish(connection &c, ioctl_call &call)
{
    // Makes the buffer cover the reply before the header is read; the resize further down cuts off
    // what is not part of the reply.
    if (call.reply_len > call.buf.size())
        call.buf.resize(call.reply_len);
    qorsim_ioctl_rep_t rep{call.rc, call.err, call.reply_len, 0};
    int status = call.rc < 0 ? static_cast<int>(call.hdr()->io_status) : 0;
    const bool with_len = io_len_journaled_.count(call.cmd) != 0;
    std::string info;
    if (with_len || call.rc < 0) {
        json j;
        j.obj();
        if (with_len)
            j.kv("io_len", call.io_len);
        if (call.rc < 0)
            j.kv("errno", call.err).kv("text", call.hdr()->io_ertxt);
        info = j.end_obj().str();
    }
    journal("ioctl", &c, call.name, call.target, status, std::move(info));
    call.buf.resize(call.reply_len);
    // The buffer is moved into the frame, so a call can be finished only once.
    send_frame_buf(c, QORSIM_KIND_IOCTL, call.seq, &rep, sizeof(rep), std::move(call.buf));
}

void sim::finish(connection &c, hook_call &call)
{
    size_t len = sizeof(qorsim_hook_rep_t);
    for (auto &b : call.out)
        len += sizeof(qorsim_block_hdr_t) + QORSIM_PAD8(b.data.size());
    // The size is summed first and the buffer zero-filled, so the padding after each block goes
    // out as zeros.
    std::vector<uint8_t> body(len, 0);
    qorsim_hook_rep_t rep{call.result, static_cast<uint32_t>(call.out.size())};
    memcpy(body.data(), &rep, sizeof(rep));
    size_t off = sizeof(rep);
    for (auto &b : call.out) {
        qorsim_block_hdr_t bh{b.slot, 0, static_cast<uint32_t>(b.data.size())};
        memcpy(body.data() + off, &bh, sizeof(bh));
        off += sizeof(bh);
        // An empty vector may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!b.data.empty())
            memcpy(body.data() + off, b.data.data(), b.data.size());
        off += QORSIM_PAD8(b.data.size());
    }
    // Hook 7 hit by fault 3 is journaled as {"hook":7,"fault":3}.
    std::string info = "{\"hook\":" + std::to_string(call.hook);
    if (!call.info.empty())
        info += "," + call.info;
    info += "}";
    journal("hook", &c, "hook " + std::to_string(call.hook), c.node, call.result, std::move(info));
    send_frame(c, QORSIM_KIND_HOOK, call.seq, body.data(), body.size(), nullptr, 0);
    // The in blocks point into body, so they are dropped before its storage is handed on.
    call.in.clear();
    reuse_in(c, call.body.release());
}

} // namespace qorsim
