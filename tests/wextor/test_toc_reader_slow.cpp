// The reader's waits before it reads: "readwait" (checked every second),
// the /run marker of a shut-down cluster (every 10 seconds) and a manual
// start-up, which waits for the operator's choice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "qor_test_wait.h"
#include "wextor_proc.h"

using namespace std::chrono_literals;

namespace {

// One wextor on a one-node cluster is held back by three marker files that are there from the
// start, and the test lifts the waits one by one. Each unlink lets wextor move on to its next
// wait, whose message must then appear, so the test also fixes the order of the waits. The manual
// start-up marker stays in place, so no read may have begun by the end.
bool contains(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

TEST(ReaderWaits, ReadwaitThenRunMarkerThenManualStartup)
{
    qorsim::SimCluster c{{.nodes = 0x1, .svcd = 0x1}};
    ASSERT_TRUE(c.start());
    std::string root = c.state_dir() + "/nodes/0/fsroot", touch = root + "/var/opt/qor/touchfiles/";
    // All three files must exist before wextor starts, or it could pass a check before its marker
    // is there.
    ASSERT_EQ(system(("mkdir -p '" + touch + "' '" + root + "/run' && touch '" + touch + "readwait' '" +
                      touch + "manualstartup' '" + root + "/run/shutdown_toc_do_not_restart_wextor'")
                         .c_str()),
              0);
    wx_test::WextorProc w(c, 0, WX_TEST_WEXTOR, c.state_dir() + "/wextor0.out");
    ASSERT_TRUE(qor_test::wait_until([&] { return contains(w.output(), "Pausing due to readwait\n"); }, 20s))
        << w.output();
    ASSERT_EQ(unlink((touch + "readwait").c_str()), 0);
    ASSERT_TRUE(qor_test::wait_until(
        [&] {
            return contains(w.output(),
                            "/run/shutdown_toc_do_not_restart_wextor present; shouldn't have happened, "
                            "will not read TOC while it exists.\n");
        },
        10s))
        << w.output();
    ASSERT_EQ(unlink((root + "/run/shutdown_toc_do_not_restart_wextor").c_str()), 0);
    ASSERT_TRUE(qor_test::wait_until(
        [&] { return contains(w.output(), "wextor waiting for manual startup\n"); }, 20s))
        << w.output();
    // A message that must not come can't be waited for, so this gives wextor a second in which a
    // wrongly started read would show.
    sleep(1);
    EXPECT_FALSE(contains(w.output(), "Attempting to read")) << w.output();
}

} // namespace
