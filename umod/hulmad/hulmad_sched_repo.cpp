/*
 * The scheduler's repository tables: the packed current record of
 * "scheduler_table_v2", the fixed old record of "scheduler_table", the
 * loader thread that builds the task list (converting an old table), and
 * the downgrade call that writes the old format back.
 */
#include "hulmad_sched.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hulmad_mcall.h"
#include "hulmad_sched_emitters.h"
#include "qor_pr.h"
#include "qor_pr_client.h"

namespace {

constexpr int PR_READY = 3;

struct text_field {
    size_t off;
    size_t len;
};

// The eight texts in record order.
const text_field record_texts[8] = {
    {offsetof(sched_task_t, sc_user), SCHED_USER_LEN},
    {offsetof(sched_task_t, sc_filename), SCHED_FILENAME_LEN},
    {offsetof(sched_task_t, sc_minute_sched), SCHED_FIELD_LEN},
    {offsetof(sched_task_t, sc_hour_sched), SCHED_FIELD_LEN},
    {offsetof(sched_task_t, sc_dom_sched), SCHED_FIELD_LEN},
    {offsetof(sched_task_t, sc_month_sched), SCHED_FIELD_LEN},
    {offsetof(sched_task_t, sc_dow_sched), SCHED_FIELD_LEN},
    {offsetof(sched_task_t, sc_name), SCHED_NAME_LEN},
};

const char *text_of(const sched_task_t *t, const text_field &f)
{
    return reinterpret_cast<const char *>(t) + f.off;
}

char *text_of(sched_task_t *t, const text_field &f)
{
    return reinterpret_cast<char *>(t) + f.off;
}

// Each text costs a two-byte length plus its characters without the NUL, so eight empty texts give
// SCHED_PR_FIXED + 16. The sum must match what append_to_sched_pr writes, or the record length
// would be wrong.
size_t calculate_sched_pr_size(const sched_task_t *task)
{
    size_t n = SCHED_PR_FIXED;
    for (const auto &f : record_texts)
        n += 2 + strnlen(text_of(task, f), f.len);
    return n;
}

unsigned char *append_to_sched_pr(unsigned char *p, const char *text, size_t field_len)
{
    qor_u16 len = (qor_u16)strnlen(text, field_len);
    // Copied as bytes because p may be at an odd address after a text of odd length.
    memcpy(p, &len, 2);
    memcpy(p + 2, text, len);
    return p + 2 + len;
}

// Both record formats share this layout, so a change here alters the old format too. Byte 6 is
// written as 0 and not read back.
void flags_to_record(const sched_task_t *t, unsigned char *r)
{
    memcpy(r, &t->sc_id, 4);
    r[4] = t->sc_file;
    r[5] = t->sc_paused;
    r[6] = 0;
    r[7] = t->sc_hidden;
    r[8] = t->sc_no_alert;
    r[9] = t->sc_system_task;
}

void flags_from_record(const unsigned char *r, sched_task_t *t)
{
    memcpy(&t->sc_id, r, 4);
    t->sc_file = r[4];
    t->sc_paused = r[5];
    t->sc_hidden = r[7];
    t->sc_no_alert = r[8];
    t->sc_system_task = r[9];
}

int key_len(const sched_task_t *t)
{
    return (int)strnlen(t->sc_name, SCHED_NAME_LEN);
}

} // namespace

// Returns the record's length, or 0 with nothing written when it does not fit. A length of exactly
// SCHED_PR_MAX is refused too.
size_t convert_sched_to_pr_sched(const sched_task_t *task, unsigned char *record, size_t room)
{
    size_t n = calculate_sched_pr_size(task);
    if (n >= SCHED_PR_MAX || n > room)
        return 0;
    memset(record, 0, SCHED_PR_FIXED);
    flags_to_record(task, record);
    unsigned char *p = record + SCHED_PR_FIXED;
    for (const auto &f : record_texts)
        p = append_to_sched_pr(p, text_of(task, f), f.len);
    return n;
}

// Returns 1 when the record ends before its eight texts do; the task may then be partly filled and
// must be dropped, as read_table does.
int convert_pr_sched_to_sched(const unsigned char *record, size_t length, sched_task_t *task)
{
    memset(task, 0, sizeof *task);
    if (length < SCHED_PR_FIXED)
        return 1;
    flags_from_record(record, task);
    size_t at = SCHED_PR_FIXED;
    for (const auto &f : record_texts) {
        qor_u16 len;
        if (at + 2 > length)
            return 1;
        memcpy(&len, record + at, 2);
        at += 2;
        if (at + len > length)
            return 1;
        // A text too long for its field is cut, and the cleared task supplies the NUL. The
        // position still moves by the full stored length, or the next text would be read from the
        // wrong place.
        size_t copy = len < f.len - 1 ? len : f.len - 1;
        memcpy(text_of(task, f), record + at, copy);
        at += len;
    }
    // Reached only for a complete record, so the id of a damaged one does not affect the numbering
    // of new tasks.
    sched_update_next_id(task->sc_id);
    return 0;
}

// Takes no length: the caller must have checked for OLD_SCHED_PR_LEN bytes. Text i starts at 10 +
// 128 * i, so the hour field, number 3, is at 394.
void old_convert_pr_sched_to_sched(const unsigned char *record, sched_task_t *task)
{
    memset(task, 0, sizeof *task);
    flags_from_record(record, task);
    for (int i = 0; i < 8; ++i) {
        char *dst = text_of(task, record_texts[i]);
        memcpy(dst, record + 10 + 128 * i, 128);
        dst[record_texts[i].len - 1] = '\0';
    }
    sched_update_next_id(task->sc_id);
}

void old_convert_sched_to_pr_sched(const sched_task_t *task, unsigned char *record)
{
    memset(record, 0, OLD_SCHED_PR_LEN);
    flags_to_record(task, record);
    for (int i = 0; i < 8; ++i)
        memcpy(record + 10 + 128 * i, text_of(task, record_texts[i]),
               strnlen(text_of(task, record_texts[i]), 128));
}

int sched_write_to_pr(sched_task_t *task)
{
    // One buffer serves all calls, so two of them must not overlap; save_all_schedules holds
    // sched_mutex around its calls.
    static unsigned char record[SCHED_PR_MAX];
    size_t n = convert_sched_to_pr_sched(task, record, sizeof record);
    if (n == 0)
        return TE_INVALID;
    return pr_set_entry_table(SCHED_TABLE_V2, 7, task->sc_name, (qor_u32)key_len(task), record, (qor_u32)n) ==
                   PR_SUCCESS
               ? 0
               : 1;
}

int sched_remove_pr(sched_task_t *task)
{
    // The key is the name without its NUL, as in sched_write_to_pr. A different length would
    // address another entry.
    return pr_remove_entry_table(SCHED_TABLE_V2, task->sc_name, (qor_u32)key_len(task), 0) == PR_SUCCESS ? 0
                                                                                                         : 1;
}

namespace {

unsigned (*sched_sleep)(unsigned) = sleep;

// Adds one loaded task (step 4 of the loader); sched_mutex held.
void load_task(sched_task_t *task)
{
    // During an upgrade an active task is loaded with pause value 2, which keeps it off the run
    // queue. The value differs from an ordinary pause, so mcall_sched_downgrade can turn it back
    // to 0.
    if (sched_upgrade_ongoing && task->sc_paused == 0)
        task->sc_paused = 2;
    printf("Adding %s to task list\n", task->sc_name);
    add_scheduler_list(task);
    if (task->sc_paused == 0) {
        // A task whose schedule gives no run stays in the task list but is not queued.
        add_priority_t r = add_task_priority_list(task, nullptr);
        if (r.status == TE_PASS)
            task->sc_next_run_time = r.runtime;
    } else if (task->sc_system_task) {
        sched_systask_pause_start = (qor_u32)time(nullptr);
        printf(
            "Resume systasks: sched_init read system task %s as paused and set the task pause start time\n",
            task->sc_name);
    }
    ++num_sched_tasks;
}

// Returns only once the lookup succeeds, however long that takes. The table must be released
// afterwards, which read_table does.
pr_tableid lookup_retrying(const char *table, int flags)
{
    pr_tableid id;
    while (pr_lookup_table(table, flags, &id) != PR_SUCCESS) {
        printf("Failed to lookup scheduler table\n");
        sched_sleep(10);
    }
    return id;
}

// Reads every key of the table; old: fixed 1034-byte records.
void read_table(pr_tableid id, bool old, unsigned char *buf)
{
    pr_transid trans;
    pr_error_t terr = pr_start_trans(&id, 1, 2, &trans);
    // Held over the whole read, so other holders of the mutex see either no loaded task or the
    // full list, and the count matches it.
    qor_mutex_enter(&sched_mutex);
    num_sched_tasks = 0;
    if (terr == PR_SUCCESS && pr_reset_key_ctr(trans, id) == PR_SUCCESS) {
        for (;;) {
            char key[PR_MAX_KEY_LEN];
            qor_u32 keylen = sizeof key;
            if (pr_read_next_key(trans, id, key, &keylen) != PR_SUCCESS)
                break;
            // Set again for each key because the call replaces it with the length of the value
            // read.
            qor_u32 vlen = SCHED_PR_MAX;
            if (pr_read_value(trans, id, key, keylen, buf, &vlen) != PR_SUCCESS)
                continue;
            auto *task = static_cast<sched_task_t *>(calloc(1, sizeof(sched_task_t)));
            bool ok;
            if (old) {
                ok = vlen == OLD_SCHED_PR_LEN;
                if (ok)
                    old_convert_pr_sched_to_sched(buf, task);
                else
                    printf("Skipping scheduler record of %u bytes\n", vlen);
            } else {
                // The length is capped at the buffer size, so parsing cannot run past buf even if
                // a larger value is reported.
                ok = convert_pr_sched_to_sched(buf, vlen < SCHED_PR_MAX ? vlen : SCHED_PR_MAX, task) == 0;
                if (!ok)
                    printf("Dropping truncated scheduler record of %u bytes\n", vlen);
            }
            if (!ok || task->sc_name[0] == '\0') {
                free(task);
                continue;
            }
            load_task(task);
        }
    }
    qor_mutex_exit(&sched_mutex);
    if (terr == PR_SUCCESS)
        pr_commit_trans(trans);
    pr_release_table(id);
}

// Stops at the first failed write. The loader then repeats the whole pass, which writes the same
// keys again.
int save_all_schedules(void)
{
    qor_mutex_enter(&sched_mutex);
    int rc = 0;
    for (sched_task_t *t = sched_info; t != nullptr && rc == 0; t = t->sc_next)
        rc = sched_write_to_pr(t);
    qor_mutex_exit(&sched_mutex);
    return rc;
}

void remove_scheduler_v2_table(void)
{
    pr_tableid id;
    if (pr_lookup_table(SCHED_TABLE_V2, 2, &id) == PR_SUCCESS) {
        pr_remove_table(id);
        pr_release_table(id);
    }
}

void old_build_scheduler_list(unsigned char *buf)
{
    sched_next_id = 0;
    // As long as the old table exists it is the source, so whatever the new table holds is dropped
    // before the conversion.
    remove_scheduler_v2_table();
    read_table(lookup_retrying(SCHED_TABLE_OLD, 3), true, buf);
}

} // namespace

// An existing old table means that a conversion is due or was not finished. It is removed only
// after all tasks are saved in the new format, so a stop before that repeats the conversion at the
// next start and loses no task.
int build_scheduler_list(void *)
{
    auto *buf = static_cast<unsigned char *>(malloc(SCHED_PR_MAX));
    sched_next_id = 0;
    while (pr_get_state() != PR_READY)
        sched_sleep(5);
    pr_tableid id;
    if (pr_lookup_table(SCHED_TABLE_OLD, 2, &id) != PR_SUCCESS) {
        read_table(lookup_retrying(SCHED_TABLE_V2, 7), false, buf);
    } else {
        pr_release_table(id);
        old_build_scheduler_list(buf);
        while (save_all_schedules() != 0)
            sched_sleep(5);
        qor_mutex_enter(&sched_mutex);
        // Also ends when the lookup fails, as the table is then already gone. A failed removal is
        // tried again after five seconds.
        while (pr_lookup_table(SCHED_TABLE_OLD, 2, &id) == PR_SUCCESS) {
            bool removed = pr_remove_table(id) == PR_SUCCESS;
            pr_release_table(id);
            if (removed)
                break;
            sched_sleep(5);
        }
        qor_mutex_exit(&sched_mutex);
    }
    free(buf);
    return 0;
}

// Writes each task in the old format and then removes the new table. The loader prefers an old
// table, so the next start of this code would convert it back. Failures are only printed; the
// result is TE_PASS in any case.
status_t mcall_sched_downgrade(mcall_t **)
{
    unsigned char record[OLD_SCHED_PR_LEN];
    bool written = false;
    qor_mutex_enter(&sched_mutex);
    for (sched_task_t *t = sched_info; t != nullptr; t = t->sc_next) {
        old_convert_sched_to_pr_sched(t, record);
        // Byte 5 is the pause flag. The 2 set by load_task during an upgrade is stored as 0, so
        // the task counts as active again.
        if (record[5] == 2)
            record[5] = 0;
        pr_error_t err =
            pr_set_entry_table(SCHED_TABLE_OLD, 3, t->sc_name, (qor_u32)key_len(t), record, OLD_SCHED_PR_LEN);
        if (err != PR_SUCCESS)
            printf("Failed writing downgraded schedule %s: %s\n", t->sc_name, pr_err_to_string(err));
        else
            written = true;
    }
    // With no record written, as for an empty list, the new table is kept.
    if (written) {
        pr_tableid id;
        if (pr_lookup_table(SCHED_TABLE_V2, 2, &id) == PR_SUCCESS) {
            pr_error_t err = pr_remove_table(id);
            if (err != PR_SUCCESS)
                printf("Failed removing new schedule table on downgrade: %s\n", pr_err_to_string(err));
            pr_release_table(id);
        }
    }
    qor_mutex_exit(&sched_mutex);
    return TE_PASS;
}
