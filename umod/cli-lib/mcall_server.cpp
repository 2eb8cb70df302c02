/*
 * The first step of every served request: the checks of the request
 * against its IPC descriptor and the server's opcode range, the length
 * check of a handler, the stock answer for an unsupported call, and the
 * request's verified origin.
 *
 * The server's copy of a request holds exactly the bytes that arrived
 * (msg_size8 units), so a header is accepted only when mc_size lies within
 * them: handlers read up to mc_size and trust it.  mc_bufsize is the
 * client's room for the reply, not the size of the server's copy.  A reply
 * goes in whole 64-byte blocks but never past the bytes the server holds.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qor_clus.h"
#include "qor_mcall_server.h"
#include "qor_node_utils.h"
#include "qor_print.h"
#include "qor_status.h"

namespace {

constexpr qor_u32 hdr_size = sizeof(mcall_t);
/* The header alone, in whole 64-byte blocks, in 8-byte units. */
constexpr qor_u64 hdr_units = ((hdr_size + MCALL_BUF_ALIGN - 1) / MCALL_BUF_ALIGN) * (MCALL_BUF_ALIGN / 8);
static_assert(hdr_units == 144, "the header travels as 144 units");

bool message_acceptable(const ulvipc_msg_t *msg, qor_u32 start, qor_u32 end)
{
    qor_u64 bytes = (qor_u64)(msg->msg_size8 > 0 ? msg->msg_size8 : 0) * 8;
    if (bytes < hdr_size)
        return false;
    if (msg->msg_ver != MCALL_VERSION && msg->msg_code != MC_PING)
        return false;
    if (msg->usr_reason <= (int)hdr_size - 1)
        return false;
    return msg->msg_code > start && msg->msg_code < end;
}

bool header_agrees(const ulvipc_msg_t *msg, const mcall_t *hdr)
{
    qor_u64 bytes = (qor_u64)msg->msg_size8 * 8;
    return hdr->mc_opcode == msg->msg_code && hdr->mc_size > hdr_size - 1 &&
           hdr->mc_bufsize == (qor_u32)msg->usr_reason && hdr->mc_bufsize >= hdr->mc_size &&
           hdr->mc_size <= bytes;
}

} // namespace

extern "C" {

bool mcall_check_inputs(ulvipc_msg_t *msg, mcall_t *hdr, qor_u32 start_opcode, qor_u32 end_opcode)
{
    if (hdr == NULL || !message_acceptable(msg, start_opcode, end_opcode)) {
        ulvipc_reply(msg->msg_id, TE_INVALID, NULL, 0);
        return true;
    }
    if (header_agrees(msg, hdr))
        return false;
    snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt),
             "Invalid mcall: msg code/len/tot = %u/%u/%u\n               hdr code/len/tot = %u/%u/%u",
             msg->msg_code, (unsigned)msg->msg_size8, (unsigned)msg->usr_reason, (unsigned)hdr->mc_opcode,
             hdr->mc_size, hdr->mc_bufsize);
    hdr->mc_size = hdr_size;
    hdr->mc_status = TE_INVALID;
    ulvipc_buff_t b = {(qor_u64)(uintptr_t)hdr, hdr_units};
    ulvipc_reply(msg->msg_id, TE_INVALID, &b, 1);
    return true;
}

int mcall_send_reply(const ulvipc_msg_t *msg, mcall_t *hdr, status_t status, size_t held)
{
    qor_u64 units = (((qor_u64)hdr->mc_size + MCALL_BUF_ALIGN - 1) / MCALL_BUF_ALIGN) * (MCALL_BUF_ALIGN / 8);
    if (units > (held + 7) / 8)
        units = (held + 7) / 8;
    if (units * 8 <= held) {
        ulvipc_buff_t b = {(qor_u64)(uintptr_t)hdr, units};
        return ulvipc_reply(msg->msg_id, status, &b, 1);
    }
    /* A builder's buffer that ends inside a unit: its last unit goes
     * zero-padded from a copy, so no byte past the buffer is read. */
    size_t bytes = (size_t)units * 8;
    char *copy = (char *)calloc(1, bytes);
    if (copy == NULL)
        qor_panic("Unable to allocate %u bytes", (unsigned)bytes);
    memcpy(copy, hdr, held);
    ulvipc_buff_t b = {(qor_u64)(uintptr_t)copy, units};
    int rc = ulvipc_reply(msg->msg_id, status, &b, 1);
    free(copy);
    return rc;
}

void mcall_fill_missing_ertxt(mcall_t *hdr, status_t status)
{
    if (hdr->mc_ertxt[0] != '\0')
        return;
    if (mcall_developer_marker_exists())
        qor_panic("Error string was not set for mcall with opcode %u, error code is %d\n",
                  (unsigned)hdr->mc_opcode, status);
    log_message(1, "Error string was not set for mcall with opcode %u, error code is %d\n",
                (unsigned)hdr->mc_opcode, status);
    snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "Error code %d\n", status);
}

qor_u32 mcall_invlen(mcall_t *hdr, qor_u32 length)
{
    if (hdr->mc_size != length) {
        errinfo_set_internal(hdr->mc_ertxt, sizeof(hdr->mc_ertxt),
                             "Command %u length was %u and should be %u", (unsigned)hdr->mc_opcode,
                             hdr->mc_size, length);
        return 1;
    }
    if (hdr->mc_bufsize < length) {
        errinfo_set_internal(hdr->mc_ertxt, sizeof(hdr->mc_ertxt),
                             "Command %u total was %u and should be at least %u", (unsigned)hdr->mc_opcode,
                             hdr->mc_bufsize, length);
        return 1;
    }
    return 0;
}

status_t mcall_unsupported(mcall_t **inout_hdr)
{
    mcall_t *hdr = *inout_hdr;
    snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "%s", "This call is not supported.");
    return TE_INVALID;
}

status_t mcall_request_origin(const ulvipc_msg_t *msg, mcall_origin_t *origin)
{
    origin->mo_node = (node_t)msg->msg_src_nid;
    origin->mo_pid = msg->msg_src_pid;
    origin->mo_privileged = msg->msg_src_nid < QOR_CLUS_MAX_NODES && msg->msg_src_pid != 0;
    return origin->mo_privileged ? TE_PASS : TE_FAIL;
}

int mcall_origin_sender_check(const ulvipc_msg_t *msg, void *arg)
{
    (void)arg;
    mcall_origin_t origin;
    return mcall_request_origin(msg, &origin) == TE_PASS ? 1 : 0;
}

} // extern "C"
