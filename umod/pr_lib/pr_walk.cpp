/*
 * Walks over every entry of a table: within a started transaction, or by
 * name with its own lookup, transaction and release.
 *
 * A walk by name that fails part-way rolls its transaction back, so that
 * the changes its callbacks made to the table so far are not kept while
 * the walk reports failure; a finished walk, or one a callback stopped,
 * commits.
 */
#include "pr_impl.h"

namespace {

/* A read failure of the walk, printed with its text. */
pr_error_t walk_failed(const char *what, pr_error_t err)
{
    qor_print("%s failed with %s\n", what, pr_err_to_string(err));
    return err;
}

pr_error_t walk(pr_tableid *tableid, pr_transid *transid, pr_iterate_cb_t cb, void *arg, void *value)
{
    pr_error_t err = pr_reset_key_ctr(*transid, *tableid);
    if (err != PR_SUCCESS)
        return err;
    qor_u8 key[PR_MAX_KEY_LEN];
    for (;;) {
        qor_u32 keylen = 0;
        err = pr_read_next_key(*transid, *tableid, key, &keylen);
        if (err == PR_NO_MORE_KEYS)
            return PR_SUCCESS;
        if (err != PR_SUCCESS)
            return walk_failed("read_next_key", err);
        qor_u32 valuelen = PR_MAX_VALUE_LEN;
        err = pr_read_value(*transid, *tableid, key, keylen, value, &valuelen);
        if (err != PR_SUCCESS)
            return walk_failed("read_value", err);
        pr_keyvalue_t kv = {tableid, transid, keylen, valuelen, key, value};
        if (cb(&kv, arg) != 0)
            return PR_SUCCESS;
    }
}

} // namespace

extern "C" {

pr_error_t pr_iterate_open_table(pr_tableid *tableid, pr_transid *transid, pr_iterate_cb_t cb, void *arg)
{
    void *value = qor_alloc(PR_MAX_VALUE_LEN, 1, 1);
    pr_error_t err = walk(tableid, transid, cb, arg, value);
    qor_free(value, PR_MAX_VALUE_LEN);
    return err;
}

pr_error_t pr_iterate_table(const char *tablename, int mode, pr_iterate_cb_t cb, void *arg)
{
    int flags;
    if (mode == PR_MODE_RW)
        flags = PRFLG_CREATE | PRFLG_REPLICATE;
    else if (mode == PR_MODE_RO)
        flags = 0;
    else
        return PR_FAIL;
    pr_tableid tableid;
    pr_error_t err = pr_lookup_table(tablename, flags, &tableid);
    if (err != PR_SUCCESS)
        return mode == PR_MODE_RO && err == PR_INVAL_NAME ? PR_SUCCESS : err;
    pr_transid transid;
    err = pr_start_trans(&tableid, 1, mode, &transid);
    if (err == PR_SUCCESS) {
        err = pr_iterate_open_table(&tableid, &transid, cb, arg);
        if (err == PR_SUCCESS)
            err = pr_commit_trans(transid);
        else
            (void)pr_rollback_trans(transid);
    }
    (void)pr_release_table(tableid);
    return err;
}

} // extern "C"
