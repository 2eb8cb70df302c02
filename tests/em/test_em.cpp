// Tests of the event catalogue: the generator's checks (the real tables pass,
// broken fixtures are rejected for the right reason), the enumeration texts
// and their miss texts, the component kinds and their type-list document,
// the alert keys, and the counts the catalogue states.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "em_catalogue.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Generator checks

std::string read_all(const fs::path &p)
{
    // A file that cannot be opened reads as an empty string, not as an error, so a missing "err"
    // or "rc" file shows up as a failed comparison.
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// status is the raw value of std::system, not the exit code: on Linux an exit code of 1 arrives
// here as 256, so compare it with 0 and nothing else.
struct gen_result {
    int status;
    std::string err;
};

// Runs the generator with --check on a tables folder and its overrides.
gen_result run_check(const fs::path &data, const fs::path &overrides, const fs::path &errfile)
{
    // Single quotes keep spaces in the paths whole; the paths themselves must hold no single
    // quote. The folder of errfile has to exist before the shell opens it.
    std::string cmd = std::string("'") + EM_TEST_PYTHON + "' '" + EM_TEST_GENERATOR + "' --check --data '" +
                      data.string() + "' --overrides '" + overrides.string() + "' >/dev/null 2>'" +
                      errfile.string() + "'";
    int rc = std::system(cmd.c_str());
    return {rc, read_all(errfile)};
}

class EmGenerator : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs running side by side apart, the test name keeps the
        // tests of one process apart.
        dir_ = fs::temp_directory_path() / ("em_gen_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a folder left by a killed run may exist. It must go,
        // because fs::copy in the broken-fixture test throws on a file that is already there.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(EmGenerator, CatalogueTablesPass)
{
    fs::path cat = EM_TEST_CATALOGUE;
    gen_result r = run_check(cat / "data", cat / "overrides.tbl", dir_ / "err");
    EXPECT_EQ(r.status, 0) << r.err;
}

// One edit of the good fixture: from becomes to, and message must then appear somewhere in the
// generator's standard error. An empty to deletes the text; deleted rows include their newline, so
// no blank line is left in the table.
struct fixture_fault {
    const char *what;
    const char *file;
    const char *from; // text that occurs once in the good fixture
    const char *to;
    const char *message;
};

// A format that would fit a message's 8192 bytes but not the 8185 left
// after "FIXED: ".
const std::string long_fixed_format = "PR table %s on node %u (%llX)." + std::string(8160, 'x');

// Each case breaks the good fixture at one place.
const fixture_fault fixture_faults[] = {
    {"type row missing", "types.tbl",
     "| 4 | `EVT_PING` | \"Ping event\" | text `ping_to_str`, components `ping_comp_info` |\n", "",
     "type 4 has no row and no placeholder"},
    {"definition of a hand-written row", "types.tbl", "\"Node booted\" | generated |",
     "\"Node booted\" | text `nb_to_str` |", "its type row is not marked generated"},
    {"generated row without definition", "defs.tbl",
     "| 2 | `node_booted` | u32 nid, days days | \"Node %u has booted after a %s.\" |  | sw_os id=f1 |  |\n",
     "", "type 2 (EVT_NODE_BOOTED) is marked generated but has no definition"},
    {"definition name against enumerator", "defs.tbl", "`node_booted`", "`node_up`",
     "definition 2 is node_up but its type row is EVT_NODE_BOOTED"},
    {"conversion against field kind", "defs.tbl", "Node %u has", "Node %d has",
     "conversion %d does not fit field f1 (u32)"},
    {"64-bit field shown as %u", "defs.tbl", "(%llX)", "(%u)", "conversion %u does not fit field f3 (u64)"},
    {"conversions against shown fields", "defs.tbl", "f2 f1 f3", "f2 f1",
     "format has 3 conversions for 2 shown fields"},
    {"shown field that does not exist", "defs.tbl", "f2 f1 f3", "f2 f1 f4", "shown field f4 does not exist"},
    {"unknown component short text", "defs.tbl", "|  | sw_os id=f1 |", "|  | hw_nope id=f1 |",
     "kind 'hw_nope' is no component short text"},
    {"text field as component id", "defs.tbl", "/ sw_os id=f1", "/ sw_os id=f2",
     "container id field f2 is str, not an integer"},
    {"unknown enumeration kind", "defs.tbl", "days days", "hours days", "field f2 has unknown kind 'hours'"},
    {"keycodes out of order", "keycodes.tbl", "1 `EVT_NODE_BOOTED`; 3 `EVT_PING`",
     "3 `EVT_PING`; 1 `EVT_NODE_BOOTED`", "must be sorted and unique"},
    {"keycode twice", "keycodes.tbl", "3 `EVT_PING`", "1 `EVT_PING`", "must be sorted and unique"},
    {"generated type without key text", "keycodes.tbl", "1 `EVT_PR_TO_IDE`", "1 `EVT_PR_TO_IDE` (no texts)",
     "EVT_PR_TO_IDE is generated: its key text is its format"},
    {"hand-written type without key texts", "keytexts.tbl",
     "| 1, 3 | `EVT_PING` | \"Ping %u\" / \"Pong %u\" |\n", "",
     "EVT_PING has neither texts nor the mark \"(no texts)\""},
    {"stated generated count", "counts.tbl", "generated_rows 0 5 2", "generated_rows 0 5 3",
     "types 0 to 5: 2 generated rows, stated 3"},
    {"stated keycode count", "counts.tbl", "keycode_rows 3", "keycode_rows 4", "3 keycode rows, stated 4"},
    {"stated enumeration row count", "enums.tbl", "2 rows", "3 rows", "days states 3 rows but lists 2"},
    {"enumerator used twice", "enums.tbl", "2 `DAYS_IS_DAYS`", "2 `DAYS_IS_DAY`",
     "DAYS_IS_DAY is also days value 1"},
    {"placeholder over a row", "overrides.tbl", "placeholder_type 1 ", "placeholder_type 2 ",
     "placeholder type 2 has a row"},
    {"conversion code without enumeration", "overrides.tbl", "placeholder_convt 17 convt_17\n", "",
     "conversion code 17 has no enumeration and no placeholder"},
    {"template length", "comp_xml.tbl", "(22 characters", "(21 characters",
     "comp_types_xml_tail is 22 characters, stated 21"},
    {"document length", "overrides.tbl", "comp_types_doc_length 485", "comp_types_doc_length 484",
     "component type list is 485 characters, override says 484"},
    {"type string exception", "components.tbl", "\"comp_sw_pr\" | \"sw_pr\"", "\"comp_sw_tp\" | \"sw_tp\"",
     "kinds whose type string differs from the enumerator: [], stated [3]"},
    {"function in two roles", "types.tbl", "components `ping_comp_info`", "components `ping_to_str`",
     "ping_to_str named as conv and as comp function"},
    {"hand-written name of a generated function", "types.tbl", "text `ping_to_str`",
     "text `node_booted_to_str`", "node_booted_to_str is both hand-written and generated"},
    {"row function not listed as built", "built.lst", "ping_comp_info\n", "",
     "type 4 names ping_comp_info, which built.lst does not list"},
    {"listed function no row names", "built.lst", "ping_to_str\n", "ping_to_str\nnope_to_str\n",
     "nope_to_str is named by no type row"},
    {"format beyond the room after the prefix", "defs.tbl", "PR table %s on node %u (%llX).",
     long_fixed_format.c_str(), "pr_to_ide: format of 8190 bytes does not fit 8185"},
};

// The baseline for the broken cases: if the untouched fixture failed, a rejection there could come
// from the fixture itself.
TEST_F(EmGenerator, GoodFixturePasses)
{
    fs::path mini = fs::path(EM_TEST_FIXTURES) / "mini";
    gen_result r = run_check(mini, mini / "overrides.tbl", dir_ / "err");
    EXPECT_EQ(r.status, 0) << r.err;
}

// All cases run at once: the interpreter's start-up dominates each run.
TEST_F(EmGenerator, BrokenFixturesAreRejected)
{
    fs::path mini = fs::path(EM_TEST_FIXTURES) / "mini";
    const size_t n = sizeof fixture_faults / sizeof fixture_faults[0];
    // Collects one shell command of the form "(run 0) & (run 1) & ... wait". Nothing runs until
    // the loop has prepared every case, so a failing assertion in the loop leaves no generator
    // behind.
    std::string script;
    for (size_t i = 0; i < n; i++) {
        const fixture_fault &f = fixture_faults[i];
        fs::path data = dir_ / std::to_string(i);
        // A separate copy per case is needed because the runs overlap in time and each leaves its
        // err and rc files in its folder.
        fs::copy(mini, data);
        std::string text = read_all(data / f.file);
        // With two hits the edit could land on the wrong row; with none the case would run on an
        // unbroken fixture. The second search starts one character after the first hit.
        size_t at = text.find(f.from);
        ASSERT_NE(at, std::string::npos) << f.what << ": " << f.from;
        ASSERT_EQ(text.find(f.from, at + 1), std::string::npos) << f.what << ": ambiguous";
        // In the last case to points into long_fixed_format: 30 characters of format plus 8160 of
        // padding make the 8190 its message states. That string is defined above the table, so it
        // exists when the table takes its pointer.
        text.replace(at, std::strlen(f.from), f.to);
        // The temporary stream is closed at the end of this statement, so the edited text is
        // written out before a generator opens the file.
        std::ofstream(data / f.file, std::ios::trunc) << text;
        // The subshell writes its generator's exit code to rc, because the closing wait does not
        // report the codes of the single background jobs.
        script += std::string("('") + EM_TEST_PYTHON + "' '" + EM_TEST_GENERATOR + "' --check --data '" +
                  data.string() + "' --overrides '" + (data / "overrides.tbl").string() + "' >/dev/null 2>'" +
                  (data / "err").string() + "'; echo $? >'" + (data / "rc").string() + "') & ";
    }
    // A wait without operands returns 0 whatever the jobs returned, so the assertion below says
    // that the shell ran and the jobs have ended, not that a generator passed or failed.
    script += "wait";
    ASSERT_EQ(std::system(script.c_str()), 0);

    for (size_t i = 0; i < n; i++) {
        const fixture_fault &f = fixture_faults[i];
        SCOPED_TRACE(f.what);
        fs::path data = dir_ / std::to_string(i);
        std::string err = read_all(data / "err");
        // echo adds the newline. A missing interpreter would give 127 here, but an uncaught Python
        // exception also exits with 1, so the message check is what ties the rejection to the
        // intended rule.
        EXPECT_EQ(read_all(data / "rc"), "1\n") << err;
        EXPECT_NE(err.find(f.message), std::string::npos) << err;
    }
}

// ---------------------------------------------------------------------------
// Enumeration texts

struct enum_case {
    uint32_t code;
    uint32_t value;
    const char *text;
};

// Mixes known values with misses. An empty text, as for CONVT_PATH 1, belongs to a known value and
// is not a miss. 4294967295 shows that misses print unsigned; a signed conversion would give -1.
const enum_case enum_cases[] = {
    {CONVT_TESTS, 20, "Midplane LM87 Test"},
    {CONVT_TESTS, 29, "Undefined Test"},
    {CONVT_TESTS, 40, "invalid tests value: 40"},
    {CONVT_HANDLER_FUNC, 0, "invalid handler_func value: 0"},
    {CONVT_TSTART, 0, "stopped"},
    {CONVT_TSTART, 1, "started"},
    {CONVT_PATH, 1, ""},
    {CONVT_CHUNK_COUNT, 2, ""},
    {CONVT_ERR, 4294967295u, "invalid err value: 4294967295"},
    {CONVT_PANIC_REASON, 12, "unknown cause (12)"},
    {CONVT_PANIC_REASON, 25, "unknown reasons"},
    {CONVT_DAYS, 7, "invalid days value: 7"},
    {CONVT_RCV_BYTE, 2, ", Receive Bytes count increased by :"},
    {CONVT_AC_STATUS, 16, "invalid ac_status value: 16"},
    {CONVT_XMT_PKT, 2, ", Transmit Packet count increased by :"},
    {CONVT_VALIDATION_FAILCODE, 4294967295u, "invalid validation_failcode value: 4294967295"},
    {43, 5, "invalid convt_43 value: 5"},
};

TEST(EmEnumTexts, ConvertersThroughTheTable)
{
    for (const enum_case &c : enum_cases) {
        SCOPED_TRACE(::testing::Message() << "code " << c.code << " value " << c.value);
        // The table starts at EM_CONVT_ENUM_FIRST, so the code is shifted before indexing. Here
        // the converter finds its own storage for a miss text, while em_enum_to_str_r below is
        // handed a buffer; both must give the same words.
        EXPECT_STREQ(enum_to_str_table[c.code - EM_CONVT_ENUM_FIRST](c.value), c.text);
        char buf[EM_ENUM_MISS_MAX];
        EXPECT_STREQ(em_enum_to_str_r(c.code, c.value, buf, sizeof buf), c.text);
    }
    EXPECT_STREQ(tests_enum_to_str(20), "Midplane LM87 Test");
    EXPECT_STREQ(days_enum_to_str(2), "days");
}

TEST(EmEnumTexts, EverySlotHoldsAConverter)
{
    for (uint32_t i = 0; i < EM_ENUM_TO_STR_SLOTS; i++) {
        ASSERT_NE(enum_to_str_table[i], nullptr) << "slot " << i;
        const char *text = enum_to_str_table[i](0xFFFFFFFFu);
        ASSERT_NE(text, nullptr) << "slot " << i;
    }
    // The loop above cannot tell whether a converter sits in the wrong slot; comparing a function
    // address inside the table would expose a shift.
    EXPECT_EQ(enum_to_str_table[CONVT_SMAGSTATE_ERR_E - EM_CONVT_ENUM_FIRST], &smagstate_err_e_enum_to_str);
    char buf[8];
    // Codes 15 and 95 lie just outside the range 16 to 94. The answer there is an empty string
    // instead of a read beside the table.
    EXPECT_STREQ(em_enum_to_str_r(15, 1, buf, sizeof buf), "");
    EXPECT_STREQ(em_enum_to_str_r(95, 1, buf, sizeof buf), "");
}

// Misses of one converter in one rendering each keep their own number.
TEST(EmEnumTexts, MissTextsStayApart)
{
    // Both pointers are taken before either text is read. With one shared buffer, seven would
    // point at the text for 9 by the time it is compared.
    const char *seven = days_enum_to_str(7);
    const char *nine = days_enum_to_str(9);
    EXPECT_STREQ(seven, "invalid days value: 7");
    EXPECT_STREQ(nine, "invalid days value: 9");

    // A whole event's worth of misses (28 fields), and a second event's.
    std::vector<const char *> texts;
    // 100 to 155 makes 56 misses, twice 28, and the pointers are held until the last one is made.
    // If fewer than 56 texts could live at once, the first ones compared below would already be
    // overwritten.
    for (uint32_t v = 100; v < 156; v++)
        texts.push_back(err_enum_to_str(v));
    for (uint32_t v = 100; v < 156; v++)
        EXPECT_EQ(std::string(texts[v - 100]), "invalid err value: " + std::to_string(v));
}

TEST(EmEnumTexts, MissTextsOfThreadsStayApart)
{
    auto worker = [](uint32_t base, bool *ok) {
        for (uint32_t i = 0; i < 2000; i++) {
            uint32_t v = base + i;
            const char *t = tests_enum_to_str(v);
            if (std::string(t) != "invalid tests value: " + std::to_string(v)) {
                *ok = false;
                return;
            }
        }
        *ok = true;
    };
    // One flag per thread, read after the joins, so no locking is needed. The bases give numbers
    // of equal length, such as 1000005 and 2000005, so a text written by the other thread differs
    // in its digits.
    bool ok1 = false, ok2 = false;
    std::thread t1(worker, 1000000u, &ok1);
    std::thread t2(worker, 2000000u, &ok2);
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

TEST(EmEnumTexts, CallerBufferBoundsTheMissText)
{
    char buf[12];
    memset(buf, 'x', sizeof buf);
    // The size passed is 8 although the array has 12 bytes: seven characters and the terminator
    // fit, which leaves "invalid". buf[8] is the first byte beyond the stated size and must keep
    // its 'x'.
    const char *t = em_enum_to_str_r(CONVT_ERR, 4294967295u, buf, 8);
    EXPECT_EQ(t, buf);
    EXPECT_STREQ(t, "invalid");
    EXPECT_EQ(buf[8], 'x');
    // A hit never touches the buffer.
    EXPECT_STREQ(em_enum_to_str_r(CONVT_ERR, 7, buf, sizeof buf), "Client sent too long line");
}

// ---------------------------------------------------------------------------
// Component kinds

struct comp_case {
    // A null text means "not compared here", not "expected to be null". The row for 75 therefore
    // compares nothing in the loop, and its nulls are asserted separately.
    int code;
    const char *type_str;
    const char *sh;
    const char *lg;
};

const comp_case comp_cases[] = {
    {COMP_UNDEFINED, "comp_undefined", "undefined", "Undefined"},
    {COMP_SW_CM, "comp_sw_cm", "sw_cm", "Cluster Monitor"},
    {COMP_HW_NODE, "comp_hw_node", "hw_node", "Node"},
    {COMP_SW_GUI_SERVER, "comp_sw_gui_svr", "sw_gui_svr", "GUI Server"},
    {COMP_SW_TP, "comp_sw_cp", "sw_cp", "CPG"},
    {COMP_SW_CIM_SERVER, "comp_sw_cimserver", "sw_cimserver", nullptr},
    {159, nullptr, nullptr, "File Servces CPG"},
    {168, "comp_sw_fs_vfs_adminauditlog", "sw_fs_vfs_adminauditlog", nullptr},
    {75, nullptr, nullptr, nullptr},
};

TEST(EmComponentKinds, RowsAndTexts)
{
    for (const comp_case &c : comp_cases) {
        SCOPED_TRACE(c.code);
        if (c.type_str) {
            EXPECT_STREQ(components[c.code].type_str, c.type_str);
        }
        if (c.sh) {
            EXPECT_STREQ(component_type_xlat[c.code].ext_sh_text, c.sh);
        }
        if (c.lg) {
            EXPECT_STREQ(component_type_xlat[c.code].ext_long_text, c.lg);
        }
    }
    // The hole at 75 is a row without texts, not a null slot.
    EXPECT_EQ(components[75].type, 75);
    EXPECT_EQ(components[75].type_str, nullptr);
    EXPECT_EQ(component_type_xlat[75].ext_sh_text, nullptr);
    // Long texts are not unique: kinds 53 and 101 share one, as do 27 and 43, and 105 and 150. A
    // lookup from long text back to kind would be ambiguous.
    EXPECT_STREQ(component_type_xlat[53].ext_long_text, component_type_xlat[101].ext_long_text);
    EXPECT_STREQ(component_type_xlat[27].ext_long_text, "Power Supply");
    EXPECT_STREQ(component_type_xlat[43].ext_long_text, "Power Supply");
    EXPECT_STREQ(component_type_xlat[150].ext_long_text, "Tessaly Provider");
    EXPECT_STREQ(component_type_xlat[105].ext_long_text, "Tessaly Provider");
}

TEST(EmComponentKinds, TableInvariants)
{
    EXPECT_EQ(COMP_LAST, 169);
    for (int k = 0; k < COMP_LAST; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(components[k].type, k);
        // The kind sits in the upper 16 bits and the lower 16 are zero, for example 26 << 16 =
        // 0x1A0000 for COMP_HW_NODE. Alert keycodes put a nonzero number in the lower half.
        EXPECT_EQ(components[k].keycode, k << 16);
        EXPECT_EQ(component_type_xlat[k].ext_txcode, k);
        const char *ts = components[k].type_str;
        const char *sh = component_type_xlat[k].ext_sh_text;
        if (k == 75)
            continue;
        ASSERT_NE(ts, nullptr);
        ASSERT_NE(sh, nullptr);
        EXPECT_EQ(std::strncmp(ts, "comp_", 5), 0);
        // Past the five characters of "comp_" the type string equals the short text:
        // "comp_hw_node" gives "hw_node".
        EXPECT_STREQ(ts + 5, sh);
        EXPECT_NE(component_type_xlat[k].ext_long_text, nullptr);
    }
    // The two tables end differently: components closes with type 169 and keycode 0, not 169 <<
    // 16, while component_type_xlat closes with code -1 and null texts. A loop over one cannot
    // borrow the other's end mark.
    EXPECT_EQ(components[COMP_LAST].type, 169);
    EXPECT_EQ(components[COMP_LAST].keycode, 0);
    EXPECT_STREQ(components[COMP_LAST].type_str, "comp_last");
    EXPECT_EQ(component_type_xlat[COMP_LAST].ext_txcode, -1);
    EXPECT_EQ(component_type_xlat[COMP_LAST].ext_sh_text, nullptr);
    EXPECT_EQ(component_type_xlat[COMP_LAST].ext_long_text, nullptr);
    EXPECT_EQ(components[COMP_HW_NODE].keycode, 0x1A0000);
}

// The document as the templates and rows make it, kinds without a type
// string skipped.
TEST(EmComponentKinds, TypeListDocument)
{
    // The header is an array without a terminating zero: its 92 bytes are text up to the final
    // newline, so its length must come from sizeof. The other two templates are ordinary strings,
    // measured with strlen.
    EXPECT_EQ(sizeof comp_types_xml_hdr, 92u);
    EXPECT_EQ(std::strlen(comp_types_xml_entry), 101u);
    EXPECT_EQ(std::strlen(comp_types_xml_tail), 22u);
    EXPECT_EQ(comp_types_xml_hdr[sizeof comp_types_xml_hdr - 1], '\n');

    std::string doc(comp_types_xml_hdr, sizeof comp_types_xml_hdr);
    size_t first_entry = doc.size();
    int entries = 0;
    for (int k = 0; k < COMP_LAST; k++) {
        if (components[k].type_str == nullptr)
            continue;
        std::string entry = comp_types_xml_entry;
        size_t id = entry.find("%s");
        entry.replace(id, 2, components[k].type_str);
        // The second search begins behind the inserted type string, so it cannot hit anything
        // within the inserted text.
        size_t desc = entry.find("%s", id + std::strlen(components[k].type_str));
        entry.replace(desc, 2, component_type_xlat[k].ext_long_text);
        doc += entry;
        entries++;
    }
    doc += comp_types_xml_tail;
    EXPECT_EQ(entries, 168);
    // Worked size: 92 for the header, 168 entries of 101 - 4 = 97 fixed characters, and 22 for the
    // tail make 16410; the inserted type strings and long texts supply the remaining 5988 of
    // 22398.
    EXPECT_EQ(doc.size(), static_cast<size_t>(EM_COMP_TYPES_DOC_LEN));
    EXPECT_EQ(doc.size(), 22398u);
    EXPECT_EQ(doc.compare(0, 22, "<?xml version=\"1.0\"?>\n"), 0);
    const std::string first = "<ComponentType>\n  <ComponentID>comp_undefined</ComponentID>\n"
                              "  <ComponentDesc>Undefined</ComponentDesc>\n</ComponentType>\n";
    EXPECT_EQ(doc.substr(first_entry, first.size()), first);
}

// ---------------------------------------------------------------------------
// Alert keys

const keycode_types_t *key_of(evt_type_t type)
{
    // Walks to the closing row, whose keycode 0 ends the loop before its type is compared. The
    // result points into the table, or is null for a type without a keycode.
    for (const keycode_types_t *k = keycodes; k->keycode != 0; k++) {
        if (k->e_type == type)
            return k;
    }
    return nullptr;
}

// Counts the texts up to the first null and then requires the rest to be null too. A gap is
// reported as a failure but the count is still returned.
int text_count(const keycode_types_t *k)
{
    const char *const t[] = {k->desc1, k->desc2, k->desc3, k->desc4, k->desc5, k->desc6};
    int n = 0;
    while (n < 6 && t[n] != nullptr)
        n++;
    for (int i = n; i < 6; i++)
        EXPECT_EQ(t[i], nullptr) << "texts are filled from desc1";
    return n;
}

struct key_case {
    evt_type_t type;
    uint32_t keycode;
    const char *desc1;
};

// A keycode is the kind shifted by 16 plus a number within it: 0xA80001 is kind 168, number 1, and
// 0x30010 is kind 3, number 16.
const key_case key_cases[] = {
    {EVT_SER_LINK_FAIL, 0x10001, "Serial link failed"},
    {EVT_EXCEEDED_PORT_DEVICE_COUNT, 0x30010, nullptr},
    {EVT_DISK_STOP_MON, 0x60002,
     "PD WWN %llX has been failed for too long. Disk monitoring has stopped on this disk."},
    {EVT_LDCK_NOT_CONSISTENT, 0x50008, nullptr},
    {EVT_NEED_LDCK, 0x50001, "Need to run cli command: checkld -y %s"},
    {EVT_LESB_CRC, 0x30004, nullptr},
    {EVT_FS_VFS_ADMINAUDITLOG_ST_CHG, 0xA80001, nullptr},
};

TEST(EmKeycodes, Rows)
{
    EXPECT_EQ(196624u, 0x30010u);
    for (const key_case &c : key_cases) {
        SCOPED_TRACE(c.keycode);
        const keycode_types_t *k = key_of(c.type);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->keycode, c.keycode);
        if (c.desc1) {
            EXPECT_STREQ(k->desc1, c.desc1);
        }
    }
    // Two ways of having no text: EVT_NODE_BOOTED has no row at all, while EVT_LESB_CRC has a row
    // whose first text is null. Users of key_of must tell them apart.
    EXPECT_EQ(key_of(EVT_NODE_BOOTED), nullptr);
    EXPECT_EQ(key_of(EVT_UNKNOWN), nullptr); // the closing row ends the search
    EXPECT_EQ(key_of(EVT_LESB_CRC)->desc1, nullptr);
    EXPECT_EQ(keycodes[0].keycode, 0x10001u);
    EXPECT_EQ(keycodes[EM_KEYCODE_ROWS - 1].e_type, EVT_FS_VFS_ADMINAUDITLOG_ST_CHG);
    // A format's newlines and doubled percent signs are kept in the key text.
    const keycode_types_t *ldck = key_of(EVT_LDCK_CONSISTENT);
    ASSERT_NE(ldck, nullptr);
    EXPECT_NE(std::strchr(ldck->desc1, '\n'), nullptr);
}

TEST(EmKeycodes, TableInvariants)
{
    EXPECT_EQ(EM_KEYCODE_ROWS, 582);
    // EM_KEYCODE_ROWS does not count the closing row, so this index is still inside the table.
    const keycode_types_t &closing = keycodes[EM_KEYCODE_ROWS];
    EXPECT_EQ(closing.keycode, 0u);
    EXPECT_EQ(closing.e_type, EVT_UNKNOWN);
    EXPECT_EQ(closing.desc1, nullptr);

    std::set<int> types, kinds;
    int six = 0;
    for (int i = 0; i < EM_KEYCODE_ROWS; i++) {
        const keycode_types_t &k = keycodes[i];
        SCOPED_TRACE(i);
        if (i > 0) {
            EXPECT_GT(k.keycode, keycodes[i - 1].keycode);
        }
        // A zero lower half would be the kind's own keycode from components. The check also keeps
        // a keycode of 0 out of the middle of the table, where key_of would stop too early.
        EXPECT_NE(k.keycode & 0xFFFFu, 0u);
        EXPECT_LT(k.keycode >> 16, static_cast<uint32_t>(COMP_LAST));
        // insert reports false for a type seen before. With one row per type, the first match
        // key_of finds is the only one.
        EXPECT_TRUE(types.insert(k.e_type).second);
        kinds.insert(static_cast<int>(k.keycode >> 16));
        if (text_count(&k) == 6) {
            six++;
            EXPECT_EQ(k.e_type, EVT_INVAL_CAGE_CONF);
        }
    }
    EXPECT_EQ(kinds.size(), 101u);
    EXPECT_EQ(six, 1);
}

// ---------------------------------------------------------------------------
// Counts and vocabulary constants

TEST(EmCounts, Vocabulary)
{
    EXPECT_EQ(EVT_LAST, 1049);
    EXPECT_EQ(EM_EVT_TYPE_ROWS, 1050);
    EXPECT_EQ(EVT_NODE_BOOTED, 6);
    EXPECT_EQ(EVT_FS_VFS_ADMINAUDITLOG_ST_CHG, 1048);
    EXPECT_EQ(COMP_LAST, 169);
    EXPECT_EQ(CONVT_STRING, 15);
    EXPECT_EQ(CONVT_AC_STATUS, 16);
    EXPECT_EQ(CONVT_HANDLER_FUNC, 44);
    EXPECT_EQ(CONVT_SMAGSTATE_ERR_E, 66);
    EXPECT_EQ(CONVT_XMT_PKT, 94);
    // 94 - 16 + 1 = 79: one slot for each code from CONVT_AC_STATUS to CONVT_XMT_PKT. CONVT_STRING
    // at 15 stays just outside.
    EXPECT_EQ(EM_ENUM_TO_STR_SLOTS, 79);
    EXPECT_EQ(TSTART_STOP, 0);
    EXPECT_EQ(HANDLER_FUNC_QLFCG2_CONFIRM_RST, 4);
    EXPECT_EQ(TESTS_TEST_UNKWN, 39);
    EXPECT_EQ(sizeof(tests_enum_t), 4u);
    // The longest miss text fits its slot.
    EXPECT_GE(EM_ENUM_MISS_MAX, static_cast<int>(sizeof "invalid validation_failcode value: 4294967295"));
}

} // namespace
