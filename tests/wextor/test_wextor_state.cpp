// The TOC server's tunables table and set functions, the status dumps,
// the vector-write buffer size and the cache-limit arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qor_print.h"
#include "qor_status.h"
#include "wextor_daemon.h"
#include "wextor_state.h"

namespace {

TEST(WextorTvars, TableRowsAndLimits)
{
    // The expected rows in table order; the position matters because other tests pick rows by
    // index. An upper limit of 4294967295 is the largest 32-bit value, so it excludes nothing.
    // Only no_toc and min_toc_size have a set function of their own.
    struct Row {
        const char *name;
        qor_u32 lo, hi;
        bool setfunc;
    } rows[] = {
        {"toc_compress_level", 0, 9, false},
        {"no_toc", 0, 1, true},
        {"min_toc_size", 0, 246, true},
        {"log_all_markers", 0, 1, false},
        {"verbose_build_list_of_pds", 0, 1, false},
        {"toc_slow_disk_pct", 0, 100, false},
        {"dar_unlocking_in_progress", 0, 1, false},
        {"log_sleep_time", 0, 4294967295u, false},
        {"checkpoint_sleep_time", 0, 4294967295u, false},
        {"random_checkpoint_chance", 0, 100, false},
        {"toc_sparse_read", 0, 1, false},
        {"force_add_to_memory_log_nospace", 0, 1, false},
    };
    // Twelve named rows plus the closing one. Asserted first, because the loop and the checks
    // below index the table directly.
    ASSERT_EQ(QOR_TVAR_ROWS, 13);
    for (size_t i = 0; i < std::size(rows); i++) {
        const mkdef_t &r = qor_tvar_table[i];
        EXPECT_STREQ(r.mkd_name, rows[i].name);
        EXPECT_EQ(r.mkd_lolim, rows[i].lo) << rows[i].name;
        EXPECT_EQ(r.mkd_hilim, rows[i].hi) << rows[i].name;
        EXPECT_EQ(r.mkd_setfunc != nullptr, rows[i].setfunc) << rows[i].name;
        EXPECT_NE(r.mkd_addr, nullptr) << rows[i].name;
        EXPECT_EQ(r.mkd_getfunc, nullptr);
        EXPECT_EQ(r.mkd_id, NOT_IN_TOC_ID);
    }
    const mkdef_t &min = qor_tvar_table[2];
    // strnlen bounds the read to the field, so a description that fills it without a terminator is
    // still compared correctly.
    EXPECT_EQ(std::string(min.mkd_desc, strnlen(min.mkd_desc, sizeof(min.mkd_desc))),
              "Minimum TOC size written during checkpoints (MB)");
    // The row behind the last tunable has an empty name, which marks the end of the table.
    EXPECT_EQ(qor_tvar_table[12].mkd_name[0], '\0');
    EXPECT_EQ(toc_compress_level, 1u);
}

TEST(WextorTvars, SetFunctions)
{
    // Timestamps are switched off because the printed lines are compared exactly.
    qor_print_use_timestamp = 0;
    char err[512] = "";
    testing::internal::CaptureStdout();
    // 100 is no multiple of 512 and is refused; 0 is one and is accepted. The refusal leaves its
    // text in err and prints nothing, and the two successful sets that follow must not overwrite
    // that text.
    EXPECT_EQ(qor_mkvar_mincheckpoint_set(&qor_tvar_table[2], 100, err), TE_INVALID);
    EXPECT_EQ(qor_mkvar_mincheckpoint_set(&qor_tvar_table[2], 0, err), TE_PASS);
    EXPECT_EQ(qor_mkvar_notoc_set(&qor_tvar_table[1], 1, err), TE_PASS);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(err, "Minimum size must be a multiple of 512\n");
    EXPECT_EQ(
        out,
        "Setting minimum checkpoint size to 0 MB\nFoolish scripts asking for no_toc; ignoring silently.\n");
    // The set reported success for 1, yet the variable must remain 0.
    EXPECT_EQ(wextor_no_toc, 0u);
    EXPECT_EQ(sys_tocinfo.ti_min_checkpoint_size, 0u);
}

TEST(WextorState, VectorWriteBufferSize)
{
    // 512 and 4096 give the same size, 1568 * 512 + 41568 = 844384, so the count has reached its
    // ceiling. In the third case the argument is 67067, and 67067296 / 67067 rounds down to a
    // count of 1000, below the ceiling.
    EXPECT_EQ(toc_vioctl_size(512), 844384u);
    EXPECT_EQ(toc_vioctl_size(4096), 844384u);
    EXPECT_EQ(toc_vioctl_size(67067296u / 1000), 1000u * 512 + 41568);
}

TEST(WextorState, CacheLimit)
{
    // A total of zero gives -1 instead of a division by zero. The last two rows need more than 32
    // bits: 0xFFFFFFFF * 100 would wrap and give 0 instead of 100, and 0x80000000 of 0xFFFFFFFF is
    // slightly over 50 and is rounded down.
    struct Case {
        uint32_t cached, total;
        int limit;
    } cases[] = {{19, 100, 19},
                 {20, 100, 20},
                 {0, 0, -1},
                 {5, 0, -1},
                 {0xFFFFFFFFu, 0xFFFFFFFFu, 100},
                 {0x80000000u, 0xFFFFFFFFu, 50}};
    for (const Case &k : cases)
        EXPECT_EQ(weak_battery_node_limit(k.cached, k.total), k.limit) << k.cached << "/" << k.total;
}

// Splits captured output at the newlines. The newline that ends the last line adds no empty entry,
// so the size is the number of lines printed.
std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

TEST(WextorState, DiskDumpLines)
{
    qor_print_use_timestamp = 0;
    toc_info_t &ti = sys_tocinfo;
    toc_info_disk_t &d = ti.ti_disks[3];
    d = {};
    d.tid_id = 3;
    d.tid_wwn = 0x5000c500abcdef01ull;
    d.tid_is_toc_pd = 1;
    d.tid_toc_state = 2;
    d.tid_pd_mstate = 4;
    // Printed in octal with a leading zero, so 0xFFFC has to come out as 0177774.
    d.tid_last_known_loop = 0xFFFC;
    d.tid_chunklet_size = 2097152;
    d.tid_nodes[0] = 0;
    d.tid_nodes[1] = 1;
    // Wider than 32 bits on purpose: the dump shows only the low half, so 0x100000007 is expected
    // as 7.
    d.tid_handles[0] = 0x100000007ull;
    d.tid_handles[1] = 9;
    testing::internal::CaptureStdout();
    dump_wextor_disk_info(3);
    std::vector<std::string> got = lines(testing::internal::GetCapturedStdout());
    // One disk takes 16 lines: 15 for its own fields and one for its entry in ti_pdch_table. The
    // line counts further down rest on this.
    std::vector<std::string> want = {
        "ti_disks[3].tid_id = 3",
        "ti_disks[3].tid_wwn = 5000c500abcdef01",
        "ti_disks[3].tid_is_toc_pd = 1",
        "ti_disks[3].tid_toc_state = 2",
        "ti_disks[3].tid_pd_mstate = 4",
        "ti_disks[3].tid_last_known_loop = 0177774",
        "ti_disks[3].tid_looks_gone = 0",
        "ti_disks[3].tid_chunklet_size = 2097152",
        "ti_disks[3].tid_mfailed = 0",
        "ti_disks[3].tid_fake_base = 0",
        "ti_disks[3].tid_update_next = (nil)",
        "ti_disks[3].tid_nodes[0] = 0",
        "ti_disks[3].tid_nodes[1] = 1",
        "ti_disks[3].tid_handles[0] = 7",
        "ti_disks[3].tid_handles[1] = 9",
        "ti_pdch_table[3] = (nil)",
    };
    EXPECT_EQ(got, want);

    // The chain stops at a free slot; -1 lists the used slots up to the end.
    toc_info_disk_t &e = ti.ti_disks[7];
    // The copy is taken before d is linked to e, and it brings d's id along, so the id has to be
    // set anew.
    e = d;
    e.tid_id = 7;
    d.tid_update_next = &e;
    e.tid_update_next = &ti.ti_disks[8]; // free
    // NODSK marks a slot as free. Slot 8 is linked behind slot 7 but must not be printed, so the
    // chain gives 2 * 16 = 32 lines and not 48.
    ti.ti_disks[8].tid_id = NODSK;
    ti.ti_disks_end = 8;
    testing::internal::CaptureStdout();
    dump_wextor_disk_info_list(&d);
    EXPECT_EQ(lines(testing::internal::GetCapturedStdout()).size(), 32u);
    for (toc_info_disk_t &s : ti.ti_disks)
        if (&s != &d && &s != &e)
            s.tid_id = NODSK;
    testing::internal::CaptureStdout();
    dump_wextor_disk_info(-1);
    std::vector<std::string> all = lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(all.size(), 32u);
    EXPECT_EQ(all[16], "ti_disks[7].tid_id = 7");
}

TEST(WextorState, StatusDumpLines)
{
    qor_print_use_timestamp = 0;
    // Puts the structure back to its initial values, which the lines below expect whatever ran
    // before.
    toc_info_init(&sys_tocinfo, 0);
    testing::internal::CaptureStdout();
    dump_wextor_status();
    std::vector<std::string> got = lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(got.size(), 11u + TI_TYPE_SLOTS + 22u);
    EXPECT_EQ(got[0], "ti_my_node = 253");
    EXPECT_EQ(got[1], "ti_state = 1");
    EXPECT_EQ(got[6], "ti_compression_ratio = 0.000000");
    EXPECT_EQ(got[8], "ti_sysname = \"\"");
    EXPECT_EQ(got[11], "ti_locations[0] = (nil)");
    // The address differs from run to run, so only the start of the line is compared; rfind with
    // position 0 matches nowhere else.
    EXPECT_EQ(got[60].rfind("ti_locations[49] = 0x", 0), 0u) << got[60]; // a map per record type
    EXPECT_EQ(got[65], "ti_disks_inuse_list = (nil)");
    EXPECT_EQ(got[66], "ti_startup_pct = 60");
    EXPECT_EQ(got[67], "ti_pfail_pct = -1");
    EXPECT_EQ(got[81], "ti_pdch_per_marker = -1");
    EXPECT_EQ(got[82], "ti_last_evt_ping = 0");

    // A name of the whole 32 bytes has no terminator: the id behind it is
    // not printed as part of the name.
    memset(sys_tocinfo.ti_sysname, 'n', sizeof sys_tocinfo.ti_sysname);
    // Each of the three low bytes is the letter q and the top byte is zero. On a little-endian
    // machine a print that ran past the name would add "qqq" to it and the comparison would fail.
    // As a number the id is 7434609.
    sys_tocinfo.ti_sysid = 0x00717171;
    testing::internal::CaptureStdout();
    dump_wextor_status();
    got = lines(testing::internal::GetCapturedStdout());
    ASSERT_GT(got.size(), 9u);
    EXPECT_EQ(got[8], "ti_sysname = \"" + std::string(32, 'n') + "\"");
    EXPECT_EQ(got[9], "ti_sysid = 7434609");
}

} // namespace
