/*
 * The file store's request queue and its one worker thread.
 *
 * Callers link a request element at the tail of pr_cl_msgq and sleep on
 * the element's own condition; the worker takes the head, delivers it
 * (send, then reply) and wakes the caller.  Requests are served one at a
 * time in arrival order.  The send retry counter lives across requests
 * and is touched by the worker alone: after 7 failing sends with six
 * 5-second pauses, every later request makes one attempt until a send
 * succeeds again.
 *
 * The queue and the worker belong to the process that ran pr_init: a
 * forked child inherits mod_init but not the worker, so pr_init records
 * its pid, a child's pr_init sets up its own queue and worker, and a
 * request in a child that never ran it fails the assertion of a request
 * before pr_init instead of waiting for ever.
 */
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "em_post.h"
#include "qor_ipcmsg.h"
#include "qor_node_utils.h"
#include "pr_impl.h"
#include "qor_pr_client.h"

extern "C" {
pr_client_msgq_t pr_cl_msgq;
int mod_init;
}

namespace {

constexpr int retry_cnt_max = 5;
constexpr qor_u32 sleep_time_ms = 5000;

pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;
pid_t init_pid = -1;
int retry_cnt;

/* Sends with the counter's retries; true once a send succeeded.  A send
 * to a handle that no longer names a server drops it; the server is then
 * looked up again and, when it came back, sent to at once. */
bool send_with_retries(const pr_client_msg_elem_t *e, qor_u64 ph)
{
    bool refreshed = false;
    for (;;) {
        qor_u32 rc = send_message(ph, e->msg, e->msglen, e->msgcode - PRCMD_LOOKUP_TABLE, PR_MSG_VERSION);
        if (rc == 0) {
            retry_cnt = 0;
            return true;
        }
        if (pr::handle_gone(rc)) {
            pr::forget_server_handle(ph);
            if ((ph = pr::server_handle(0)) == 0)
                return false;
            if (!refreshed) {
                refreshed = true;
                continue;
            }
        }
        if (retry_cnt > retry_cnt_max)
            return false;
        retry_cnt++;
        pr::sleep_ms(sleep_time_ms);
    }
}

/* 0 when the request went out and its reply came back, else 1. */
int process_message(pr_client_msg_elem_t *e)
{
    qor_u64 ph = pr::server_handle(0);
    if (ph == 0 || !send_with_retries(e, ph))
        return 1;
    if (alloc_and_get_reply(&e->reply, &e->replylen) != 0) {
        e->reply = nullptr;
        e->replylen = 0;
        return 1;
    }
    return 0;
}

pr_client_msg_elem_t *next_request(pr_client_msgq_t *q)
{
    pr::mutex_guard g(&q->lock);
    while (q->head == nullptr)
        qor_cv_wait(&q->cv, &q->lock);
    pr_client_msg_elem_t *e = q->head;
    q->head = e->next;
    e->next = nullptr;
    return e;
}

void enqueue(pr_client_msgq_t *q, pr_client_msg_elem_t *e)
{
    pr::mutex_guard g(&q->lock);
    pr_client_msg_elem_t **tail = &q->head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = e;
    qor_cv_signal(&q->cv);
}

} // namespace

extern "C" {

int pr_cl_message_processor(void *queue)
{
    auto *q = static_cast<pr_client_msgq_t *>(queue);
    (void)get_ph();
    for (;;) {
        pr_client_msg_elem_t *e = next_request(q);
        int err = process_message(e);
        pr::mutex_guard g(&e->lock);
        e->err = err;
        e->done = 1;
        qor_cv_signal(&e->cv);
    }
}

void pr_init(void)
{
    pthread_mutex_lock(&init_lock);
    if (mod_init == 1 && init_pid == getpid()) {
        pthread_mutex_unlock(&init_lock);
        return;
    }
    qor_mutex_init(&pr_cl_msgq.lock);
    qor_cv_init(&pr_cl_msgq.cv);
    pr_cl_msgq.head = nullptr;
    retry_cnt = 0;
    log_message_init();
    em_producer_init();
    pr_check_error_table();
    if (qor_thread_create_detached(pr_cl_message_processor, &pr_cl_msgq) == 0)
        qor_panic("Could not create pr_cl_message_processor thread!\n");
    init_pid = getpid();
    mod_init = 1;
    pthread_mutex_unlock(&init_lock);
    sc_open();
}

int pr_dispatch(void *msg, int msglen, qor_u32 msgcode, void **reply, int *replylen)
{
    if (init_pid != getpid())
        mod_init = 0; /* inherited from the process that ran pr_init */
    PR_ASSERT(mod_init == 1);
    auto *e = static_cast<pr_client_msg_elem_t *>(qor_alloc(sizeof(pr_client_msg_elem_t), 1, 1));
    qor_mutex_init(&e->lock);
    qor_cv_init(&e->cv);
    e->msg = msg;
    e->msglen = msglen;
    e->msgcode = msgcode;
    enqueue(&pr_cl_msgq, e);
    {
        pr::mutex_guard g(&e->lock);
        while (!e->done)
            qor_cv_wait(&e->cv, &e->lock);
    }
    *reply = e->reply;
    *replylen = e->replylen;
    int err = e->err;
    qor_mutex_destroy(&e->lock);
    qor_free(e, sizeof(*e));
    return err;
}

} // extern "C"
