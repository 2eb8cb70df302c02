/*
 * One-call wrappers: wait for a ready repository, then read, write or
 * remove one entry by table name and text key.  Failures are reported as
 * debug text events; the result is 1 on success and 0 otherwise, with
 * the repository's result in *pr_err.
 */
#include <string.h>

#include "em_components.h"
#include "em_text.h"
#include "evt_types.h"
#include "pr_impl.h"
#include "qor_comm_memory.h"
#include "qor_pr_client.h"

#define pr_post(...)                                                                                        \
    evt_comp_printf(EVT_SEV_DEBUG, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, COMP_UNDEFINED, 0, COMP_UNDEFINED, 0, \
                    __VA_ARGS__)

namespace {

/* A wrapper's name and the name of its change step, for its texts
 * "<wrapper>: <step>: table %s: key %s -- %s\n". */
struct step_texts {
    const char *wrapper;
    const char *change;
};

const step_texts write_texts = {"pr_wrapper_write", "pr_set_entry"};
const step_texts remove_texts = {"pr_wrapper_remove", "pr_remove_entry"};

/* The change inside the transaction: a store or a delete. */
struct change {
    const void *value;
    int valuelen;
    bool remove;
    int dont_log_invalid;
};

void post_step(const step_texts &t, const char *step, const char *table, const char *key, pr_error_t err)
{
    pr_post("%s: %s: table %s: key %s -- %s\n", t.wrapper, step, table, key, pr_err_to_string(err));
}

void post_wait(const char *wrapper, const char *table, const char *key, int state)
{
    pr_post("%s: pr_wait_ready: table %s: key %s -- state is %i, expecting %i or %i\n", wrapper, table, key,
            state, PR_STATE_ON_IDE, PR_STATE_ON_ADMIN_VOL);
}

pr_error_t apply(const change &c, pr_transid transid, pr_tableid tableid, const char *key)
{
    qor_u32 keylen = (qor_u32)strlen(key);
    if (c.remove)
        return pr_remove_entry(transid, tableid, key, keylen);
    return pr_set_entry(transid, tableid, key, keylen, c.value, (qor_u32)c.valuelen);
}

/* Lookup, transaction, change, commit, release; the first failure is
 * recorded and skips the steps after it, a failed commit or release
 * replaces it.  1 when nothing failed. */
int wrap_change(const step_texts &t, const char *table, const char *key, const change &c, pr_error_t *pr_err)
{
    int state = 0;
    if (!pr_wait_ready(&state)) {
        post_wait(t.wrapper, table, key, state);
        if (pr_err != nullptr)
            *pr_err = PR_FAIL;
        return 0;
    }
    pr_error_t recorded = PR_SUCCESS;
    pr_tableid tableid;
    pr_error_t err = pr_lookup_table(table, PRFLG_CREATE | PRFLG_REPLICATE, &tableid);
    if (err != PR_SUCCESS) {
        post_step(t, "pr_lookup_table", table, key, err);
        recorded = err;
    } else {
        pr_transid transid;
        err = pr_start_trans(&tableid, 1, PR_MODE_RW, &transid);
        if (err != PR_SUCCESS) {
            post_step(t, "pr_start_trans", table, key, err);
            recorded = err;
        } else {
            err = apply(c, transid, tableid, key);
            if (err != PR_SUCCESS) {
                if (!(c.remove && err == PR_INVAL_KEY && c.dont_log_invalid))
                    post_step(t, t.change, table, key, err);
                recorded = err;
            }
            if ((err = pr_commit_trans(transid)) != PR_SUCCESS) {
                post_step(t, "pr_commit_trans", table, key, err);
                recorded = err;
            }
        }
        if ((err = pr_release_table(tableid)) != PR_SUCCESS) {
            post_step(t, "pr_release_table", table, key, err);
            recorded = err;
        }
    }
    if (recorded == PR_SUCCESS)
        return 1;
    if (pr_err != nullptr)
        *pr_err = recorded;
    return 0;
}

} // namespace

extern "C" {

int pr_wrapper_read(const char *table, const char *key, int buffer_size, void *buffer, int dont_log_invalid,
                    pr_error_t *pr_err)
{
    int state = 0;
    if (!pr_wait_ready(&state)) {
        post_wait("pr_wrapper_read", table, key, state);
        if (pr_err != nullptr)
            *pr_err = PR_FAIL;
        return 0;
    }
    void *value = get_memoryn(PR_MAX_VALUE_LEN);
    qor_u32 len = PR_MAX_VALUE_LEN;
    pr_error_t err = pr_read_value_table(table, 0, key, (qor_u32)strlen(key), value, &len);
    if (pr_err != nullptr)
        *pr_err = err;
    int ok = 0;
    if (err == PR_SUCCESS) {
        if (buffer_size >= 0 && len <= (qor_u32)buffer_size) {
            memcpy(buffer, value, len);
            ok = 1;
        } else {
            pr_post(
                "pr_wrapper_read: : table %s: key %s -- not enough buffer space, allocated: %i needed: %i\n",
                table, key, buffer_size, (int)len);
        }
    } else if (!(dont_log_invalid && (err == PR_INVAL_NAME || err == PR_INVAL_KEY))) {
        pr_post("pr_wrapper_read: pr_read_value: table %s: key %s -- %s\n", table, key,
                pr_err_to_string(err));
    }
    qor_free(value, PR_MAX_VALUE_LEN);
    return ok;
}

int pr_wrapper_write(const char *table, const char *key, int buffer_size, const void *buffer,
                     pr_error_t *pr_err)
{
    return wrap_change(write_texts, table, key, {buffer, buffer_size, false, 0}, pr_err);
}

int pr_wrapper_remove(const char *table, const char *key, int dont_log_invalid, pr_error_t *pr_err)
{
    return wrap_change(remove_texts, table, key, {nullptr, 0, true, dont_log_invalid}, pr_err);
}

} // extern "C"
