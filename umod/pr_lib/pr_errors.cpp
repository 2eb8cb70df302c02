/*
 * The result codes' texts, the check of their table and the lookup of a
 * code's text.
 */
#include "pr_impl.h"

extern "C" {

// Each row must sit at the index equal to its code, because lookups index the table directly. A
// new code needs its row at the same position.
const pr_errinfo_t pr_errors[PR_LAST_ERR] = {
    {PR_SUCCESS, "Success"},
    {PR_FAIL, "Fail"},
    {PR_TABLE_EXISTS, "Table exists"},
    {PR_TABLE_BUSY, "Table busy"},
    {PR_READONLY_TRANS, "Transaction is readonly"},
    {PR_NOMEM, "Could not allocate memory"},
    {PR_INVAL_NAME, "Invalid name"},
    {PR_INVAL_TABLEID, "Invalid table id"},
    {PR_INVAL_TRANSID, "Invalid transaction id"},
    {PR_INVAL_KEY, "Invalid key"},
    {PR_BLOCKED, "Request blocked"},
    {PR_EIO, "IO error"},
    {PR_NO_MORE_KEYS, "No more keys"},
    {PR_INVAL_VERSION, "Invalid version"},
    {PR_STALE_TABLEID, "Stale table id"},
    {PR_STALE_TRANSID, "Stale transaction id"},
    {PR_CRC_MISMATCH, "CRC mismatch"},
    {PR_NO_SVR, "No PR server process"},
    {PR_CANTREPLICATE, "Can't replicate table file"},
    {PR_STATECHANGE, "PR state has changed"},
    {PR_AT_MAX_VALUES, "Reached maximum value length"},
};

// The result points at constant text, so callers must not free or change it.
const char *pr_err_to_string(pr_error_t err)
{
    // The unsigned cast lets one comparison reject negative codes too: -1 becomes 4294967295, far
    // above PR_LAST_ERR.
    unsigned int code = (unsigned int)err;
    if (code >= PR_LAST_ERR)
        return "Unknown error";
    PR_ASSERT(pr_errors[err].err == err);
    return pr_errors[code].str;
}

void pr_check_error_table(void)
{
    // A forgotten last row is caught as well: it would be zero-filled, and its code 0 would differ
    // from n.
    for (int n = 0; n < PR_LAST_ERR; n++)
        if (pr_errors[n].err != n)
            qor_panic("PR error table invalid!\n");
}

} // extern "C"
