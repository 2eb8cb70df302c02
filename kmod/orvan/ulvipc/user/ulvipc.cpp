/*
 * The user interface of interconnect IPC: endpoint handles bound to names,
 * requests, listening, reading, replying and cancelling, each one kernel
 * hook.  Names are copied into 8 bytes (7 characters and a NUL) before
 * they go to the kernel, so longer names are cut.
 */
#include <stdint.h>
#include <string.h>

#include <chrono>

#include "qor_hook.h"
#include "qor_print.h"
#include "ulvipc.h"

namespace {

qor_u64 addr(const void *p)
{
    return static_cast<qor_u64>(reinterpret_cast<uintptr_t>(p));
}

/* A name as the kernel takes it. */
struct ipc_name {
    // Zero-filled and given at most 7 bytes, so the last byte stays NUL and a short name is padded
    // with NULs: "abcdefghij" becomes "abcdefg".
    char b[ULVIPC_NAME_LEN] = {};

    explicit ipc_name(const char *n) { memcpy(b, n, strnlen(n, ULVIPC_NAME_LEN - 1)); }
    // The address points into this object, so the ipc_name must outlive the hook that receives it;
    // callers keep it in a named local.
    qor_u64 arg() const { return addr(b); }
};

int hook(int h, qor_u64 a1 = 0, qor_u64 a2 = 0, qor_u64 a3 = 0, qor_u64 a4 = 0)
{
    return qor_krn_hook(h, a1, a2, a3, a4);
}

// Shared path for the hooks that need a name; a NULL one is refused here because strnlen in
// ipc_name would read through it.
int named_hook(int h, const char *n, ulvipc_phandle_t *phandle)
{
    if (n == nullptr)
        return ULVIPC_NOPHANDLE;
    ipc_name name(n);
    return hook(h, name.arg(), addr(phandle));
}

/* Listens again on ULVIPC_BLOCKED while the caller asked to block: for
 * ever with a negative time-out, else until timeout_ms have passed (each
 * listen gets what is left), so that a blocking listen ends at its
 * time-out with ULVIPC_BLOCKED. */
template <typename F>
int listen_loop(int flag, int timeout_ms, F listen_once)
{
    using clock = std::chrono::steady_clock;
    // A steady clock keeps the deadline independent of wall-clock changes. For a negative time-out
    // the value is only a placeholder that is never compared.
    const clock::time_point end = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    int left = timeout_ms;
    for (;;) {
        int rc = listen_once(left);
        if (rc != ULVIPC_BLOCKED || !(flag & ULVIPC_FLAG_BLOCKED))
            return rc;
        // left still holds the negative time-out, so the next listen is again without limit.
        if (timeout_ms < 0)
            continue;
        // Rounded up so that a remainder below one millisecond still gets a listen. With a
        // time-out of 100 and a listen that came back after 40.3 ms, 59.7 ms remain and the next
        // listen gets 60. A time-out of 0 listens once and returns.
        auto rest = std::chrono::ceil<std::chrono::milliseconds>(end - clock::now()).count();
        if (rest <= 0)
            return rc;
        left = static_cast<int>(rest);
    }
}

} // namespace

/* ---- endpoints ---- */

extern "C" int ulvipc_get_phandle(const char *n, ulvipc_phandle_t *phandle)
{
    int rc;
    if (n == nullptr) {
        rc = hook(QOR_HOOK_IPC_GET, 0, addr(phandle));
    } else {
        ipc_name name(n);
        rc = hook(QOR_HOOK_IPC_GET, name.arg(), addr(phandle));
        // Tests the caller's string, not name.b, which the hook may have overwritten with the
        // generated name. The copy writes all 8 bytes whatever rc is, so a literal "" must not be
        // passed.
        if (n[0] == '\0') {
            name.b[ULVIPC_NAME_LEN - 1] = '\0';
            memcpy(const_cast<char *>(n), name.b, ULVIPC_NAME_LEN);
        }
    }
    // Callers see a name collision as ULVIPC_DUP; other codes pass through unchanged.
    return rc == ULVIPC_COLLISION ? ULVIPC_DUP : rc;
}

extern "C" int ulvipc_get_phandle_wait(const char *n, ulvipc_phandle_t *phandle)
{
    if (n == nullptr || n[0] == SYS_RSVD_CHAR)
        return ULVIPC_NOPHANDLE;
    ipc_name name(n);
    while (hook(QOR_HOOK_IPC_WAIT, name.arg(), addr(phandle)) != 0) {
    }
    return ULVIPC_OK;
}

extern "C" int ulvipc_find_phandle(const char *n, ulvipc_phandle_t *phandle)
{
    return named_hook(QOR_HOOK_IPC_FIND, n, phandle);
}

extern "C" int ulvipc_phandle_backup(const char *n, ulvipc_phandle_t *phandle)
{
    return named_hook(QOR_HOOK_IPC_BACKUP, n, phandle);
}

extern "C" int ulvipc_register_phandle(const char *n, ulvipc_phandle_t *phandle)
{
    return named_hook(QOR_HOOK_IPC_REGISTER, n, phandle);
}

extern "C" int ulvipc_unbind_phandle(ulvipc_phandle_t phandle)
{
    return hook(QOR_HOOK_IPC_UNBIND, phandle);
}

extern "C" int ulvipc_set_limit(ulvipc_phandle_t phandle, int snd_limit, int rcv_limit)
{
    // Signed values are sign-extended to the hook's 64-bit arguments: -1 arrives as
    // 0xFFFFFFFFFFFFFFFF, not 0xFFFFFFFF.
    return hook(QOR_HOOK_IPC_LIMITS, phandle, static_cast<qor_u64>(static_cast<int64_t>(snd_limit)),
                static_cast<qor_u64>(static_cast<int64_t>(rcv_limit)));
}

extern "C" int ulvipc_debug(void)
{
    return hook(QOR_HOOK_IPC_DEBUG);
}

extern "C" int ulvipc_is_primary(ulvipc_phandle_t phandle)
{
    return hook(QOR_HOOK_IPC_IS_PRIMARY, phandle);
}

extern "C" int ulvipc_is_backup(ulvipc_phandle_t phandle)
{
    return hook(QOR_HOOK_IPC_IS_BACKUP, phandle);
}

extern "C" int ulvipc_phandle_info(ulvipc_phandle_t phandle, qor_u32 *seq, int lookup, node_t *pri,
                                   node_t *bk, int *pri_pid, int *bk_pid)
{
    // A hook carries four arguments, so the three inputs travel together in one structure.
    ulvipc_phinfo_arg_t arg = {phandle, static_cast<qor_u64>(static_cast<int64_t>(lookup)), addr(seq)};
    qor_u32 nodes = 0;
    int rc = hook(QOR_HOOK_IPC_INFO, addr(&arg), addr(&nodes), addr(pri_pid), addr(bk_pid));
    // Both nodes come back in one word, primary in bits 8 to 15 and backup in bits 0 to 7: 0x0305
    // gives primary 3 and backup 5. They are stored even when rc reports an error, so check rc
    // before using them.
    if (pri != nullptr)
        *pri = static_cast<node_t>((nodes >> 8) & 0xFF);
    if (bk != nullptr)
        *bk = static_cast<node_t>(nodes & 0xFF);
    return rc;
}

/* ---- messages ---- */

extern "C" int ulvipc_request(ulvipc_phandle_t req_ph, ulvipc_msg_t *msg, ulvipc_buff_t *req, int req_cnt)
{
    return hook(QOR_HOOK_IPC_REQUEST, req_ph, addr(msg), addr(req),
                static_cast<qor_u64>(static_cast<int64_t>(req_cnt)));
}

extern "C" int ulvipc_send_msg(ulvipc_phandle_t req_ph, qor_u32 msg_code, qor_u32 msg_ver, ulvipc_buff_t *req,
                               int req_cnt, int do_cpy)
{
    // do_cpy is checked only when there is data, and it is not passed to the kernel.
    if (req != nullptr && req_cnt > 0)
        QOR_ASSERT(do_cpy == 1);
    ulvipc_msg_t msg;
    // Leaves every field but code and version zero, the tag included, so no stack contents reach
    // the kernel. The descriptor is local, so the caller gets no message id back.
    memset(&msg, 0, sizeof(msg));
    msg.msg_code = msg_code;
    msg.msg_ver = msg_ver;
    return hook(QOR_HOOK_IPC_SEND, req_ph, addr(&msg), addr(req),
                static_cast<qor_u64>(static_cast<int64_t>(req_cnt)));
}

extern "C" int ulvipc_listen(ulvipc_msg_t *msg, int flag, int timeout)
{
    int rc = listen_loop(flag, timeout, [&](int left) {
        return hook(QOR_HOOK_IPC_LISTEN, addr(msg),
                    static_cast<qor_u64>(static_cast<int64_t>(flag | ULVIPC_FLAG_USER_LAND)),
                    static_cast<qor_u64>(static_cast<int64_t>(left)));
    });
    // A ULVIPC_BLOCKED from a poll or an expired time-out is logged here too. sys_reason is looked
    // at only after a successful listen, and it does not change the result: callers must test it
    // themselves.
    if (rc != 0) {
        qor_print("ulvipc_listen: Userland return code %08x\n", static_cast<unsigned>(rc));
        qor_printstack_str("ulvipc_listen:");
    } else if (msg->sys_reason != 0) {
        qor_print("ulvipc_listen: ulvipc_sys_reason error code %08x\n",
                  static_cast<unsigned>(msg->sys_reason));
        qor_printstack_str("ulvipc_listen:");
    }
    return rc;
}

extern "C" int ulvipc_listen_phandle(ulvipc_msg_t *msg, ulvipc_phandle_t ph, int flag, int timeout)
{
    // Same loop as ulvipc_listen but without logging; the endpoint takes the second argument,
    // moving flags and time-out one place along.
    return listen_loop(flag, timeout, [&](int left) {
        return hook(QOR_HOOK_IPC_LISTEN_PH, addr(msg), ph,
                    static_cast<qor_u64>(static_cast<int64_t>(flag | ULVIPC_FLAG_USER_LAND)),
                    static_cast<qor_u64>(static_cast<int64_t>(left)));
    });
}

extern "C" int ulvipc_read_request(qor_u32 msgid, ulvipc_buff_t *req, int req_cnt)
{
    return hook(QOR_HOOK_IPC_READ_REQUEST, msgid, addr(req),
                static_cast<qor_u64>(static_cast<int64_t>(req_cnt)));
}

extern "C" int ulvipc_read_reply(qor_u32 msgid, ulvipc_buff_t *reply, int reply_cnt)
{
    return hook(QOR_HOOK_IPC_READ_REPLY, msgid, addr(reply),
                static_cast<qor_u64>(static_cast<int64_t>(reply_cnt)));
}

extern "C" int ulvipc_reply(qor_u32 msgid, int reason, ulvipc_buff_t *data, int cnt)
{
    /* The total in 8-byte units, in 64 bits and saturated just above the
     * limit, so that no sum of lengths can wrap past the check. */
    const qor_u64 over8 = (ULV_TOTAL_BIG_SG_MAX >> XCBT_ADDR_LEN_SHIFT) + 1;
    qor_u64 reply64 = 0;
    // A NULL data counts as an empty reply whatever cnt says.
    for (int i = 0; data != nullptr && i < cnt; i++) {
        qor_u64 len8 = data[i].msg_len8;
        // reply64 never exceeds over8, so the subtraction cannot wrap, and once saturated it stays
        // so. The limit is 0x7FFFFF8 units; adding 1 to that gives over8, 0x7FFFFF9, which is
        // 0x3FFFFFC8 bytes and fails the assertion below.
        reply64 = len8 >= over8 - reply64 ? over8 : reply64 + len8;
    }
    QOR_ASSERT((reply64 << XCBT_ADDR_LEN_SHIFT) <= ULV_TOTAL_BIG_SG_MAX);
    return hook(QOR_HOOK_IPC_REPLY, msgid, static_cast<qor_u64>(static_cast<int64_t>(reason)), addr(data),
                static_cast<qor_u64>(static_cast<int64_t>(cnt)));
}

extern "C" int ulvipc_cancel_request(qor_u32 msgid)
{
    return hook(QOR_HOOK_IPC_CANCEL, msgid);
}
