// User messages: the wording by selection, process-wide and per thread, the
// out-of-range texts, threads with their own selections, and the
// generator's refusal of broken data files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qor_messages.h"
#include "qor_test_tmp.h"

namespace fs = std::filesystem;

namespace {

// Checks which wording get_msg returns after set_msg_fmt has chosen between the command-line and
// the GUI texts, first with one choice for the process, then with a choice per thread once
// init_perthread_messages has run. key_initted and gui_msg are globals shared by the tests, so the
// fixture clears them before and after each one. The generator test at the end stands apart from
// the fixture: it writes altered copies of the data file, runs the generator on them as a child
// process and reads back its exit status and error text.
class Messages : public ::testing::Test {
protected:
    // Back to the process-wide selection, as at start.
    void SetUp() override
    {
        key_initted = 0;
        gui_msg = 0;
    }
    void TearDown() override { SetUp(); }
};

// One row: the selection made, the message asked for and the exact text expected, with its
// conversions still unfilled.
struct selection_case {
    bool perthread;
    int selection; // -1: never set
    int number;
    const char *text;
};

TEST_F(Messages, WordingBySelectionAndNumber)
{
    const char *pct_cli = " -pct should be between %i and %i\n";
    const char *pct_gui = "Copy space percentage should be between %i and %i\n";
    const selection_case cases[] = {
        {false, -1, 7, pct_cli},
        {false, 0, 7, pct_cli},
        {false, 1, 7, pct_gui},
        {false, 2, 62, "Set size should be set to 1 for RAID 0\n"},
        {false, 0, 62, "-ssz should be set to 1 for RAID 0\n"},
        {false, 1, 98, "Dry run option"},
        {false, 0, 98, "-dr"},
        {false, 0, 0, "Unknown error\n"},
        {false, 1, 103, "Invalid message\n"},
        {false, 0, -1, "Invalid message\n"},
        {false, 1, 104, "Invalid message\n"},
        {true, -1, 7, pct_cli},
        {true, 0, 17, "-m option: Invalid master node %i\n"},
        {true, 1, 17, "Master node %i is invalid\n"},
        {true, 5, 44, "RAID type should be RAID 0, RAID 1, RAID 5, RAID 6 or undefined\n"},
        {true, 0, 44, "RAID type should be r0, r1, r5, r6 or undefined\n"},
        {true, 1, 75, "Set size for RAID 0"},
        {true, 0, 75, "-ssz for RAID 0"},
        {true, 0, -1, "Invalid message\n"},
        {true, 1, 104, "Invalid message\n"},
    };
    for (const selection_case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.perthread ? "per thread" : "process-wide") << " selection "
                                        << c.selection << " message " << c.number);
        // googletest runs SetUp once per test, not per row, so it is called here to keep one row's
        // selection out of the next.
        SetUp();
        if (c.perthread) {
            gui_msg = 1; // the process-wide value no longer counts
            init_perthread_messages();
            // Without the thread key the lookup would use gui_msg, and the per-thread rows would
            // check the wrong path.
            ASSERT_EQ(key_initted, 1);
        }
        if (c.selection >= 0)
            set_msg_fmt(c.selection);
        EXPECT_STREQ(get_msg(c.number), c.text);
        // The process-wide selection is stored as given, so 2 reads back as 2; a thread's
        // selection is reduced to 0 or 1, so 5 reads back as 1. A selection that was not made
        // reads back as 0 in both modes.
        int stored = c.perthread ? (c.selection > 0 ? 1 : 0) : (c.selection >= 0 ? c.selection : 0);
        EXPECT_EQ(get_msg_fmt(), stored);
    }
}

TEST_F(Messages, RowsCarryTheirNumbers)
{
    // The bound is inclusive: MSG_LAST is itself a row of the table.
    for (int i = 0; i <= MSG_LAST; i++)
        EXPECT_EQ(static_cast<int>(messages[i].type), i);
}

// Runs fn on a thread of its own and waits for its answer.
template <typename F>
auto on_thread(F fn)
{
    // The packaged task hands fn's result, or an exception it throws, to the future, and get
    // passes it on to the caller.
    std::packaged_task<decltype(fn())()> task(fn);
    auto result = task.get_future();
    std::thread t(std::move(task));
    // Taken before the join, so it tells whether the answer came within the 10 s.
    bool done = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    t.join();
    EXPECT_TRUE(done) << "the thread did not answer within 10 s";
    return result.get();
}

TEST_F(Messages, ThreadsKeepTheirOwnSelection)
{
    init_perthread_messages();
    set_msg_fmt(1);
    // The two promises fix the order: the first thread selects 1, then another thread reads with
    // no selection made, and after that the first thread checks that its own 1 still stands.
    std::promise<void> gui_set;
    std::promise<void> other_checked;
    std::thread gui([&] {
        set_msg_fmt(1);
        gui_set.set_value();
        other_checked.get_future().wait_for(std::chrono::seconds(10));
        EXPECT_EQ(get_msg_fmt(), 1);
        EXPECT_STREQ(get_msg(7), "Copy space percentage should be between %i and %i\n");
    });
    ASSERT_EQ(gui_set.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the first thread did not set its selection";
    // The text is copied into a string inside the thread, so the answer does not depend on that
    // thread's storage once it has ended.
    std::string other = on_thread([] { return std::string(get_msg(7)); });
    other_checked.set_value();
    gui.join();
    EXPECT_EQ(other, " -pct should be between %i and %i\n");
    EXPECT_EQ(get_msg_fmt(), 1) << "the main thread's own selection";
    set_msg_fmt(0);
    EXPECT_STREQ(get_msg(8), "Only one of -pct or -szs option should be specified\n");
}

TEST_F(Messages, WithoutAThreadKeyTheProcessWideSelectionStays)
{
    std::vector<qor_thread_key_t> taken;
    // Uses up the thread keys: the loop ends at the first refused key, or at 4096 so that it ends
    // in any case.
    for (qor_thread_key_t k; taken.size() < 4096 && qor_thread_key_create(&k, nullptr) == 0;)
        taken.push_back(k);
    set_msg_fmt(1);
    init_perthread_messages();
    // Both answers are taken while the keys are still used up; the keys go back before the checks
    // run.
    int initted = key_initted;
    const char *text = get_msg(7);
    for (qor_thread_key_t k : taken)
        qor_thread_key_delete(k);
    EXPECT_EQ(initted, 0);
    EXPECT_STREQ(text, "Copy space percentage should be between %i and %i\n");
}

// Generator checks on broken copies of the data file.
struct msg_fault {
    const char *what;
    int number; // row replaced
    const char *row;
    const char *message;
};

TEST(MessagesGenerator, BrokenDataFilesAreRefusedWithFileAndLine)
{
    // One entry per line of the file, so an index plus 1 is the line number the generator reports.
    std::vector<std::string> good;
    {
        std::ifstream in(MSG_TEST_DATA);
        for (std::string l; std::getline(in, l);)
            good.push_back(l);
    }
    std::string t = qor_test_tmp_template("msg_gen_");
    // mkdtemp fills in the name inside t, so the directory path can be taken from t only after
    // this call.
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    fs::path dir = t;
    auto run = [&](const std::vector<std::string> &lines) {
        std::ofstream out(dir / "messages.txt");
        for (const auto &l : lines)
            out << l << "\n";
        // Closing writes out the buffered lines before the child process reads the file.
        out.close();
        std::string cmd = std::string("'") + MSG_TEST_PYTHON + "' '" + MSG_TEST_GENERATOR + "' --check '" +
                          (dir / "messages.txt").string() + "' 2>'" + (dir / "err").string() + "'";
        int rc = std::system(cmd.c_str());
        std::stringstream ss;
        ss << std::ifstream(dir / "err").rdbuf();
        return std::make_pair(rc, ss.str());
    };
    // The unaltered file has to pass first; otherwise a failure further down would say nothing
    // about the altered row.
    ASSERT_EQ(run(good).first, 0);

    // The doubled backslashes put a backslash and an n into the file, not a line end, so each
    // replaced row stays on one line.
    const msg_fault faults[] = {
        {"different conversions", 7, "7 MSG_VV_SNAPPCT_OUTOFRANGE \"between %i and %i\\n\" \"-pct %i\\n\"",
         "wordings take different conversions"},
        {"a setting name with a conversion", 76, "76 MSG_ERRINT_R1_SETSIZE \"Set size %s\" \"-ssz %s\"",
         "message 76 is a setting name"},
        {"a setting name with a newline", 90, "90 MSG_ERRINT_LD_FT_INVALID \"Fast-track layout\\n\" \"-ft\"",
         "message 90 is a setting name"},
        {"a template without a leading %s", 92,
         "92 MSG_ERRBOOLEAN_INVALIDVALUE \"%i should be set\\n\" =", "message 92 takes a setting name"},
        {"a number out of order", 5,
         "6 MSG_VV_NAMEREQUIRED \"x\\n\" =", "message 6 out of order, expected 5"},
        {"a name twice", 5, "5 MSG_UNKNOWN \"x\\n\" =", "MSG_UNKNOWN already named"},
        {"a %n conversion", 1, "1 MSG_UNKNOWN_OPTION \"%n\\n\" =", "conversion '%n' not allowed"},
    };
    for (const msg_fault &f : faults) {
        SCOPED_TRACE(f.what);
        std::vector<std::string> lines = good;
        size_t at = 0;
        // The blank after the number keeps 7 from matching the row of message 76.
        std::string lead = std::to_string(f.number) + " ";
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].compare(0, lead.size(), lead) == 0)
                at = i;
        lines[at] = f.row;
        auto [rc, err] = run(lines);
        EXPECT_NE(rc, 0);
        std::string where = (dir / "messages.txt").string() + ":" + std::to_string(at + 1) + ": ";
        EXPECT_NE(err.find(where + f.message), std::string::npos) << "want " << where << f.message << " in:\n"
                                                                  << err;
    }
    fs::remove_all(dir);
}

} // namespace
