/* Helpers of the libosdep tests: standard-output capture, child set-up
 * for death tests, waiting for a condition. */
#ifndef OSDEP_TEST_H
#define OSDEP_TEST_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <functional>
#include <string>
#include <thread>
#include "osdep_internal.h"
#include "qor_test_wait.h"

namespace osdep_test {

/* In a death-test child: standard output joins standard error (which the
 * test inspects) and no core file is written. */
void quiet_child();

/* Death tests run in a freshly started process each, safe with threads.
 * Set at run time: gtest's flags are not constructed during static
 * initialisation of this program. */
void threadsafe_death_tests();

/* quiet_child(), then body. */
template <typename F>
void in_child(F body)
{
    quiet_child();
    body();
}

/* Runs body with file descriptor 1 on a pipe that is read as it fills. */
std::string capture_stdout(const std::function<void()> &body);

/* Standard output on a pipe whose reader does not read until release():
 * the pipe is filled first, so the next write to it blocks. */
class stalled_stdout {
public:
    stalled_stdout();
    ~stalled_stdout();
    void release();
    std::string finish(); /* restores fd 1, returns what was written */

private:
    int saved_ = -1;
    int rd_ = -1;
    size_t prefill_ = 0;
    std::thread reader_;
    std::string text_;
    std::atomic<bool> go_{false};
};

/* Runs fn where the next 12 KiB of stack below lie in one 16 KiB-aligned
 * block: the frame walk stops at such a block's end, so a test of
 * recorded callers must not depend on where the stack happens to lie. */
void in_one_stack_block(const std::function<void()> &fn);

/* Polls cond every millisecond; false after about 10 s. */
bool wait_for(const std::function<bool()> &cond);

} // namespace osdep_test

/* A panic ends the process with SIGABRT (status 134 in a shell). */
#define EXPECT_PANIC(matcher, ...)        \
    osdep_test::threadsafe_death_tests(); \
    EXPECT_EXIT(osdep_test::in_child([&] { __VA_ARGS__; }), ::testing::KilledBySignal(SIGABRT), matcher)

/* A child that checks for itself and exits 0 on success. */
#define EXPECT_CHILD_OK(...)                              \
    osdep_test::threadsafe_death_tests();                 \
    EXPECT_EXIT(                                          \
        {                                                 \
            osdep_test::in_child([&] { __VA_ARGS__; });   \
            fflush(stdout);                               \
            _exit(::testing::Test::HasFailure() ? 1 : 0); \
        },                                                \
        ::testing::ExitedWithCode(0), "")

#endif
