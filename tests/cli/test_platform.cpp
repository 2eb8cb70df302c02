// Platform predicates and counts over every series, the cache while the
// series is unknown, the board revision, the unmap touch file, and the
// system details text of the repository server.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "platform_test.h"
#include "qor_platform.h"

using namespace platform_test;

namespace {

// Checks the answers that depend on the platform's series, and the helpers that read small files.
// The series ranges built here become the expected sets in predicate_cases, which one test
// compares with the predicates for series 0 to 62. The program keeps its answers for the life of
// the process, so tests call fresh_series or cli_reset_platform when they need a new answer, and
// the fixture clears the settings after each test. The file tests point the program at temporary
// files through the path setters and compare results and captured output.
std::set<int> codes(std::initializer_list<std::pair<int, int>> ranges)
{
    std::set<int> s;
    // Both ends belong to a range: {22, 23} gives two series and {37, 37} gives one.
    for (auto [lo, hi] : ranges)
        for (int c = lo; c <= hi; c++)
            s.insert(c);
    return s;
}

// The series after n up to 62, the highest one tested: above(21) gives 22 to 62.
std::set<int> above(int n)
{
    return codes({{n + 1, 62}});
}

// A predicate with the series for which it must return 1; for the other series tested it must
// return 0.
struct predicate_case {
    const char *name;
    int (*fn)(void);
    std::set<int> series;
};

// The table is built at the first call and shared afterwards, so callers get a reference to the
// same rows.
const std::vector<predicate_case> &predicate_cases()
{
    static const std::set<int> solen = codes({{35, 37}, {43, 45}, {51, 61}});
    static const std::set<int> pellar = codes({{46, 48}});
    static const std::set<int> jorvik = codes({{39, 42}});
    // Takes its first set by value, so the shared sets stay as they are when two of them are
    // merged.
    auto join = [](std::set<int> a, const std::set<int> &b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    // The sets overlap but differ in their gaps: is_dif_node holds from 22 upwards, while
    // is_kaldur_node leaves out 28, 29, 38, 49, 50 and 62 of that range.
    static const std::vector<predicate_case> cases = {
        {"is_varek", is_varek, codes({{22, 23}})},
        {"is_dif_node", is_dif_node, above(21)},
        {"is_daisy_chain_sys", is_daisy_chain_sys, above(25)},
        {"is_zerath", is_zerath, codes({{26, 34}, {39, 42}})},
        {"is_sas_node", is_sas_node, codes({{24, 27}, {30, 34}, {39, 42}, {46, 48}})},
        {"is_varekx", is_varekx, codes({{35, 36}})},
        {"is_solen", is_solen, solen},
        {"is_jorvik", is_jorvik, jorvik},
        {"is_pellar", is_pellar, pellar},
        {"is_tamsin", is_tamsin, codes({{52, 61}})},
        {"is_kaldur_node", is_kaldur_node, codes({{22, 27}, {30, 37}, {39, 48}, {51, 61}})},
        {"is_dual_boot_platform", is_dual_boot_platform, solen},
        {"is_strled_platform", is_strled_platform, join(solen, pellar)},
        {"is_brenna2", is_brenna2, join(solen, jorvik)},
    };
    return cases;
}

class Platform : public ::testing::Test {
protected:
    // The paths set in a test belong to objects that are gone once its body has ended, so they are
    // taken back here before another test can use them.
    void TearDown() override
    {
        qor_textconv_set_ioctl(nullptr);
        qor_textconv_reset_series();
        cli_set_boardrev_path(nullptr);
        cli_set_no_ssd_unmap_touchfile(nullptr);
        cli_set_sysinfo_path(nullptr);
        cli_reset_platform();
    }
};

TEST_F(Platform, PredicatesAndCountsOfEverySeries)
{
    const std::set<int> three_fans = codes({{37, 37}, {43, 45}, {51, 61}});
    const std::set<int> two_fans = codes({{22, 23}, {35, 36}});
    // These are the series with two or three fans taken together; the other series have one of
    // each.
    const std::set<int> two_asics = codes({{22, 23}, {35, 37}, {43, 45}, {51, 61}});
    for (int s = 0; s <= 62; s++) {
        // Needed for each series, since the predicates would otherwise repeat the answer kept from
        // an earlier one.
        fresh_series((qor_u32)s);
        for (const predicate_case &p : predicate_cases())
            EXPECT_EQ(p.fn(), p.series.count(s) ? 1 : 0) << p.name << " series " << s;
        EXPECT_EQ(get_systemfan_count(), three_fans.count(s) ? 3
                                         : two_fans.count(s) ? 2
                                                             : 1)
            << "series " << s;
        EXPECT_EQ(asic_dev_cnt(), two_asics.count(s) ? 2 : 1) << "series " << s;
    }
}

TEST_F(Platform, AnswersKeptOnceTheSeriesIsKnownButNotWhileItIsZero)
{
    fresh_series(0);
    for (const predicate_case &p : predicate_cases())
        EXPECT_EQ(p.fn(), 0) << p.name << " at series 0";
    // The series changes here without the kept answers being dropped, which is what the rest of
    // this test relies on.
    kernel_series(24);
    EXPECT_EQ(is_sas_node(), 1) << "series 0 was not kept";
    EXPECT_EQ(is_kaldur_node(), 1);
    EXPECT_EQ(is_dif_node(), 1);
    kernel_series(35);
    // Series 35 is not in the set of is_sas_node, so a new lookup would give 0; the 1 can only be
    // the answer kept from series 24.
    EXPECT_EQ(is_sas_node(), 1) << "series 24's answer is kept for the process";
    // is_solen answered 0 at series 0 and was not asked at 24. Its 1 shows that the early 0 was
    // not kept and that each predicate keeps an answer of its own.
    EXPECT_EQ(is_solen(), 1) << "first asked with series 35";
}

TEST_F(Platform, BoardRevisionIsReadUntilARead)
{
    std::string missing = missing_path("boardrev");
    fresh_series(35);
    cli_set_boardrev_path(missing.c_str());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(solen_has_dualbootdisks());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error opening " + missing + " due to 2\n"),
              std::string::npos);
    {
        temp_file two("2\n");
        cli_set_boardrev_path(two.path.c_str());
        EXPECT_TRUE(solen_has_dualbootdisks()) << "tried again after the missing file";
        // Revision 1 would give false if this file were read; the answer stays true until
        // cli_reset_platform drops the kept revision.
        temp_file one("1");
        cli_set_boardrev_path(one.path.c_str());
        EXPECT_TRUE(solen_has_dualbootdisks()) << "kept once read";
        cli_reset_platform();
        EXPECT_FALSE(solen_has_dualbootdisks()) << "revision 1";
    }
    // Read as hexadecimal this is 10, which counts as revision 2 does; read as decimal it would
    // hold no number.
    temp_file hex("a");
    cli_set_boardrev_path(hex.path.c_str());
    cli_reset_platform();
    EXPECT_TRUE(solen_has_dualbootdisks()) << "hexadecimal";
}

TEST_F(Platform, UnmapTouchFileTestedAtEveryCall)
{
    std::string missing = missing_path("unmap");
    cli_set_no_ssd_unmap_touchfile(missing.c_str());
    fresh_series(21);
    EXPECT_FALSE(spare_unmap_supported_sys());
    fresh_series(22);
    EXPECT_TRUE(spare_unmap_supported_sys());
    // An empty file is enough, as its presence is what counts. The series is still 22 and nothing
    // is reset, so the changed answer comes from looking for the file again.
    temp_file touch("");
    cli_set_no_ssd_unmap_touchfile(touch.path.c_str());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(spare_unmap_supported_sys());
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("UNMAP has been disabled by presence of " + touch.path),
        std::string::npos);
}

struct find_case {
    const char *text;
    const char *key;
    int rc;
    // nullptr means the key is not found, and the printed error is checked in place of the value.
    const char *value;
};

TEST_F(Platform, SysinfoValueOfOneKey)
{
    // With room for 32 characters including the terminator, a value of 31 fits whole and one of 32
    // loses its last character.
    const std::string v32(32, 'v'), v31(31, 'v');
    const std::string long_text = "sysname:5:" + v32 + "\n";
    no_print_prefix plain;
    // A record reads key, number, value, separated by ':' and closed by a line end. The number
    // does not limit the value: "sysname:5:ARRAY1" yields the six characters of ARRAY1.
    const find_case cases[] = {
        {"sysname:5:ARRAY1\n", "sysname", 0, "ARRAY1"},
        {"serial:12:1234567\nsysname:5:ARRAY1\n", "sysname", 0, "ARRAY1"},
        {"model:1:sysname:X\nsysname:5:NAME\n", "sysname", 0, "NAME"}, // key inside a value
        {"model:1:sysname:X\n", "sysname", 1, nullptr},
        {"sysnamex:1:Y\n", "sysname", 1, nullptr},   // key needs its ':'
        {"sysname:5:A\nmodel", "model", 1, nullptr}, // key at the text's end
        {"sysname:5:A\nmodel:", "model", 1, nullptr},
        {"sysname:5:A\nmodel:3", "model", 1, nullptr},
        {"sysname:5\n:B\n", "sysname", 1, nullptr}, // ':' only on the next line
        {"sysname:5:A", "sysname", 1, nullptr},     // no line end
        {"", "model", 1, nullptr},
        {long_text.c_str(), "sysname", 0, v31.c_str()},
    };
    for (const find_case &c : cases) {
        char value[32];
        // Filled with a visible character so that a missing terminator shows up in the comparison.
        memset(value, '#', sizeof value);
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse_sysinfo_find_value(c.text, c.key, value), c.rc) << c.text;
        std::string out = testing::internal::GetCapturedStdout();
        if (c.value != nullptr) {
            EXPECT_STREQ(value, c.value) << c.text;
        } else {
            EXPECT_EQ(out, std::string("Error: Unable to find key ") + c.key + " in " + c.text + ".\n");
        }
    }
    // The long value is cut but still returned with 0 in the table above; this second run checks
    // the message printed along with it.
    char value[32];
    testing::internal::CaptureStdout();
    parse_sysinfo_find_value(long_text.c_str(), "sysname", value);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: The value for Key sysname is 32 chars long, but the maximum is 31.\n");
}

TEST_F(Platform, SysinfoFileOfTheRepositoryServer)
{
    char name[32], serial[32], model[32];
    {
        // Here the records end in a zero byte and not in a line end. The length is passed
        // explicitly because a plain C string would stop at the first zero; the 1 taken off is the
        // literal's own terminator.
        static const char text[] = "sysname:5:ARRAY1\0serial:7:1234567\0model:3:S24\0";
        temp_file f(std::string(text, sizeof(text) - 1), "sysinfo");
        cli_set_sysinfo_path(f.path.c_str());
        EXPECT_EQ(parse_sysinfo_pr_table(name, serial, model), 0);
        EXPECT_STREQ(name, "ARRAY1");
        EXPECT_STREQ(serial, "1234567");
        EXPECT_STREQ(model, "S24");
    }
    {
        // Without the serial record the call fails: the name already found stays, while serial and
        // model get their placeholders, even though the file does hold a model.
        temp_file f("sysname:5:ARRAY1\nmodel:3:S24\n", "sysinfo");
        cli_set_sysinfo_path(f.path.c_str());
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse_sysinfo_pr_table(name, serial, model), 1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(
                      "Error: Unable to find the key serial in file " + f.path + ".\n"),
                  std::string::npos);
        EXPECT_STREQ(name, "ARRAY1") << "found before the missing key";
        EXPECT_STREQ(serial, "0");
        EXPECT_STREQ(model, "UNKNOWN");
    }
    {
        temp_file f("", "sysinfo");
        cli_set_sysinfo_path(f.path.c_str());
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse_sysinfo_pr_table(name, serial, model), 1);
        EXPECT_NE(
            testing::internal::GetCapturedStdout().find("Ftell Error: Ftell returned 0 only 1 or greater"),
            std::string::npos);
    }
    std::string missing = missing_path("sysinfo");
    cli_set_sysinfo_path(missing.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse_sysinfo_pr_table(name, serial, model), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a missing file is not reported";
}

} // namespace
