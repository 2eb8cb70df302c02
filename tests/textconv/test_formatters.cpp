// Formatters of the text-conversion library (port positions, world-wide
// names, bit masks), the system-series query with its cache, and the table
// registry with the tables that only the registry reads.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>

#include "textconv_seam.h"
#include "qor_cli_text.h"
#include "qor_jbod.h"
#include "qor_state_text.h"
#include "qor_textconv.h"

namespace formatters_test {

// The id packs three fields: bits 7 to 9, bits 3 to 6 and bits 0 to 2. For 0x18A, which is 394,
// that is 3, then 1, then 2. 1023 fills all ten bits, and the larger ids tested give "unknown".
TEST(Formatters, PortPositions)
{
    struct {
        lpid_t id;
        const char *text;
    } cases[] = {{0x18A, "3:1:2"}, {0, "0:0:0"},      {1023, "7:15:7"},
                 {0x80, "1:0:0"},  {1024, "unknown"}, {0xFFFF, "unknown"}};
    for (const auto &c : cases) {
        char txt[16];
        // The filler has no zero byte, so a formatter that forgot its terminator would fail the
        // text comparison.
        memset(txt, 'z', sizeof(txt));
        EXPECT_EQ(loop_txbf(c.id, txt), txt);
        EXPECT_STREQ(txt, c.text) << c.id;
        EXPECT_STREQ(loop_text(c.id), c.text) << c.id;
    }
    // The second call overwrites the first result, so a caller must use or copy the text before
    // asking for another.
    EXPECT_EQ(loop_text(1), loop_text(2)); // one static buffer

    // A vpi of 0 adds no fourth field, and an unknown id drops the vpi altogether. A short buffer
    // cuts the text but still terminates it: size 4 holds "3:1", size 3 holds "7:".
    struct {
        lpid_t id;
        qor_u16 vpi;
        size_t bsize;
        const char *text;
    } vcases[] = {
        {0x18A, 5, 32, "3:1:2:5"}, {0x18A, 0, 32, "3:1:2"},  {0x18A, 65535, 32, "3:1:2:65535"},
        {0x18A, 5, 4, "3:1"},      {1024, 5, 32, "unknown"}, {1023, 9, 3, "7:"},
    };
    for (const auto &c : vcases) {
        char txt[32];
        EXPECT_EQ(loop_vport_txbf(c.id, c.vpi, txt, c.bsize), txt);
        EXPECT_STREQ(txt, c.text) << c.id << ":" << c.vpi << " in " << c.bsize;
    }
}

TEST(Formatters, WorldWideNames)
{
    // The extension alone decides the length. When it is 0 the text has 16 digits; otherwise its
    // 16 digits come first and the name follows, even if the name itself is 0.
    struct {
        qor_u64 wwn, ext;
        const char *text;
    } cases[] = {
        {0x5000000000000001ull, 0, "5000000000000001"},
        {0x5000000000000001ull, 7, "00000000000000075000000000000001"},
        {0x2FF70002AC000FEDull, 0, "2FF70002AC000FED"},
        {0, 0, "0000000000000000"},
        {0, 0xABCDEF0123456789ull, "ABCDEF01234567890000000000000000"},
    };
    for (const auto &c : cases) {
        // Room for 32 digits and the terminator, the longest form.
        char txt[33];
        EXPECT_EQ(wwn_txbf(txt, c.wwn, c.ext), txt);
        EXPECT_STREQ(txt, c.text);
    }
}

const textxlat_t abc_xlat[] = {{1, "a"}, {2, "b"}, {4, "c"}, {-1, "none"}};
// A row that names two bits, then one of them alone.
const textxlat_t multi_xlat[] = {{3, "ab"}, {2, "b"}, {4, "c"}, {-1, "none"}};

TEST(Formatters, BitMasks)
{
    // The result is 0 when every bit was named, 1 when bits without a row remain, and -1 when the
    // buffer is too small. Mask 9 is 8 + 1: it yields "a" and 1, because no row covers 8.
    struct {
        const textxlat_t *table;
        qor_u64 mask;
        size_t bsize;
        char sep;
        int rc;
        const char *text;
    } cases[] = {
        {abc_xlat, 5, 64, '|', 0, "a|c"},    {abc_xlat, 7, 64, ',', 0, "a,b,c"},
        {abc_xlat, 9, 64, '|', 1, "a"},      {abc_xlat, 8, 64, '|', 1, ""},
        {abc_xlat, 0, 64, '|', 0, ""},       {abc_xlat, 5, 2, '|', -1, ""},
        {abc_xlat, 5, 3, '|', -1, "a"},      {abc_xlat, 5, 4, '|', 0, "a|c"},
        {multi_xlat, 1, 64, '|', 0, "ab"}, // both of the row's bits are named
        {multi_xlat, 6, 64, '|', 0, "ab|c"}, {multi_xlat, 2, 64, '|', 0, "ab"},
    };
    for (const auto &c : cases) {
        char buf[64];
        // Filling the buffer shows that the text is terminated in every case, including an empty
        // mask and a buffer that is too small.
        memset(buf, 'z', sizeof(buf));
        EXPECT_EQ(bitmask_to_text(c.table, c.mask, buf, c.bsize, c.sep), c.rc) << c.mask << " in " << c.bsize;
        EXPECT_STREQ(buf, c.text) << c.mask << " in " << c.bsize;
    }
}

// ---- system series ----

struct Kernel {
    // What the fake call returns; -1 stands for a failed request.
    int rc = 0;
    qor_u32 status = 0;
    qor_u32 series = 0;
    // Counts the requests, which is how a test tells a cached answer from a new question.
    int calls = 0;
};
// The fake is installed as a plain function and receives only the request buffer, so its settings
// and its count are kept in a global.
Kernel kernel;

// Checks the request header first, then writes status and series into the same buffer, which
// serves as both request and reply.
int fake_sysseries(void *buf)
{
    auto *ss = static_cast<sc_sysseries_t *>(buf);
    kernel.calls++;
    EXPECT_EQ(ss->ss_hdr.io_cmd, (ioctl_enum_t)SCCMD_SYSSERIES);
    EXPECT_EQ(ss->ss_hdr.io_node, IO_NODE_ANY);
    EXPECT_EQ(ss->ss_hdr.io_total, 600u);
    ss->ss_hdr.io_status = static_cast<status_t>(kernel.status);
    ss->ss_series = kernel.series;
    return kernel.rc;
}

class SysSeries : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel = Kernel{};
        // The remembered series outlives a single test, so it is dropped both before and after
        // each one. Otherwise the first series learned would answer for all later tests.
        qor_textconv_reset_series();
        qor_textconv_set_ioctl(fake_sysseries);
    }
    void TearDown() override
    {
        qor_textconv_set_ioctl(nullptr);
        qor_textconv_reset_series();
    }
};

TEST_F(SysSeries, AsksUntilKnownThenKeeps)
{
    // A reply of series 0 means not known yet and is not remembered, so the second query reaches
    // the kernel again.
    EXPECT_EQ(get_sys_series(), SYS_TYPE_NONE);
    EXPECT_EQ(get_sys_series(), SYS_TYPE_NONE);
    EXPECT_EQ(kernel.calls, 2);

    // The reply carries a series along with the failure; it must be neither returned nor kept.
    kernel.rc = -1; // a node down or power failure: not known yet
    kernel.status = 37;
    kernel.series = 30;
    EXPECT_EQ(get_sys_series(), SYS_TYPE_NONE);
    EXPECT_EQ(kernel.calls, 3);

    // Return code and status go back to 0, while the count carries on from 3. One more request
    // makes 4, and the last query adds none because 24 is remembered.
    kernel = Kernel{.series = 24, .calls = 3};
    EXPECT_EQ(get_sys_series(), (sys_type_e)24);
    kernel.series = 13;
    EXPECT_EQ(get_sys_series(), (sys_type_e)24);
    EXPECT_EQ(kernel.calls, 4);
}

// ---- registry ----

size_t rows_of(const void *table, xlat_types_e flags)
{
    size_t n = 0;
    // The table arrives as an untyped pointer, so the flag decides which row type it is read as.
    // The two cast kinds use the plain rows and the others the extended rows. The closing row with
    // code -1 is not counted.
    if (flags == xlat_type_cast || flags == xlat_type_cast_i) {
        for (auto *t = static_cast<const textxlat_t *>(table); t[n].tx_code != -1; n++) {
        }
    } else {
        for (auto *t = static_cast<const ext_textxlat_t *>(table); t[n].ext_txcode != -1; n++) {
        }
    }
    return n;
}

const ext_textxlat_array_t *registry_row(const std::string &name)
{
    // The registry ends at a row with a null name; an unlisted name gives nullptr.
    for (const ext_textxlat_array_t *r = ext_text_xlat_arrays; r->xlat_cli_name != nullptr; r++)
        if (name == r->xlat_cli_name)
            return r;
    return nullptr;
}

TEST(Registry, RowsNamesAndTables)
{
    std::set<std::string> names;
    size_t rows = 0;
    for (const ext_textxlat_array_t *r = ext_text_xlat_arrays; r->xlat_cli_name != nullptr; r++, rows++) {
        // Names must be unique because registry_row stops at the first match and would hide a
        // second row.
        EXPECT_TRUE(names.insert(r->xlat_cli_name).second) << "twice: " << r->xlat_cli_name;
        // Stops the test on a null table, since rows_of reads through the pointer next.
        ASSERT_NE(r->xlat_array, nullptr) << r->xlat_cli_name;
        EXPECT_GT(rows_of(r->xlat_array, r->xlat_flags), 0u) << r->xlat_cli_name;
    }
    // The component kinds are the event library's table.
    EXPECT_EQ(rows, 138u);
    EXPECT_NE(registry_row("component_type"), nullptr);

    // Table and flag are both checked because one table can serve several names: the three pdstate
    // rows share disk_overall_state_xlat and differ only in their flag.
    struct {
        const char *name;
        const void *table;
        xlat_types_e flags;
    } cases[] = {
        {"vvstate", vv_state_type_xlat, xlat_type_norm},
        {"sys_type", sys_series_xlat, xlat_type_norm},
        {"xcb_queue", xcbq_xlat, xlat_type_norm},
        {"pdstate_failed", disk_overall_state_xlat, xlat_type_pd_f},
        {"pdstate_degraded", disk_overall_state_xlat, xlat_type_pd_d},
        {"pdstate_additional", disk_overall_state_xlat, xlat_type_pd_a},
        {"node_state", node_state_xlat, xlat_type_shift},
        {"sys_fan_state", nodefan_state_xlat, xlat_type_shift},
        {"nonsc_xlat", nonsc_msg_xlat, xlat_type_cast_i},
        {"atf_state", atf_state_xlat, xlat_type_cast},
        {"rmm_link_state", rmm_link_state_xlat, xlat_type_cast},
        {"jb_state", jb_evtstate_table, xlat_type_cast},
        {"port_state", port_fail_alert_xlat, xlat_type_norm},
        {"upgrade_revert_ver", pelvane_revert_ver_xlat, xlat_type_norm},
    };
    for (const auto &c : cases) {
        const ext_textxlat_array_t *r = registry_row(c.name);
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(r->xlat_array, c.table) << c.name;
        EXPECT_EQ(r->xlat_flags, c.flags) << c.name;
    }
}

// Every state table that a component kind names is in the registry.
TEST(Registry, ComponentStateTablesRegistered)
{
    // The text of each row in this map is itself a registry name, so adding a component kind here
    // also calls for a registry row.
    for (const textxlat_t *m = comp_xlat_map; m->tx_code != -1; m++) {
        if (strcmp(m->tx_text, "jb_state") == 0)
            continue; // joins with the enclosure event states
        EXPECT_NE(registry_row(m->tx_text), nullptr) << m->tx_text;
    }
}

TEST(Registry, SeriesAndQueueTables)
{
    std::set<int64_t> codes;
    for (const ext_textxlat_t *t = sys_series_xlat; t->ext_txcode != -1; t++) {
        EXPECT_TRUE(codes.insert(t->ext_txcode).second) << t->ext_txcode;
        ASSERT_NE(t->ext_sh_text, nullptr);
        EXPECT_EQ(strchr(t->ext_sh_text, ' '), nullptr) << "the model is the first word: " << t->ext_sh_text;
    }
    // 58 different codes with 0 as the lowest and 57 as the highest leave no gap in the range.
    EXPECT_EQ(codes.size(), 58u);
    EXPECT_EQ(*codes.begin(), 0);
    EXPECT_EQ(*codes.rbegin(), 57);
    EXPECT_EQ(rows_of(xcbq_xlat, xlat_type_norm), 15u);
}

TEST(Registry, UnreadTableSizes)
{
    // Row counts leave out the closing row. Adding or removing a row in one of these tables means
    // changing its number here.
    struct {
        const textxlat_t *table;
        size_t rows;
    } cases[] = {
        {chinit_type_xlat, 3},
        {chlog_state_op, 22},
        {dchunk_media_xlat, 2},
        {dchunk_usage_xlat, 7},
        {dfg_hist_status_xlat, 5},
        {disk_fail_alert_xlat, 25},
        {dsksck_reason_xlat, 8},
        {evt_severity_xlat, 7},
        {fcal_name_xlat, 8},
        {jb_kx3perrhdr_table, 8},
        {jb_drvhealthstate_xlat, 4},
        {jb_fanspeed_xlat, 23},
        {jb_otherstate_xlat, 2},
        {jb_port_xlat, 9},
        {jb_porttext_xlat, 8},
        {jb_sledhealthstate_xlat, 4},
        {jbfaultstate_xlat, 10},
        {ldsk_state_xlat, 7},
        {loop_status_xlat, 14},
        {mode_change_prohib_xlat, 4},
        {nblk_op_xlat, 12},
        {overprov_xlat, 5},
        {pattern_xlat, 17},
        {pf_force_reason_xlat, 12},
        {portctl_texttab, 16},
        {rcm_hist_status_xlat, 8},
        {rm_cache_pri_sec_state_xlat, 8},
        {sdsp_xlat, 3},
        {smagstate_xlat, 4},
        {smagstatetrans_xlat, 8},
        {kestovar_sec_supp_xlat, 4},
        {toc_mrk_xlat, 30},
        {toc_vvmemb_xlat, 5},
        {tptype_xlat, 4},
        {unmap_cap_xlat, 4},
        {vm_state_xlat, 3},
        {vm_type_xlat, 1},
        {vport_reason_xlat, 5},
        {vvblock_op_xlat, 5},
        {vvblock_type_xlat, 5},
        {vvsp_xlat, 4},
        {wbc_failure_xlat, 11},
    };
    // Guards the list itself, so that a table dropped from it by accident is noticed.
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), 42u);
    for (const auto &c : cases)
        EXPECT_EQ(rows_of(c.table, xlat_type_cast), c.rows) << findtext(c.table, 0);
}

} // namespace formatters_test
