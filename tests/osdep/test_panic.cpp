/* Panic, assertion and process-ending texts and statuses. */
#include <atomic>
#include <unistd.h>
#include "osdep_test.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// The format string carries no newline while the pattern demands one right after the text, so
// qor_panic has to end the line itself.
TEST(Panic, PrintsPidThreadAndMessageThenAborts)
{
    EXPECT_PANIC(ContainsRegex("PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: disk 7 gone\n"),
                 qor_panic("disk %d gone", 7));
}

// With nodes at 9 the condition is false. The text printed is the condition as written in the
// source, not its value, and the panic line must follow it directly.
TEST(Panic, AssertionTextsThenPanic)
{
    EXPECT_PANIC(
        ContainsRegex(
            "\\} Assertion failed: nodes <= 8\n"
            "PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: Assertion point: file: .*test_panic\\.cpp, line: [0-9]+\n"),
        {
            int nodes = 9;
            QOR_ASSERT(nodes <= 8);
        });
}

TEST(Panic, ThroughTheRingReachesOutputBeforeTheAbort)
{
    // The printed line is still queued when the panic starts. The pattern wants both texts back to
    // back, so the panic has to empty the ring before the process ends.
    EXPECT_PANIC(ContainsRegex("before the panic\nPANIC \\[pid: [0-9]+, thread: [0-9]+\\]: ring panic\n"), {
        qor_setup_async_printing(0);
        qor_print("before the panic\n");
        qor_panic("ring panic");
    });
}

TEST(Panic, DeathEndsWithStatus255)
{
    osdep_test::threadsafe_death_tests();
    EXPECT_EXIT(
        {
            osdep_test::quiet_child();
            qor_death("no %s", "way");
        },
        ::testing::ExitedWithCode(255), "");
    // stop_me has to end the child with the same status as qor_death.
    EXPECT_EXIT(
        {
            osdep_test::quiet_child();
            stop_me();
        },
        ::testing::ExitedWithCode(255), "");
}

TEST(Panic, DeathTextGoesToStandardOutput)
{
    osdep_test::threadsafe_death_tests();
    EXPECT_EXIT(
        {
            osdep_test::quiet_child();
            qor_death("no %s", "way");
        },
        ::testing::ExitedWithCode(255), HasSubstr("\nERROR :\tno way\n"));
}

namespace {

int panicking_thread(void *)
{
    qor_panic("thread panic");
}

} // namespace

TEST(Panic, PthreadExitModeEndsOnlyThePanickingThread)
{
    // The exit value is static so that its address outlives the panicking thread. The raw
    // pthread_join is used because it hands back the pointer itself, which must equal &code.
    EXPECT_CHILD_OK({
        static int code = 42;
        qor_set_pthread_exit(&code);
        qor_thread_t t = qor_thread_create(panicking_thread, nullptr);
        ASSERT_TRUE(qor_valid_thread_id(t));
        void *res = nullptr;
        ASSERT_EQ(0, pthread_join((pthread_t)t, &res));
        EXPECT_EQ(res, &code);
        EXPECT_EQ(panic_count, 1);
    });
}

TEST(Panic, NoCoreModeParksThePanickingThread)
{
    // The thread is detached because it parks instead of returning, so a join would not come back.
    // The counter is polled atomically since another thread raises it.
    EXPECT_CHILD_OK({
        qor_init_panic(0);
        EXPECT_EQ(qor_show_panic(), 0);
        qor_thread_create_detached(panicking_thread, nullptr);
        EXPECT_TRUE(
            osdep_test::wait_for([] { return __atomic_load_n(&panic_count, __ATOMIC_SEQ_CST) == 1; }));
    });
}
