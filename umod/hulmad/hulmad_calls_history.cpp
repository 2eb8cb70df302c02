// The software update history (call 469) from the repository table
// "update_history": one read-only transaction per try, started again
// after a failed read, waiting while the table is busy.  Ten failed
// tries in a row end the call with the repository's error text.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "hulmad_mcall.h"
#include "qor_mcall_server.h"
#include "qor_pr.h"
#include "qor_status.h"

namespace {

constexpr const char *history_table = "update_history";
constexpr int history_lookup_flags = 0; // no creation: a missing table is an empty history
constexpr int history_tries = 10;
// Bounds the reply, and with it the memory taken on the strength of the stored last_id.
constexpr size_t history_reply_max = 64u << 20;

// The handles and last read result of one try. table and trans have no value until the lookup and
// the transaction start have filled them, so abandon() may be called only after both succeeded.
struct history_read {
    pr_tableid table;
    pr_transid trans;
    pr_error_t err = PR_SUCCESS;

    bool value(const char *key, void *out, qor_u32 room)
    {
        qor_u32 len = room;
        err = pr_read_value(trans, table, key, static_cast<qor_u32>(strlen(key)), out, &len);
        return err == PR_SUCCESS;
    }
    // Builds the per-entry key: name "time" with i = 3 reads "time_3".
    bool indexed(const char *name, int i, void *out, qor_u32 room)
    {
        char key[64];
        snprintf(key, sizeof(key), "%s_%d", name, i);
        return value(key, out, room);
    }
    // The last byte is overwritten even after a full 32-byte value, so the text is at most 31
    // characters and ends in a NUL.
    bool text(const char *name, int i, char (&out)[32])
    {
        bool ok = indexed(name, i, out, sizeof(out));
        out[sizeof(out) - 1] = '\0';
        return ok;
    }
    // The reads stop at the first failure, so err still holds the cause when this returns false.
    // After true, err may be PR_INVAL_KEY from the optional did_pivot key and must not be taken as
    // a failure.
    bool entry(int i, update_history_entry_t *e)
    {
        memset(e, 0, sizeof(*e));
        qor_u64 t = 0;
        if (!indexed("time", i, &t, sizeof(t)) || !text("package", i, e->package) ||
            !text("version", i, e->version) || !text("releaseversion", i, e->releaseversion))
            return false;
        e->update_time = static_cast<time_t>(t);
        if (indexed("did_pivot", i, &e->did_pivot, sizeof(e->did_pivot)))
            return true;
        e->did_pivot = 1; // written by updaters before the key existed
        // Only a missing key is made good by the default of 1; another read error fails the entry
        // and so the whole try.
        return err == PR_INVAL_KEY;
    }
    void abandon()
    {
        (void)pr_rollback_trans(trans);
        (void)pr_release_table(table);
    }
};

void empty_history(mcall_t **hdr)
{
    if ((*hdr)->mc_bufsize < sizeof(mc_update_history_t))
        realloc_reply_n(hdr, sizeof(mc_update_history_t), sizeof(mcall_t));
    auto *h = reinterpret_cast<mc_update_history_t *>(*hdr);
    h->muh_count = 0;
    h->muh_hdr.mc_size = sizeof(mc_update_history_t);
}

} // namespace

extern "C" {

status_t mcall_update_history(mcall_t **hdr)
{
    pr_error_t last = PR_SUCCESS;
    for (int failures = 0; failures < history_tries; failures++) {
        history_read r;
        last = pr_lookup_table(history_table, history_lookup_flags, &r.table);
        if (last == PR_INVAL_NAME) {
            empty_history(hdr);
            return TE_PASS;
        }
        if (last != PR_SUCCESS)
            continue;
        // Waiting for a busy table does not use up one of the ten tries; any other result leaves
        // this loop.
        while ((last = pr_start_trans(&r.table, 1, PR_MODE_RO, &r.trans)) == PR_TABLE_BUSY)
            sleep(1);
        // No transaction was started, so only the table is released here and abandon() would be
        // wrong.
        if (last != PR_SUCCESS) {
            (void)pr_release_table(r.table);
            continue;
        }
        int last_id = 0;
        if (!r.value("last_id", &last_id, sizeof(last_id))) {
            last = r.err;
            r.abandon();
            continue;
        }
        // Entries are numbered from 0, so last_id 4 means 5 entries. The cast comes before the
        // addition so that the largest int does not overflow.
        size_t count = last_id >= 0 ? static_cast<size_t>(last_id) + 1 : 0;
        if (last_id < 0 ||
            sizeof(mc_update_history_t) + count * sizeof(update_history_entry_t) > history_reply_max) {
            // A bad last_id ends the call at once instead of costing a try.
            r.abandon();
            snprintf((*hdr)->mc_ertxt, sizeof((*hdr)->mc_ertxt), "Update history last_id %d is out of range.",
                     last_id);
            return TE_FAIL;
        }
        // Entries are gathered outside the reply, so a failed try leaves the request buffer
        // untouched for the next one.
        std::vector<update_history_entry_t> entries(count);
        bool read_all = true;
        for (size_t i = 0; i < count && read_all; i++)
            read_all = r.entry(static_cast<int>(i), &entries[i]);
        if (!read_all) {
            // r ends with this pass of the loop, so its error is saved in last for the final
            // message.
            last = r.err;
            r.abandon();
            continue;
        }
        (void)pr_commit_trans(r.trans);
        (void)pr_release_table(r.table);
        // The buffer may move here, so h is taken afterwards. count is at least 1 at this point.
        size_t size = realloc_reply(hdr, sizeof(mc_update_history_t), static_cast<qor_u32>(count),
                                    sizeof(update_history_entry_t));
        auto *h = reinterpret_cast<mc_update_history_t *>(*hdr);
        h->muh_count = static_cast<qor_u32>(count);
        memcpy(h->muh_entries, entries.data(), count * sizeof(update_history_entry_t));
        h->muh_hdr.mc_size = static_cast<qor_u32>(size);
        return TE_PASS;
    }
    snprintf((*hdr)->mc_ertxt, sizeof((*hdr)->mc_ertxt), "Unable to read the update history: %s",
             pr_err_to_string(last));
    return TE_FAIL;
}

} // extern "C"
