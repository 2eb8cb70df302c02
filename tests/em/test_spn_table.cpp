// The spare-part file reader: sections and headings, whole keys, entries
// without a number, over-long lines and the diagnostics of a miss.
#include <gtest/gtest.h>

#include <string>

#include "em_spn.h"

namespace {

const std::string reader_file = std::string(EM_TEST_FIXTURES) + "/spn_reader.cfg";

// qor_print stamps each line; the text follows the stamp.
std::string printed_text(const std::string &out)
{
    size_t at = out.find("} ");
    return at == std::string::npos ? out : out.substr(out.find("} ", at + 2) + 2);
}

struct table_case {
    const char *comp, *key, *sys_mn;
    int len;
    const char *want; // "UNKNOWN": not found
};

TEST(SpnTable, FindsTheEntryOfTheSelectedSectionAndHeading)
{
    const table_case cases[] = {
        // The section stays selected past an unrelated "[" line; headings
        // and models match anywhere, ignoring case.  The over-long lines'
        // remainders ("<Fan>", "KZ FALSE") are skipped, not read as lines.
        {"<Drive>", "K1", "model-x", 12, "FOUND-K1"},
        {"<Drive>", "K10", "MODEL-X", 12, "PREFIX-ONLY"},
        {"<Drive>", "K2", "model-x", 12, "SECOND-WORD"}, // the bare "K2" counts as no match
        {"<Drive>", "K3", "model-x", 12, "A-NUMBER-LO"}, // cut to len - 1
        {"<Drive>", "K", "model-x", 12, "UNKNOWN"},      // a key is a whole word
        {"<Drive>", "KZ", "model-x", 12, "UNKNOWN"},
        {"<Drive>", "K4", "model-x", 12, "UNKNOWN"}, // the block ends at "<Fan>"
        {"<Fan>", "K9", "model-x", 12, "UNKNOWN"},   // ... or at "[Model-X]"
        {"<Fan>", "K4", "model-x", 12, "FAN-FOUR"},
        {"<Drive>", "K1", "no-such-model", 12, "UNKNOWN"}, // a heading needs a section first
    };
    for (const table_case &k : cases) {
        SCOPED_TRACE(std::string(k.comp) + " " + k.key + " " + k.sys_mn);
        char spn[SPN_LEN] = "UNKNOWN";
        testing::internal::CaptureStdout();
        get_comp_spn_table(reader_file.c_str(), k.comp, k.key, k.sys_mn, spn, k.len);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_STREQ(spn, k.want);
        if (std::string(k.want) == "UNKNOWN")
            EXPECT_EQ(printed_text(out), std::string("get_comp_spn_table: Failed to find SPN: comp=") +
                                             k.comp + ", key=" + k.key + ", sysmodel=" + k.sys_mn + "\n");
        else
            EXPECT_EQ(out, "");
    }
}

TEST(SpnTable, MissingFileLeavesTheNumber)
{
    char spn[SPN_LEN] = "UNKNOWN";
    testing::internal::CaptureStdout();
    get_comp_spn_table("/nonexistent/spn/node.cfg", "<Controller>", "S40", "S40", spn, SPN_LEN);
    EXPECT_EQ(printed_text(testing::internal::GetCapturedStdout()),
              "get_comp_spn_table: Failed to open file /nonexistent/spn/node.cfg.\n");
    EXPECT_STREQ(spn, "UNKNOWN");
}

} // namespace
