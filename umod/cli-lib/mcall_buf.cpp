/*
 * Call buffers: a zeroed buffer in whole 64-byte blocks that begins with
 * the header, carrying the calling thread's identity, with the cached
 * show opcodes translated while direct mode is on.
 */
#include <stdlib.h>
#include <string.h>

#include "qor_mcall.h"
#include "qor_print.h"

extern "C" {

int force_direct = 0;

} // extern "C"

namespace {

qor_u32 direct_opcode(qor_u32 opcode)
{
    for (const mcall_direct_trans_t *t = direct_trans; !(t->from == 1 && t->to == 1); t++)
        if (t->from == opcode)
            return t->to;
    return opcode;
}

} // namespace

extern "C" void *mcall_alloc(qor_u32 opcode, size_t size)
{
    if (__atomic_load_n(&force_direct, __ATOMIC_RELAXED))
        opcode = direct_opcode(opcode);
    /* mc_size and mc_bufsize are 32 bits. */
    QOR_ASSERT(size <= 0xFFFFFFFFu - (MCALL_BUF_ALIGN - 1));
    /* Never smaller than the header that is written into it. */
    size_t alloc = size < sizeof(mcall_t) ? sizeof(mcall_t) : size;
    size_t bufsize = (alloc + MCALL_BUF_ALIGN - 1) & ~static_cast<size_t>(MCALL_BUF_ALIGN - 1);
    mcall_t *hdr = static_cast<mcall_t *>(malloc(bufsize));
    QOR_ASSERT(hdr != NULL);
    memset(hdr, 0, bufsize);
    hdr->mc_opcode = static_cast<mcops_e_t>(opcode);
    hdr->mc_size = static_cast<qor_u32>(size);
    hdr->mc_bufsize = static_cast<qor_u32>(bufsize);
    hdr->mc_ertxt[0] = '\0';
    if (const per_thread_buffer_t *id = get_thread_specific_buffer()) {
        memcpy(hdr->mc_callerid, id->callerid, MC_CALLERID_LEN - 1);
        hdr->mc_callerid[MC_CALLERID_LEN - 1] = '\0';
        memcpy(&hdr->mc_domain_info, &id->domains, sizeof(hdr->mc_domain_info));
    }
    return hdr;
}

extern "C" void mcall_free(void *hdr)
{
    free(hdr);
}
