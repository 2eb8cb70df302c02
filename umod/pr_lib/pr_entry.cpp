/*
 * Entries: reads, writes and deletes inside a transaction or by table
 * name in one implicit transaction, and the key walk's two calls.
 *
 * A reply is copied out bounded by its own field as well as by the
 * caller's room: a value length above 65536 or a key length above 1024
 * cannot come from a sound kernel and is a failed exchange (PR_EIO).
 */
#include <stdlib.h>
#include <string.h>

#include "pr_impl.h"
#include "qor_comm_memory.h"

namespace {

void check_key(qor_u32 keylen)
{
    if (keylen > PR_MAX_KEY_LEN)
        qor_panic("key length too long");
}

void check_value(qor_u32 valuelen)
{
    if (valuelen > PR_MAX_VALUE_LEN)
        qor_panic("value length too long");
}

/* Copies the value of a read reply: min(room, length) bytes; *valuelen
 * becomes the value's whole length. */
pr_error_t copy_value(const pr_read_value_reply_t *rep, void *value, qor_u32 *valuelen)
{
    if (rep->valuelen > PR_MAX_VALUE_LEN)
        return PR_EIO;
    qor_u32 n = rep->valuelen < *valuelen ? rep->valuelen : *valuelen;
    if (n > 0)
        memcpy(value, rep->value, n);
    *valuelen = rep->valuelen;
    return PR_SUCCESS;
}

/* A read of one value: the request is filled by the caller. */
pr_error_t read_reply(void *req, void *value, qor_u32 *valuelen)
{
    pr_error_t err = pr::ioctl_exchange(req);
    if (err == PR_SUCCESS)
        err = copy_value(static_cast<pr_read_value_reply_t *>(req), value, valuelen);
    ioctl_free(&req);
    return err;
}

pr_read_value_req_t *keyed(ioctl_enum_t cmd, qor_u32 size, pr_transid transid, pr_tableid tableid,
                           const void *key, qor_u32 keylen)
{
    auto *req = static_cast<pr_read_value_req_t *>(pr::ioctl_buffer(cmd, size));
    req->transid = transid;
    req->tableid = tableid;
    req->keylen = keylen;
    if (keylen > 0)
        memcpy(req->key, key, keylen);
    return req;
}

/* Fills the value of a set request and sends it. */
pr_error_t send_set(void *req, qor_u32 *valuelen_field, qor_u8 *value_field, const void *value,
                    qor_u32 valuelen)
{
    *valuelen_field = valuelen;
    if (valuelen > 0)
        memcpy(value_field, value, valuelen);
    return pr::ioctl_status(req);
}

/* A by-name request: the name cut to 254 characters, flags and key (the
 * read and the set share this prefix). */
pr_read_value_table_req_t *named(ioctl_enum_t cmd, qor_u32 size, const char *table_name, int flags,
                                 const void *key, qor_u32 keylen)
{
    auto *req = static_cast<pr_read_value_table_req_t *>(pr::ioctl_buffer(cmd, size));
    pr::copy_name(req->table_name, table_name);
    req->flags = flags;
    req->keylen = keylen;
    if (keylen > 0)
        memcpy(req->key, key, keylen);
    return req;
}

} // namespace

extern "C" {

pr_error_t pr_read_value(pr_transid transid, pr_tableid tableid, const void *key, qor_u32 keylen, void *value,
                         qor_u32 *valuelen)
{
    check_key(keylen);
    return read_reply(keyed(PRCMD_READ_VALUE, PR_READ_VALUE_SIZE, transid, tableid, key, keylen), value,
                      valuelen);
}

pr_error_t pr_key_exists(pr_transid transid, pr_tableid tableid, const void *key, qor_u32 keylen, int *exists)
{
    void *scratch = get_memoryn(PR_MAX_VALUE_LEN);
    qor_u32 len = PR_MAX_VALUE_LEN;
    pr_error_t err = pr_read_value(transid, tableid, key, keylen, scratch, &len);
    qor_free(scratch, PR_MAX_VALUE_LEN);
    *exists = err == PR_SUCCESS;
    return err == PR_INVAL_KEY ? PR_SUCCESS : err;
}

pr_error_t pr_reset_key_ctr(pr_transid transid, pr_tableid tableid)
{
    auto *req =
        static_cast<pr_reset_key_ctr_req_t *>(pr::ioctl_buffer(PRCMD_RESET_KEY_CTR, PR_RESET_KEY_CTR_SIZE));
    req->transid = transid;
    req->tableid = tableid;
    return pr::ioctl_status(req);
}

pr_error_t pr_read_next_key(pr_transid transid, pr_tableid tableid, void *key, qor_u32 *keylen)
{
    auto *req =
        static_cast<pr_read_next_key_req_t *>(pr::ioctl_buffer(PRCMD_READ_NEXT_KEY, PR_READ_NEXT_KEY_SIZE));
    req->transid = transid;
    req->tableid = tableid;
    pr_error_t err = pr::ioctl_exchange(req);
    if (err == PR_SUCCESS) {
        auto *rep = reinterpret_cast<pr_read_next_key_reply_t *>(req);
        if (rep->keylen > PR_MAX_KEY_LEN) {
            err = PR_EIO;
        } else {
            memcpy(key, rep->key, rep->keylen);
            *keylen = rep->keylen;
        }
    }
    ioctl_free(&req);
    return err;
}

pr_error_t pr_set_entry(pr_transid transid, pr_tableid tableid, const void *key, qor_u32 keylen,
                        const void *value, qor_u32 valuelen)
{
    check_key(keylen);
    check_value(valuelen);
    auto *req = reinterpret_cast<pr_set_entry_req_t *>(
        keyed(PRCMD_SET_ENTRY, PR_SET_ENTRY_SIZE, transid, tableid, key, keylen));
    return send_set(req, &req->valuelen, req->value, value, valuelen);
}

pr_error_t pr_remove_entry(pr_transid transid, pr_tableid tableid, const void *key, qor_u32 keylen)
{
    check_key(keylen);
    return pr::ioctl_status(keyed(PRCMD_REMOVE_ENTRY, PR_REMOVE_ENTRY_SIZE, transid, tableid, key, keylen));
}

pr_error_t pr_read_value_table(const char *table_name, int flags, const void *key, qor_u32 keylen,
                               void *value, qor_u32 *valuelen)
{
    check_key(keylen);
    return read_reply(named(PRCMD_READ_VALUE_TABLE, PR_READ_VALUE_TABLE_SIZE, table_name, flags, key, keylen),
                      value, valuelen);
}

pr_error_t pr_set_entry_table(const char *table_name, int flags, const void *key, qor_u32 keylen,
                              const void *value, qor_u32 valuelen)
{
    check_key(keylen);
    check_value(valuelen);
    auto *req = reinterpret_cast<pr_set_entry_table_req_t *>(
        named(PRCMD_SET_ENTRY_TABLE, PR_SET_ENTRY_TABLE_SIZE, table_name, flags, key, keylen));
    return send_set(req, &req->valuelen, req->value, value, valuelen);
}

pr_error_t pr_remove_entry_table(const char *table_name, const void *key, qor_u32 keylen, int flags)
{
    check_key(keylen);
    auto *req = static_cast<pr_remove_entry_table_req_t *>(
        pr::ioctl_buffer(PRCMD_REMOVE_ENTRY_TABLE, PR_REMOVE_ENTRY_TABLE_SIZE));
    pr::copy_name(req->table_name, table_name);
    req->keylen = keylen;
    if (keylen > 0)
        memcpy(req->key, key, keylen);
    req->flags = flags;
    return pr::ioctl_status(req);
}

} // extern "C"
