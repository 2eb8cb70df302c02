// Waits of the tests, each with a time limit. wait_until() answers whether
// the condition came true in time, for a caller that asserts on it. The
// *_or_fail forms are for waits after which nothing can be unwound (threads
// of the code under test still blocked on the test's objects): past the
// limit they fail the test with what they waited for and end the process
// at once, instead of hanging until CTest's time-out. A watchdog bounds a
// wait inside the code under test (a condition wait of our own locks).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qor_test {

inline constexpr std::chrono::seconds wait_limit{30};

// Polls cond until it holds or limit passes; the result of the last try.
template <class Cond>
bool wait_until(Cond &&cond, std::chrono::milliseconds limit = wait_limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return cond();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

[[noreturn]] inline void wait_expired(const char *what)
{
    ADD_FAILURE() << "timed out after " << wait_limit.count() << " s waiting for " << what;
    fflush(stdout);
    fflush(stderr);
    std::_Exit(1);
}

template <class Cond>
void wait_or_fail(Cond &&cond, const char *what)
{
    if (!wait_until(cond))
        wait_expired(what);
}

// cv.wait(g, pred) with the limit.
template <class Pred>
void cv_wait_or_fail(std::condition_variable &cv, std::unique_lock<std::mutex> &g, Pred &&pred,
                     const char *what)
{
    if (!cv.wait_for(g, wait_limit, pred))
        wait_expired(what);
}

// Fails the test with `what` unless disarmed (destroyed) within the limit.
class watchdog {
public:
    explicit watchdog(const char *what) : what_(what), th_([this] { watch(); }) {}
    ~watchdog()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
        }
        cv_.notify_all();
        th_.join();
    }
    watchdog(const watchdog &) = delete;
    watchdog &operator=(const watchdog &) = delete;

private:
    void watch()
    {
        std::unique_lock<std::mutex> g(m_);
        if (!cv_.wait_for(g, wait_limit, [this] { return done_; }))
            wait_expired(what_);
    }
    const char *what_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread th_;
};

} // namespace qor_test
