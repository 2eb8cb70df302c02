// Code-to-text lookups and the status-code tables.
#include "qor_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

size_t rows_with_terminator(const textxlat_t *table)
{
    size_t n = 1;
    for (; table->tx_code != -1; ++table)
        ++n;
    return n;
}

std::string str(const char *s)
{
    return s == nullptr ? "(null)" : s;
}

// Codes repeat and are unsorted on purpose: the first row wins.
const textxlat_t fixture[] = {
    {5, "five"},     {-7, "minus seven"}, {5, "five again"}, {0x1FFFFFFFFLL, "wide"},
    {3, "fivefold"}, {-1, "default"},
};

const ext_textxlat_t ext_fixture[] = {
    {2, "two", "Two long"},
    {4, "four", "Four long"},
    {2, "deux", "Deux long"},
    {-1, "dflt", "Default long"},
};

TEST(TextXlat, CodeToText)
{
    struct Case {
        int64_t code;
        const char *text;
    } cases[] = {
        {5, "five"},               // first of two rows
        {-7, "minus seven"},       // negative codes are plain codes
        {0x1FFFFFFFFLL, "wide"},   // compared as 64-bit values
        {0xFFFFFFFFLL, "default"}, // not the low 32 bits of a row
        {4, "default"},
        {-1, "default"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str(findtext(fixture, c.code)), c.text) << c.code;
}

TEST(TextXlat, ExactLookupGivesNullForMissingCodes)
{
    EXPECT_STREQ(findtext_exact(fixture, 5), "five");
    EXPECT_STREQ(findtext_exact(fixture, 3), "fivefold");
    EXPECT_EQ(findtext_exact(fixture, 4), nullptr);
    // The unsigned code is widened without sign, so it never meets -7 or -1.
    EXPECT_EQ(findtext_exact(fixture, static_cast<uint32_t>(-7)), nullptr);
    // Nor does 0xFFFFFFFF meet 0x1FFFFFFFF, whose low 32 bits it is.
    EXPECT_EQ(findtext_exact(fixture, 0xFFFFFFFFu), nullptr);
}

TEST(TextXlat, ExtendedCodeToText)
{
    EXPECT_STREQ(ext_findtext(ext_fixture, 2, 0), "two");
    EXPECT_STREQ(ext_findtext(ext_fixture, 2, 1), "Two long");
    EXPECT_STREQ(ext_findtext(ext_fixture, 4, 7), "Four long");
    EXPECT_STREQ(ext_findtext(ext_fixture, 9, 0), "dflt");
    EXPECT_STREQ(ext_findtext(ext_fixture, 9, 1), "Default long");
}

TEST(TextXlat, TextToCode)
{
    struct Case {
        const char *text;
        unsigned exact;
        unsigned begins;
    } cases[] = {
        {"five", 5, 5},
        {"five again", 5, 5}, // first row whose text begins so
        {"fivefold", 3, 3},
        {"fivef", 0xFFFFFFFF, 3},          // prefix only
        {"again", 0xFFFFFFFF, 0xFFFFFFFF}, // inside a text, not at its start
        {"minus seven", static_cast<unsigned>(-7), static_cast<unsigned>(-7)},
        {"wide", 0xFFFFFFFF, 0xFFFFFFFF}, // low 32 bits of 0x1FFFFFFFF
        {"default", 0xFFFFFFFF, 0xFFFFFFFF},
        {"", 0xFFFFFFFF, 5},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(findcode(fixture, c.text), c.exact) << c.text;
        EXPECT_EQ(findcode_begtxt(fixture, c.text), c.begins) << c.text;
    }
    EXPECT_EQ(ext_findcode_shdesc(ext_fixture, "deux"), 2u);
    EXPECT_EQ(ext_findcode_shdesc(ext_fixture, "Four long"), 0xFFFFFFFFu);
    EXPECT_EQ(ext_findcode_longdesc(ext_fixture, "Four long"), 4u);
    EXPECT_EQ(ext_findcode_longdesc(ext_fixture, "four"), 0xFFFFFFFFu);
}

TEST(StatusText, Lookups)
{
    struct Case {
        int64_t code;
        const char *text;
        const char *name;
    } cases[] = {
        {TE_PASS, "TE_PASS             -- Success", "TE_PASS"},
        {TE_INVALID, "TE_INVALID          -- Invalid input parameter", "TE_INVALID"},
        {TE_POWERFAIL, "TE_POWERFAIL        -- Power fail in progress", "TE_POWERFAIL"},
        {34, "ULV_REPLY_CANCEL    -- Big data move request has been canceled", "ULV_REPLY_CANCEL"},
        {ULVIPC_BKUP_TAKEOVER, "ULVIPC_BKUP_TAKEOVER-- Backup after successful takeover.",
         "ULVIPC_BKUP_TAKEOVER"},
        {TE_SLOWDISK_FAIL, "TE_SLOWDISK_FAIL    -- Drive was found to be slow", "TE_SLOWDISK_FAIL"},
        {RM_NO_VV, "Unknown error code", "RM_NO_VV"}, // short name only
        {RM_VV_NOT_SEC, "Unknown error code", "RM_VV_NOT_SEC"},
        {CLUSSEQ_INVALID, "TE_NOTINUSE         -- Resource not in use", "TE_NOTINUSE"},
        {I2C_BADARG, "Unknown error code", "Unknown error code"},
        {TE_RES_CONFLICT, "Unknown error code", "Unknown error code"},
        {TE_EXITONREPLY, "Unknown error code", "Unknown error code"},
        {-1, "Unknown error code", "Unknown error code"},
        {205, "Unknown error code", "Unknown error code"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(str(findtext(texlat, c.code)), c.text) << c.code;
        EXPECT_EQ(str(findtext(texlat_short, c.code)), c.name) << c.code;
    }
}

TEST(StatusText, ReverseLookups)
{
    EXPECT_EQ(findcode(texlat_short, "TE_NOTFOUND"), 150u);
    EXPECT_EQ(findcode(texlat_short, "ULV_BUSY"), 34u);
    EXPECT_EQ(findcode(texlat_short, "ULV_REPLY_CANCEL"), 34u);
    EXPECT_EQ(findcode(texlat_short, "TE_NOSUCHCODE"), 0xFFFFFFFFu);
    EXPECT_EQ(findcode(texlat_short, "TE_NOTFOUN"), 0xFFFFFFFFu);
    EXPECT_EQ(findcode_begtxt(texlat, "TE_POWERFAIL"), 22u);
    EXPECT_EQ(findcode_begtxt(texlat, "ULV_BUSY"), 34u);
    EXPECT_EQ(findcode_begtxt(texlat, "Power fail"), 0xFFFFFFFFu);
}

// Every long text is the row's name, blanks up to column 20, "-- " and a
// description, and the name is the short text of the same code.
TEST(StatusText, LongTextsArePaddedNames)
{
    for (const textxlat_t *row = texlat; row->tx_code != -1; ++row) {
        std::string text = row->tx_text;
        size_t name_len = text.find_first_of(" -");
        ASSERT_NE(name_len, std::string::npos) << text;
        std::string name = text.substr(0, name_len);
        EXPECT_EQ(findcode(texlat_short, name.c_str()), static_cast<unsigned>(row->tx_code)) << text;
        size_t dash = std::max<size_t>(name_len, 20);
        EXPECT_EQ(text.find_first_not_of(' ', name_len), dash) << text;
        EXPECT_EQ(text.compare(dash, 3, "-- "), 0) << text;
        EXPECT_GT(text.size(), dash + 3) << text;
    }
}

TEST(StatusText, TableSizes)
{
    // 153 codes with a description, 162 names, each plus the closing row.
    EXPECT_EQ(rows_with_terminator(texlat), 154u);
    EXPECT_EQ(rows_with_terminator(texlat_short), 163u);
    std::set<std::string> names;
    for (const textxlat_t *row = texlat_short; row->tx_code != -1; ++row)
        EXPECT_TRUE(names.insert(row->tx_text).second) << row->tx_text;
}

} // namespace
