/*
 * Server loops on interconnect IPC: the receiver that queues the requests
 * of the endpoint its thread holds, the processor thread that reads each
 * request and hands it to a callback, and the management-call server that
 * hands each request to the pool "mcall_handler".
 *
 * The receiver owns an element until it is queued; from then on the
 * processor owns it and frees it, with its data, when it takes the next.
 * Every request the loop accepts gets exactly one reply: from the
 * callback, or an error status when its data cannot be read.  Requests
 * the sender check refuses are answered with TE_AUTH_ERR and not queued;
 * a request whose code carries the reply bit is answered with
 * ULVIPC_BADARG and never reaches the callback.
 */
#include <string.h>

#include "comm_ipc.h"
#include "qor_comm_memory.h"
#include "qor_ipcmsg.h"
#include "qor_node_utils.h"
#include "qor_osdep.h"
#include "qor_status.h"
#include "qor_textxlat.h"

// Runs a request server on two threads joined by a locked queue. start_server_checked creates the
// message_processor thread and then turns its own caller into the receiver, so it does not return.
// message_gobbler filters what arrives and queues it; message_processor reads the data and calls
// the callback. For a management-call server that callback is mcall_process_svr_all, which copies
// the request and hands it to a thread pool, where mcall_process_request runs the user's callback.
int inject_fail_opcode;
int inject_fail_opcode_count;

namespace {

// One bit per node number; the shift needs QOR_CLUS_MAX_NODES to stay below 32.
constexpr cluster_t all_nodes = (1u << QOR_CLUS_MAX_NODES) - 1;
constexpr int queue_notice_secs = 60;

/* What the receiver needs. */
struct svr_loop {
    messages_t *msgs;
    svr_sender_check_t check;
};

/* Wall-clock second of the last queueing notice; processor thread only. */
int64_t last_queue_notice;

qor_u64 addr(const void *p)
{
    return static_cast<qor_u64>(reinterpret_cast<uintptr_t>(p));
}

// An empty node mask admits every valid node, and a null ssc_fn admits every sender from an
// admitted node. The range test comes before the shift, which a large node number would make
// undefined.
bool sender_allowed(const svr_sender_check_t &c, const ulvipc_msg_t *m)
{
    cluster_t nodes = c.ssc_nodes != 0 ? c.ssc_nodes : all_nodes;
    if (m->msg_src_nid >= QOR_CLUS_MAX_NODES || (nodes & (1u << m->msg_src_nid)) == 0)
        return false;
    return c.ssc_fn == nullptr || c.ssc_fn(m, c.ssc_arg) != 0;
}

// Fails matching requests on demand: it sets sys_reason, which sends the message down the
// receiver's error path. An opcode or count of zero turns this off; a count of 3 fails the next
// three requests with that code.
void apply_inject_fail(ulvipc_msg_t *m)
{
    int code = __atomic_load_n(&inject_fail_opcode, __ATOMIC_RELAXED);
    if (code == 0 || __atomic_load_n(&inject_fail_opcode_count, __ATOMIC_RELAXED) == 0 ||
        m->msg_code != static_cast<qor_u32>(code))
        return;
    m->sys_reason = ULV_PROCESS_DOWN;
    __atomic_sub_fetch(&inject_fail_opcode_count, 1, __ATOMIC_RELAXED);
}

// Takes over the element: once the lock is released the processor may free it, so the receiver
// must not touch it again.
void enqueue(messages_t *q, msg_elem_t *e)
{
    e->next = nullptr;
    qor::mutex_guard g(&q->lock);
    if (q->tail != nullptr)
        q->tail->next = e;
    else
        q->head = e;
    q->tail = e;
    qor_cv_broadcast(&q->cv);
}

QOR_NORETURN void message_gobbler(svr_loop *loop)
{
    int errors = 0;
    for (;;) {
        // A new element for each listen, because a queued one already belongs to the processor.
        msg_elem_t *e = static_cast<msg_elem_t *>(get_memory(sizeof(msg_elem_t)));
        ulvipc_msg_t *m = &e->msg;
        int rc = ulvipc_listen(m, ULVIPC_FLAG_BLOCKED, -1);
        log_message(4,
                    "Recv msgid 0x%x, msg_code 0x%x, msg_ver 0x%x,tag 0x%llx\nmsg_size8 %d, usr_reason 0x%x, "
                    "sys_reason 0x%x, retval 0x%x\n",
                    m->msg_id, m->msg_code, m->msg_ver, static_cast<unsigned long long>(m->msg_tag),
                    m->msg_size8, static_cast<unsigned>(m->usr_reason), static_cast<unsigned>(m->sys_reason),
                    static_cast<unsigned>(rc));
        // A primary notice is acknowledged with status 0 here; it is not queued and leaves the
        // error count alone.
        if (rc == 0 && m->sys_reason == ULVIPC_PRIMARY) {
            ulvipc_reply(m->msg_id, 0, nullptr, 0);
            qor_free(e, sizeof(*e));
            continue;
        }
        // Must run before the sys_reason test below, or an injected failure would be queued as a
        // good request.
        if (rc == 0)
            apply_inject_fail(m);
        if (rc == 0 && m->sys_reason == 0) {
            if (!sender_allowed(loop->check, m)) {
                log_message(2, "Refused request msg_code 0x%x from node %d pid %d\n", m->msg_code,
                            static_cast<int>(m->msg_src_nid), static_cast<int>(m->msg_src_pid));
                ulvipc_reply(m->msg_id, TE_AUTH_ERR, nullptr, 0);
                qor_free(e, sizeof(*e));
                continue;
            }
            enqueue(loop->msgs, e);
            // Only a queued request clears the count, so errors add up across refused requests and
            // primary notices. The panic comes on error number SVR_MAX_RECV_ERRORS + 1.
            errors = 0;
            continue;
        }
        log_message(1, "Error in received message : %d, %d\n", rc, m->sys_reason);
        if (++errors > SVR_MAX_RECV_ERRORS)
            qor_panic("message processor: too many errors\n");
        // With a failed listen there is no received message to answer.
        if (rc == 0)
            ulvipc_reply(m->msg_id, 1, nullptr, 0);
        qor_free(e, sizeof(*e));
    }
}

msg_elem_t *take_head(messages_t *q)
{
    qor::mutex_guard g(&q->lock);
    // The head is tested again after each wake-up, since a condition wait can return with the
    // queue still empty.
    while (q->head == nullptr) {
        log_message(4, "sleeping waiting for message: %p\n", static_cast<void *>(q));
        qor_cv_wait(&q->cv, &q->lock);
        log_message(4, "woke up waiting for message: %p\n", static_cast<void *>(q));
    }
    msg_elem_t *elem = q->head;
    q->head = elem->next;
    // Without this reset, the next enqueue would link its element behind one that the processor
    // has already freed.
    if (q->head == nullptr)
        q->tail = nullptr;
    return elem;
}

/* The next request.  A message that claims to be a reply is a sender's
 * fault, not the server's: it is refused (when it still awaits an answer)
 * and dropped. */
msg_elem_t *get_next_message(messages_t *q)
{
    for (;;) {
        msg_elem_t *elem = take_head(q);
        const ulvipc_msg_t *m = &elem->msg;
        if (!(m->msg_code & ULVIPC_REPLY))
            return elem;
        log_message(1, "Refused request with the reply bit: msg_code 0x%x from node %d pid %d\n", m->msg_code,
                    static_cast<int>(m->msg_src_nid), static_cast<int>(m->msg_src_pid));
        ulvipc_reply(m->msg_id, ULVIPC_BADARG, nullptr, 0);
        qor_free(elem, sizeof(*elem));
    }
}

void queue_notice()
{
    // Prints at most one notice per 60 seconds. After a notice at 1000, a call at 1059 is silent
    // and one at 1060 prints. A clock set back to 990 also prints and restarts the interval from
    // there, rather than staying silent until the old time is reached again.
    int64_t now = qor_get_time();
    if (now - last_queue_notice < queue_notice_secs && now >= last_queue_notice)
        return;
    last_queue_notice = now;
    qor_print("Queueing mcall request for later processing due to all threads in use\n");
}

/* The server loop's callback of a management-call server: a private copy
 * of the request goes to the pool, so the processor goes on at once. */
void mcall_process_svr_all(ulvipc_msg_t *msg, void *data, void *arg)
{
    // The one template made at server start; it supplies the callback, its argument, the pool and
    // the running order number.
    mcall_process_req_t *tmpl = static_cast<mcall_process_req_t *>(arg);
    mcall_process_req_t *req = static_cast<mcall_process_req_t *>(get_memory(sizeof(*req)));
    // The copies are needed because message_processor frees its element and data before taking the
    // next request, possibly while a pool thread is still working on this one.
    req->msg = static_cast<ulvipc_msg_t *>(get_memoryn(sizeof(ulvipc_msg_t)));
    *req->msg = *msg;
    if (msg->msg_size8 > 0) {
        req->buf = get_memoryn(msg->msg_size8 * 8);
        memcpy(req->buf, data, static_cast<size_t>(msg->msg_size8) * 8);
    }
    req->cb = tmpl->cb;
    req->cb_arg = tmpl->cb_arg;
    req->thdpool = tmpl->thdpool;
    // Requests are numbered from 0 in queue order. Only the processor thread runs this, so the
    // counter needs no lock.
    req->order = tmpl->order++;

    // This decides only whether to print; the request is dispatched either way.
    if (qor_thdpool_all_busy(req->thdpool))
        queue_notice();
    if (qor_thdpool_dispatch(req->thdpool, mcall_process_request, req) == TE_FAIL)
        qor_panic("Failed to dispatch a thread to handle PR messages.\n");
}

} // namespace

extern "C" {

int message_processor(void *p)
{
    msg_processing_info_t *info = static_cast<msg_processing_info_t *>(p);
    (void)get_ph();
    msg_elem_t *elem = nullptr;
    void *buf = nullptr;
    for (;;) {
        // The previous request is released only here, so its descriptor and data stay valid for
        // the whole callback. The data goes first because its size is read from the element. A
        // callback must therefore leave msg_size8 unchanged, and must copy whatever it wants to
        // keep.
        if (elem != nullptr) {
            if (buf != nullptr)
                qor_free(buf, static_cast<size_t>(elem->msg.msg_size8) * 8);
            qor_free(elem, sizeof(*elem));
        }
        elem = get_next_message(info->msgs);
        ulvipc_msg_t *m = &elem->msg;
        // msg_size8 counts 8-byte units, so 3 means 24 bytes. The buffer descriptor takes the
        // count in units, while the read returns bytes and is compared with len.
        int len = m->msg_size8 * 8;
        buf = nullptr;
        ulvipc_buff_t rb = {0, 0};
        ulvipc_buff_t *req = nullptr;
        // A request without data is still read, with no buffer, and then has to return 0 to reach
        // the callback.
        if (m->msg_size8 > 0) {
            buf = qor_alloc(static_cast<size_t>(len), 1, 0);
            rb = {addr(buf), static_cast<qor_u64>(m->msg_size8)};
            req = &rb;
            QOR_ASSERT(req->msg_buff != 0);
        }
        int retval = ulvipc_read_request(m->msg_id, req, req != nullptr ? 1 : 0);
        if (retval == len) {
            info->cb(m, buf, info->arg);
            continue;
        }
        /* The sender waits without a time-out: never leave it hanging. */
        log_message(3, "Error from ulvipc_read_request: 0x%x\n", static_cast<unsigned>(retval));
        ulvipc_reply(m->msg_id, TE_FAIL, nullptr, 0);
    }
}

void start_server(svr_msg_cb cb)
{
    start_server_arg(cb, nullptr);
}

void start_server_arg(svr_msg_cb cb, void *arg)
{
    start_server_checked(cb, arg, nullptr);
}

void start_server_checked(svr_msg_cb cb, void *arg, const svr_sender_check_t *check)
{
    messages_t *q = static_cast<messages_t *>(get_memory(sizeof(*q)));
    // The queue's condition variable and lock must be ready before the processor thread starts, as
    // it waits on them at once.
    qor_cv_init(&q->cv);
    qor_mutex_init(&q->lock);
    msg_processing_info_t *info = static_cast<msg_processing_info_t *>(get_memory(sizeof(*info)));
    info->msgs = q;
    info->cb = cb;
    info->arg = arg;
    // A result of 0 means that no thread was created.
    if (qor_thread_create(message_processor, info) == 0)
        qor_panic("Could not create thread\n");

    svr_loop *loop = static_cast<svr_loop *>(get_memory(sizeof(*loop)));
    loop->msgs = q;
    // Copied, so the caller's structure need not outlive this call; whatever ssc_arg points to
    // must.
    if (check != nullptr)
        loop->check = *check;
    message_gobbler(loop);
}

void mcall_process_request(void *p)
{
    mcall_process_req_t *req = static_cast<mcall_process_req_t *>(p);
    // The callback gets the address of the buffer pointer and may clear it to keep the data. A
    // buffer left there is freed with the size taken from msg_size8.
    req->cb(req->msg, req->order, &req->buf, req->cb_arg);
    // When a destructor is installed the pool disposes of the request, and doing it here too would
    // free it twice.
    if (!qor_thdpool_disp_dtor_is_set(req->thdpool))
        mcall_process_request_dtor(req);
}

void mcall_process_request_ctor(void *p)
{
    mcall_process_req_t *req = static_cast<mcall_process_req_t *>(p);
    if (req->buf != nullptr)
        memcpy(&req->context, req->buf, sizeof(req->context));
}

// Frees the data before the descriptor, because the data's size comes from the descriptor.
void mcall_process_request_dtor(void *p)
{
    mcall_process_req_t *req = static_cast<mcall_process_req_t *>(p);
    if (req->buf != nullptr)
        qor_free(req->buf, static_cast<size_t>(req->msg->msg_size8) * 8);
    qor_free(req->msg, sizeof(*req->msg));
    qor_free(req, sizeof(*req));
}

void mcall_start_server(const char *svr_name, int retry_becoming_server, int maxthreads, mcall_msg_cb cb,
                        void *arg, qor_thdpool_t **thd_pool, mcall_svr_ctx_t *ctx)
{
    mcall_start_server_checked(svr_name, retry_becoming_server, maxthreads, cb, arg, thd_pool, ctx, nullptr);
}

void mcall_start_server_checked(const char *svr_name, int retry_becoming_server, int maxthreads,
                                mcall_msg_cb cb, void *arg, qor_thdpool_t **thd_pool, mcall_svr_ctx_t *ctx,
                                const svr_sender_check_t *check)
{
    ulvipc_phandle_t ph = 0;
    int rc = ulvipc_get_phandle(svr_name, &ph);
    // If the handle cannot be had, the server either panics or, when retry_becoming_server is set,
    // waits in return_when_primary until it can take the name.
    if (rc != 0) {
        if (!retry_becoming_server)
            qor_panic("Unable to get %s process handle:\n0x%x (%s)", svr_name, static_cast<unsigned>(rc),
                      findtext(texlat, rc));
        rc = return_when_primary(svr_name, &ph, nullptr);
        if (rc != 0)
            qor_panic("mcall server: could not become primary : %d.", rc);
    }
    rc = ulvipc_set_limit(ph, MCALL_IPC_LIMIT, MCALL_IPC_LIMIT);
    // Not fatal: the server goes on with the limit it has.
    if (rc != 0)
        qor_print("Unable to set IPC limit to %d due to error %d, will be left at default\n", MCALL_IPC_LIMIT,
                  rc);

    qor_thdpool_t *pool = qor_thdpool_create(1, maxthreads, 1, 0, -1, "mcall_handler", nullptr, nullptr);
    // The constructor and destructor are installed only for a caller that asks for the pool.
    // Otherwise mcall_process_request frees each request itself.
    if (thd_pool != nullptr) {
        qor_thdpool_init(pool, mcall_process_request_ctor, mcall_process_request_dtor);
        *thd_pool = pool;
    }
    // Set before the server loop starts, since that call does not return. The release store pairs
    // with the acquire load in mcall_server_is_ready, so a thread that sees true also sees the
    // pool pointer stored above.
    if (ctx != nullptr)
        __atomic_store_n(&ctx->msc_thdpool_ready, true, __ATOMIC_RELEASE);

    // Must live as long as the server, because every request is filled in from it.
    mcall_process_req_t *tmpl = static_cast<mcall_process_req_t *>(get_memory(sizeof(*tmpl)));
    tmpl->cb = cb;
    tmpl->cb_arg = arg;
    tmpl->thdpool = pool;
    tmpl->order = 0;
    start_server_checked(mcall_process_svr_all, tmpl, check);
}

bool mcall_server_is_ready(mcall_svr_ctx_t *ctx)
{
    return __atomic_load_n(&ctx->msc_thdpool_ready, __ATOMIC_ACQUIRE);
}

int return_when_primary(const char *name, ulvipc_phandle_t *phandle, int *firsttime)
{
    // The name must be given and must not begin with the reserved character.
    QOR_ASSERT(name && name[0] != SYS_RSVD_CHAR);
    int retval = ulvipc_get_phandle_wait(name, phandle);
    QOR_ASSERT(retval == ULVIPC_OK);
    if (firsttime != nullptr)
        *firsttime = 1;
    return retval;
}

} // extern "C"
