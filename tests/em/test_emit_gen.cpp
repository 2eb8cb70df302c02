// The emitter generator's checks: a sound emitter table over the small
// catalogue fixture passes, and each rule refuses its table with the row's
// line and the reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The cells run from type through severity with class, cleared form and tier to buffer. The two
// rows sit at opposite ends: the first has no cleared form and no tier and builds its event on the
// stack, while the second fills both cells and packs into the caller's memory.
constexpr const char good_rows[] =
    "| `EVT_NODE_BOOTED` | `EVT_SEV_INFO`, `EVT_HALVEX_CLASS` | none | none | stack |\n"
    "| `EVT_PR_TO_IDE` | `EVT_SEV_MAJOR`, `EVT_HALVEX_CLASS` + `EVT_ALERT_CLASS` | `EVT_SEV_INFO`, "
    "`EVT_HALVEX_CLASS` | `EVT_TIER_HW_CHECK` | caller |\n";

// The rows carry no final newline, since the test loop adds it. The message is matched as a
// substring of the error output.
struct table_case {
    const char *what;
    const char *rows;
    const char *message;
};

const table_case refused[] = {
    {"unknown type", "| `EVT_NOPE` | `EVT_SEV_INFO`, `EVT_HALVEX_CLASS` | none | none | heap |",
     "emitters.tbl:1: EVT_NOPE is no event type of the catalogue"},
    {"hand-written type", "| `EVT_PING` | `EVT_SEV_INFO`, `EVT_HALVEX_CLASS` | none | none | heap |",
     "emitters.tbl:1: EVT_PING (4) is not a generated type"},
    {"stack with a string", "| `EVT_PR_TO_IDE` | `EVT_SEV_INFO`, `EVT_HALVEX_CLASS` | none | none | stack |",
     "emitters.tbl:1: EVT_PR_TO_IDE packs a string: a stack emitter needs a fixed length"},
    {"cleared form of a type that is not autofix-capable",
     "| `EVT_NODE_BOOTED` | `EVT_SEV_INFO`, `EVT_HALVEX_CLASS` | `EVT_SEV_INFO`, `EVT_NOTIFY_CLASS` | none | heap |",
     "emitters.tbl:1: EVT_NODE_BOOTED has a cleared form but its definition is not autofix-capable"},
    {"two rows of one type",
     "| `EVT_NODE_BOOTED` | `EVT_SEV_INFO`, `EVT_HALVEX_CLASS` | none | none | heap |\n"
     "| `EVT_NODE_BOOTED` | `EVT_SEV_INFO`, `EVT_HALVEX_CLASS` | none | none | stack |",
     "emitters.tbl:2: EVT_NODE_BOOTED already has an emitter at line 1"},
    {"unknown buffer", "| `EVT_NODE_BOOTED` | `EVT_SEV_INFO`, `EVT_HALVEX_CLASS` | none | none | pool |",
     "emitters.tbl:1: buffer is one of heap, stack, caller or \"fixed N\", found 'pool'"},
    {"fixed length below the packing",
     "| `EVT_NODE_BOOTED` | `EVT_SEV_INFO`, `EVT_HALVEX_CLASS` | none | none | fixed 56 |",
     "emitters.tbl:1: EVT_NODE_BOOTED: fixed length 56 outside 64 to 768"},
    {"unknown tier",
     "| `EVT_NODE_BOOTED` | `EVT_SEV_INFO`, `EVT_HALVEX_CLASS` | none | `EVT_TIER_NOPE` | heap |",
     "emitters.tbl:1: unknown tier EVT_TIER_NOPE"},
};

// A file that cannot be opened yields an empty string, so a missing output shows up as a failed
// search in the caller.
std::string read_all(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class EmEmitterGenerator : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep tests that run at the same time in separate processes
        // out of each other's files.
        dir_ = fs::temp_directory_path() / ("em_emit_gen_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run may have left a directory under a reused process id, so it is emptied
        // before use.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the generator on a table; its status and its error output.
    std::pair<int, std::string> run(const std::string &rows, const std::string &tag, bool write = false)
    {
        // The tag gives each call its own table and error file within one test. The file name
        // matters, because the expected messages begin with it.
        fs::path table = dir_ / tag / "emitters.tbl";
        fs::create_directories(table.parent_path());
        // The temporary stream closes at the end of this statement, which flushes the table before
        // the generator reads it.
        std::ofstream(table) << rows;
        fs::path mini = fs::path(EM_TEST_FIXTURES) / "mini", err = dir_ / tag / "err";
        // Single quotes let the paths hold spaces, but a path must not itself contain a single
        // quote. Standard output is dropped and only the error stream is kept.
        std::string cmd = std::string("'") + EM_TEST_PYTHON + "' '" + EM_TEST_EMIT_GENERATOR + "' --data '" +
                          mini.string() + "' --overrides '" + (mini / "overrides.tbl").string() +
                          "' --table '" + table.string() + "' --name mini_emitters " +
                          (write ? "--out '" + (dir_ / tag / "out").string() + "'" : std::string("--check")) +
                          " >/dev/null 2>'" + err.string() + "'";
        // This is the raw wait status and not the exit code: on Linux an exit code of 1 arrives as
        // 256. Callers may therefore test it only against zero.
        int rc = std::system(cmd.c_str());
        return {rc, read_all(err)};
    }

    fs::path dir_;
};

TEST_F(EmEmitterGenerator, SoundTableWritesTypedEmitters)
{
    auto [rc, err] = run(good_rows, "good", true);
    ASSERT_EQ(rc, 0) << err;
    std::string h = read_all(dir_ / "good" / "out" / "include" / "mini_emitters.h");
    // Kinds map to parameters: u32 to unsigned, an enumeration to its type,
    // str to const char *, u64 to qor_u64; the caller's form leads with its
    // buffer and size, a cleared form with _autofix_alert.
    EXPECT_NE(h.find("int do_emit_node_booted_event(unsigned nid, days_enum_t days);"), std::string::npos)
        << h;
    EXPECT_NE(h.find("int do_emit_pr_to_ide_event(evt_t *evt, qor_u32 sz, int _autofix_alert, unsigned nid, "
                     "const char *table, qor_u64 arg3);"),
              std::string::npos)
        << h;
    std::string src = read_all(dir_ / "good" / "out" / "mini_emitters.cpp");
    EXPECT_NE(src.find("qor_u8 bytes[64];"), std::string::npos) << "a stack event of two slots is 64 bytes\n"
                                                                << src;
}

TEST_F(EmEmitterGenerator, RulesRefuseTheirRows)
{
    int i = 0;
    for (const table_case &k : refused) {
        SCOPED_TRACE(k.what);
        auto [rc, err] = run(std::string(k.rows) + "\n", std::to_string(i++));
        EXPECT_NE(rc, 0);
        // A non-zero status alone could also mean that the interpreter failed to start. The
        // message proves that the intended rule refused the row.
        EXPECT_NE(err.find(k.message), std::string::npos) << err;
    }
}

} // namespace
