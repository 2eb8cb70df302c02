/*
 * Batched posts: events collected back to back in a caller's
 * EMCMD_POST_BATCHED buffer (io_len counts the bytes in use, 600 when
 * empty; io_total is the allocation) and handed to the kernel in one ioctl.
 *
 * Invariant: io_len never exceeds io_total.  An event is appended only when
 * it fits behind io_len; when it does not, the queue is flushed first, and
 * an event that would not fit even an empty queue (or whose total_len is
 * outside 48..768) is refused with EM_TOO_BIG before anything is written.
 */
#include <string.h>

#include "em_post.h"
#include "em_post_impl.h"

namespace {

qor_u32 room_when_empty(const evt_post_batched_info_t *q)
{
    return q->hdr.io_total > EVT_POST_EVT_OFF ? q->hdr.io_total - EVT_POST_EVT_OFF : 0;
}

} // namespace

extern "C" {

evt_post_batched_info_t *evt_queue_alloc(qor_u32 size)
{
    auto *q = static_cast<evt_post_batched_info_t *>(ioctl_allocn(EMCMD_POST_BATCHED, size));
    q->hdr.io_len = EVT_POST_EVT_OFF;
    return q;
}

int evt_queue_flush(evt_post_batched_info_t **queue)
{
    evt_post_batched_info_t *q = *queue;
    if (q->hdr.io_len == EVT_POST_EVT_OFF)
        return EM_SUCCESS;
    q->err = EM_SUCCESS;
    int rc = ioctl_check(q);
    int err = rc < 0 ? EM_EIO : q->err;
    q->hdr.io_len = EVT_POST_EVT_OFF;
    return err;
}

int evt_queue(evt_t *e, evt_post_batched_info_t **queue)
{
    evt_post_batched_info_t *q = *queue;
    em_fire_post_point(e);
    if (e->type < EVT_FIRST_TYPE || e->type > EVT_LAST_TYPE)
        return EM_TOO_BIG;
    if (e->total_len < EVT_HDR_LEN || e->total_len > MAX_EVENT_LEN || e->total_len > room_when_empty(q))
        return EM_TOO_BIG;
    e->ordering = EVT_POST_ORDER;
    if (q->hdr.io_len + e->total_len >= q->hdr.io_total) {
        int err = evt_queue_flush(queue);
        if (err != EM_SUCCESS)
            return err;
    }
    memcpy(reinterpret_cast<char *>(q) + q->hdr.io_len, e, e->total_len);
    q->hdr.io_len += e->total_len;
    return EM_SUCCESS;
}

} // extern "C"
