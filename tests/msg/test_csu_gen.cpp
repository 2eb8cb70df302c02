// The catalogue generator: the real data file passes, and a copy broken by
// one rule at a time is refused with the file and line of the fault.  Also
// the shape of the generated table and its lookup.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "csu_msg.h"
#include "qor_test_tmp.h"

namespace fs = std::filesystem;

namespace {

// Runs the catalogue generator as a separate process on altered copies of its data file and checks
// its exit status and error output, then checks the generated table built into this program. Lines
// go from read_lines through row_of, which finds the row to change, to run, which writes them to a
// temporary directory and calls the generator with --check. Each fault starts from a fresh copy of
// the good lines, so the faults do not add up. The final test does not start the generator: it
// reads csu_msgtbl and its lookup functions directly.
std::vector<std::string> read_lines(const fs::path &p)
{
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Index of the occurrence-th row (0 the first) of key.
size_t row_of(const std::vector<std::string> &lines, const std::string &key, int occurrence)
{
    // The space behind the key keeps CA_BADNODEMASK from matching CA_BADNODEMASKX. occurrence is
    // counted down only on a matching row, because it stands behind the &&.
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].compare(0, key.size() + 1, key + " ") == 0 && occurrence-- == 0)
            return i;
    // Marks the test as failed but lets it go on with row 0, so a wrong key in the table does not
    // stop the cases after it.
    ADD_FAILURE() << "no row " << key;
    return 0;
}

struct gen_result {
    // The raw value of std::system, not an exit code. The tests rely only on 0 meaning success.
    int status;
    std::string err;
};

class CsuGenerator : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string t = qor_test_tmp_template("csu_gen_");
        // mkdtemp writes the name it chose into the string itself, so t holds the real directory
        // afterwards.
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir_ = t;
    }
    void TearDown() override { fs::remove_all(dir_); }

    gen_result run(const std::vector<std::string> &lines)
    {
        fs::path data = dir_ / "csu_msgs.txt";
        // The temporary stream is closed at the end of this statement. The generator, started
        // below, therefore finds the complete file.
        std::ofstream(data) << join(lines);
        // The single quotes keep paths with spaces in one piece for the shell. Only the error
        // output is redirected, and it is read back below.
        std::string cmd = std::string("'") + CSU_TEST_PYTHON + "' '" + CSU_TEST_GENERATOR + "' --check '" +
                          data.string() + "' 2>'" + (dir_ / "err").string() + "'";
        int rc = std::system(cmd.c_str());
        std::stringstream ss;
        // An empty error file sets the fail state of ss, but str() still returns the empty string
        // that is wanted.
        ss << std::ifstream(dir_ / "err").rdbuf();
        return {rc, ss.str()};
    }

    static std::string join(const std::vector<std::string> &lines)
    {
        std::string s;
        // Puts back the newline that getline removed, so unchanged lines give the same rows at the
        // same line numbers.
        for (const auto &l : lines)
            s += l + "\n";
        return s;
    }

    fs::path dir_;
};

TEST_F(CsuGenerator, CatalogueAndLiteralActionTextsPass)
{
    std::vector<std::string> lines = read_lines(CSU_TEST_CATALOGUE);
    // The unchanged catalogue has to pass first, or a refusal of a broken copy would prove
    // nothing.
    EXPECT_EQ(run(lines).status, 0);
    // Action texts are never formatted: any '%' is allowed in them.
    lines[row_of(lines, "CA_SUPPORT", 0)] = "CA_SUPPORT - \"100% sure %n %*d\"";
    gen_result r = run(lines);
    EXPECT_EQ(r.status, 0) << r.err;
}

// A fault is not always reported at the row that was changed. With ERR_AUTOFIXOPT deleted, the
// block of errors ends after 63 rows, and the report comes at OUT_APPINREV, the row that stands
// where the 64th error was expected.
struct gen_fault {
    const char *what;
    const char *key; // row changed (replaced, or deleted when row is null)
    // Needed because the keys of the first block stand again in the last one: 0 picks the first
    // copy and 1 the second.
    int occurrence;
    const char *row;
    const char *report_key; // row the fault is reported at (key, occurrence)
    int report_occurrence;
    // Part of the expected error output. The file name and line are checked apart from it.
    const char *message;
};

// Three of the cases pin the action an error must take. One with the same ending wins, as
// CA_INPROG for ERR_INPROG. Some errors have a listed action, as CA_INTERNALERR for ERR_OPENERROR.
// The rest take CA_SUPPORT. The conversion cases show what a text may not contain: floats, star
// widths, precisions, %n, a length on a string, or more than four conversions.
const gen_fault gen_faults[] = {
    {"a block one row short", "ERR_AUTOFIXOPT", 0, nullptr, "OUT_APPINREV", 0,
     "block of errors has 63 rows, expected 64"},
    {"an output row among the errors", "ERR_NUMARGS", 0, "OUT_NUMARGS - \"x\"", "OUT_NUMARGS", 0,
     "block of errors has 40 rows, expected 64"},
    {"a row after the last block", "CA_WORKAROUND_CODES", 0,
     "CA_WORKAROUND_CODES - \"Apply the workaround for the reported codes and retry the update.\"\n"
     "OUT_LATE - \"x\"",
     "OUT_LATE", 0, "row after the last block"},
    {"a key twice in one block", "ERR_NUMARGS", 0, "ERR_NOTROOT CA_SUPPORT \"x\"", "ERR_NOTROOT", 1,
     "ERR_NOTROOT stands twice in one block"},
    {"a repeated key whose row differs", "CA_INTERNALERR", 1, "CA_INTERNALERR - \"Changed.\"",
     "CA_INTERNALERR", 1, "repeated key CA_INTERNALERR differs"},
    {"a first-block key missing from the ordered block", "CA_BADNODEMASK", 0, "CA_BADNODEMASKX - \"x\"",
     "CA_BADNODEMASKX", 0, "CA_BADNODEMASKX is missing from the block in key order"},
    {"the ordered block out of order", "CA_ALTROOTDIF", 0, "CA_ZZZ - \"x\"", "CA_BADEXPMASK", 0,
     "CA_BADEXPMASK out of key order after CA_ZZZ"},
    {"an error naming a missing action", "ERR_AUTOFIXOPT", 0, "ERR_AUTOFIXOPT CA_NOSUCH \"x\"",
     "ERR_AUTOFIXOPT", 0, "error ERR_AUTOFIXOPT without an existing action"},
    {"an error naming no action", "ERR_AUTOFIXOPT", 0, "ERR_AUTOFIXOPT - \"x\"", "ERR_AUTOFIXOPT", 0,
     "error ERR_AUTOFIXOPT without an existing action"},
    {"an output naming an action", "OUT_EXTRACT", 0, "OUT_EXTRACT CA_SUPPORT \"Extracting...\"",
     "OUT_EXTRACT", 0, "OUT_EXTRACT is not an error and names no action"},
    {"an action naming an action", "CA_SUPPORT", 0,
     "CA_SUPPORT CA_NONE \"Contact your support organization.\"", "CA_SUPPORT", 0,
     "CA_SUPPORT is not an error and names no action"},
    {"a same-ending mapping broken", "ERR_INPROG", 0, "ERR_INPROG CA_SUPPORT \"x\"", "ERR_INPROG", 0,
     "error ERR_INPROG takes CA_SUPPORT, expected CA_INPROG"},
    {"a listed mapping broken", "ERR_OPENERROR", 0, "ERR_OPENERROR CA_SUPPORT \"x\"", "ERR_OPENERROR", 0,
     "error ERR_OPENERROR takes CA_SUPPORT, expected CA_INTERNALERR"},
    {"a default mapping broken", "ERR_NOTROOT", 0, "ERR_NOTROOT CA_NOTROOT \"x\"", "ERR_NOTROOT", 0,
     "error ERR_NOTROOT takes CA_NOTROOT, expected CA_SUPPORT"},
    {"a float conversion", "ERR_CANTREAD", 0, "ERR_CANTREAD CA_KITACCESSFAIL \"%f\"", "ERR_CANTREAD", 0,
     "conversion '%f' not allowed"},
    {"a star width", "OUT_VERSIONNUM", 0, "OUT_VERSIONNUM - \"%*d\"", "OUT_VERSIONNUM", 0,
     "conversion '%*d' not allowed"},
    {"a %n conversion", "OUT_VERSIONNUM", 0, "OUT_VERSIONNUM - \"%d%n\"", "OUT_VERSIONNUM", 0,
     "conversion '%n' not allowed"},
    {"a precision", "OUT_QORVERSIONSTR", 0, "OUT_QORVERSIONSTR - \"%.3s\"", "OUT_QORVERSIONSTR", 0,
     "conversion '%.3s' not allowed"},
    {"a length on a string", "OUT_QORVERSIONSTR", 0, "OUT_QORVERSIONSTR - \"%ls\"", "OUT_QORVERSIONSTR", 0,
     "conversion '%ls' not allowed"},
    {"an unknown conversion letter", "OUT_QORVERSIONSTR", 0, "OUT_QORVERSIONSTR - \"%y\"",
     "OUT_QORVERSIONSTR", 0, "bad conversion"},
    {"five conversions", "ERR_RENAME_FAILED", 0, "ERR_RENAME_FAILED CA_SUPPORT \"%s %s %s %d %x\"",
     "ERR_RENAME_FAILED", 0, "5 conversions, at most 4"},
    {"an unquoted text", "OUT_EXTRACT", 0, "OUT_EXTRACT - Extracting", "OUT_EXTRACT", 0,
     "expected: key, action"},
};

TEST_F(CsuGenerator, BrokenDataFilesAreRefusedWithFileAndLine)
{
    const std::vector<std::string> good = read_lines(CSU_TEST_CATALOGUE);
    for (const gen_fault &f : gen_faults) {
        SCOPED_TRACE(f.what);
        std::vector<std::string> lines = good;
        size_t i = row_of(lines, f.key, f.occurrence);
        if (f.row == nullptr) {
            lines.erase(lines.begin() + static_cast<long>(i));
        } else {
            std::vector<std::string> repl;
            // The replacement is split at its newlines, so one entry can put in two rows. The case
            // of a row after the last block repeats the last row and adds OUT_LATE behind it.
            std::stringstream ss(f.row);
            for (std::string l; std::getline(ss, l);)
                repl.push_back(l);
            lines.erase(lines.begin() + static_cast<long>(i));
            // When the erased row was the last one, i now equals the size and the rows are added
            // at the end.
            lines.insert(lines.begin() + static_cast<long>(i), repl.begin(), repl.end());
        }
        // Looked up after the change, since deleting or adding rows shifts those below. The 1 is
        // added because vector rows count from 0 and lines of the file from 1.
        size_t at = row_of(lines, f.report_key, f.report_occurrence) + 1;
        gen_result r = run(lines);
        EXPECT_NE(r.status, 0);
        std::string where = (dir_ / "csu_msgs.txt").string() + ":" + std::to_string(at) + ": ";
        EXPECT_NE(r.err.find(where), std::string::npos) << "want " << where << " in:\n" << r.err;
        EXPECT_NE(r.err.find(f.message), std::string::npos) << "want " << f.message << " in:\n" << r.err;
    }
}

// The generated table: four blocks, 222 distinct keys, the end row, and a
// lookup that keeps the later row of a repeated key.
TEST(CsuCatalogue, TableShapeAndLookup)
{
    const char *prefix[] = {"CA_", "ERR_", "OUT_", "CA_"};
    const int count[] = {32, 64, 42, 116};
    // Runs on across the blocks, while i starts again in each. The counts add up to 254, which is
    // why the end row is expected at index 254.
    int row = 0;
    std::set<std::string> keys;
    for (int b = 0; b < 4; b++) {
        for (int i = 0; i < count[b]; i++, row++) {
            const csu_msgdef_t &r = csu_msgtbl[row];
            EXPECT_EQ(strncmp(r.csu_key, prefix[b], strlen(prefix[b])), 0) << row << " " << r.csu_key;
            // Only rows of the second block, the errors, name an action. In the other three the
            // field is empty.
            EXPECT_EQ(r.csu_cac[0] != '\0', b == 1) << r.csu_key;
            keys.insert(r.csu_key);
        }
    }
    EXPECT_EQ(csu_msgtbl[254].csu_key[0], '\0');
    // 254 rows less the 32 keys of the first block, which are repeated in the last.
    EXPECT_EQ(keys.size(), 222u);

    for (int i = 0; i < 32; i++) {
        const char *key = csu_msgtbl[i].csu_key;
        const char *fmt = csu_getfmt(key);
        ASSERT_NE(fmt, nullptr) << key;
        // Row 138, after 32 + 64 + 42 rows, begins the last block. The address is compared because
        // both rows of a repeated key carry the same text, so the text cannot tell which row was
        // found.
        EXPECT_GE(fmt, csu_msgtbl[138].csu_fmt) << key << " keeps its first row";
    }
    EXPECT_STREQ(csu_getfmt("OUT_UPDSUCCESS"), "Update successful.");
    EXPECT_STREQ(csu_getca("ERR_COPY_FILE_TO_NODE"), "CA_SUPPORT");
    EXPECT_STREQ(csu_getca("ERR_NOTALLNODES"), "CA_NODENOTPRESENT");
    EXPECT_STREQ(csu_getca("OUT_UPDSUCCESS"), "");
    // A known key with an empty text gives an empty string, while an unknown key, as below, gives
    // a null pointer. Callers can tell the two apart.
    EXPECT_STREQ(csu_getfmt("CA_NONE"), "");
    EXPECT_STREQ(csu_getfmt("OUT_SEPARATOR1"), std::string(82, '=').c_str());
    EXPECT_STREQ(csu_getfmt("OUT_SEPARATOR2"), std::string(40, '=').c_str());
    EXPECT_EQ(csu_getfmt("OUT_NOSUCHKEY"), nullptr);
    EXPECT_EQ(csu_getca("OUT_NOSUCHKEY"), nullptr);
    // The hash table holds one entry for each distinct key, so the repeated rows replaced their
    // earlier copies instead of adding to them.
    EXPECT_EQ(hashtable_size(csu_tbl), 222);
    EXPECT_EQ(hashtable_buckets(csu_tbl), 1023);
}

} // namespace
