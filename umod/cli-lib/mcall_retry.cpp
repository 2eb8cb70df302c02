/*
 * The call entry points: qorcall and the retrying variants.  A retry sends
 * the original request again: the buffer holds the previous reply by then
 * (and may have grown), so the request is kept aside and copied back
 * before each further call.
 */
#include <stdlib.h>
#include <string.h>

#include "cli_internal.h"
#include "qor_mcall.h"
#include "qor_print.h"
#include "qor_status.h"

namespace {

constexpr int QFULL_ROUNDS = 6;

/* A copy of the request in *m, for sending it again. */
class saved_request {
public:
    explicit saved_request(const mcall_t *m) : size_(m->mc_size), copy_(nullptr)
    {
        QOR_ASSERT(m->mc_bufsize >= m->mc_size);
        copy_ = malloc(size_);
        QOR_ASSERT(copy_ != NULL);
        memcpy(copy_, m, size_);
    }
    ~saved_request() { free(copy_); }
    saved_request(const saved_request &) = delete;
    saved_request &operator=(const saved_request &) = delete;

    /* The request back into the buffer, which keeps its own size. */
    void restore(mcall_t *m) const
    {
        qor_u32 bufsize = m->mc_bufsize;
        memcpy(m, copy_, size_);
        m->mc_bufsize = bufsize;
    }

private:
    size_t size_;
    void *copy_;
};

/* Up to retry_cnt calls (one when 0), sleeping between two calls; every
 * call but the very first of a retrying function resends the request. */
status_t call_rounds(mcall_t **m, qor_u32 retry_cnt, time_t retry_slp_time, const saved_request &req,
                     bool resend_first)
{
    qor_u32 calls = retry_cnt ? retry_cnt : 1;
    status_t status = TE_PASS;
    for (qor_u32 i = 0; i < calls; i++) {
        if (i > 0)
            cli_sleep(retry_slp_time);
        if (i > 0 || resend_first)
            req.restore(*m);
        status = qorcall(m);
        if (status == TE_PASS || status == TE_INVALID)
            break;
    }
    return status;
}

} // namespace

extern "C" status_t qorcall(mcall_t **hdr)
{
    QOR_ASSERT(hdr != NULL && *hdr != NULL);
    return qormcall(hdr);
}

extern "C" status_t qorcall_retry(mcall_t **m, qor_u32 retry_cnt, time_t retry_slp_time)
{
    QOR_ASSERT(m != NULL && *m != NULL);
    saved_request req(*m);
    return call_rounds(m, retry_cnt, retry_slp_time, req, false);
}

extern "C" status_t qorcall_rty_ulvipc_qfull(mcall_t **m, qor_u32 retry_cnt, time_t retry_slp_time)
{
    QOR_ASSERT(m != NULL && *m != NULL);
    saved_request req(*m);
    status_t status = TE_PASS;
    for (int round = 0; round < QFULL_ROUNDS; round++) {
        status = call_rounds(m, retry_cnt, retry_slp_time, req, round > 0);
        if (status != ULVIPC_QUEUE_FULL)
            break;
    }
    return status;
}
