/*
 * Array replies: a fixed part (header included) followed by a counted
 * array of equal elements, built in the request buffer.  The room starts
 * at 10 elements and doubles while the elements take at most 1,000,000
 * bytes; beyond that it grows by 1,000,000 bytes' worth of elements, so a
 * large reply is reallocated a bounded number of times.
 */
#include <stdlib.h>
#include <string.h>

#include "mcall_reply_impl.h"
#include "qor_comm_memory.h"
#include "qor_mcall_server.h"
#include "qor_print.h"

void *mcall_reply_realloc(void *buf, size_t size)
{
    void *p = realloc(buf, size);
    if (p == NULL)
        qor_panic("Unable to allocate %lu bytes", (unsigned long)size);
    return p;
}

qor_u32 mcall_reply_bufsize(size_t size)
{
    /* mc_bufsize is 32 bits. */
    QOR_ASSERT(size <= 0xFFFFFFFFu);
    return (qor_u32)size;
}

extern "C" {

void realloc_reply_n(mcall_t **hdr, size_t bufsize, size_t request_size)
{
    QOR_ASSERT(bufsize >= request_size);
    QOR_ASSERT(bufsize <= 0x7FFFFFFF);
    mcall_t *n = (mcall_t *)get_memoryn((int)bufsize);
    memcpy(n, *hdr, request_size);
    free(*hdr);
    *hdr = n;
    n->mc_bufsize = mcall_reply_bufsize(bufsize);
}

size_t realloc_reply(mcall_t **hdr, size_t request_size, qor_u32 count, size_t element_size)
{
    size_t size = request_size + (size_t)count * element_size;
    realloc_reply_n(hdr, size, request_size);
    return size;
}

void init_reply_data_t(reply_data_t *p, size_t request_size, size_t element_size)
{
    p->capacity = MCALL_REPLY_ROOM;
    p->count = 0;
    p->request_size = request_size;
    p->element_size = element_size;
    p->buffer = NULL;
}

void init_reply(mcall_t **hdr, reply_data_t *p, size_t request_size, size_t element_size)
{
    init_reply_data_t(p, request_size, element_size);
    realloc_reply(hdr, request_size, MCALL_REPLY_ROOM, element_size);
    p->buffer = *hdr;
}

void increase_capacity(reply_data_t *p)
{
    if (p->element_size * p->capacity <= MCALL_REPLY_DOUBLE_MAX)
        p->capacity *= 2;
    else
        p->capacity += (qor_u32)(MCALL_REPLY_DOUBLE_MAX / p->element_size);
}

void grow_reply(mcall_t **hdr, reply_data_t *p)
{
    QOR_ASSERT(*hdr == p->buffer);
    increase_capacity(p);
    size_t size = p->element_size * p->capacity + p->request_size;
    mcall_t *n = (mcall_t *)mcall_reply_realloc(*hdr, size);
    p->buffer = n;
    *hdr = n;
    n->mc_bufsize = mcall_reply_bufsize(size);
}

qor_u32 get_reply_count(reply_data_t *p)
{
    return p->count;
}

size_t get_reply_size(reply_data_t *p)
{
    return p->request_size + (size_t)p->count * p->element_size;
}

status_t data(status_t status, qor_u32 *count, mcall_t *hdr, reply_data_t *p)
{
    const reply_data_t *d = p;
    QOR_ASSERT(hdr == d->buffer);
    *count = p->count;
    hdr->mc_size = mcall_reply_bufsize(get_reply_size(p));
    return status;
}

} // extern "C"
