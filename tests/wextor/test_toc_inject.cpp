// The TOC server's injection tables and the actions that need no cluster:
// rows and texts as listed, the device filter of the panics, the sleep,
// the file waits with and without the TOC lock, the shell command, the
// conversion check without a value and the faked regulator reading.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "qor_lock.h"
#include "toc_inject.h"
#include "toc_inject_arm.h"
#include "toc_read.h"
#include "wextor_state.h"

namespace {

using wx_test::arm;

// The host hooks below are free functions with no access to the fixture, so what they record is
// kept at namespace scope. SetUp empties it before each test, which lets a test compare whole
// vectors.
std::vector<std::string> panics;
std::vector<unsigned> sleeps;
std::vector<std::string> commands;
std::string remove_after_sleep; // the wait's file, removed by the first sleep
// -1 means that no sleep has happened yet; otherwise it holds the ownership answer, 0 or 1, taken
// during the latest sleep.
int lock_owned_in_sleep = -1;

void record_panic(const char *text)
{
    panics.emplace_back(text);
}
void record_sleep(unsigned s)
{
    sleeps.push_back(s);
    // Sampled here because the sleep is the one moment when the test gets control in the middle of
    // a wait; after the action returns, the lock is back in its old state.
    lock_owned_in_sleep = qor_mutex_owned(&toc_mtx);
    // Removing the file ends the polling after one round. This hook returns at once, so without
    // the removal a wait on an existing file would spin without end.
    if (!remove_after_sleep.empty())
        unlink(remove_after_sleep.c_str());
}
int record_command(const char *text)
{
    commands.emplace_back(text);
    return 0;
}

class TocInject : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The mutex is a global that outlives the fixture, so it is initialised once per process
        // and not again for each test.
        static bool once = [] {
            qor_mutex_init(&toc_mtx);
            return true;
        }();
        (void)once;
        wextor_init_inj();
        // Both host tables are saved before the recorders replace them, so that TearDown can put
        // them back. Of qor_node_host only run_command is replaced; its other members stay in
        // force.
        saved_ = wextor_inj_host;
        saved_host_ = qor_node_host;
        wextor_inj_host = {record_sleep, record_panic};
        qor_node_host.run_command = record_command;
        panics.clear();
        sleeps.clear();
        commands.clear();
        remove_after_sleep.clear();
        lock_owned_in_sleep = -1;
    }
    void TearDown() override
    {
        // A test may end with an injection still armed, as a declined one stays listed. It has to
        // go, or it could fire in the next test that passes the same point.
        remove_allinjs();
        wextor_inj_host = saved_;
        qor_node_host = saved_host_;
    }
    wextor_inj_host_t saved_{};
    qor_node_host_t saved_host_{};
};

TEST_F(TocInject, TablesRegisteredAsListed)
{
    // The counts are asserted, not just expected, because the loops below index the tables up to
    // 34 and 19.
    ASSERT_EQ(get_inj_point_num(), 35u);
    ASSERT_EQ(get_inj_action_num(), 20u);
    for (uint32_t i = 0; i < 35; i++) {
        // Id and index must agree: the rows below and the failure messages use point and action
        // numbers directly as table indexes.
        EXPECT_EQ(qort_inj_points[i].ifc_point.id, i);
        EXPECT_EQ(qort_inj_points[i].ip_validate_func, nullptr);
        EXPECT_EQ(qort_inj_points[i].ip_triggered, nullptr);
    }
    for (uint32_t i = 0; i < 20; i++) {
        EXPECT_EQ(qort_inj_actions[i].ifc_action.id, i);
        EXPECT_NE(qort_inj_actions[i].ia_action, nullptr);
        EXPECT_EQ(qort_inj_actions[i].ia_validate_func, nullptr);
        EXPECT_EQ(qort_inj_actions[i].ia_cleanup, nullptr);
    }
    // A sample of rows from both tables. Names and help texts are compared character for
    // character, so their spelling here has to match the tables exactly.
    struct row {
        bool point;
        uint32_t n;
        const char *name, *help;
    } rows[] = {
        {true, 0, "no_wait", "Execute action immediately"},
        {true, 28, "after_ldrstcr_updatetoc", "After updating TOD state for RAID set"},
        {true, 32, "kaldur_fpga_state", "Fake a fpga 0x20f entry"},
        {true, 34, "post_oos_sync", "After to out of space sync"},
        {false, 8, "wait_file", "Wait for a file to disappaar"},
        {false, 9, "wait_file_droplock", "Wait for a file to disappaar with toc_mtx dropped"},
        {false, 15, "dump_ld_patterns", "Show the ld patterns in thetoc"},
        {false, 18, "failed_checkpoint", "Simulated a failed checkpoint and panic"},
    };
    for (const row &r : rows) {
        const inj_descr_ifc_t &d =
            r.point ? qort_inj_points[r.n].ifc_point : qort_inj_actions[r.n].ifc_action;
        EXPECT_STREQ(d.name, r.name);
        EXPECT_STREQ(d.description, r.help);
    }
}

// Actions 0 to 5 fire without a device id or at their device; a panic at
// another device stays armed.
TEST_F(TocInject, PanicFiresOnlyAtItsDevice)
{
    // Armed for device 7: passing with 5 declines and keeps the injection, passing with 7 fires it
    // once and takes it off the list.
    ASSERT_TRUE(arm(TIP_AFTER_CHSTCR_BU, TIA_PANIC, 7));
    wextor_inj(TIP_AFTER_CHSTCR_BU, 5);
    EXPECT_TRUE(panics.empty());
    EXPECT_TRUE(qor_inj_armed(TIP_AFTER_CHSTCR_BU)) << "declined, still armed";
    wextor_inj(TIP_AFTER_CHSTCR_BU, 7);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0], "Error injection forced panic");
    EXPECT_FALSE(qor_inj_armed(TIP_AFTER_CHSTCR_BU));

    ASSERT_TRUE(arm(TIP_AFTER_CHSTCR_OWN, TIA_PANIC));
    wextor_inj(TIP_AFTER_CHSTCR_OWN, 42);
    // The panic from device 7 is still recorded, so the count goes from 1 to 2.
    EXPECT_EQ(panics.size(), 2u) << "no device id: the first firing";
}

TEST_F(TocInject, SleepOfZeroIsSixtySeconds)
{
    // At TIP_NO_WAIT the action runs inside arm itself, so no point is passed here. 0xFFFFFFFE
    // stands for no device id; the value 0 becomes 60 seconds, while 5 is used as given.
    ASSERT_TRUE(arm(TIP_NO_WAIT, TIA_SLEEP, 0xFFFFFFFEu, 0));
    ASSERT_TRUE(arm(TIP_NO_WAIT, TIA_SLEEP, 0xFFFFFFFEu, 5));
    EXPECT_EQ(sleeps, (std::vector<unsigned>{60, 5}));
}

// wait_file returns at once for a missing file and polls one a second until
// it goes; the droplock form lets the TOC lock go only when it holds it.
TEST_F(TocInject, FileWaitsAndTheTocLock)
{
    char dir[] = "/tmp/wxinjXXXXXX"; // short enough for inj_name
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/w";
    // The size must stay below INJ_NAME_LEN to leave room for the terminating null; a cut name
    // would make the action wait for a different file.
    ASSERT_LT(file.size(), size_t{INJ_NAME_LEN}) << "the temporary path does not fit inj_name";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(arm(TIP_AFTER_RSTST, TIA_WAIT_FILE, 0xFFFFFFFEu, 0, file.c_str()));
    qor_real_inj(TIP_AFTER_RSTST, nullptr);
    EXPECT_TRUE(sleeps.empty()) << "a missing file is no wait";
    EXPECT_FALSE(qor_inj_armed(TIP_AFTER_RSTST)) << "fired";

    // Both rounds expect 0 during the wait: in the first the action has let the lock go, in the
    // second nobody held it.
    struct state {
        bool lock_first;
        int owned_in_wait;
    } cases[] = {{true, 0}, {false, 0}};
    for (const state &c : cases) {
        // Created anew in each round, because the sleep hook removed it in the round before.
        int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        remove_after_sleep = file;
        // Emptied so that the check at the end of the round sees this round's single one-second
        // sleep and not the sum of both.
        sleeps.clear();
        ASSERT_TRUE(arm(TIP_AFTER_RSTST, TIA_WAIT_FILE_DROPLOCK, 0xFFFFFFFEu, 0, file.c_str()));
        if (c.lock_first)
            qor_mutex_enter(&toc_mtx);
        qor_real_inj(TIP_AFTER_RSTST, nullptr);
        EXPECT_EQ(lock_owned_in_sleep, c.owned_in_wait) << "lock held first: " << c.lock_first;
        // The action must take the lock again only if it had dropped it: 1 after the first round,
        // 0 after the second. The exit below relies on this.
        EXPECT_EQ(qor_mutex_owned(&toc_mtx), c.lock_first ? 1 : 0) << "the lock as it was";
        if (c.lock_first)
            qor_mutex_exit(&toc_mtx);
        EXPECT_EQ(sleeps, (std::vector<unsigned>{1}));
    }
    // The capture began before the first wait and covers all three firings, so the two texts are
    // searched for and not compared as a whole.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Waiting for " + file + " to go away...\n"), std::string::npos) << out;
    EXPECT_NE(out.find(file + " is gone, continuing.\n"), std::string::npos) << out;
    // This works only because the file is gone by now; rmdir does not remove a directory that
    // still has entries.
    rmdir(dir);
}

TEST_F(TocInject, RunCmdConvertWithoutValueAndRegulatorWord)
{
    // The command is the injection's text, not its name. It runs at once and reaches
    // record_command, so no shell is started.
    ASSERT_TRUE(arm(TIP_NO_WAIT, TIA_RUN_CMD, 0xFFFFFFFEu, 0, "", "pervix touch /tmp/x"));
    EXPECT_EQ(commands, (std::vector<std::string>{"pervix touch /tmp/x"}));

    // The value carries the version to convert to, and 0 counts as none given.
    ASSERT_TRUE(arm(TIP_AFTER_RSTST, TIA_TEST_CONVERT, 0xFFFFFFFEu, 0));
    qor_real_inj(TIP_AFTER_RSTST, nullptr);
    EXPECT_TRUE(qor_inj_armed(TIP_AFTER_RSTST)) << "no version given: not fired";
    remove_allinjs();

    // Without a TOC the actions that read or change it do not fire.
    ASSERT_EQ(sys_tocinfo.ti_toc, nullptr);
    for (uint32_t act : {TIA_SYNC, TIA_CHECK_CONSISTENCY, TIA_TEST_CONVERT, TIA_VERIFY_LD_INFO,
                         TIA_DUMP_LD_PATTERNS, TIA_REMOVE_MARKER, TIA_FAILED_CHECKPOINT}) {
        // The value is nonzero so that the conversion cannot decline for want of a version; what
        // it lacks here is the TOC.
        ASSERT_TRUE(arm(TIP_AFTER_RSTST, act, 0xFFFFFFFEu, 191));
        qor_real_inj(TIP_AFTER_RSTST, nullptr);
        EXPECT_TRUE(qor_inj_armed(TIP_AFTER_RSTST)) << qort_inj_actions[act].ifc_action.name;
        // Declining must not leave the lock held, or the next action in the list would start with
        // it owned.
        EXPECT_EQ(qor_mutex_owned(&toc_mtx), 0);
        remove_allinjs();
    }

    // Starts with all bits set so that the write shows. The action stores the injection's value,
    // 0x20f, through the pointer handed to the point.
    uint32_t word = 0xFFFFFFFFu;
    ASSERT_TRUE(arm(TIP_GET_KALDUR_FPGA_STATE, TIA_GET_KALDUR_FPGA_STATE, 0xFFFFFFFEu, 0x20f));
    qor_real_inj(TIP_GET_KALDUR_FPGA_STATE, &word);
    EXPECT_EQ(word, 0x20fu);
}

} // namespace
