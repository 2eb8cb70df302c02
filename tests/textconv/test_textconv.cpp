// SCSI texts and the state and reason tables of the text-conversion library.
#include "qor_scsi_text.h"
#include "qor_state_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

namespace {

// The count leaves out the closing row, so it is also the index of that row, which
// ReasonTablesEndInsideTheTable relies on. A table without a -1 row would be read past its end.
size_t rows_of(const textxlat_t *t)
{
    size_t n = 0;
    while (t[n].tx_code != -1)
        ++n;
    return n;
}

// The same count for the extended row type. Overloading lets TABLE_SIZE take either kind of table.
size_t rows_of(const ext_textxlat_t *t)
{
    size_t n = 0;
    while (t[n].ext_txcode != -1)
        ++n;
    return n;
}

// Building a std::string from a null pointer is undefined, and some lookups below do return null.
// The placeholder lets the case tables state that result as ordinary text.
std::string str(const char *s)
{
    return s == nullptr ? "(null)" : s;
}

struct TableSize {
    const char *name;
    size_t rows; // rows before the closing row
    size_t expected;
};
// Turns the table's identifier into the label printed on failure and counts its rows, so each
// entry needs only the table and the expected number.
#define TABLE_SIZE(t, n)  \
    TableSize             \
    {                     \
#t, rows_of(t), n \
    }

TEST(ScsiText, AdditionalSenseCodes)
{
    // The code carries the ASC in its high byte and the ASCQ in its low byte. When no row matches,
    // the low byte picks the default: 0x0480 is vendor-specific and 0x047F is unknown. 0xFF7F and
    // 0x104FF show that the higher bits have no say in this.
    struct Case {
        qor_u32 code;
        const char *standard; // ascqtext
        const char *system;   // kolvarascqtext
    } cases[] = {
        {0x0000, "No additional sense information", "No additional sense information"},
        {0x0006, "I/o process terminated", "I/o process terminated"},
        {0x0400, "Logical unit not ready, cause not reportable",
         "Logical unit not ready, cause not reportable"},
        {0x7479, "Security conflict in translated device", "Security conflict in translated device"},
        {0x0480, "Vendor-specific ASC/ASCQ code", "Vendor-specific ASC/ASCQ code"},
        {0x047F, "Unknown ASC/ASCQ code", "Unknown ASC/ASCQ code"},
        {0x0CC2, "Vendor-specific ASC/ASCQ code", "Logical disk read failed"},
        {0x44A5, "Vendor-specific ASC/ASCQ code", "Message cancel on node failure"},
        {0x27C7, "Vendor-specific ASC/ASCQ code", "Volume is read-only"},
        {0x4496, "Vendor-specific ASC/ASCQ code", "Power failure"},
        {0x4B80, "Vendor-specific ASC/ASCQ code", "Incorrect data length supplied"},
        {0xFF7F, "Unknown ASC/ASCQ code", "Unknown ASC/ASCQ code"},
        {0x104FF, "Vendor-specific ASC/ASCQ code", "Vendor-specific ASC/ASCQ code"},
    };
    // The second function knows additional codes, such as 0x0CC2, and otherwise gives the same
    // answer as the first.
    for (const auto &c : cases) {
        EXPECT_EQ(str(ascqtext(c.code)), c.standard) << std::hex << c.code;
        EXPECT_EQ(str(kolvarascqtext(c.code)), c.system) << std::hex << c.code;
    }
    // The defaults are the exported texts themselves.
    EXPECT_EQ(ascqtext(0x047F), unknown_ascq_text);
    EXPECT_EQ(ascqtext(0x0480), ascq_vendor_specific_txt);
}

// Standard texts keep only their first letter in upper case; codes are
// unique and stay within ASC 00h to 74h.
TEST(ScsiText, StandardSenseTable)
{
    std::set<int64_t> codes;
    for (const textxlat_t *row = ascqtabl; row->tx_code != -1; ++row) {
        const char *t = row->tx_text;
        // insert reports false for a code already present; a duplicate row would never be reached
        // by a search that takes the first match.
        EXPECT_TRUE(codes.insert(row->tx_code).second) << row->tx_code;
        EXPECT_GE(row->tx_code, 0);
        EXPECT_LE(row->tx_code, 0x74FF);
        // The loop below reads through this pointer, so a null text has to stop the test here.
        ASSERT_NE(t, nullptr);
        // The cast matters because isupper is undefined for negative values, which a plain char
        // can hold.
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(t[0]))) << t;
        for (const char *p = t + 1; *p; ++p)
            EXPECT_FALSE(std::isupper(static_cast<unsigned char>(*p))) << t;
    }
    // The first code above the checked range must fall through to the text of the closing row.
    EXPECT_STREQ(findtext(ascqtabl, 0x7500), "Unknown ASC/ASCQ code");
}

TEST(ScsiText, OtherTables)
{
    // Each table but the first few rows' own codes is also asked for a code it lacks, which must
    // give the text of its closing row.
    struct Case {
        const textxlat_t *table;
        int64_t code;
        const char *text;
    } cases[] = {
        {cdbtabl, 0xC0, "Get vvmap"},
        {cdbtabl, 0x28, "Read10"},
        {cdbtabl, 0x02, "Unknown cdb command code"},
        {sensetabl, 8, "Unknown sense code"},
        {sensetabl, 14, "Miscompare"},
        {scsistatus_tbl, 0x28, "Qfull"},
        {scsistatus_tbl, 0x01, "Unknown scsi status"},
        {abortsrctabl, 0, "-"},
        {abortsrctabl, 4, "Unknown abort source"},
        {smarttabl, 0x5B, "spinup retry count exceeding threshold"},
        {smarttabl, 0x00, "Unknown SMART code"},
        {asctabl, 0x49, "Invalid message err"},
        {asctabl, 0x00, "Unknown ASC code"},
        {kolvarascqtabl, 0x0000, "Unknown Vendor-Specific ASC/ASCQ code"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str(findtext(c.table, c.code)), c.text) << std::hex << c.code;
}

TEST(ScsiText, TableSizes)
{
    // ascqtabl: the public assignments for ASC 00h-74h as of the 2020 list.
    const TableSize sizes[] = {
        TABLE_SIZE(ascqtabl, 756), TABLE_SIZE(kolvarascqtabl, 18), TABLE_SIZE(cdbtabl, 75),
        TABLE_SIZE(sensetabl, 14), TABLE_SIZE(scsistatus_tbl, 9),  TABLE_SIZE(abortsrctabl, 4),
        TABLE_SIZE(smarttabl, 12), TABLE_SIZE(asctabl, 24),
    };
    // The counts leave out the closing row. They catch rows lost or doubled during an edit, which
    // the few sampled lookups could miss.
    for (const auto &s : sizes)
        EXPECT_EQ(s.rows, s.expected) << s.name;
}

TEST(StateText, TableSizes)
{
    // Plain and extended tables stand side by side here, since the macro resolves the row type for
    // each.
    const TableSize sizes[] = {
        TABLE_SIZE(atf_state_xlat, 1),        TABLE_SIZE(bat_state_xlat, 29),
        TABLE_SIZE(cage_batt_states_xlat, 6), TABLE_SIZE(chio_state_xlat, 9),
        TABLE_SIZE(comp_state_xlat, 4),       TABLE_SIZE(comp_xlat_map, 29),
        TABLE_SIZE(devtype_xlat, 6),          TABLE_SIZE(disk_overall_state_xlat, 75),
        TABLE_SIZE(disk_state_xlat, 13),      TABLE_SIZE(drqhst_flags_xlat, 32),
        TABLE_SIZE(dskmon_reason_xlat, 27),   TABLE_SIZE(dskstc_reason_xlat, 40),
        TABLE_SIZE(fw_state_xlat, 6),         TABLE_SIZE(hostinst_fail_alert_xlat, 2),
        TABLE_SIZE(hw_mm_state_xlat, 1),      TABLE_SIZE(jb_ac_state_xlat, 4),
        TABLE_SIZE(jb_audalrmst_xlat, 3),     TABLE_SIZE(jb_dsb_state_xlat, 10),
        TABLE_SIZE(jb_dsplst_xlat, 6),        TABLE_SIZE(jb_eeshst_xlat, 8),
        TABLE_SIZE(jb_fan_state_xlat, 9),     TABLE_SIZE(jb_pwrsply_state_xlat, 13),
        TABLE_SIZE(jb_subtype_xlat, 4),       TABLE_SIZE(jb_tempfault_xlat, 5),
        TABLE_SIZE(js_state_xlat, 14),        TABLE_SIZE(ldmir_error_xlat, 12),
        TABLE_SIZE(naca_op_xlat, 6),          TABLE_SIZE(node_state_xlat, 50),
        TABLE_SIZE(nodefan_state_xlat, 2),    TABLE_SIZE(pf_reason_xlat, 37),
        TABLE_SIZE(port_fail_alert_xlat, 17), TABLE_SIZE(prsv_op_xlat, 11),
        TABLE_SIZE(ps_state_xlat, 22),        TABLE_SIZE(resrel_op_xlat, 4),
        TABLE_SIZE(rmm_group_state_xlat, 10), TABLE_SIZE(rmm_link_state_xlat, 4),
        TABLE_SIZE(rmm_target_state_xlat, 6), TABLE_SIZE(rmm_volume_state_xlat, 12),
        TABLE_SIZE(rset_state_xlat, 4),       TABLE_SIZE(scsi_obj_op_xlat, 36),
        TABLE_SIZE(scsi_obj_type_xlat, 11),   TABLE_SIZE(sfp_state_xlat, 2),
        TABLE_SIZE(smagstateerr_xlat, 13),    TABLE_SIZE(vv_state_type_xlat, 29),
    };
    // Keeps the list complete: a table removed from it would otherwise simply go unchecked.
    EXPECT_EQ(std::size(sizes), 44u);
    for (const auto &s : sizes)
        EXPECT_EQ(s.rows, s.expected) << s.name;
}

TEST(StateText, Lookups)
{
    // What a missing code returns depends on the table: atf_state_xlat gives "unknown", while
    // chio_state_xlat and rset_state_xlat give a null pointer, shown as "(null)". Code that prints
    // these texts has to allow for null.
    struct Case {
        const textxlat_t *table;
        int64_t code;
        const char *text;
    } cases[] = {
        {atf_state_xlat, 1, "Single RC link active"},
        {atf_state_xlat, 0, "unknown"},
        {chio_state_xlat, 8, "normal,smag"},
        {chio_state_xlat, 9, "(null)"},
        {rset_state_xlat, 3, "rs_playback"},
        {rset_state_xlat, 4, "(null)"},
        {comp_xlat_map, 51, "fw_state"},
        {comp_xlat_map, 147, "jb_fan_state"},
        {comp_xlat_map, 0, "unknown"},
        {devtype_xlat, 6, "SSD100"},
        {drqhst_flags_xlat, 2147483648LL, "delay_inj"},
        {drqhst_flags_xlat, 3, "N/A"},
        {smagstateerr_xlat, 2,
         "Disk specified in the servicemag start -pdid option has not been replaced.\n"
         "Please replace the correct disk."},
        {ldmir_error_xlat, 13, "unknown error"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str(findtext(c.table, c.code)), c.text) << c.code;
}

TEST(StateText, ExtendedLookups)
{
    // The last argument of ext_findtext selects the text: 0 for the short one, 1 for the long one.
    // Missing codes have both forms too, and they differ by table: "unknown" with "--" for nodes,
    // "Undefined" with "--" for batteries.
    struct Case {
        const ext_textxlat_t *table;
        int64_t code;
        const char *shorttext;
        const char *longtext;
    } cases[] = {
        {node_state_xlat, 25, "node_fan", "Node Fan Module 0 Failed"},
        {node_state_xlat, 99, "unknown", "--"},
        {bat_state_xlat, 5, "FailedTest", "Failed Test"},
        {bat_state_xlat, 29, "Undefined", "--"},
        {cage_batt_states_xlat, 8, "end_of_life", "End of Life"},
        {disk_overall_state_xlat, 148, "prolonged_missing_B_port", "Prolonged Missing B Port"},
        {disk_overall_state_xlat, 71, "unsupported cage", "Unsupported Cage"},
        {disk_overall_state_xlat, 175, "unknown", "Unknown"},
        {jb_subtype_xlat, 3, "", ""},
        {jb_subtype_xlat, 1, "-SATA", "SATA"},
        {vv_state_type_xlat, 268435456, "sd_meta_fixing", "SD Meta Fixing"},
        {vv_state_type_xlat, 0, "unknown", "Unknown"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(str(ext_findtext(c.table, c.code, 0)), c.shorttext) << c.code;
        EXPECT_EQ(str(ext_findtext(c.table, c.code, 1)), c.longtext) << c.code;
    }
}

// These three tables were defined without a closing row; a missing code
// must end at the added one instead of running past the table.
TEST(StateText, ReasonTablesEndInsideTheTable)
{
    const textxlat_t *tables[] = {dskmon_reason_xlat, dskstc_reason_xlat, smagstateerr_xlat};
    for (const textxlat_t *t : tables) {
        // rows_of stops at the closing row, so this points at the row itself and not past the
        // table.
        const textxlat_t *end = t + rows_of(t);
        // Comparing pointers proves that the search ended on this very row, not on another one
        // with the same wording.
        EXPECT_EQ(findtext(t, 1000), end->tx_text);
        EXPECT_NE(end->tx_text, nullptr);
        // The exact lookup reports a missing code as null instead of falling back to the closing
        // text.
        EXPECT_EQ(findtext_exact(t, 1000), nullptr);
        // The reverse search, from text to code, answers a miss with -1 seen as an unsigned 32-bit
        // number.
        EXPECT_EQ(findcode(t, "no such reason"), 0xFFFFFFFFu);
    }
    // Real codes must still find their own text, which shows that the closing row does not cut the
    // table short.
    EXPECT_STREQ(findtext(dskmon_reason_xlat, 27), "disk error during format process");
    EXPECT_STREQ(findtext(dskstc_reason_xlat, 40), "disk in unsupported cage");
    EXPECT_STREQ(findtext(smagstateerr_xlat, 12), "failed to turn drive's LED amber");
}

} // namespace
