/*
 * The repository server's file store: each call builds its message,
 * queues it (pr_dispatch) and reads the server's reply.
 *
 * Replies are outside input.  A reply shorter than its record, or a read
 * reply whose count exceeds the data that arrived, is a failed exchange:
 * it is printed and answered PR_EIO.  A read copies min(asked, count,
 * bytes received - 16).  Names longer than 254 characters are refused
 * with PR_INVAL_NAME before anything is sent.
 */
#include <stdlib.h>
#include <string.h>

#include "pr_impl.h"
#include "qor_pr_client.h"

namespace {

/* A delivered reply: the buffer from the worker and its length. */
struct reply {
    void *buf = nullptr;
    int len = 0;
    reply() = default;
    reply(const reply &) = delete;
    reply &operator=(const reply &) = delete;
    ~reply()
    {
        if (buf != nullptr)
            free(buf);
    }
};

bool reply_holds(const reply &r, qor_u32 msgcode, size_t need)
{
    if ((size_t)r.len >= need)
        return true;
    qor_print("PR client: reply to message %u holds %d bytes, expected %zu\n",
              (unsigned)(msgcode - PRCMD_LOOKUP_TABLE), r.len, need);
    return false;
}

/* Queues one message; PR_EIO when it was not delivered or its reply is
 * shorter than `need`, else the reply's error. */
pr_error_t exchange(void *msg, int msglen, qor_u32 msgcode, size_t need, reply *r)
{
    int err = pr_dispatch(msg, msglen, msgcode, &r->buf, &r->len);
    if (err != 0 || !reply_holds(*r, msgcode, need))
        return PR_EIO;
    pr_error_t result;
    memcpy(&result, r->buf, sizeof(result));
    return result;
}

template <typename M>
pr_error_t status_call(M *msg, qor_u32 msgcode)
{
    reply r;
    return exchange(msg, (int)sizeof(*msg), msgcode, sizeof(pr_file_msg_reply_t), &r);
}

pr_error_t one_name(const char *filename, qor_u32 msgcode)
{
    if (!pr::name_fits(filename))
        return PR_INVAL_NAME;
    pr_fname_msg_t m;
    pr::copy_name(m.fname, filename);
    return status_call(&m, msgcode);
}

pr_error_t two_names(const char *old_fname, const char *new_fname, qor_u32 msgcode)
{
    if (!pr::name_fits(old_fname) || !pr::name_fits(new_fname))
        return PR_INVAL_NAME;
    pr_copy_file_msg_t m;
    pr::copy_name(m.old_fname, old_fname);
    pr::copy_name(m.new_fname, new_fname);
    return status_call(&m, msgcode);
}

/* The write and the append: the record, then count bytes of data. */
pr_error_t pr_int_write_file(const char *filename, const void *buf, qor_u32 *count, qor_u32 pos, int append,
                             int sync_when_done, qor_u32 *len)
{
    if (!pr::name_fits(filename))
        return PR_INVAL_NAME;
    size_t msglen = sizeof(pr_write_file_msg_t) + *count;
    auto *m = static_cast<pr_write_file_msg_t *>(qor_alloc(msglen, 1, 1));
    pr::copy_name(m->fname, filename);
    m->append = append;
    m->pos = pos;
    m->count = *count;
    m->sync_when_done = sync_when_done;
    if (*count > 0)
        memcpy(m + 1, buf, *count);
    reply r;
    pr_error_t err = exchange(m, (int)msglen, PRCMD_WRITE_FILE, sizeof(pr_write_file_msg_reply_t), &r);
    qor_free(m, msglen);
    if (err == PR_SUCCESS) {
        auto *rep = static_cast<const pr_write_file_msg_reply_t *>(r.buf);
        *count = rep->count;
        if (len != nullptr)
            *len = rep->len;
    }
    return err;
}

} // namespace

extern "C" {

pr_error_t pr_read_file(const char *filename, void *buf, qor_u32 *count, qor_u32 pos, int *pr_state,
                        node_t *nid)
{
    if (!pr::name_fits(filename))
        return PR_INVAL_NAME;
    pr_read_file_msg_t m;
    memset(&m, 0, sizeof(m));
    pr::copy_name(m.fname, filename);
    m.pos = pos;
    m.count = *count;
    reply r;
    pr_error_t err = exchange(&m, (int)sizeof(m), PRCMD_READ_FILE, sizeof(pr_read_file_msg_reply_t), &r);
    if (err != PR_SUCCESS)
        return err;
    auto *rep = static_cast<const pr_read_file_msg_reply_t *>(r.buf);
    size_t arrived = (size_t)r.len - sizeof(*rep);
    if (rep->count > arrived) {
        qor_print("PR client: read reply counts %u bytes, %zu arrived\n", rep->count, arrived);
        return PR_EIO;
    }
    qor_u32 n = rep->count < *count ? rep->count : *count;
    if (buf != nullptr && n > 0)
        memcpy(buf, rep + 1, n);
    *count = n;
    if (pr_state != nullptr)
        *pr_state = rep->pr_state;
    if (nid != nullptr)
        *nid = rep->nid;
    return PR_SUCCESS;
}

pr_error_t pr_write_file(const char *filename, const void *buf, qor_u32 *count, qor_u32 pos,
                         int sync_when_done)
{
    return pr_int_write_file(filename, buf, count, pos, 0, sync_when_done, nullptr);
}

pr_error_t pr_append_file(const char *filename, const void *buf, qor_u32 *count, qor_u32 *len,
                          int sync_when_done)
{
    return pr_int_write_file(filename, buf, count, 0, 1, sync_when_done, len);
}

pr_error_t pr_fsync_file(const char *filename)
{
    return one_name(filename, PRCMD_FSYNC_FILE);
}

pr_error_t pr_remove_file(const char *filename)
{
    return one_name(filename, PRCMD_REMOVE_FILE);
}

pr_error_t pr_copy_file(const char *old_fname, const char *new_fname)
{
    return two_names(old_fname, new_fname, PRCMD_COPY_FILE);
}

pr_error_t pr_rename_file(const char *old_fname, const char *new_fname)
{
    return two_names(old_fname, new_fname, PRCMD_RENAME_FILE);
}

pr_error_t pr_roll_file(const char *filename, int num_files)
{
    if (!pr::name_fits(filename))
        return PR_INVAL_NAME;
    pr_roll_file_msg_t m;
    memset(&m, 0, sizeof(m));
    pr::copy_name(m.fname, filename);
    m.num_files = num_files;
    return status_call(&m, PRCMD_ROLL_FILE);
}

pr_error_t pr_get_length(const char *filename, qor_u32 *len)
{
    if (!pr::name_fits(filename))
        return PR_INVAL_NAME;
    pr_get_length_msg_t m;
    pr::copy_name(m.fname, filename);
    reply r;
    pr_error_t err = exchange(&m, (int)sizeof(m), PRCMD_GET_LENGTH, sizeof(pr_get_length_msg_reply_t), &r);
    if (err == PR_SUCCESS)
        *len = static_cast<const pr_get_length_msg_reply_t *>(r.buf)->len;
    return err;
}

} // extern "C"
