// The request list: change records the server queues while it changes the
// image early, written as one internal update before toc_mtx is released.
// Every queued request is written, whatever node it came from: its change
// is already in the image and index, so dropping it would leave the served
// TOC apart from the log, the kernels' copies and the disks.  The online
// mask filters the action list only.
#include <cstdlib>
#include <cstring>

#include "qor_print.h"
#include "qor_status.h"
#include "toc_internal.h"
#include "toc_update.h"
#include "wextor_clock.h"
#include "wextor_pfail.h"

namespace {

ts_req_list_t *req_head;
ts_req_list_t *req_tail;

// Takes the list off; the caller walks and frees it.
ts_req_list_t *take_requests()
{
    ts_req_list_t *r = req_head;
    req_head = nullptr;
    req_tail = nullptr;
    return r;
}

void free_request(ts_req_list_t *r)
{
    free(r->buf);
    free(r);
}

} // namespace

extern "C" {

void *extend_ts_req_list(node_t originating_node, uint32_t size)
{
    auto *r = static_cast<ts_req_list_t *>(calloc(1, sizeof(ts_req_list_t)));
    QOR_ASSERT(r != nullptr);
    r->buf = calloc(1, size);
    QOR_ASSERT(r->buf != nullptr);
    r->size = size;
    r->originating_node = originating_node;
    if (req_tail != nullptr)
        req_tail->next = r;
    else
        req_head = r;
    req_tail = r;
    return r->buf;
}

status_t process_ts_req_list(uint32_t, int)
{
    if (req_head == nullptr)
        return 0;
    uint64_t total = 0;
    for (const ts_req_list_t *r = req_head; r != nullptr; r = r->next)
        total += r->size;
    QOR_ASSERT(total <= UINT32_MAX);
    auto *buf = static_cast<uint8_t *>(malloc(total));
    QOR_ASSERT(buf != nullptr);
    uint32_t at = 0;
    for (ts_req_list_t *r = take_requests(); r != nullptr;) {
        ts_req_list_t *next = r->next;
        memcpy(buf + at, r->buf, r->size);
        at += r->size;
        free_request(r);
        r = next;
    }
    qor_print("   Starting new toc update from internal request\n");
    double start = wextor_now_seconds();
    status_t status = apply_updates(buf, at, nullptr);
    if (status == TE_NOSPACE) {
        qor_print("Ran out of TOC space in apply_updates().\n");
        wextor_immediate_pfail();
    } else if (status == TE_POWERFAIL) {
        qor_print("Got TE_POWERFAIL from apply_updates().\n");
        wextor_immediate_pfail();
    } else if (status != TE_PASS) {
        qor_panic("Unexpected status 0x%x from apply_updates", static_cast<unsigned>(status));
    }
    free(buf);
    qor_print("   Finished with toc update from internal request in %1.2f seconds\n",
              wextor_now_seconds() - start);
    return 0;
}

void discard_ts_action_list(void)
{
    for (ts_req_list_t *r = take_requests(); r != nullptr;) {
        ts_req_list_t *next = r->next;
        free_request(r);
        r = next;
    }
}

uint32_t ts_req_list_count(void)
{
    uint32_t n = 0;
    for (const ts_req_list_t *r = req_head; r != nullptr; r = r->next)
        n++;
    return n;
}

} // extern "C"
