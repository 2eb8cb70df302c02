/*
 * The retry forms: an operation repeated while it answers PR_TABLE_BUSY,
 * with a pause before every attempt but the first.
 */
#include "pr_impl.h"

namespace {

template <typename Op>
pr_error_t retry_busy(int tries, int retry_sleep, Op op)
{
    pr_error_t err = PR_FAIL;
    for (int i = 0; i < tries; i++) {
        if (i > 0 && retry_sleep > 0)
            pr::sleep_ms((qor_u32)retry_sleep * 1000u);
        err = op();
        if (err != PR_TABLE_BUSY)
            break;
    }
    return err;
}

} // namespace

extern "C" {

pr_error_t pr_start_trans_retry(pr_tableid *tableids, int num_tableids, int mode, pr_transid *transid,
                                int tries, int retry_sleep)
{
    return retry_busy(tries, retry_sleep,
                      [&] { return pr_start_trans(tableids, num_tableids, mode, transid); });
}

pr_error_t pr_read_value_table_retry(const char *table_name, int flags, const void *key, qor_u32 keylen,
                                     void *value, qor_u32 *valuelen, int tries, int retry_sleep)
{
    /* Every attempt starts from the caller's room. */
    qor_u32 room = *valuelen;
    return retry_busy(tries, retry_sleep, [&] {
        *valuelen = room;
        return pr_read_value_table(table_name, flags, key, keylen, value, valuelen);
    });
}

pr_error_t pr_remove_entry_table_retry(const char *table_name, const void *key, qor_u32 keylen, int tries,
                                       int retry_sleep, int flags)
{
    return retry_busy(tries, retry_sleep,
                      [&] { return pr_remove_entry_table(table_name, key, keylen, flags); });
}

} // extern "C"
