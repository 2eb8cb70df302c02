// Trace-event names, categories, groups and task prefixes.
#include "qor_trace_events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

// Checks the trace-event tables through their lookup functions, from code to name and back, from
// code to category mask, and from category, group or task name to mask. The first test walks the
// whole name table up to the row with code 0. The later tests sample single rows and the edges
// around them. They share no fixture, and each keeps its cases in a local table.
TEST(TraceEvents, TableHoldsEachCodeOnce)
{
    std::map<int, std::string> seen;
    size_t rows = 0;
    // The row with code 0 ends the table and is not counted, so after the loop rows is also its
    // index.
    for (const evtmap_t *row = qor_event_tbl; row->em_event != 0; ++row, ++rows) {
        EXPECT_GE(row->em_event, 2);
        EXPECT_LE(row->em_event, 1559);
        EXPECT_TRUE(seen.emplace(row->em_event, row->em_text).second) << row->em_event;
    }
    EXPECT_EQ(rows, static_cast<size_t>(QOR_NUM_TRACE_EVENTS));
    EXPECT_STREQ(qor_event_tbl[rows].em_text, "unknown");
    // Each name leads back to its code, except where an earlier code has
    // the same name: 63 and 64 are both "pfrec_setup_rcmp_log".
    for (const auto &[code, name] : seen) {
        qor_u32 back = qor_str2evt(name.c_str());
        if (code == 64)
            EXPECT_EQ(back, 63u);
        else
            EXPECT_EQ(back, static_cast<qor_u32>(code)) << name;
    }
}

TEST(TraceEvents, NameLookups)
{
    struct Case {
        int code;
        const char *name;
    } cases[] = {
        {2, "vio_start"},
        {204, "cmp_2_cookie"}, // listed out of code order
        {1347, "RMM_DISP_LOGENTRY"},
        {1559, "rcfw_end"},
        {1, "unknown"},
        {0, "unknown"},
        {342, "unknown"}, // a gap in the codes
        {-3, "unknown"},
        {1560, "unknown"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(qor_event_str(c.code), c.name) << c.code;
    EXPECT_EQ(qor_str2evt("vio_start"), 2u);
    EXPECT_EQ(qor_str2evt("pfrec_setup_rcmp_log"), 63u);
    EXPECT_EQ(qor_str2evt("unknown"), 0u);
    EXPECT_EQ(qor_str2evt("vio_star"), 0u);
}

TEST(TraceEvents, CategoryOfCode)
{
    // Unnamed codes can still have a category: 342 is a gap in the names yet gives 0x1. Codes such
    // as 0, 513 and 1551 give all bits set, not 0.
    struct Case {
        qor_u32 code;
        qor_u32 mask;
    } cases[] = {
        {1, 0x1},      {342, 0x1},         {343, 0x40000},    {400, 0x40000},     {474, 0x40000},
        {475, 0x2},    {513, 0xFFFFFFFF},  {522, 0xFFFFFFFF}, {552, 0xFFFFFFFF},  {555, 0x20},
        {1167, 0x200}, {1186, 0x1000},     {1523, 0x20000},   {1524, 0xFFFFFFFF}, {1535, 0x800},
        {1550, 0x800}, {1551, 0xFFFFFFFF}, {0, 0xFFFFFFFF},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qor_evt2cat(c.code), c.mask) << c.code;
}

TEST(TraceEvents, MasksByName)
{
    EXPECT_EQ(qor_str2cat("vv"), 0x1u);
    EXPECT_EQ(qor_str2cat("qlfc"), 0x20u);
    EXPECT_EQ(qor_str2cat("compr"), 0x40000u);
    // The trailing space must prevent a match, and a name without a match gives 0.
    EXPECT_EQ(qor_str2cat("ql "), 0u);
    EXPECT_EQ(qor_str2cat("rdsk"), 0u); // a group, not a category
    EXPECT_EQ(qor_grp2cat("rdsk"), 0x2u);
    EXPECT_EQ(qor_grp2cat("other"), 0x800u);
    EXPECT_EQ(qor_grp2cat("qlfc"), 0u);
}

TEST(TraceEvents, TaskPrefixes)
{
    // A longer task name matches on its leading part, so mcall_work_12 counts as mcall_work, while
    // mcall alone is too short and gives 0.
    struct Case {
        const char *task;
        qor_u32 mask;
    } cases[] = {
        {"mcall_work", 0x4},       {"mcall_work_12", 0x4},   {"init", 0}, // shorter than init_thread
        {"init_thread", 0x800},    {"vv_node_recover", 0x1}, // vv_node_recovery_srv cut to 15 characters
        {"rmt_mirror_resp", 0x20}, {"halvex", 0x4},          {"mcall", 0}, {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qor_tsk2cat(c.task), c.mask) << c.task;
}

TEST(TraceEvents, LogControlVariables)
{
    EXPECT_EQ(qor_log_level, 3);
    EXPECT_EQ(num_qor_log_off, num_qor_log_entry - 1);
    EXPECT_EQ(std::strlen(blanks), 20u);
    // Together with the length check this proves that all 20 characters are spaces.
    EXPECT_EQ(std::strspn(blanks, " "), 20u);
    EXPECT_STREQ(dbgmod_name[0], "BTL");
    EXPECT_STREQ(dbgmod_name[QOR_NUM_DBGMOD - 1], "JOB");
}

} // namespace
