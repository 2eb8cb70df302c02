/*
 * qorsim-probe: issues single typed ioctls, hooks and IPC exchanges through
 * the device seam, as a process on one simulated node would.
 *   qorsim-probe [-s STATE] [-n NODE] [-d DEVICE] COMMAND …
 * The device is DEVICE, else STATE/sock/node<NODE> (STATE from
 * $QORSIM_STATE, NODE from $QORSIM_NODE or 0), else $QOR_DEVICE.
 * Every command prints one JSON line; the exit status is 0 on success.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "qordev.h"
#include "qorsim/hooks.h"
#include "qorsim/ioctl_names.h"
#include "qorsim/em.h"
#include "qorsim/ipc_exchange.h"
#include "qorsim/layouts.h"
#include "qorsim/mcall.h"
#include "qorsim/pr.h"

using qorsim::ipc_exchange;
using qorsim::ipc_exchange_result;

namespace {

// The open device. main sets it before a command runs; hook, issue and the IPC exchanges all use
// it.
int dev = -1;

void usage()
{
    fputs("usage: qorsim-probe [-s STATE] [-n NODE] [-d DEVICE] COMMAND …\n"
          "  version | cinfo | present | cluster\n"
          "  ioctl NAME|CODE [--node N] [--size BYTES] [--data HEX] [--dump BYTES]\n"
          "                                       (HEX from byte 592; the answer's bytes from 592)\n"
          "  hook N [ARG1 [ARG2 [ARG3 [ARG4]]]]   (value arguments only)\n"
          "  waitchange                           (SCCMD_CLUSTERWAITCHANGE from the current mask)\n"
          "  ipc find NAME\n"
          "  ipc serve NAME [--count K]           (replies to K requests with their own data)\n"
          "  ipc call NAME TEXT [--timeout MS]\n"
          "  event post [--node N] [--type T] [--class C] [--severity S] [--len BYTES]\n"
          "  event next [--node N] [--consumer C] [--ticks K] [--ack]\n"
          "  pr set TABLE KEY VALUE | pr get TABLE KEY | pr keys TABLE   (one transaction each)\n"
          "  ping                                 (MC_PING to QORMCAL)\n"
          "  mcall NAME OPCODE [--size BYTES] [--ver V]\n"
          "  pmc NODE COMMAND [--output]          (run once through NODE's process manager)\n",
          stderr);
}

// Gives back the hook's own result. A device call that fails is another matter and ends the
// program with status 2, so callers have only hook results to look at. Pointers are passed as
// integers.
int hook(int h, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0)
{
    qorsim_hook_rec_t r{0, h, a1, a2, a3, a4};
    if (qordev_ioctl(dev, QORSIM_HOOK_REQUEST, &r) != 0) {
        fprintf(stderr, "qorsim-probe: hook %d failed: %s\n", h, strerror(errno));
        exit(2);
    }
    return r.result;
}

// Builds a zeroed request with its ioctl header filled in; the caller adds the fields that follow.
// total must be at least the header's size, as the fields are written without a check. issue later
// takes the code back out of io_cmd.
std::vector<uint8_t> iobuf(uint32_t cmd, uint32_t total, int node)
{
    std::vector<uint8_t> b(total, 0);
    auto *h = reinterpret_cast<qorsim_iohdr_t *>(b.data());
    h->io_node = static_cast<uint8_t>(node);
    h->io_srcnid = QORSIM_NODE_ANY;
    h->io_prio_flg = 2;
    h->io_status = 2;
    h->io_cmd = cmd;
    h->io_total = total;
    h->io_len = total;
    h->io_srcpid = static_cast<int32_t>(getpid());
    for (int i = 0; i < 4; i++)
        h->io_reserve[i] = 0x7777777777777777ull + i;
    return b;
}

// Sends b, whose answer comes back in the same buffer. On failure the JSON line is printed here,
// so callers just return 1. True means only that the ioctl went through: several answers carry an
// error field of their own, which the caller has to look at.
bool issue(std::vector<uint8_t> &b)
{
    auto *h = reinterpret_cast<qorsim_iohdr_t *>(b.data());
    int rc = qordev_ioctl(dev, h->io_cmd, b.data());
    // Kept at once, because building and printing the text may change errno.
    int e = errno;
    if (rc == 0)
        return true;
    // The text may fill its field without a NUL, so the length is bounded by the field.
    std::string text(h->io_ertxt, strnlen(h->io_ertxt, sizeof(h->io_ertxt)));
    // These characters would break the JSON string. The cast keeps bytes from 0x80 up from
    // counting as negative, so UTF-8 text passes unchanged.
    for (char &c : text)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    printf("{\"ok\":false,\"rc\":%d,\"errno\":%d,\"io_status\":%u,\"ertxt\":\"%s\"}\n", rc, e, h->io_status,
           text.c_str());
    return false;
}

// Prints the whole answer line of cinfo. Both arrays are shown for 8 nodes, with a comma before
// each element but the first.
void print_cstate(const qorsim_cstate_t &cs)
{
    printf("{\"ok\":true,\"mynode\":%u,\"master\":%u,\"online\":%u,\"state\":%u,\"incarnations\":[",
           cs.cs_mynode, cs.cs_master, cs.cs_online, cs.cs_state);
    for (int i = 0; i < 8; i++)
        printf("%s%u", i ? "," : "", cs.cs_node_incns[i]);
    printf("],\"recovery\":[");
    for (int i = 0; i < 8; i++)
        printf("%s%u", i ? "," : "", cs.cs_node_recn[i]);
    printf("],\"start_time\":%" PRId64 "}\n", cs.cs_start_time);
}

// Puts a name into the 8-byte form that the IPC hooks take: 7 characters at most, the rest zeros,
// so "ABCDEFGHI" becomes "ABCDEFG". Returns false for an empty name, with out all zeros.
bool name8(const std::string &n, char out[8])
{
    memset(out, 0, 8);
    strncpy(out, n.c_str(), 7);
    return !n.empty();
}

/* A usage error: the message, then exit status 2. */
[[noreturn]] void bad_usage(const char *what, const std::string &text)
{
    fprintf(stderr, "qorsim-probe: %s: bad value '%s'\n", what, text.c_str());
    exit(2);
}

/* TEXT as a whole number (decimal, 0x hex or 0 octal) within [LO, HI]. */
long long num(const std::string &text, const char *what, long long lo, long long hi)
{
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 0);
    // errno matters when lo or hi is the limit of the type: strtoll clamps an overflowing number
    // to that limit, and the range test alone would let it pass.
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
        bad_usage(what, text);
    return v;
}

/* The value after NAME, removed with it from A. */
std::optional<std::string> opt(std::vector<std::string> &a, const char *name)
{
    // A name in last place has no value after it and is left where it is. Only the first
    // occurrence is taken; the pair is erased, so the words after it move up by two.
    for (size_t i = 0; i + 1 < a.size(); i++)
        if (a[i] == name) {
            std::string v = a[i + 1];
            a.erase(a.begin() + static_cast<long>(i), a.begin() + static_cast<long>(i) + 2);
            return v;
        }
    return std::nullopt;
}

/* A hook word: any 64-bit number, signed or unsigned, as the hook takes it. */
uint64_t hook_word(const std::string &text)
{
    // strtoull would take a minus and wrap without complaint, so negative words go through num for
    // a range check. The cast then gives the two's complement: -1 becomes 0xFFFFFFFFFFFFFFFF.
    if (!text.empty() && text[0] == '-')
        return static_cast<uint64_t>(num(text, "hook argument", LLONG_MIN, 0));
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0)
        bad_usage("hook argument", text);
    return v;
}

// The default is returned as it is, without the range check; a bad value given by the user ends
// the program in num.
long long num_opt(std::vector<std::string> &a, const char *name, long long dflt, long long lo, long long hi)
{
    std::optional<std::string> v = opt(a, name);
    return v ? num(*v, name, lo, hi) : dflt;
}

// find and serve call the IPC hooks one by one, while call leaves the whole exchange to
// ipc_exchange. The name is cut to 7 characters for all three.
int cmd_ipc(std::vector<std::string> &a)
{
    using namespace qorsim;
    if (a.size() < 3) {
        usage();
        return 2;
    }
    char nm[8];
    name8(a[2], nm);
    if (a[1] == "find") {
        // The hook writes the handle through this variable's address; it stays 0 when the hook
        // leaves it alone.
        uint64_t h = 0;
        int r = hook(hook::IPC_FIND, reinterpret_cast<uintptr_t>(nm), reinterpret_cast<uintptr_t>(&h));
        printf("{\"ok\":%s,\"result\":%d,\"handle\":%" PRIu64 "}\n", r == 0 ? "true" : "false", r, h);
        return r == 0 ? 0 : 1;
    }
    if (a[1] == "serve") {
        // With --count 0 the name is taken, the serving line is printed and the command ends.
        long long count = num_opt(a, "--count", 1, 0, LLONG_MAX);
        uint64_t h = 0;
        int r = hook(hook::IPC_GET, reinterpret_cast<uintptr_t>(nm), reinterpret_cast<uintptr_t>(&h));
        if (r != 0) {
            printf("{\"ok\":false,\"result\":%d}\n", r);
            return 1;
        }
        printf("{\"ok\":true,\"serving\":\"%s\",\"handle\":%" PRIu64 "}\n", nm, h);
        // stdout to a pipe is buffered, so without the flush a script could not tell that the name
        // is being served before it sends a request.
        fflush(stdout);
        for (long long i = 0; i < count; i++) {
            qorsim_ipc_msg_t m{};
            r = hook(hook::IPC_LISTEN, reinterpret_cast<uintptr_t>(&m), 1 | 4, static_cast<uint64_t>(-1));
            if (r != 0) {
                printf("{\"ok\":false,\"listen\":%d}\n", r);
                return 1;
            }
            // msg_size8 counts 8-byte words. The extra word gives an empty message a buffer too.
            std::vector<uint64_t> data(static_cast<size_t>(m.msg_size8) + 1);
            // The same descriptor is used for the read and for the reply, which is how the
            // request's data goes back to its sender. Its lengths are in words, while the read
            // hook's result is in bytes.
            qorsim_ipc_buff_t b{reinterpret_cast<uintptr_t>(data.data()), static_cast<uint64_t>(m.msg_size8)};
            int got = hook(hook::IPC_READ_REQ, m.msg_id, reinterpret_cast<uintptr_t>(&b), 1);
            b.msg_len8 = static_cast<uint64_t>(got) / 8;
            r = hook(hook::IPC_REPLY, m.msg_id, 0, reinterpret_cast<uintptr_t>(&b), 1);
            printf("{\"ok\":%s,\"msg_id\":%u,\"code\":%u,\"bytes\":%d,\"reply\":%d}\n",
                   r == 0 ? "true" : "false", m.msg_id, m.msg_code, got, r);
            fflush(stdout);
        }
        return 0;
    }
    if (a[1] == "call" && a.size() >= 4) {
        long timeout = static_cast<long>(num_opt(a, "--timeout", 10000, -1, LONG_MAX));
        std::string text = a[3];
        std::vector<uint8_t> data(text.begin(), text.end());
        // The NUL travels with the text, so "abc" is sent as 4 bytes.
        data.push_back(0);
        qorsim_ipc_msg_t m{};
        m.msg_code = 1;
        m.msg_ver = 1;
        m.msg_tag = 0x51534d;
        ipc_exchange_result x = ipc_exchange(dev, nm, m, data, timeout);
        // failed names the step that went wrong and is empty on success. The steps find and
        // endpoint are both printed under the key "result", the one that the find command uses;
        // other steps appear under their own name.
        if (*x.failed) {
            printf("{\"ok\":false,\"%s\":%d}\n",
                   strcmp(x.failed, "find") == 0 || strcmp(x.failed, "endpoint") == 0 ? "result" : x.failed,
                   x.rc);
            return 1;
        }
        const qorsim_ipc_msg_t &rep = x.reply;
        // Zeroed words with room to spare: a reply of 20 bytes gets 3 words, or 24 bytes, so some
        // zeros always follow the data.
        std::vector<uint64_t> back(x.data.size() / 8 + 1, 0);
        memcpy(back.data(), x.data.data(), x.data.size());
        int got = static_cast<int>(x.data.size());
        std::string s(reinterpret_cast<const char *>(back.data()),
                      strnlen(reinterpret_cast<const char *>(back.data()), static_cast<size_t>(got)));
        for (char &c : s)
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
                c = ' ';
        printf(
            "{\"ok\":%s,\"msg_id\":%u,\"code\":%u,\"usr_reason\":%d,\"sys_reason\":%d,\"bytes\":%d,\"text\":\"%s\"}\n",
            rep.sys_reason == 0 ? "true" : "false", rep.msg_id, rep.msg_code, rep.usr_reason, rep.sys_reason,
            got, s.c_str());
        // The exit status follows sys_reason alone; usr_reason is printed for the reader.
        return rep.sys_reason == 0 ? 0 : 1;
    }
    usage();
    return 2;
}

// Makes text fit between JSON quotes without escapes. Each unwanted character becomes one space,
// so the length stays the same.
std::string clean(std::string s)
{
    for (char &c : s)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return s;
}

// The counterpart of opt for a word without a value: it takes out the first occurrence and tells
// whether there was one.
bool flag(std::vector<std::string> &a, const char *name)
{
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] == name) {
            a.erase(a.begin() + static_cast<long>(i));
            return true;
        }
    return false;
}

/* One request to NAME and its reply; false (printed) on a failure. */
bool exchange(const std::string &name, uint32_t code, uint32_t ver, int32_t usr,
              const std::vector<uint8_t> &data, qorsim_ipc_msg_t &rep, std::vector<uint8_t> &back,
              long timeout_ms = 60000)
{
    qorsim_ipc_msg_t m{};
    m.msg_code = code;
    m.msg_ver = ver;
    m.usr_reason = usr;
    m.msg_tag = 0x51534d;
    ipc_exchange_result x = ipc_exchange(dev, name, m, data, timeout_ms);
    if (*x.failed) {
        // A failure at the endpoint is printed under "find", so the output has one key for both
        // steps. rep and back are left as they were.
        printf("{\"ok\":false,\"%s\":%d}\n", strcmp(x.failed, "endpoint") == 0 ? "find" : x.failed, x.rc);
        return false;
    }
    rep = x.reply;
    back = std::move(x.data);
    return true;
}

// The buffer is rounded up to whole 64-byte lines: 1152 stays 1152, 1153 becomes 1216. mc_size
// keeps the size asked for and mc_bufsize tells the rounded one. size must cover the header, which
// do_mcall sees to.
std::vector<uint8_t> mcall_buf(uint32_t opcode, uint32_t size)
{
    uint32_t bufsize = (size + 63) & ~63u;
    std::vector<uint8_t> b(bufsize, 0);
    auto *h = reinterpret_cast<qorsim_mcall_t *>(b.data());
    h->mc_opcode = opcode;
    h->mc_size = size;
    h->mc_bufsize = bufsize;
    snprintf(h->mc_callerid, sizeof(h->mc_callerid), "qorsim-probe");
    return b;
}

// Sends one call and prints its outcome. A reply with a full header is judged by mc_status; a
// shorter one has no such field, so the two reason codes of the message decide instead.
int do_mcall(const std::string &name, uint32_t opcode, uint32_t size, uint32_t ver)
{
    std::vector<uint8_t> b = mcall_buf(opcode, std::max<uint32_t>(size, QORSIM_MCALL_HDR));
    auto *h = reinterpret_cast<qorsim_mcall_t *>(b.data());
    // mc_size rounded up to 64 is the very size mcall_buf gave the buffer, so all of it is sent.
    std::vector<uint8_t> sent(b.begin(), b.begin() + (((h->mc_size + 63) >> 6) << 6));
    qorsim_ipc_msg_t rep;
    std::vector<uint8_t> back;
    if (!exchange(name, opcode, ver, static_cast<int32_t>(h->mc_bufsize), sent, rep, back))
        return 1;
    if (back.size() < QORSIM_MCALL_HDR) {
        printf("{\"ok\":%s,\"usr_reason\":%d,\"sys_reason\":%d,\"bytes\":%zu}\n",
               rep.usr_reason == 0 && rep.sys_reason == 0 ? "true" : "false", rep.usr_reason, rep.sys_reason,
               back.size());
        return rep.usr_reason == 0 && rep.sys_reason == 0 ? 0 : 1;
    }
    auto *rh = reinterpret_cast<qorsim_mcall_t *>(back.data());
    // The first word behind the header, printed as 0 when the reply ends before it.
    uint32_t w0 = 0;
    if (back.size() >= QORSIM_MCALL_HDR + 4)
        memcpy(&w0, back.data() + QORSIM_MCALL_HDR, 4);
    printf(
        "{\"ok\":%s,\"status\":%d,\"usr_reason\":%d,\"mc_size\":%u,\"bytes\":%zu,\"word0\":%u,\"ertxt\":\"%s\"}\n",
        rh->mc_status == 0 ? "true" : "false", rh->mc_status, rep.usr_reason, rh->mc_size, back.size(), w0,
        clean(std::string(rh->mc_ertxt, strnlen(rh->mc_ertxt, sizeof(rh->mc_ertxt)))).c_str());
    return rh->mc_status == 0 ? 0 : 1;
}

// Has the node's process manager run one command and prints what came of it. The status is 0 once
// a full reply is in; how the command itself ended is told only by exit_status in the JSON line.
int do_pmc(int node, const std::string &command, bool want)
{
    std::vector<uint8_t> req(sizeof(qorsim_pmc_req_t), 0);
    auto *r = reinterpret_cast<qorsim_pmc_req_t *>(req.data());
    // A command as long as the limit is refused as well, so a zero byte is left behind the longest
    // one accepted.
    if (command.size() >= QORSIM_PMC_CMD_MAX) {
        printf("{\"ok\":false,\"error\":\"command too long\"}\n");
        return 1;
    }
    memcpy(r->command, command.data(), command.size());
    r->pid = -1;
    r->want_output = want ? 1 : 0;
    // Pads the request to whole 64-byte lines. This may move the storage, so r must not be used
    // from here on.
    req.resize((req.size() + 63) & ~static_cast<size_t>(63), 0);
    qorsim_ipc_msg_t rep;
    std::vector<uint8_t> back;
    // The service name is made from the node, such as "3.PMC" for node 3. The time limit is ten
    // minutes in place of the usual one.
    if (!exchange(std::to_string(node) + ".PMC", QORSIM_PMC_RUN_ONCE, 1, 0, req, rep, back, 600000))
        return 1;
    if (back.size() < sizeof(qorsim_pmc_run_reply_t)) {
        printf("{\"ok\":false,\"usr_reason\":%d,\"sys_reason\":%d}\n", rep.usr_reason, rep.sys_reason);
        return 1;
    }
    qorsim_pmc_run_reply_t h;
    memcpy(&h, back.data(), sizeof(h));
    // The output follows the reply structure. It is read up to its NUL or to the end of the reply,
    // whichever comes first, and may be empty.
    std::string out(
        reinterpret_cast<const char *>(back.data()) + sizeof(h),
        strnlen(reinterpret_cast<const char *>(back.data()) + sizeof(h), back.size() - sizeof(h)));
    printf("{\"ok\":true,\"run_state\":%d,\"exit_status\":%d,\"output\":\"%s\"}\n", h.run_state,
           h.exit_status, clean(out).c_str());
    return 0;
}

// Posts an event or fetches the next one. --node is taken out before the subcommand is looked at,
// so "event --node 3 post" works like "event post --node 3".
int do_event(std::vector<std::string> &a)
{
    int node = static_cast<int>(num_opt(a, "--node", QORSIM_NODE_ANY, 0, UINT8_MAX));
    if (a.size() >= 2 && a[1] == "post") {
        // This only fills in total_len. The request keeps its fixed size whatever the value, and
        // no payload is added to it.
        uint32_t len = static_cast<uint32_t>(num_opt(a, "--len", 48, 0, UINT32_MAX));
        auto b = iobuf(qorsim::cmd::EMCMD_POST, sizeof(qorsim_evt_post_t), node);
        auto *e = reinterpret_cast<qorsim_evt_t *>(b.data() + QORSIM_POST_EVT_OFF);
        e->type = static_cast<int32_t>(num_opt(a, "--type", 264, INT32_MIN, INT32_MAX));
        e->evt_class = static_cast<uint16_t>(num_opt(a, "--class", 1, 0, UINT16_MAX));
        e->severity = static_cast<int32_t>(num_opt(a, "--severity", 5, INT32_MIN, INT32_MAX));
        e->ordering = 3;
        e->total_len = len;
        if (!issue(b))
            return 1;
        // The ioctl can succeed while the post itself is refused; err tells the second.
        int err = reinterpret_cast<qorsim_evt_post_t *>(b.data())->err;
        printf("{\"ok\":%s,\"err\":%d}\n", err == 0 ? "true" : "false", err);
        return err == 0 ? 0 : 1;
    }
    if (a.size() >= 2 && a[1] == "next") {
        bool ack = flag(a, "--ack");
        int cid = static_cast<int>(num_opt(a, "--consumer", 1, INT32_MIN, INT32_MAX));
        auto b = iobuf(qorsim::cmd::EMCMD_NEXTEVT, sizeof(qorsim_nextevt_t), node);
        auto *n = reinterpret_cast<qorsim_nextevt_t *>(b.data());
        n->c_pid = static_cast<int32_t>(getpid());
        n->c_id = cid;
        n->num_ticks = static_cast<int32_t>(num_opt(a, "--ticks", 100, INT32_MIN, INT32_MAX));
        // With --ticks 0 or less the call does not block.
        n->blocking = n->num_ticks > 0;
        if (!issue(b))
            return 1;
        n = reinterpret_cast<qorsim_nextevt_t *>(b.data());
        if (n->err != 0) {
            printf("{\"ok\":false,\"err\":%d}\n", n->err);
            return 1;
        }
        // Copied out, so the event can be used without regard to its alignment in the buffer.
        qorsim_evt_t e;
        memcpy(&e, b.data() + QORSIM_NEXTEVT_EVT_OFF, sizeof(e));
        int aerr = 0;
        if (ack) {
            // The acknowledgement goes to the node named in the event's id, under the consumer id
            // that fetched the event. The fixed part is followed by a list of 16-byte ids, here
            // just one.
            auto k = iobuf(qorsim::cmd::EMCMD_ACKEVT, sizeof(qorsim_ackevt_t) + 16, e.evt_id.nid);
            auto *ak = reinterpret_cast<qorsim_ackevt_t *>(k.data());
            ak->c_id = cid;
            ak->cnt = 1;
            memcpy(k.data() + sizeof(qorsim_ackevt_t), &e.evt_id, 16);
            if (!issue(k))
                return 1;
            aerr = reinterpret_cast<qorsim_ackevt_t *>(k.data())->err;
        }
        printf("{\"ok\":true,\"id\":%u,\"node\":%u,\"eincn\":%" PRIu64 ",\"type\":%d,\"class\":%u,\"len\":%u,"
               "\"ack_err\":%d}\n",
               e.evt_id.id, e.evt_id.nid, e.evt_id.eincn, e.type, e.evt_class, e.total_len, aerr);
        // The event is printed even when its acknowledgement was refused; the refusal shows in
        // ack_err and in the exit status.
        return aerr == 0 ? 0 : 1;
    }
    usage();
    return 2;
}

/* The repository through the table ioctls: lookup, transaction, release. */
int pr_err(std::vector<uint8_t> &b)
{
    // The error stands at the same offset in the answers to all table ioctls used here, so one
    // reader serves them all. memcpy asks for no alignment.
    int32_t e;
    memcpy(&e, b.data() + QORSIM_PR_ERR_OFF, 4);
    return e;
}

// The order is fixed by the ids: the lookup gives the table id that the transaction starts with,
// and the entry requests need both ids. An error that the entry step reports is kept in result
// instead of returning, so the transaction is still ended and the table released.
int do_pr(std::vector<std::string> &a)
{
    using namespace qorsim;
    if (a.size() < 3) {
        usage();
        return 2;
    }
    std::string table = a[2];
    if (table.size() > QORSIM_PR_MAX_NAME) {
        fputs("qorsim-probe: table name too long\n", stderr);
        return 2;
    }
    // set needs a key and a value and get needs a key; for keys the three words checked above are
    // enough.
    bool set = a[1] == "set" && a.size() >= 5, get = a[1] == "get" && a.size() >= 4, keys = a[1] == "keys";
    if (!set && !get && !keys) {
        usage();
        return 2;
    }
    auto lk = iobuf(cmd::PRCMD_LOOKUP_TABLE, QORSIM_PR_LOOKUP_SIZE, QORSIM_NODE_ANY);
    auto *lr = reinterpret_cast<qorsim_pr_lookup_req_t *>(lk.data());
    // Only set may create the table; get and keys ask for one that exists.
    lr->flags = set ? QORSIM_PRFLG_CREATE : 0;
    memcpy(lr->table_name, table.data(), table.size());
    if (!issue(lk))
        return 1;
    if (int e = pr_err(lk)) {
        printf("{\"ok\":false,\"lookup\":%d}\n", e);
        return 1;
    }
    // The answer lies over the request in the same buffer, so the id is readable only after the
    // ioctl.
    qorsim_pr_id_t tid = reinterpret_cast<qorsim_pr_lookup_reply_t *>(lk.data())->tableid;
    auto st = iobuf(cmd::PRCMD_START_TRANS, sizeof(qorsim_pr_start_req_t), QORSIM_NODE_ANY);
    auto *sr = reinterpret_cast<qorsim_pr_start_req_t *>(st.data());
    sr->mode = set ? QORSIM_PR_MODE_RW : QORSIM_PR_MODE_RO;
    sr->num_tableids = 1;
    sr->tableids[0] = tid;
    int result = 0;
    std::string out;
    if (!issue(st))
        return 1;
    if (int e = pr_err(st)) {
        printf("{\"ok\":false,\"start\":%d}\n", e);
        return 1;
    }
    qorsim_pr_id_t xid = reinterpret_cast<qorsim_pr_id_reply_t *>(st.data())->id;
    // Starts a request that names the open transaction and the table. size is passed in because
    // the answer comes back in the same buffer and may need more room than the request.
    auto entry = [&](uint32_t code, uint32_t size) {
        auto b = iobuf(code, size, QORSIM_NODE_ANY);
        auto *er = reinterpret_cast<qorsim_pr_entry_req_t *>(b.data());
        er->transid = xid;
        er->tableid = tid;
        return b;
    };
    if (set || get) {
        const std::string &key = a[3];
        // A read takes its size from the reply structure, which has to hold the value that comes
        // back.
        auto b = entry(set ? cmd::PRCMD_SET_ENTRY : cmd::PRCMD_READ_VALUE,
                       set ? sizeof(qorsim_pr_entry_req_t) : sizeof(qorsim_pr_value_reply_t));
        auto *er = reinterpret_cast<qorsim_pr_entry_req_t *>(b.data());
        // Key and value are cut to the limits of the table, which keeps the copies within their
        // fields.
        er->keylen = static_cast<uint32_t>(std::min<size_t>(key.size(), QORSIM_PR_MAX_KEY));
        memcpy(er->key, key.data(), er->keylen);
        if (set) {
            er->valuelen = static_cast<uint32_t>(std::min<size_t>(a[4].size(), QORSIM_PR_MAX_VALUE));
            memcpy(er->value, a[4].data(), er->valuelen);
        }
        if (!issue(b))
            return 1;
        result = pr_err(b);
        if (get && result == 0) {
            auto *vr = reinterpret_cast<qorsim_pr_value_reply_t *>(b.data());
            out = "\"value\":\"" + clean(std::string(reinterpret_cast<char *>(vr->data), vr->len)) + "\",";
        }
    } else {
        // The key counter is set back first, then each READ_NEXT_KEY brings one more key.
        auto r = entry(cmd::PRCMD_RESET_KEY_CTR, QORSIM_PR_IDS_SIZE);
        if (!issue(r))
            return 1;
        result = pr_err(r);
        out = "\"keys\":[";
        for (int i = 0; result == 0; i++) {
            auto n = entry(cmd::PRCMD_READ_NEXT_KEY, QORSIM_PR_NEXT_KEY_SIZE);
            if (!issue(n))
                return 1;
            // Running out of keys is the normal end, so it leaves the loop with result still 0.
            // Any other error is kept in result, and the keys read so far are printed all the
            // same.
            if (pr_err(n) == QORSIM_PR_NO_MORE_KEYS)
                break;
            if ((result = pr_err(n)) != 0)
                break;
            auto *vr = reinterpret_cast<qorsim_pr_value_reply_t *>(n.data());
            out += std::string(i ? "," : "") + "\"" +
                   clean(std::string(reinterpret_cast<char *>(vr->data), vr->len)) + "\"";
        }
        out += "],";
    }
    // Only a set that worked is committed. Reads have nothing to keep, and a failed set is rolled
    // back.
    auto cm = iobuf(result == 0 && set ? cmd::PRCMD_COMMIT_TRANS : cmd::PRCMD_ROLLBACK_TRANS,
                    sizeof(qorsim_pr_commit_req_t), QORSIM_NODE_ANY);
    reinterpret_cast<qorsim_pr_commit_req_t *>(cm.data())->transid = xid;
    if (!issue(cm))
        return 1;
    int end = pr_err(cm);
    auto rl = iobuf(cmd::PRCMD_RELEASE_TABLE, sizeof(qorsim_pr_table_req_t), QORSIM_NODE_ANY);
    reinterpret_cast<qorsim_pr_table_req_t *>(rl.data())->tableid = tid;
    if (!issue(rl))
        return 1;
    // out is empty or ends in a comma, so it fits in front of "err" either way. An error from the
    // release is printed but does not change the status.
    printf("{\"ok\":%s,%s\"err\":%d,\"end\":%d,\"release\":%d}\n", result == 0 && end == 0 ? "true" : "false",
           out.c_str(), result, end, pr_err(rl));
    return result == 0 && end == 0 ? 0 : 1;
}

int cmd_version(std::vector<std::string> &)
{
    auto b = iobuf(qorsim::cmd::SCCMD_VERSION, sizeof(qorsim_iover_t), QORSIM_NODE_ANY);
    if (!issue(b))
        return 1;
    auto *v = reinterpret_cast<qorsim_iover_t *>(b.data());
    // The precision bounds the host name at 63 characters, even if the field has no NUL.
    printf(
        "{\"ok\":true,\"ioctl\":%d,\"major\":%d,\"minor\":%d,\"mhz\":%d,\"maxnodes\":%d,\"hname\":\"%.63s\"}\n",
        v->iv_versn.vr_ioctl, v->iv_versn.vr_major, v->iv_versn.vr_minor, v->iv_versn.vr_mhz,
        v->iv_versn.vr_maxnodes, v->iv_versn.vr_hname);
    return 0;
}

int cmd_cinfo(std::vector<std::string> &)
{
    auto b = iobuf(qorsim::cmd::SCCMD_GETCINFO, sizeof(qorsim_cinfo_t), QORSIM_NODE_ANY);
    if (!issue(b))
        return 1;
    print_cstate(reinterpret_cast<qorsim_cinfo_t *>(b.data())->ci_state);
    return 0;
}

int cmd_present(std::vector<std::string> &)
{
    auto b = iobuf(qorsim::cmd::SCCMD_GETNODEPRESENT, sizeof(qorsim_nodepresent_t), QORSIM_NODE_ANY);
    if (!issue(b))
        return 1;
    printf("{\"ok\":true,\"present\":%u}\n",
           reinterpret_cast<qorsim_nodepresent_t *>(b.data())->nodes_present);
    return 0;
}

int cmd_cluster(std::vector<std::string> &)
{
    using namespace qorsim;
    int32_t count = 0;
    int node = hook(hook::MY_NODE), master = hook(hook::MASTER), prev = hook(hook::PREV_MASTER);
    // Called ahead of the printf because it fills count through the pointer: the order in which
    // arguments are evaluated is not fixed, so inside the call count could be read too early.
    int alive = hook(hook::ALIVE, reinterpret_cast<uintptr_t>(&count));
    printf("{\"ok\":true,\"node\":%d,\"incarnation\":%d,\"master\":%d,\"prev_master\":%d,\"alive\":%d,"
           "\"count\":%d,\"state\":%d}\n",
           node, hook(hook::MY_INCN), master & 0xFF, prev & 0xFF, alive & 0xFFFF, count, hook(hook::STATE));
    return 0;
}

// Hands in the mask of the nodes that are alive now, so the wait is for a change from this state.
// The answer replaces the mask with the new one.
int cmd_waitchange(std::vector<std::string> &)
{
    using namespace qorsim;
    int32_t count = 0;
    auto b = iobuf(cmd::SCCMD_CLUSTERWAITCHANGE, sizeof(qorsim_clwait_t), QORSIM_NODE_ANY);
    reinterpret_cast<qorsim_clwait_t *>(b.data())->cws_online =
        static_cast<uint32_t>(hook(hook::ALIVE, reinterpret_cast<uintptr_t>(&count)) & 0xFFFF);
    if (!issue(b))
        return 1;
    auto *w = reinterpret_cast<qorsim_clwait_t *>(b.data());
    printf("{\"ok\":true,\"online\":%u,\"master\":%u}\n", w->cws_online, w->cws_master);
    return 0;
}

/* An ioctl code by its name, else as a number. */
uint32_t ioctl_code(const std::string &name)
{
    // The names are listed in the order of the codes, so the position plus ioctl_first is the
    // code. A word that is neither a name nor a number ends the program in num.
    for (uint32_t i = 0; i < qorsim::ioctl_count; i++)
        if (name == qorsim::ioctl_names[i])
            return qorsim::ioctl_first + i;
    return static_cast<uint32_t>(num(name, "ioctl", 0, UINT32_MAX));
}

/* HEX into B from byte 592; false (told) when it is not whole bytes of hex within B. */
bool put_hex(const std::string &hex, std::vector<uint8_t> &b)
{
    // The subtraction cannot wrap, because --size is never less than the header. Two digits make
    // one byte: "0a1b" needs 2 bytes behind the header.
    if (hex.size() % 2 || hex.size() / 2 > b.size() - QORSIM_IOHDR_SIZE) {
        fputs("qorsim-probe: --data must be whole bytes within --size\n", stderr);
        return false;
    }
    for (size_t i = 0; i < hex.size() / 2; i++) {
        unsigned v;
        // Both characters are tested because sscanf alone would also accept "+5" or " 5" as a
        // number.
        if (!isxdigit(static_cast<unsigned char>(hex[2 * i])) ||
            !isxdigit(static_cast<unsigned char>(hex[2 * i + 1])) ||
            sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) {
            fputs("qorsim-probe: --data is not hex\n", stderr);
            return false;
        }
        b[QORSIM_IOHDR_SIZE + i] = static_cast<uint8_t>(v);
    }
    return true;
}

int cmd_ioctl(std::vector<std::string> &a)
{
    int node = static_cast<int>(num_opt(a, "--node", QORSIM_NODE_ANY, 0, UINT8_MAX));
    auto size = static_cast<uint32_t>(num_opt(a, "--size", 4096, QORSIM_IOHDR_SIZE, QORSIM_MAX_IOCTL_SIZE));
    std::string data = opt(a, "--data").value_or("");
    long long dump = num_opt(a, "--dump", 0, 0, LLONG_MAX);
    auto b = iobuf(ioctl_code(a[1]), size, node);
    if (!put_hex(data, b))
        return 2;
    if (!issue(b))
        return 1;
    // No more can be shown than the buffer holds behind the header; a larger --dump is cut to
    // that.
    dump = std::min<long long>(dump, size - QORSIM_IOHDR_SIZE);
    printf("{\"ok\":true,\"rc\":0,\"io_status\":%u,\"data\":\"",
           reinterpret_cast<qorsim_iohdr_t *>(b.data())->io_status);
    for (long long i = 0; i < dump; i++)
        printf("%02x", b[QORSIM_IOHDR_SIZE + static_cast<size_t>(i)]);
    printf("\"}\n");
    return 0;
}

int cmd_hook(std::vector<std::string> &a)
{
    // Arguments not given are passed as 0, and words after the fourth are ignored.
    uint64_t v[4] = {};
    for (size_t i = 2; i < a.size() && i < 6; i++)
        v[i - 2] = hook_word(a[i]);
    int r = hook(static_cast<int>(num(a[1], "hook", INT_MIN, INT_MAX)), v[0], v[1], v[2], v[3]);
    printf("{\"ok\":true,\"result\":%d}\n", r);
    return 0;
}

int cmd_ping(std::vector<std::string> &)
{
    return do_mcall("QORMCAL", QORSIM_MC_PING, 1152, QORSIM_MCALL_VERSION);
}

int cmd_mcall(std::vector<std::string> &a)
{
    // The upper bound leaves room for mcall_buf to add 63 when rounding; a larger size would wrap
    // around to a tiny buffer.
    auto size = static_cast<uint32_t>(num_opt(a, "--size", 1152, 0, UINT32_MAX - 63));
    auto ver = static_cast<uint32_t>(num_opt(a, "--ver", QORSIM_MCALL_VERSION, 0, UINT32_MAX));
    return do_mcall(a[1], static_cast<uint32_t>(num(a[2], "opcode", 0, UINT32_MAX)), size, ver);
}

int cmd_pmc(std::vector<std::string> &a)
{
    bool want = flag(a, "--output");
    return do_pmc(static_cast<int>(num(a[1], "node", 0, UINT8_MAX)), a[2], want);
}

/* Each command by its name, with the fewest words (itself included) it takes. */
struct command {
    const char *name;
    size_t min_words;
    int (*fn)(std::vector<std::string> &);
};

// ipc, event and pr ask for one word here and check their subcommands and further words
// themselves.
constexpr command commands[] = {
    {"version", 1, cmd_version},
    {"cinfo", 1, cmd_cinfo},
    {"present", 1, cmd_present},
    {"cluster", 1, cmd_cluster},
    {"waitchange", 1, cmd_waitchange},
    {"ioctl", 2, cmd_ioctl},
    {"hook", 2, cmd_hook},
    {"ipc", 1, cmd_ipc},
    {"event", 1, do_event},
    {"pr", 1, do_pr},
    {"ping", 1, cmd_ping},
    {"mcall", 3, cmd_mcall},
    {"pmc", 3, cmd_pmc},
};

// Runs the command named by the first word and returns its exit status. A known name with too few
// words ends in the usage text like an unknown one. The list must not be empty, which main makes
// sure of.
int run(std::vector<std::string> a)
{
    for (const command &c : commands)
        if (a[0] == c.name && a.size() >= c.min_words)
            return c.fn(a);
    usage();
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string state = getenv("QORSIM_STATE") ? getenv("QORSIM_STATE") : "";
    std::string device;
    // Read before the options, so a bad $QORSIM_NODE ends the program even when -n is given.
    int node =
        getenv("QORSIM_NODE") ? static_cast<int>(num(getenv("QORSIM_NODE"), "QORSIM_NODE", 0, UINT8_MAX)) : 0;
    int i = 1;
    // The options end at the first word that is not one of them; the rest goes to the command,
    // which has options of its own. An option without its value stops the loop too and is then
    // taken for the command.
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-s" && i + 1 < argc)
            state = argv[++i];
        else if (a == "-n" && i + 1 < argc)
            node = static_cast<int>(num(argv[++i], "-n", 0, UINT8_MAX));
        else if (a == "-d" && i + 1 < argc)
            device = argv[++i];
        else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else
            break;
    }
    if (i >= argc) {
        usage();
        return 2;
    }
    // -d wins over everything else. The node number counts only together with a state directory:
    // STATE "/tmp/q" and node 2 give "/tmp/q/sock/node2".
    if (device.empty())
        device = state.empty() ? qordev_path() : state + "/sock/node" + std::to_string(node);
    dev = qordev_open(device.c_str(), O_RDWR);
    if (dev < 0) {
        fprintf(stderr, "qorsim-probe: cannot open %s: %s\n", device.c_str(), strerror(errno));
        return 2;
    }
    // Stops before any command is run when the device turns out not to be a simulated one.
    if (!qordev_is_sim()) {
        fprintf(stderr, "qorsim-probe: %s is not a simulated node\n", device.c_str());
        return 2;
    }
    int rc = run(std::vector<std::string>(argv + i, argv + argc));
    qordev_close(dev);
    return rc;
}
