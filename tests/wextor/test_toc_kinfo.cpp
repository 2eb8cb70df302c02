// The kernels' TOC buffers against the stand-in's mirrors of them in
// qorsim_abi.  The comparison is built once <qorsim/toc.h> is there; the
// system's own layouts are pinned by the static_asserts of toc_kinfo.h.
#include <gtest/gtest.h>

#include <cstddef>

#include "toc_kinfo.h"

#if __has_include(<qorsim/toc.h>)
#include <qorsim/toc.h>
// Set only when the mirror header can be found. Without it the test below is compiled out and this
// file contributes no checks, rather than failing to build.
#define QOR_HAVE_TOC_MIRRORS 1
#endif

namespace {

#ifdef QOR_HAVE_TOC_MIRRORS
// Compares where a field lies and how many bytes it takes, not its type, so a change between
// signed and unsigned of the same width passes. The do/while makes the two checks one statement,
// and a failure prints the system's field name.
#define SAME_FIELD(sys, sim, f, g)                                   \
    do {                                                             \
        EXPECT_EQ(offsetof(sys, f), offsetof(sim, g)) << #f;         \
        EXPECT_EQ(sizeof(sys::f), sizeof(sim::g)) << #f;             \
    } while (0)

// Both sides read the same buffers, so a field added, moved or resized in one layout has to be
// matched in the other.
TEST(TocKinfo, MatchesTheStandinMirrors)
{
    SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_type, tli_type);
    SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_node, tli_node);
    SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_online, tli_online);
    SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_recn, tli_recn);
    SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_last_log_offset, tli_last_log_offset);
    SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_generation, tli_generation);
    SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_update_offset, tli_update_offset);
    SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_update_len, tli_update_len);
    SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_online_nodes, tli_online_nodes);
    // Only the start of the buffer is compared, not its length.
    EXPECT_EQ(offsetof(toclog_info_t, tli_buf), offsetof(qorsim_toclog_info_t, tli_buf));

    // The total size also catches a field added at the end, which the checks by field would miss.
    EXPECT_EQ(sizeof(qor_wextor_info_t), sizeof(qorsim_wextor_info_t));
    SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, info_set, info_set);
    SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, startup_pct, startup_pct);
    SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, pfail_pct, pfail_pct);
    SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, warn_pct, warn_pct);
    SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, err_pct, err_pct);
    SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, sysid, sysid);
    SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, quadport, quadport);
    SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, sysname, sysname);
    SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, cur_gen, cur_gen);
    SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, valid_toc, valid_toc);
    SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, reserved, reserved);
    // For the enclosing structure only the total size and the offset of the embedded information
    // are compared.
    EXPECT_EQ(sizeof(wextor_info_t), sizeof(qorsim_ts_info_t));
    EXPECT_EQ(offsetof(wextor_info_t, wi_info), offsetof(qorsim_ts_info_t, ts_info));
}
#endif

}  // namespace
