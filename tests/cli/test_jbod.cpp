// Enclosure kinds: product ids and every kind's shape as one table (also
// through enclosure and cage state records), the name tables, the text
// tables' closing rows, and the daisy-chain limits by series with their
// override files.
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform_test.h"
#include "qor_jbod.h"
#include "qor_mcall_spn.h"

using namespace platform_test;

namespace {

// One row serves both directions: with a product id, kind is the expected lookup result; without
// one, it is the input. The remaining fields are the shape expected for that kind.
struct kind_case {
    const char *prod_id; // nullptr: the kind alone
    int kind;            // the kind given or expected
    int fcals, sfps, psnum, sleds, disks;
    const char *internal;
};

// The rows fix how ids are matched. A longer name wins over a shorter one it begins with:
// "KXR10-A" is 19 and not the 6 of "KXR1". Text after the name is ignored, as in "KX3-X". SATA
// counts at the end of an id, so "ABC-SATA" is 4 but "ABC-SATAX" is 0. Kinds 20 and 21 have empty
// shapes, while a kind beyond the table takes the shape of kind 0.
const kind_case kind_cases[] = {
    {"KXR10-A", 19, 2, 2, 2, 25, 1, "KXR10"},
    {"KXR1", 6, 2, 3, 4, 24, 1, "KXR1"},
    {"KXR99", 22, 2, 2, 2, 35, 1, "KXR99"},
    {"KXR9", 18, 2, 2, 2, 12, 1, "KXR9"},
    {"KX2", 3, 2, 2, 4, 10, 4, "KX2"},
    {"KX3-X", 4, 2, 4, 2, 16, 1, "KX3"},
    {"MBOD", 5, 2, 2, 4, 10, 4, "KX4"},
    {"KBOD-1", 2, 2, 2, 2, 5, 4, "KBOD"},
    {"KXM4", 17, 2, 2, 2, 25, 1, "KXM4"},
    {"ABC-SATA", 4, 2, 4, 2, 16, 1, "KX3"},
    {"ABC-ALPHAFC", 4, 2, 4, 2, 16, 1, "KX3"},
    {"ABC-SATAX", 0, 2, 4, 4, 35, 4, "Unknown"},
    {"AB", 0, 2, 4, 4, 35, 4, "Unknown"},
    {"", 0, 2, 4, 4, 35, 4, "Unknown"},
    {nullptr, 0, 2, 4, 4, 35, 4, "Unknown"},
    {nullptr, 20, 0, 0, 0, 0, 0, "Unknown"},
    {nullptr, 21, 0, 0, 0, 0, 0, "FAKE"},
    {nullptr, 23, 2, 4, 4, 35, 4, "Unknown"}, // beyond the table: kind 0
    {nullptr, 65535, 2, 4, 4, 35, 4, "Unknown"},
    {nullptr, 0x10001, 2, 2, 4, 8, 4, "JBOD"}, // the low 16 bits
};

TEST(Jbod, ProductIdsKindsAndShapes)
{
    for (const kind_case &c : kind_cases) {
        std::string what = c.prod_id ? std::string("id ") + c.prod_id : "kind " + std::to_string(c.kind);
        if (c.prod_id) {
            // A row with an id is checked twice: the lookup must give the kind, and the calls
            // below then check the shape of that same kind.
            EXPECT_EQ(jbod_prod_id_to_type(c.prod_id), c.kind) << what;
        }
        EXPECT_EQ(jbtype_get_fcalnum(c.kind), c.fcals) << what;
        EXPECT_EQ(jbtype_get_sfpnum(c.kind), c.sfps) << what;
        EXPECT_EQ(jbtype_get_psnum(c.kind), c.psnum) << what;
        // Starts at -1 because 0 is a valid answer for kinds 20 and 21, so an output that was not
        // written would show.
        int sleds = -1, disks = -1;
        jbtype_sleddisk(c.kind, &sleds, &disks);
        EXPECT_EQ(sleds, c.sleds) << what;
        EXPECT_EQ(disks, c.disks) << what;
        // Either output may be null when the caller does not want it.
        jbtype_sleddisk(c.kind, nullptr, nullptr);
        char name[32];
        get_jbtype_str(c.kind, name);
        EXPECT_STREQ(name, c.internal) << what;
    }
}

// The same counts and kinds through an enclosure record (by its jb_type)
// and through a cage state record (by its product id).
TEST(Jbod, EnclosureAndCageStateRecords)
{
    auto jb = std::make_unique<jbod_t>();
    for (const kind_case &c : kind_cases) {
        std::string what = c.prod_id ? std::string("id ") + c.prod_id : "kind " + std::to_string(c.kind);
        // The record holds the kind as given, and jbod_cage_type below returns it unchanged: 23
        // comes back as 23 although its counts are those of kind 0, and 0x10001 is not cut to its
        // low 16 bits.
        jb->jb_type = static_cast<qor_u32>(c.kind);
        EXPECT_EQ(jbod_get_fcalnum(jb.get()), c.fcals) << what;
        EXPECT_EQ(jbod_get_sfpnum(jb.get()), c.sfps) << what;
        EXPECT_EQ(jbod_get_psnum(jb.get()), c.psnum) << what;
        int sleds = -1, disks = -1;
        EXPECT_EQ(jbod_cage_type(jb.get(), &sleds, &disks), c.kind) << what;
        EXPECT_EQ(sleds, c.sleds) << what;
        EXPECT_EQ(disks, c.disks) << what;
        // A cage state record holds a product id and no kind, so the rows without an id end here.
        if (!c.prod_id)
            continue;
        jstate_t js{};
        // The terminator is not copied; the zeroed record supplies it for shorter ids. The min
        // keeps the copy within the field.
        memcpy(js.js_prod_id, c.prod_id, std::min(strlen(c.prod_id), sizeof js.js_prod_id));
        // The calls above left the expected values in both variables, so without this reset the
        // checks below would pass even if nothing were written.
        sleds = disks = -1;
        EXPECT_EQ(jstate_cage_type(&js, &sleds, &disks), c.kind) << what;
        EXPECT_EQ(sleds, c.sleds) << what;
        EXPECT_EQ(disks, c.disks) << what;
        EXPECT_EQ(jstate_cage_type(&js, nullptr, nullptr), c.kind) << what;
    }
    // A product id of all 17 characters has no terminator: nothing past
    // the record is read (the record alone on the heap, for ASan).
    auto full = std::make_unique<jstate_t>();
    memcpy(full->js_prod_id, "KXR99-ABCDEFGHIJK", JS_PROD_ID_LEN);
    int sleds = -1;
    // The outputs are independent: sleds is filled although disks is null.
    EXPECT_EQ(jstate_cage_type(full.get(), &sleds, nullptr), JB_SKELLIN);
    EXPECT_EQ(sleds, 35);
}

// Counts the rows before the closing row with code -1, which each table passed in must have, since
// it ends the loop.
int rows(const textxlat_t *t)
{
    int n = 0;
    while (t[n].tx_code != -1)
        n++;
    return n;
}

TEST(Jbod, NameAndTextTables)
{
    EXPECT_EQ(rows(jbod_type_xlat), 22);
    EXPECT_EQ(rows(jbod_type_xlat_internal), 22);
    // The two name tables agree on each kind but JB_KBOD, which is "KX1" in one and "KBOD" in the
    // other.
    for (int k = 0; k < JB_LAST; k++) {
        if (k == JB_KBOD)
            continue;
        EXPECT_STREQ(findtext(jbod_type_xlat, k), findtext(jbod_type_xlat_internal, k)) << k;
    }
    EXPECT_STREQ(findtext(jbod_type_xlat, JB_KBOD), "KX1");
    EXPECT_STREQ(findtext(jbod_type_xlat_internal, JB_KBOD), "KBOD");
    // The text for a code outside a table depends on the table: 23 gives "Unknown" in
    // jbod_type_xlat, but 10 gives "Undefined" in lbod_lm87_table.
    struct {
        const textxlat_t *table;
        int code;
        const char *text;
    } cases[] = {
        {jbod_type_xlat, 20, "Unknown"},
        {jbod_type_xlat, 23, "Unknown"},
        {jbod_formfactor_xlat, 0, "Unknown"},
        {jbod_formfactor_xlat, 15, "SFF"},
        {jbod_formfactor_xlat, 21, "FAKE"},
        {yes_or_no_table, 1, "Yes"},
        {yes_or_no_table, 2, "Unknown"},
        {jb_evtstate_table, 16384, "Loops connected to invalid node"},
        {jb_evtstate_table, 3, "Unknown"},
        {jb_state_table, 2, "Degraded"},
        {ps_table, 3, "Filler"},
        {dsb_table, 8, "mp i2c failure"},
        {dsb_sidetable, 3, "Reserved"},
        {led_state_table, 4, "Blinking"},
        {hd_led_table, 0, "Amber"},
        {sys_led_table, 2, "Green"},
        {lbod_lm87_table, 9, "12V"},
        {lbod_lm87_table, 10, "Undefined"},
        {jbod_ps_sensor_table, 3, "12V Current"},
        {jbod_ps_sensor_table, 7, "Undefined"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(findtext(c.table, c.code), c.text) << c.code;
    // The rows are not sorted by code: 4 comes first and 0 third, so a code cannot be used as an
    // index into the table.
    EXPECT_EQ(jb_evtstate_table[0].tx_code, 4) << "the given row order";
    EXPECT_EQ(jb_evtstate_table[2].tx_code, 0);
    EXPECT_EQ(hd_led_table[0].tx_code, 1);
}

// Points both override paths at files that do not exist, so an override on the machine running the
// tests cannot change the limits. The paths, the ioctl hook and the series are state outside the
// fixture, so TearDown resets them for the tests that follow.
class Daisy : public ::testing::Test {
protected:
    void SetUp() override
    {
        sas_ = missing_path("sas");
        fc_ = missing_path("fc");
        cli_set_max_daisy_paths(sas_.c_str(), fc_.c_str());
    }
    void TearDown() override
    {
        cli_set_max_daisy_paths(nullptr, nullptr);
        qor_textconv_set_ioctl(nullptr);
        qor_textconv_reset_series();
    }
    // Kept as members so that the pointers handed out in SetUp stay valid for the whole test.
    std::string sas_, fc_;
};

TEST_F(Daisy, LimitsBySeries)
{
    struct {
        qor_u32 series;
        int sas, fc;
    } cases[] = {{0, 1, 1},   {20, 1, 2}, {22, 10, 1}, {26, 5, 1}, {32, 6, 1}, {35, 2, 1},
                 {42, 10, 1}, {49, 1, 1}, {51, 2, 1},  {61, 2, 1}, {62, 1, 1}, {11, 1, 2}};
    for (const auto &c : cases) {
        // The series must be in place before the limits are asked for. An argument of 1 selects
        // the SAS limit and 0 the FC limit, which in these rows is 2 for series 11 and 20 and
        // otherwise 1.
        kernel_series(c.series);
        EXPECT_EQ(jbod_max_daisy_chain(1), c.sas) << "series " << c.series;
        EXPECT_EQ(jbod_max_daisy_chain(0), c.fc) << "series " << c.series;
    }
}

TEST_F(Daisy, OverrideFiles)
{
    // Series 35 has a SAS limit of 2, which differs from each value the files give, so a result of
    // 2 means that no override was applied.
    kernel_series(35);
    struct {
        const char *content;
        int sas;
        const char *print;
    } cases[] = {
        {"0x0A", 10, "Using value 10 in %s formax daisy chain length\n"},
        {"012\n", 10, "Using value 10 in %s formax daisy chain length\n"},
        {"7", 7, "Using value 7 in %s formax daisy chain length\n"},
        {"abc", 0, "Using value 0 in %s formax daisy chain length\n"},
        {"", 2, "read 0 bytes from %s\n"},
    };
    for (const auto &c : cases) {
        temp_file f(c.content, "sas");
        cli_set_max_daisy_paths(f.path.c_str(), fc_.c_str());
        // The capture has to surround the call and be fetched before the next round starts another
        // one.
        testing::internal::CaptureStdout();
        EXPECT_EQ(jbod_max_daisy_chain(1), c.sas) << c.content;
        std::string expected = std::string("jbod_force_max_daisy: ") + c.print;
        // Puts the file's path in place of the single %s in the row. The later search, instead of
        // a comparison, allows for other output around the message.
        expected.replace(expected.find("%s"), 2, f.path);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(expected), std::string::npos) << c.content;
        EXPECT_EQ(jbod_max_daisy_chain(0), 1) << "the FC limit keeps its rule";
    }
    unsigned v = 99;
    // A missing file gives 0 and leaves the caller's value alone, so 99 survives.
    EXPECT_EQ(jbod_force_max_daisy(&v, sas_.c_str()), 0) << "a missing file";
    EXPECT_EQ(v, 99u);
}

} // namespace
