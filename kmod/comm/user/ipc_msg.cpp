/*
 * The synchronous IPC client: send one request, then wait for its reply
 * and validate it; and the replies a server sends.
 *
 * Every request gets a shadow: a 64-byte copy of the sent descriptor
 * (with the assigned msg_id) whose own msg_tag holds the address of the
 * request's data copy, or 0 when the caller owns the data.  The request's
 * msg_tag carries the shadow's address and the interconnect echoes it.
 *
 * Invariants:
 * 1. A thread has at most one request outstanding; its shadow is the
 *    thread's `outstanding` from the send to the validated reply.
 * 2. A received tag is compared with `outstanding` as a value before any
 *    memory is touched, so a reply whose tag names no request of this
 *    thread is never dereferenced.
 * 3. The shadow and the data copy live until the reply is validated, the
 *    send fails, or the wait fails; a failed wait cancels the request, so
 *    its late reply cannot be taken for the next one's.
 */
#include <string.h>

#include "comm_ipc.h"
#include "qor_comm_memory.h"
#include "qor_ipcmsg.h"
#include "qor_node_utils.h"
#include "qor_osdep.h"
#include "qor_status.h"

namespace {

thread_local ulvipc_msg_t *outstanding;

qor_u64 addr(const void *p)
{
    return static_cast<qor_u64>(reinterpret_cast<uintptr_t>(p));
}

int round_to_block(int len)
{
    return (len + QOR_IPC_BLOCK - 1) / QOR_IPC_BLOCK * QOR_IPC_BLOCK;
}

/* A copy of len bytes in whole blocks; the tail of the last block is zeroed
 * so that no stale heap bytes leave the process. */
void *block_copy(const void *data, int len, int *rounded)
{
    *rounded = round_to_block(len);
    char *copy = static_cast<char *>(get_memoryn(*rounded));
    memcpy(copy, data, static_cast<size_t>(len));
    memset(copy + len, 0, static_cast<size_t>(*rounded - len));
    return copy;
}

void free_shadow(ulvipc_msg_t *msg_shadow)
{
    QOR_ASSERT(msg_shadow != NULL);
    if (msg_shadow->msg_tag != 0)
        qor_free(reinterpret_cast<void *>(static_cast<uintptr_t>(msg_shadow->msg_tag)),
                 static_cast<size_t>(msg_shadow->msg_size8) * 8);
    qor_free(msg_shadow, sizeof(*msg_shadow));
}

/* A request still outstanding when the thread sends the next one was
 * abandoned by its caller: withdraw it so that its reply is dropped. */
void abandon_outstanding()
{
    ulvipc_msg_t *old = outstanding;
    if (old == nullptr)
        return;
    log_message(2, "Abandoning request msgid 0x%x, msg_code 0x%x: its reply was never read\n", old->msg_id,
                old->msg_code);
    ulvipc_cancel_request(old->msg_id);
    outstanding = nullptr;
    free_shadow(old);
}

/* Sends with a new shadow; data_copy (or NULL) becomes the shadow's to free. */
qor_u32 send_with_shadow(ulvipc_phandle_t ph, void *buf, int len8, void *data_copy, qor_u32 code,
                         qor_u32 version, qor_u32 *msgid, bool allocated)
{
    abandon_outstanding();

    ulvipc_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_code = code;
    msg.msg_ver = version;
    msg.msg_size8 = len8;
    msg.usr_reason = 0;

    ulvipc_msg_t *shadow = static_cast<ulvipc_msg_t *>(get_memory(sizeof(ulvipc_msg_t)));
    msg.msg_tag = addr(shadow);

    ulvipc_buff_t b = {addr(buf), static_cast<qor_u64>(len8)};
    int rc = ulvipc_request(ph, &msg, len8 > 0 ? &b : nullptr, len8 > 0 ? 1 : 0);

    *shadow = msg;
    shadow->msg_tag = addr(data_copy);
    if (rc != 0) {
        if (allocated)
            log_message(4, "PM: Error sending message: (%x)\n", static_cast<unsigned>(rc));
        else
            log_message(2, "Error sending message: (%x)\n", static_cast<unsigned>(rc));
        free_shadow(shadow);
        if (msgid != nullptr)
            *msgid = 0;
        return static_cast<qor_u32>(rc);
    }
    outstanding = shadow;
    if (msgid != nullptr)
        *msgid = msg.msg_id;
    log_message(4, "Sent message with code 0x%x\n", code);
    return 0;
}

void log_recv(const ulvipc_msg_t *m, int rc)
{
    log_message(4,
                "Recv msgid 0x%x, msg_code 0x%x, msg_ver 0x%x, tag 0x%llx\nmsg_size8 %d, usr_reason 0x%x, "
                "sys_reason 0x%x, retval 0x%x\n",
                m->msg_id, m->msg_code, m->msg_ver, static_cast<unsigned long long>(m->msg_tag), m->msg_size8,
                static_cast<unsigned>(m->usr_reason), static_cast<unsigned>(m->sys_reason),
                static_cast<unsigned>(rc));
}

/* Matches a reply with the thread's outstanding request, panicking on a
 * mismatch; then the request is done and its shadow freed. */
void validate_reply(ulvipc_msg_t *msg)
{
    if (msg->msg_tag == 0)
        qor_panic("Received reply message with a NULL tag.  msg=0x%p\n", static_cast<const void *>(msg));
    ulvipc_msg_t *msg_shadow = outstanding;
    QOR_ASSERT(msg_shadow != NULL);
    if (msg->msg_tag != addr(msg_shadow))
        qor_panic("Received reply message with an unknown tag (0x%llx not 0x%llx).  msg=0x%p\n",
                  static_cast<unsigned long long>(msg->msg_tag),
                  static_cast<unsigned long long>(addr(msg_shadow)), static_cast<const void *>(msg));
    if (msg->msg_code != (msg_shadow->msg_code | ULVIPC_REPLY))
        qor_panic("Received message with incorrect message code (0x%x not 0x%x).  msg=0x%p\n", msg->msg_code,
                  msg_shadow->msg_code | ULVIPC_REPLY, static_cast<const void *>(msg));
    if (msg->msg_ver != msg_shadow->msg_ver)
        qor_panic("Received message with incorrect message version (0x%x not 0x%x).  msg=0x%p\n",
                  msg->msg_ver, msg_shadow->msg_ver, static_cast<const void *>(msg));
    if (msg->msg_id != msg_shadow->msg_id)
        qor_panic("Received message with incorrect message ID (0x%x not 0x%x).  msg=0x%p\n", msg->msg_id,
                  msg_shadow->msg_id, static_cast<const void *>(msg));
    outstanding = nullptr;
    free_shadow(msg_shadow);
}

/* Waits for the reply to this thread's request; NULL when none came. The
 * caller frees the returned descriptor. */
ulvipc_msg_t *get_and_validate_reply()
{
    ulvipc_msg_t *msg = static_cast<ulvipc_msg_t *>(get_memory(sizeof(ulvipc_msg_t)));
    for (;;) {
        int rc = ulvipc_listen(msg, ULVIPC_FLAG_BLOCKED, -1);
        log_recv(msg, rc);
        if (rc != 0) {
            log_message(
                2,
                "get_and_validate_reply: listen error msg %p, msgid 0x%x, msg_code 0x%x, msg_ver 0x%x, "
                "msg_tag 0x%llx\nmsg_size8 %d, usr_reason 0x%x, sys_reason 0x%x, retval %d\n",
                static_cast<const void *>(msg), msg->msg_id, msg->msg_code, msg->msg_ver,
                static_cast<unsigned long long>(msg->msg_tag), msg->msg_size8,
                static_cast<unsigned>(msg->usr_reason), static_cast<unsigned>(msg->sys_reason), rc);
            abandon_outstanding();
            qor_free(msg, sizeof(*msg));
            return nullptr;
        }
        if (msg->msg_code & ULVIPC_REPLY)
            break;
        log_message(2,
                    "Received request message when expecting a reply; msg %p, msg_code 0x%x, msg_ver %d, "
                    "msg_src_nid %d, msg_src_pid %d, msg_size8 %d; discarding it\n",
                    static_cast<const void *>(msg), msg->msg_code, msg->msg_ver,
                    static_cast<int>(msg->msg_src_nid), static_cast<int>(msg->msg_src_pid), msg->msg_size8);
        ulvipc_reply(msg->msg_id, TE_NOTREADY, nullptr, 0);
    }
    validate_reply(msg);
    if (msg->sys_reason == 0)
        return msg;
    log_message(
        2,
        "get_and_validate_reply: error reply msg %p, msgid 0x%x, msg_code 0x%x, msg_ver 0x%x, msg_tag "
        "0x%llx\nmsg_size8 %d, usr_reason 0x%x, sys_reason 0x%x\n",
        static_cast<const void *>(msg), msg->msg_id, msg->msg_code, msg->msg_ver,
        static_cast<unsigned long long>(msg->msg_tag), msg->msg_size8, static_cast<unsigned>(msg->usr_reason),
        static_cast<unsigned>(msg->sys_reason));
    qor_free(msg, sizeof(*msg));
    return nullptr;
}

} // namespace

extern "C" {

qor_u32 send_message_msgid(ulvipc_phandle_t ph, const void *data, int datalen, qor_u32 code, qor_u32 version,
                           qor_u32 *msgid)
{
    void *copy = nullptr;
    int rounded = 0;
    if (datalen > 0)
        copy = block_copy(data, datalen, &rounded);
    return send_with_shadow(ph, copy, rounded / 8, copy, code, version, msgid, false);
}

qor_u32 send_message(ulvipc_phandle_t ph, const void *data, int datalen, qor_u32 code, qor_u32 version)
{
    return send_message_msgid(ph, data, datalen, code, version, nullptr);
}

qor_u32 send_message_allocated(ulvipc_phandle_t ph, void *data, int datalen_64, qor_u32 code, qor_u32 version)
{
    QOR_ASSERT(datalen_64 > 0);
    return send_with_shadow(ph, data, datalen_64, nullptr, code, version, nullptr, true);
}

int get_reply(void *data, int datalen_8)
{
    ulvipc_msg_t *msg = get_and_validate_reply();
    if (msg == nullptr) {
        log_message(2, "get_reply: get reply error data %p datalen_64 0x%x\n", data,
                    static_cast<unsigned>(datalen_8));
        return 1;
    }
    if (data != nullptr) {
        QOR_ASSERT(msg->msg_size8 == datalen_8);
        QOR_ASSERT(msg->msg_size8 != 0);
    } else {
        QOR_ASSERT(datalen_8 == 0);
        QOR_ASSERT(msg->msg_size8 == 0);
    }
    ulvipc_buff_t b = {addr(data), static_cast<qor_u64>(datalen_8)};
    int retval = ulvipc_read_reply(msg->msg_id, data != nullptr ? &b : nullptr, data != nullptr ? 1 : 0);
    int result = 0;
    if (retval != msg->msg_size8 * 8) {
        log_message(
            2,
            "get_reply: read reply error msg %p msgid 0x%x, msg_code 0x%x, msg_ver 0x%x, msg_tag 0x%llx\n"
            "msg_size8 %d, usr_reason 0x%x, sys_reason 0x%x, retval %d\n",
            static_cast<const void *>(msg), msg->msg_id, msg->msg_code, msg->msg_ver,
            static_cast<unsigned long long>(msg->msg_tag), msg->msg_size8,
            static_cast<unsigned>(msg->usr_reason), static_cast<unsigned>(msg->sys_reason), retval);
        result = 1;
    }
    qor_free(msg, sizeof(*msg));
    return result;
}

int alloc_and_get_reply(void **data, int *datalen)
{
    *data = nullptr;
    *datalen = 0;
    ulvipc_msg_t *msg = get_and_validate_reply();
    if (msg == nullptr) {
        log_message(2, "Error in get_reply: %p\n", static_cast<const void *>(data));
        return 1;
    }
    int len = msg->msg_size8 * 8;
    void *buf = len > 0 ? qor_alloc(static_cast<size_t>(len), 1, 0) : nullptr;
    if (buf == nullptr) {
        /* Empty, or no memory for it: consume the reply. */
        ulvipc_read_reply(msg->msg_id, nullptr, 0);
        log_message(4, "Error in alloc_and_get_reply. len: %d\n", len);
        qor_free(msg, sizeof(*msg));
        return 1;
    }
    ulvipc_buff_t b = {addr(buf), static_cast<qor_u64>(msg->msg_size8)};
    int retval = ulvipc_read_reply(msg->msg_id, &b, 1);
    if (retval != len) {
        QOR_ASSERT(retval == 0);
        log_message(4, "Error from ulvipc_read_reply: %p\n", static_cast<const void *>(msg));
        qor_free(buf, static_cast<size_t>(len));
        qor_free(msg, sizeof(*msg));
        return 1;
    }
    qor_free(msg, sizeof(*msg));
    *data = buf;
    *datalen = len;
    return 0;
}

qor_u64 get_ph(void)
{
    ulvipc_phandle_t ph = 0;
    if (ulvipc_get_phandle(nullptr, &ph) != 0)
        return QOR_IPC_NO_PHANDLE;
    return ph;
}

int send_reply(qor_u32 msgid, const void *data, int datalen)
{
    if (data == nullptr || datalen <= 0)
        return ulvipc_reply(msgid, 1, nullptr, 0);
    int rounded;
    void *copy = block_copy(data, datalen, &rounded);
    ulvipc_buff_t b = {addr(copy), static_cast<qor_u64>(rounded / 8)};
    int rc = ulvipc_reply(msgid, 1, &b, 1);
    qor_free(copy, static_cast<size_t>(rounded));
    return rc;
}

int send_reply_allocated(qor_u32 msgid, void *data, int datalen_8)
{
    QOR_ASSERT(datalen_8 > 0);
    ulvipc_buff_t b = {addr(data), static_cast<qor_u64>(datalen_8)};
    return ulvipc_reply(msgid, 1, &b, 1);
}

} // extern "C"
