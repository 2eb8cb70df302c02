/*
 * Nested replies: a fixed part followed by a tree of arrays, all levels in
 * one buffer.  Elements are written one after the other in the order they
 * are filled (an outer element, its inner elements, the next outer
 * element ...); level i >= 1 remembers in its buffer pointer the outer
 * element (of level i - 1) that its elements belong to.
 *
 * When the buffer moves, next_loc and the outer pointers of levels 1 to n
 * are rebased on the new buffer; deeper levels are set again when their
 * outer element is next filled.
 */
#include <string.h>

#include <vector>

#include "mcall_reply_impl.h"
#include "qor_mcall_server.h"
#include "qor_print.h"

namespace {

char *base(const nested_reply_data_t *p)
{
    return (char *)p->reply_data[0].buffer;
}

} // namespace

extern "C" {

void init_nested_reply(mcall_t **hdr, nested_reply_data_t *p, size_t request_size, size_t *element_size)
{
    QOR_ASSERT(p->levels > 0);
    init_reply_data_t(&p->reply_data[0], request_size, element_size[0]);
    size_t total = request_size + MCALL_REPLY_ROOM * element_size[0];
    for (int i = 1; i < p->levels; i++) {
        init_reply_data_t(&p->reply_data[i], element_size[i - 1], element_size[i]);
        total += MCALL_REPLY_ROOM * element_size[i];
    }
    realloc_reply_n(hdr, total, request_size);
    p->bufsize = total;
    p->next_loc = (char *)*hdr + request_size;
    p->reply_data[0].buffer = *hdr;
}

void grow_nested_reply(mcall_t **hdr, nested_reply_data_t *p, int n)
{
    reply_data_t *r = &p->reply_data[0];
    QOR_ASSERT(*hdr == r->buffer);
    QOR_ASSERT(n >= 0 && n < p->levels);
    reply_data_t *d = &p->reply_data[n];
    qor_u32 before = d->capacity;
    increase_capacity(d);
    p->bufsize += (size_t)(d->capacity - before) * d->element_size;

    size_t next_loc_offset = (size_t)((char *)p->next_loc - base(p));
    QOR_ASSERT(next_loc_offset >= r->request_size);
    std::vector<size_t> outer_offset((size_t)n + 1);
    for (int i = 1; i <= n; i++)
        outer_offset[i] = (size_t)((char *)p->reply_data[i].buffer - base(p));

    char *nb = (char *)mcall_reply_realloc(*hdr, p->bufsize);
    p->next_loc = nb + next_loc_offset;
    for (int i = 1; i <= n; i++)
        p->reply_data[i].buffer = nb + outer_offset[i];
    r->buffer = nb;
    *hdr = (mcall_t *)nb;
    (*hdr)->mc_bufsize = mcall_reply_bufsize(p->bufsize);
}

void *fill_nested_element(mcall_t **hdr, nested_reply_data_t *p, int n)
{
    QOR_ASSERT(n >= 0 && n < p->levels);
    reply_data_t *d = &p->reply_data[n];
    if (d->count >= d->capacity)
        grow_nested_reply(hdr, p, n);
    void *elem = p->next_loc;
    d->count++;
    p->next_loc = (char *)p->next_loc + d->element_size;
    if (n + 1 < p->levels)
        p->reply_data[n + 1].buffer = elem;
    return elem;
}

void *get_nested_element(mcall_t **hdr, nested_reply_data_t *p, int n, int lastentrycnt, int idx_)
{
    (void)hdr;
    const int64_t idx = idx_;
    const reply_data_t *d = p->reply_data + n;
    QOR_ASSERT(n >= 0 && n < p->levels && d->count > idx);
    /* 64-bit: an offset of many large elements must not wrap. */
    int64_t offset = (int64_t)d->element_size * (idx - lastentrycnt);
    return (char *)p->next_loc + offset;
}

void *outer_struct(nested_reply_data_t *p, int n)
{
    QOR_ASSERT(n >= 1 && n < p->levels);
    return p->reply_data[n].buffer;
}

status_t nested_data(status_t status, qor_u32 *count, mcall_t *hdr, nested_reply_data_t *p)
{
    const reply_data_t *r = &p->reply_data[0];
    QOR_ASSERT(hdr == r->buffer);
    *count = r->count;
    size_t size = r->request_size;
    for (int i = 0; i < p->levels; i++)
        size += (size_t)p->reply_data[i].count * p->reply_data[i].element_size;
    hdr->mc_size = mcall_reply_bufsize(size);
    return status;
}

} // extern "C"
