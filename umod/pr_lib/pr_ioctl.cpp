/*
 * The one ioctl exchange behind every table call, and the calls on
 * tables and transactions.  A failed call is reported in the buffer's
 * io_ertxt and comes back as PR_EIO, as does a kernel answer of
 * PR_NO_SVR: callers never see 17.
 *
 * Names are copied into their 255-byte fields bounded: a lookup of a
 * name longer than 254 characters is refused with PR_INVAL_NAME before
 * any ioctl, a create stops the process (a caller's error).
 */
#include <stdio.h>
#include <string.h>

#include "pr_impl.h"

namespace pr {

bool name_fits(const char *name)
{
    // strnlen stops at the field's 255 bytes, so a longer name is never scanned to its end: 254
    // characters count as 254 and pass, 255 or more count as 255 and fail.
    return strnlen(name, PR_NAME_FIELD_LEN) <= PR_MAX_NAME_LEN;
}

void copy_name(char *field, const char *name)
{
    size_t n = strnlen(name, PR_MAX_NAME_LEN);
    memcpy(field, name, n);
    // Zeroing the tail also terminates the name: n is at most 254, so at least one byte is
    // cleared, and a 10-character name is followed by 245 zeros.
    memset(field + n, 0, PR_NAME_FIELD_LEN - n);
}

void *ioctl_buffer(ioctl_enum_t cmd, qor_u32 size)
{
    return ioctl_alloc(cmd, size);
}

pr_error_t ioctl_exchange(void *buf)
{
    iohdr_t *hdr = static_cast<iohdr_t *>(buf);
    int rc = ioctl_call_no_eintr(buf);
    if (rc < 0) {
        // Marks the header itself as failed, so that the one test below covers a call that did not
        // go through as well as a failure the kernel reported.
        hdr->io_status = 1;
        snprintf(hdr->io_ertxt, sizeof(hdr->io_ertxt), "ioctl call failed with %d", rc);
    }
    if (hdr->io_status != 0)
        return PR_EIO;
    pr_error_t err;
    // The reply's err sits at the same offset for every command, so it can be read here without
    // knowing the reply's type.
    memcpy(&err, static_cast<char *>(buf) + PR_REPLY_ERR_OFF, sizeof(err));
    return err == PR_NO_SVR ? PR_EIO : err;
}

pr_error_t ioctl_status(void *buf)
{
    pr_error_t err = ioctl_exchange(buf);
    ioctl_free(&buf);
    return err;
}

} // namespace pr

namespace {

// Request and reply share one buffer, so the results must be copied out before it is freed. On
// failure neither *tableid nor *keys_cnt is written.
pr_error_t lookup_or_create(ioctl_enum_t cmd, const char *tablename, int flags, qor_u32 *keys_cnt,
                            pr_tableid *tableid)
{
    auto *req = static_cast<pr_lookup_table_req_t *>(pr::ioctl_buffer(cmd, PR_LOOKUP_TABLE_SIZE));
    req->flags = flags;
    pr::copy_name(req->table_name, tablename);
    pr_error_t err = pr::ioctl_exchange(req);
    if (err == PR_SUCCESS) {
        auto *rep = reinterpret_cast<pr_lookup_table_reply_t *>(req);
        *tableid = rep->tableid;
        if (keys_cnt != nullptr)
            *keys_cnt = rep->keys_cnt;
    }
    ioctl_free(&req);
    return err;
}

// Remove and release send the same request layout, a table id, and differ only in the command.
pr_error_t table_call(ioctl_enum_t cmd, pr_tableid tableid)
{
    auto *req = static_cast<pr_remove_table_req_t *>(pr::ioctl_buffer(cmd, PR_REMOVE_TABLE_SIZE));
    req->tableid = tableid;
    return pr::ioctl_status(req);
}

pr_error_t trans_call(ioctl_enum_t cmd, pr_transid transid)
{
    auto *req = static_cast<pr_commit_trans_req_t *>(pr::ioctl_buffer(cmd, PR_COMMIT_TRANS_SIZE));
    req->transid = transid;
    return pr::ioctl_status(req);
}

// The pause follows every busy answer, the sixth included, so a table that stays busy costs 6 x
// 200 ms = 1.2 seconds before PR_TABLE_BUSY is returned. pr_start_trans_retry repeats all of this
// on each try: 3 tries make 18 sends.
constexpr int busy_sends = 6;
constexpr qor_u32 busy_sleep_ms = 200;

} // namespace

extern "C" {

pr_error_t pr_lookup_table_keyscnt(const char *tablename, int flags, qor_u32 *keys_cnt, pr_tableid *tableid)
{
    if (!pr::name_fits(tablename))
        return PR_INVAL_NAME;
    return lookup_or_create(PRCMD_LOOKUP_TABLE, tablename, flags, keys_cnt, tableid);
}

pr_error_t pr_lookup_table(const char *tablename, int flags, pr_tableid *tableid)
{
    return pr_lookup_table_keyscnt(tablename, flags, nullptr, tableid);
}

pr_error_t pr_create_table(const char *tablename, int flags, pr_tableid *tableid)
{
    if (!pr::name_fits(tablename))
        qor_panic("Table name too long");
    return lookup_or_create(PRCMD_CREATE_TABLE, tablename, flags, nullptr, tableid);
}

pr_error_t pr_remove_table(pr_tableid tableid)
{
    return table_call(PRCMD_REMOVE_TABLE, tableid);
}

pr_error_t pr_release_table(pr_tableid tableid)
{
    return table_call(PRCMD_RELEASE_TABLE, tableid);
}

pr_error_t pr_start_trans(pr_tableid *tableids, int num_tableids, int mode, pr_transid *transid)
{
    // Must come before the copy loop below, which writes num_tableids ids into the request.
    if (num_tableids > PR_MAX_TABLES)
        qor_panic("Too many tables in transaction");
    auto *req = static_cast<pr_start_trans_req_t *>(pr::ioctl_buffer(PRCMD_START_TRANS, PR_START_TRANS_SIZE));
    req->mode = mode;
    req->num_tableids = num_tableids;
    for (int i = 0; i < num_tableids; i++)
        req->tableids[i] = tableids[i];
    auto *rep = reinterpret_cast<pr_start_trans_reply_t *>(req);
    // Starting as busy lets the loop make its first send; any other answer, success or error, ends
    // it.
    pr_error_t err = PR_TABLE_BUSY;
    for (int send = 0; send < busy_sends && err == PR_TABLE_BUSY; send++) {
        // The same buffer is sent again, so the busy answer of the previous send is cleared first.
        rep->err = PR_SUCCESS;
        err = pr::ioctl_exchange(req);
        if (err == PR_TABLE_BUSY)
            pr::sleep_ms(busy_sleep_ms);
    }
    if (err == PR_SUCCESS)
        *transid = rep->transid;
    ioctl_free(&req);
    return err;
}

pr_error_t pr_commit_trans(pr_transid transid)
{
    return trans_call(PRCMD_COMMIT_TRANS, transid);
}

pr_error_t pr_rollback_trans(pr_transid transid)
{
    return trans_call(PRCMD_ROLLBACK_TRANS, transid);
}

} // extern "C"
