// The update history: one entry appended to the repository table
// "update_history" in one read-write transaction, so that a reader sees a
// whole entry or none of it.
//
// Keys are texts without their NUL; entry N has "time_N" (time_t),
// "package_N", "version_N", "releaseversion_N" (texts with their NUL) and
// "did_pivot_N" (int); "last_id" (int) is the highest N, absent (-1) in a
// table without entries.  Numbers in native byte order.
//
// Retry rules: PR_CANTREPLICATE at lookup or start is the only give-up;
// every other failure waits one second and tries again, or starts over
// from the lookup, so that the entry number is always read afresh.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "csu_msg.h"
#include "update.h"
#include "update_lib.h"
#include "update_lib_seam.h"

static_assert(sizeof(time_t) == 8, "\"time_N\" holds 8 bytes");

namespace {

constexpr int UPD_KEY_LEN = 64;
const char UPD_LAST_ID[] = "last_id";

void upd_pr_sleep(void)
{
    struct timespec ts = {1, 0};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void (*upd_pr_wait)(void) = upd_pr_sleep;

void upd_pr_failure(const char *operation, pr_error_t err)
{
    upd_reported(UPD_E("ERR_PRFAILURE", operation, static_cast<int>(err)));
}

/* The codes after which the ids are no longer good. */
bool upd_pr_stale(pr_error_t err)
{
    return err == PR_INVAL_TABLEID || err == PR_INVAL_TRANSID || err == PR_STALE_TABLEID ||
           err == PR_STALE_TRANSID;
}

void upd_pr_abandon(pr_tableid table, pr_transid transaction)
{
    pr_rollback_trans(transaction);
    pr_release_table(table);
}

/* One entry call, again while it gives PR_EIO: 1 done; 0 failed, with the
 * transaction rolled back and the table released. */
template <typename F>
int upd_entry_call(const char *operation, pr_tableid table, pr_transid transaction, F call)
{
    for (;;) {
        pr_error_t err = call();
        if (err == PR_SUCCESS)
            return 1;
        if (err == PR_EIO) {
            upd_pr_wait();
            continue;
        }
        if (!upd_pr_stale(err))
            upd_pr_failure(operation, err);
        upd_pr_abandon(table, transaction);
        return 0;
    }
}

enum class upd_step { done, again, give_up };

/* Step 1: the table, looked up until it is found. */
upd_step upd_history_lookup(pr_tableid *table)
{
    for (;;) {
        pr_error_t err = pr_lookup_table(UPD_HISTORY_TABLE, UPD_HISTORY_FLAGS, table);
        if (err == PR_SUCCESS)
            return upd_step::done;
        if (err == PR_CANTREPLICATE)
            return upd_step::give_up;
        if (err != PR_EIO)
            upd_pr_failure("pr_lookup_table", err);
        upd_pr_wait();
    }
}

/* Step 2: a read-write transaction on the table alone. */
upd_step upd_history_start(pr_tableid table, pr_transid *transaction)
{
    for (;;) {
        pr_error_t err = pr_start_trans(&table, 1, PR_MODE_RW, transaction);
        if (err == PR_SUCCESS)
            return upd_step::done;
        if (err == PR_TABLE_BUSY || err == PR_EIO) {
            upd_pr_wait();
            continue;
        }
        if (err != PR_INVAL_TABLEID && err != PR_STALE_TABLEID && err != PR_CANTREPLICATE)
            upd_pr_failure("pr_start_trans", err);
        pr_release_table(table);
        return err == PR_CANTREPLICATE ? upd_step::give_up : upd_step::again;
    }
}

/* Step 6: the commit; anything but success leaves nothing open. */
upd_step upd_history_commit(pr_tableid table, pr_transid transaction)
{
    for (;;) {
        pr_error_t err = pr_commit_trans(transaction);
        if (err == PR_SUCCESS)
            return upd_step::done;
        if (err == PR_EIO) {
            upd_pr_wait();
            continue;
        }
        if (!upd_pr_stale(err))
            upd_pr_failure("pr_commit_trans", err);
        upd_pr_abandon(table, transaction);
        return upd_step::again;
    }
}

/* One entry in one transaction: done, again (everything released) or
 * give_up. */
upd_step upd_history_append(const char *pkgname, const char *version, const char *relver, int do_pivot,
                            time_t current_time)
{
    pr_tableid table;
    pr_transid transaction;
    upd_step s = upd_history_lookup(&table);
    if (s != upd_step::done)
        return s;
    s = upd_history_start(table, &transaction);
    if (s != upd_step::done)
        return s;
    int id = 0;
    if (!read_int_key(table, transaction, UPD_LAST_ID, &id) ||
        !add_update_history_entry(table, transaction, current_time, &id, pkgname, version, relver,
                                  do_pivot) ||
        !write_key(table, transaction, UPD_LAST_ID, &id, sizeof id))
        return upd_step::again;
    s = upd_history_commit(table, transaction);
    if (s != upd_step::done)
        return s;
    pr_release_table(table);
    return upd_step::done;
}

int upd_write_text(pr_tableid table, pr_transid transaction, const char *name, int id, const char *text)
{
    char key[UPD_KEY_LEN];
    snprintf(key, sizeof key, "%s_%d", name, id);
    return write_key(table, transaction, key, text, static_cast<qor_u32>(strlen(text) + 1));
}

} // namespace

extern "C" {

void upd_set_pr_wait(void (*wait)(void))
{
    upd_pr_wait = wait != nullptr ? wait : upd_pr_sleep;
}

int upd_history_text_fits(const char *text)
{
    return strlen(text) + 1 <= PR_MAX_VALUE_LEN;
}

int write_key(pr_tableid table, pr_transid transaction, const char *key, const void *value, qor_u32 size)
{
    return upd_entry_call("pr_set_entry", table, transaction, [&] {
        return pr_set_entry(transaction, table, key, static_cast<qor_u32>(strlen(key)), value, size);
    });
}

int read_int_key(pr_tableid table, pr_transid transaction, const char *key, int *value)
{
    return upd_entry_call("pr_read_value", table, transaction, [&] {
        qor_u32 len = sizeof *value;
        pr_error_t err =
            pr_read_value(transaction, table, key, static_cast<qor_u32>(strlen(key)), value, &len);
        if (err != PR_INVAL_KEY)
            return err;
        *value = -1; /* absent */
        return PR_SUCCESS;
    });
}

int add_update_history_entry(pr_tableid table, pr_transid transaction, time_t current_time, int *current_id,
                             const char *pkgname, const char *version, const char *releaseversion,
                             int did_pivot)
{
    int id = ++*current_id;
    char key[UPD_KEY_LEN];
    snprintf(key, sizeof key, "time_%d", id);
    if (!write_key(table, transaction, key, &current_time, sizeof current_time))
        return 0;
    if (!upd_write_text(table, transaction, "package", id, pkgname) ||
        !upd_write_text(table, transaction, "version", id, version) ||
        !upd_write_text(table, transaction, "releaseversion", id, releaseversion))
        return 0;
    snprintf(key, sizeof key, "did_pivot_%d", id);
    return write_key(table, transaction, key, &did_pivot, sizeof did_pivot);
}

int lib_append_pr_entry(const char *pkgname, const char *version, const char *relver, int do_pivot,
                        time_t current_time)
{
    for (;;) {
        upd_step s = upd_history_append(pkgname, version, relver, do_pivot, current_time);
        if (s == upd_step::done)
            return 0;
        if (s == upd_step::give_up)
            return 1;
    }
}

} // extern "C"
