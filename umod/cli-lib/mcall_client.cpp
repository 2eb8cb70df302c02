/*
 * The management-call transport: one request from the caller's buffer to
 * the endpoint that owns its opcode, and the reply read back over the
 * same buffer, grown when the reply is longer; and the version ping.
 *
 * Request descriptor: msg_code = mc_opcode, msg_ver = 1220, msg_size8 =
 * mc_size rounded up to whole 64-byte blocks (in 8-byte units),
 * usr_reason = mc_bufsize (the room for the reply), msg_tag = the buffer's
 * address, one data element.  The reply carries the opcode with bit 31
 * set and the same tag; usr_reason is the call's status, sys_reason the
 * transport's.
 *
 * Invariants:
 *  1. A request is sent straight from the caller's buffer and never reads
 *     beyond its allocation (a buffer whose last block is short is sent
 *     from a padded copy, kept until the reply has been read).
 *  2. A thread has one request outstanding; its reply comes back to the
 *     thread's own endpoint and is accepted only with the request's code
 *     and tag.  Anything else reaching the waiting thread is fatal.
 *  3. The buffer is only ever replaced by a larger one, and *hdr always
 *     names the live buffer; after a reply mc_bufsize is the client's size.
 *  4. A request the client gives up on (failed listen, no memory for the
 *     reply) is cancelled, so that its reply cannot be taken for the reply
 *     of the thread's next call.
 *  5. Failures of the transport are reported in the header: a status and
 *     a structured error (44 to 48) with the status's text.
 *  6. Every reply taken is consumed, one without data too.
 * A server that dies with the request answers, through the kernel, with an
 * error reply (no data, sys_reason set): invariant 5 reports it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli_internal.h"
#include "qor_mcall.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_textxlat.h"
#include "ulvipc.h"

#ifndef ULVIPC_REPLY
#define ULVIPC_REPLY ULVIPC_REPLY_BIT
#endif

namespace {

/* Ends a call with a transport failure: the status and its text as the
 * structured error's parameter. */
status_t transport_failure(mcall_t *mc, int errcode, status_t status)
{
    mc->mc_status = status;
    errinfo_set_str_txt(mc->mc_ertxt, sizeof(mc->mc_ertxt), &mc->mc_errinfo, errcode,
                        findtext(texlat, status));
    return status;
}

/* The request's data: the caller's buffer itself, or, when its whole
 * 64-byte blocks would run past the buffer's end (a buffer the caller
 * sized itself), a zero-padded copy, so that nothing beyond the
 * allocation is sent. */
class request_data {
public:
    request_data(mcall_t *mc, size_t len) : data_(mc)
    {
        if (len > mc->mc_bufsize) {
            copy_ = calloc(1, len);
            QOR_ASSERT(copy_ != NULL);
            memcpy(copy_, mc, mc->mc_bufsize);
            data_ = copy_;
        }
    }
    ~request_data() { free(copy_); }
    request_data(const request_data &) = delete;
    request_data &operator=(const request_data &) = delete;
    qor_u64 address() const { return static_cast<qor_u64>(reinterpret_cast<qor_uintptr>(data_)); }

private:
    void *data_;
    void *copy_ = nullptr;
};

/* The thread's own endpoint, obtained once per thread: replies come back
 * to it. */
void own_endpoint()
{
    static thread_local bool have = false;
    if (have)
        return;
    ulvipc_phandle_t me;
    have = ulvipc_get_phandle(nullptr, &me) == 0;
}

} // namespace

extern "C" status_t qormcall(mcall_t **hdr)
{
    QOR_ASSERT(hdr != NULL);
    QOR_ASSERT(*hdr != NULL);
    mcall_t *mc = *hdr;
    QOR_ASSERT(mc->mc_size >= sizeof (mcall_t));
    QOR_ASSERT(mc->mc_bufsize >= mc->mc_size);

    own_endpoint();

    ulvipc_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_code = mc->mc_opcode;
    msg.msg_ver = MCALL_VERSION;
    msg.msg_size8 = static_cast<int>(((static_cast<size_t>(mc->mc_size) + 63) >> 6) << 3);
    msg.usr_reason = static_cast<int>(mc->mc_bufsize);
    msg.msg_tag = reinterpret_cast<qor_uintptr>(mc);
    qor_u32 bufsize = mc->mc_bufsize;

    const char *name = mcall_to_svrname(mc->mc_opcode);
    if (name == nullptr)
        return TE_FAIL;

    /* A stale status from an earlier reply in a reused buffer must not
     * stand as the status of a reply without data. */
    errinfo_reset(&mc->mc_errinfo);
    mc->mc_ertxt[0] = '\0';
    mc->mc_status = TE_PASS;

    ulvipc_phandle_t server;
    int rc = ulvipc_find_phandle(name, &server);
    if (rc != 0)
        return transport_failure(mc, ERR_QOR_ULVIPC_NOHANDLER, rc);
    /* Kept until the reply has been read: the kernel may read the
     * request's data until then. */
    request_data data(mc, static_cast<size_t>(msg.msg_size8) * 8);
    ulvipc_buff_t req = {data.address(), static_cast<qor_u64>(msg.msg_size8)};
    rc = ulvipc_request(server, &msg, &req, 1);
    if (rc != 0)
        return transport_failure(mc, ERR_QOR_ULVIPC_REQUESTFAILED, rc);
    qor_u32 request_id = msg.msg_id;
    rc = ulvipc_listen(&msg, ULVIPC_FLAG_BLOCKED, -1);
    if (rc != 0) {
        /* Withdraw the request, so that its late reply cannot be taken for
         * the reply of this thread's next call. */
        (void)ulvipc_cancel_request(request_id);
        return transport_failure(mc, ERR_QOR_ULVIPC_LISTENFAILED, rc);
    }

    QOR_ASSERT(msg.msg_code == (mc->mc_opcode | ULVIPC_REPLY));
    QOR_ASSERT(msg.msg_tag == (qor_uintptr)mc);
    if (msg.usr_reason == TE_INVALID && msg.msg_size8 == 0)
        qor_panic("%s has a different mcall version than we do!", name);

    size_t reply_len = static_cast<size_t>(static_cast<qor_u32>(msg.msg_size8)) * 8;
    if (reply_len > bufsize) {
        mcall_t *grown = static_cast<mcall_t *>(realloc(mc, reply_len));
        if (grown == nullptr) {
            mc->mc_status = TE_NOMEMORY;
            errinfo_set_str_txt(mc->mc_ertxt, sizeof(mc->mc_ertxt), &mc->mc_errinfo,
                                ERR_QOR_ULVIPC_READREPLYFAILED, findtext(texlat, TE_NOMEMORY));
            qor_print("%s: out of memory on realloc(%u) for %s\n", "qormcall",
                      static_cast<unsigned>(reply_len), mcall_opcode_to_str(mc->mc_opcode));
            (void)ulvipc_cancel_request(msg.msg_id);
            return TE_NOMEMORY;
        }
        mc = grown;
        *hdr = mc;
        bufsize = static_cast<qor_u32>(reply_len);
    }

    if (reply_len == 0) {
        /* A reply without data is consumed all the same (a read with no
         * buffers), or the kernel would keep it. */
        (void)ulvipc_read_reply(msg.msg_id, nullptr, 0);
    } else {
        ulvipc_buff_t reply = {static_cast<qor_u64>(reinterpret_cast<qor_uintptr>(mc)),
                               static_cast<qor_u64>(msg.msg_size8)};
        int count = ulvipc_read_reply(msg.msg_id, &reply, 1);
        if (count < 0 || static_cast<size_t>(count) < reply_len) {
            QOR_ASSERT(count == 0);
            mc->mc_status = ULVIPC_FAIL;
            errinfo_set_str_txt(mc->mc_ertxt, sizeof(mc->mc_ertxt), &mc->mc_errinfo,
                                ERR_QOR_ULVIPC_READREPLYFAILED, findtext(texlat, ULVIPC_FAIL));
            return ULVIPC_FAIL;
        }
    }

    /* The reply header carries the server's idea of the buffer. */
    mc->mc_bufsize = bufsize;
    if (msg.sys_reason != 0) {
        transport_failure(mc, ERR_QOR_ULVIPC_TRANSPORTERR, msg.sys_reason);
    } else {
        if (msg.usr_reason != 0 && msg.msg_size8 == 0 && mc->mc_status == TE_PASS) {
            snprintf(mc->mc_ertxt, sizeof(mc->mc_ertxt), "Orvan IPC user transport error: %d",
                     msg.usr_reason);
            mc->mc_status = msg.usr_reason;
        }
        QOR_ASSERT(msg.usr_reason == mc->mc_status);
    }
    return mc->mc_status;
}

extern "C" status_t mc_ping(void)
{
    mcall_t *hdr = static_cast<mcall_t *>(mcall_alloc(MC_PING, sizeof(mcping_t)));
    status_t status = qormcall(&hdr);
    if (status != TE_PASS) {
        /* The text is the server's: read only within its field. */
        fprintf(stderr, "qormcall MC_PING function failed --\n%.*s\n",
                static_cast<int>(strnlen(hdr->mc_ertxt, sizeof(hdr->mc_ertxt))), hdr->mc_ertxt);
    } else {
        qor_u32 version = (reinterpret_cast<mcping_t *>(hdr))->mp_version;
        if (version != MCALL_VERSION) {
            fprintf(stderr, "qormcall MC_PING reports version %u, but I was compiled with version %u\n",
                    version, static_cast<unsigned>(MCALL_VERSION));
            status = TE_INVALID;
        }
    }
    mcall_free(hdr);
    return status;
}
