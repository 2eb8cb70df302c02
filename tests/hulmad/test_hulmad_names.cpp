// The name tables and the value parsers of the log-message rules: one
// table of texts and the value each parser gives, the lookups both ways,
// and the generator's refusal of a table whose bounds are wrong.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "hulmad_names.h"
#include "qor_test_tmp.h"

namespace {

// One row of the table that the first test runs through. The parsers differ in how they refuse a
// text, so value and message have to be read together.
struct parse_case {
    const char *what;
    // Holds the convert functions as they are, and lambdas for the lookups, whose results are cast
    // to long so that one type fits them all.
    std::function<long(const char *)> parse;
    const char *text;
    // For a refused text the convert functions give -1 and a message, while the lookups give 0 and
    // stay silent. Severity "fatal" is a genuine 0, so 0 does not mean failure there.
    long value;
    const char *message; // on standard error, "" for none
};

// Case and leading blanks are ignored, and a list may be split by commas or blanks. List values
// are combined as bits: 1024 + 128 = 1152 and 32 + 4 + 2 = 38. Durations multiply number and unit:
// 0x10 minutes is 16 * 60 = 960, and 100 years gives 3153600000, too large for a signed 32-bit
// number, and is refused. "MAJ" is accepted as a short form, but "de" and "sw_fs_vs_q" are not. A
// full name that also begins a longer one finds itself: temperature_celsius gives 44, not 45.
const parse_case parse_cases[] = {
    {"severity", convert_severity, "MAJ", 2, ""},
    {"severity", convert_severity, "  critical", 1, ""},
    {"severity", convert_severity, "de", -1, "invalid severity name: de\n"},
    {"severity", convert_severity, "fatal", 0, ""},
    {"class", convert_class, "notify, svcalert", 1152, ""},
    {"class", convert_class, "status-mod alert,config_add", 38, ""},
    {"class", convert_class, "notify, bogus", -1, "invalid event class name: bogus\n"},
    {"flags", convert_regex_flags, "Extended ICASE", 3, ""},
    {"flags", convert_regex_flags, "nosub,newline", 12, ""},
    {"flags", convert_regex_flags, "extended, 7", -1, "invalid regex flag: 7\n"},
    {"duration", convert_duration, "90", 90, ""},
    {"duration", convert_duration, "2 hours", 7200, ""},
    {"duration", convert_duration, "3 weeks", 1814400, ""},
    {"duration", convert_duration, "1d", 86400, ""},
    {"duration", convert_duration, "0x10 Minutes", 960, ""},
    {"duration", convert_duration, "100 years", -1, "invalid time duration: 3153600000\n"},
    {"duration", convert_duration, "0 days", -1, "invalid time duration suffix: days\n"},
    {"duration", convert_duration, "2 m", -1, "invalid time duration suffix: m\n"},
    {"duration", convert_duration, "days", -1, "invalid number for time duration: days\n"},
    {"component", [](const char *t) { return static_cast<long>(component_enum(t)); }, "hw_node_ide", 35, ""},
    {"component", [](const char *t) { return static_cast<long>(component_enum(t)); }, "SW-HULMAD", 121, ""},
    {"component", [](const char *t) { return static_cast<long>(component_enum(t)); }, "sw_qor_k", 149, ""},
    {"component", [](const char *t) { return static_cast<long>(component_enum(t)); }, "sw_fs_vs_quota", 110,
     ""},
    {"component", [](const char *t) { return static_cast<long>(component_enum(t)); }, "sw_fs_vs_q", 0, ""},
    {"component", [](const char *t) { return static_cast<long>(component_enum(t)); }, "9hw", 0, ""},
    {"member", [](const char *t) { return static_cast<long>(logm_enum(t)); }, "compile-flag",
     LOGM_COMPILE_FLAG, ""},
    {"member", [](const char *t) { return static_cast<long>(logm_enum(t)); }, "comp", 0, ""},
    {"handler", [](const char *t) { return static_cast<long>(hdl_type_enum(t)); }, "ide", HDL_TYPE_IDE_SMART,
     ""},
    {"smart", [](const char *t) { return static_cast<long>(smart_attr_enum(t)); }, "temperature_celsius", 44,
     ""},
    {"smart", [](const char *t) { return static_cast<long>(smart_attr_enum(t)); }, "temperature_celsius_x",
     45, ""},
};

TEST(HulmadNames, EachParserGivesTheValueOfItsText)
{
    for (const parse_case &c : parse_cases) {
        // Captured anew for each row, so the message belongs to this one call, and an empty
        // expected message proves that the parser printed nothing.
        testing::internal::CaptureStderr();
        long v = c.parse(c.text);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(v, c.value) << c.what << " \"" << c.text << "\"";
        EXPECT_EQ(err, c.message) << c.what << " \"" << c.text << "\"";
    }
}

TEST(HulmadNames, LookupsSetNextAndReverseLookupsNameEveryValue)
{
    const char *next = nullptr;
    // The lookup skips the blank and the tab after the word and leaves next on the comma, where a
    // caller can go on with the list.
    EXPECT_EQ(time_dur_value("hours \t,x", &next), 3600);
    EXPECT_STREQ(next, ",x");
    // Since next keeps its old value on failure, a caller must check the result before it uses the
    // pointer.
    EXPECT_EQ(severity_value("bogus", &next), -1);
    EXPECT_STREQ(next, ",x"); // untouched on failure

    EXPECT_STREQ(component_name(COMPONENT_HW_ORVAN), "hw_orvan");
    // 118 is a gap in the component values. Such a value gives a fixed text and not a null
    // pointer, so the result can be printed as it is.
    EXPECT_STREQ(component_name(static_cast<component_enum_t>(118)), "** INVALID **");
    EXPECT_STREQ(logm_name(LOGM_TYPE), "type");
    EXPECT_STREQ(hdl_type_name(static_cast<hdl_type_enum_t>(7)), "** INVALID **");
    EXPECT_STREQ(smart_attr_name(SMART_ATTR_WRITE_ERROR_COUNT), "write_error_count");

    // Every table is in byte order, so each of its names finds itself.
    ASSERT_EQ(COMPONENT_NAME_CT, 156);
    // Names and values are parallel arrays joined by the index. The strict comparison of
    // neighbours rules out a duplicate name as well as a wrong order.
    for (int i = 0; i < COMPONENT_NAME_CT; i++) {
        if (i > 0) {
            EXPECT_LT(std::string(component_names[i - 1]), std::string(component_names[i]));
        }
        EXPECT_EQ(component_enum(component_names[i]), component_values[i]) << component_names[i];
        EXPECT_STREQ(component_name(static_cast<component_enum_t>(component_values[i])), component_names[i]);
    }
    // These values are the position in the sorted table plus 1, which keeps 0 free for an unknown
    // name. A new name in the middle shifts the value of each one after it.
    for (int i = 0; i < SMART_ATTR_NAME_CT; i++)
        EXPECT_EQ(smart_attr_enum(smart_attr_names[i]), i + 1) << smart_attr_names[i];
}

TEST(HulmadNames, LongestNameBoundsTheLookup)
{
    std::string longest = "sw_fs_retention_validation"; // 26 characters
    EXPECT_EQ(component_enum(longest.c_str()), 97);
    // At 27 characters the text is longer than any name. It must be refused, not cut to 26 and
    // then matched.
    EXPECT_EQ(component_enum((longest + "x").c_str()), COMPONENT_INVALID);
    // A table with names longer than the stack buffer takes the heap one.
    const char *const names[] = {"alpha", "beta"};
    const int values[] = {1, 2};
    // The 200 is a stated bound, not the true length of "alpha" or "beta"; it is what makes the
    // lookup choose the larger buffer. A null next is accepted, and the single letter is enough
    // because only one name starts with it.
    EXPECT_EQ(string_to_value("Beta", nullptr, 2, 200, names, values), 2);
    EXPECT_EQ(string_to_value("b", nullptr, 2, 200, names, values), 2);
}

TEST(HulmadNames, GeneratorRefusesAWrongBoundAndADuplicate)
{
    // mkdtemp writes the final name into the string's own buffer, so dir holds the real path
    // afterwards.
    std::string dir = qor_test_tmp_template("hulmad_names");
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::ofstream(dir + "/bad.tbl") << "[severity invalid=-1 longest=7]\ncritical 1\nfatal 0\nminor 0\n";
    // The order of the redirections matters: standard output goes to the file first, and 2>&1 then
    // sends the error messages to the same place.
    std::string cmd = std::string(HM_TEST_PYTHON) + " " + HM_TEST_GENERATOR + " --data " + dir +
                      "/bad.tbl --out " + dir + " > " + dir + "/err 2>&1";
    EXPECT_NE(system(cmd.c_str()), 0);
    std::ifstream f(dir + "/err");
    std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("bad.tbl:1: longest name of severity is 8 characters, not 7"), std::string::npos)
        << err;
    EXPECT_NE(err.find("bad.tbl:4: duplicate value 0"), std::string::npos) << err;
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
