// The TOC server's tunable variables (calls 536 to 538) and their two set
// functions.  Defaults are recorded from the variables at the first set.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qor_print.h"
#include "qor_status.h"
#include "wextor_state.h"

extern "C" {

// Defines the tunables and a table that ties each one's address to a name, a description, limits
// and an optional set function. The table points at the live variables, some of them fields of
// sys_tocinfo, so a change made through a row's address is seen at once by code reading the
// variable. Two rows carry a set function: one accepts a value and drops it, the other checks and
// converts it before storing.
qor_u32 toc_compress_level = 1;
qor_u32 wextor_no_toc;
qor_u32 verbose_build_list_of_pds;
qor_u32 dar_unlocking_in_progress;
qor_u32 log_sleep_time;
qor_u32 checkpoint_sleep_time;
qor_u32 random_checkpoint_chance;
qor_u32 force_add_to_memory_log_nospace;
int sparse_read = 0;

namespace {
constexpr qor_u32 checkpoint_multiple = 512;

// An int variable served as its 32-bit pattern.
qor_u32 *as_u32(int *v)
{
    // Signed and unsigned forms of one type may alias, so access through this pointer is allowed;
    // an int of -1 reads as 4294967295.
    return reinterpret_cast<qor_u32 *>(v);
}

mkdef_t row(qor_u32 *addr, const char *name, const char *desc, qor_u32 lo, qor_u32 hi, mkdef_set_fp set)
{
    // Zeroing the row first pads a short description with zero bytes, since the memcpy below
    // copies no terminator.
    mkdef_t r{};
    r.mkd_addr = addr;
    snprintf(r.mkd_name, sizeof(r.mkd_name), "%s", name);
    // A fixed-width field: a description of 48 characters has no terminator.
    memcpy(r.mkd_desc, desc, std::min(strlen(desc), sizeof(r.mkd_desc)));
    r.mkd_lolim = lo;
    r.mkd_hilim = hi;
    r.mkd_setfunc = set;
    r.mkd_id = NOT_IN_TOC_ID;
    return r;
}
} // namespace

// Rows are built by calls to a function that is not constexpr, so the table may be filled during
// start-up; static initialisers in other files must not rely on it. Only addresses are taken here,
// not current values. The row with a null address and empty name must stay last.
mkdef_t qor_tvar_table[QOR_TVAR_ROWS] = {
    row(&toc_compress_level, "toc_compress_level", "TOC compression level", 0, 9, nullptr),
    row(&wextor_no_toc, "no_toc", "Obsolete, does nothing but stop script breakage", 0, 1,
        qor_mkvar_notoc_set),
    row(&sys_tocinfo.ti_min_checkpoint_size, "min_toc_size",
        "Minimum TOC size written during checkpoints (MB)", 0, 246, qor_mkvar_mincheckpoint_set),
    row(as_u32(&sys_tocinfo.ti_log_all_markers), "log_all_markers",
        "Show all marker changes in the wextor log file", 0, 1, nullptr),
    row(&verbose_build_list_of_pds, "verbose_build_list_of_pds", "Cause build_list_of_pds to be verbose once",
        0, 1, nullptr),
    row(as_u32(&sys_tocinfo.ti_slow_disk_pct), "toc_slow_disk_pct", "Percent of disks that can be slow", 0,
        100, nullptr),
    row(&dar_unlocking_in_progress, "dar_unlocking_in_progress", "PINDOR in the process of unlocking disks",
        0, 1, nullptr),
    row(&log_sleep_time, "log_sleep_time", "Sleep this long during log writes", 0, 4294967295u, nullptr),
    row(&checkpoint_sleep_time, "checkpoint_sleep_time", "Sleep this long during checkpoint writes", 0,
        4294967295u, nullptr),
    row(&random_checkpoint_chance, "random_checkpoint_chance",
        "Percentage chance on log write of a checkpoint", 0, 100, nullptr),
    row(as_u32(&sparse_read), "toc_sparse_read", "Read the TOC 1 block at a time, ignoring errors", 0, 1,
        nullptr),
    row(&force_add_to_memory_log_nospace, "force_add_to_memory_log_nospace",
        "Force add_to_memory_log to return TE_NOSPACE", 0, 1, nullptr),
    row(nullptr, "", "", 0, 0, nullptr),
};

// Returns success without storing the value, so old scripts carry on and wextor_no_toc stays as it
// was.
status_t qor_mkvar_notoc_set(mkdef_t *, qor_u32, char *)
{
    qor_print("Foolish scripts asking for no_toc; ignoring silently.\n");
    return TE_PASS;
}

status_t qor_mkvar_mincheckpoint_set(mkdef_t *, qor_u32 value, char *erbuf)
{
    // Checked before the store, so a refused value leaves the old size in place: 100 leaves
    // remainder 100 and fails. The caller's erbuf must have room for 512 bytes.
    if (value % checkpoint_multiple != 0) {
        snprintf(erbuf, 512, "Minimum size must be a multiple of %d\n",
                 static_cast<int>(checkpoint_multiple));
        return TE_INVALID;
    }
    qor_print("Setting minimum checkpoint size to %u MB\n", value);
    // The value arrives in megabytes but the field holds bytes; the shift multiplies by 1048576.
    sys_tocinfo.ti_min_checkpoint_size = value << 20;
    return TE_PASS;
}

} // extern "C"
