/* Kernel-style mutex, reader/writer lock and condition variable. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <vector>
#include "osdep_test.h"

using osdep_test::wait_for;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

namespace {

/* A thread that runs one step at a time on request. */
class helper {
public:
    // th_ is the last member, so the mutex, the condition variable and the flags exist before
    // loop() starts to use them.
    helper() : th_([this] { loop(); }) {}
    ~helper()
    {
        // Waits for a step still under way and then for an empty one, so the thread is idle when
        // stop_ is set. A helper whose step stays blocked on a lock therefore cannot be destroyed,
        // and tests let it go first.
        run([] {});
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        th_.join();
    }
    /* Runs fn on the helper and waits for it to finish. */
    void run(std::function<void()> fn)
    {
        // job_ stays set until the step has returned, so an empty job_ means finished and not
        // merely picked up.
        start(std::move(fn));
        std::unique_lock<std::mutex> g(m_);
        qor_test::cv_wait_or_fail(
            cv_, g, [this] { return !job_; }, "the helper to finish its step");
    }
    /* Starts fn on the helper without waiting. */
    void start(std::function<void()> fn)
    {
        // Waits for the step before it, so steps run one at a time and in order. That is why tests
        // use run([] {}) to wait for the end of a step begun with start().
        std::unique_lock<std::mutex> g(m_);
        qor_test::cv_wait_or_fail(
            cv_, g, [this] { return !job_; }, "the helper to finish its step");
        job_ = std::move(fn);
        cv_.notify_all();
    }
    int tid()
    {
        int t = 0;
        run([&] { t = qor_gettid(); });
        return t;
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            // A pending job wins over stop_: the loop returns only when it is woken with no job.
            cv_.wait(g, [this] { return job_ || stop_; });
            if (!job_)
                return;
            // Runs a copy with the mutex released, since a step may block for long on the lock
            // under test; job_ itself stays set as the sign that the helper is busy.
            auto fn = job_;
            g.unlock();
            fn();
            g.lock();
            // Cleared only after the step, then announced to whoever waits in run() or start().
            job_ = nullptr;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool stop_ = false;
    std::thread th_;
};

qor_mutex_t new_mutex()
{
    qor_mutex_t m;
    qor_mutex_init(&m);
    return m;
}

} // namespace

/* ---- misuse: each ends in a panic with the system's text ---- */

struct misuse_case {
    const char *name;
    // A plain function pointer, so the lambdas capture nothing; a lock that a second thread also
    // uses is static for that reason.
    void (*run)();
    const char *text; /* regular expression */
};

// Each entry runs in a child process of its own, so a static lock starts out fresh and threads
// left blocked or detached end with the child.
const misuse_case misuse_cases[] = {
    {"mutex exit when free",
     [] {
         qor_mutex_t m = new_mutex();
         qor_mutex_exit(&m);
     },
     "Mutex released when not held\n"},
    {"mutex exit by another thread",
     [] {
         // The thread ends while it still holds the mutex, so the owner on record is another
         // thread, and the exit by this one must be refused.
         static qor_mutex_t m = new_mutex();
         std::thread([] { qor_mutex_enter(&m); }).join();
         qor_mutex_exit(&m);
     },
     "Mutex released when not held\n"},
    {"recursive try-enter",
     [] {
         static qor_mutex_t m = new_mutex();
         qor_mutex_enter(&m);
         qor_mutex_try_enter(&m);
     },
     "Recursive mutex enter: 0x[0-9a-f]+\n"},
    {"cv wait without the mutex",
     [] {
         qor_mutex_t m = new_mutex();
         qor_cv_t cv;
         qor_cv_init(&cv);
         qor_cv_wait(&cv, &m);
     },
     "qor_cv_wait 1: not owner! 0x[0-9a-f]+\n"},
    {"cv timed wait without the mutex",
     [] {
         qor_mutex_t m = new_mutex();
         qor_cv_t cv;
         qor_cv_init(&cv);
         qor_milli_cv_wait(&cv, &m, 10);
     },
     "qor_cv_timedwait 1: not owner! 0x[0-9a-f]+\n"},
    {"rw exit when free",
     [] {
         static qor_rw_t rw;
         qor_rw_init(&rw);
         qor_rw_exit(&rw);
     },
     "bad rw_lock\\? 0x[0-9a-f]+\n"},
    {"rw exit by a non-holder",
     [] {
         static qor_rw_t rw;
         qor_rw_init(&rw);
         std::thread([] { qor_rw_enter(&rw, RW_READ); }).join();
         qor_rw_exit(&rw);
     },
     "rw lock released when not held\\?\n"},
    {"rw enter with RW_ANY",
     [] {
         // RW_ANY is a question for qor_rw_owned() and not a way to enter; the panic prints it as
         // 2.
         static qor_rw_t rw;
         qor_rw_init(&rw);
         qor_rw_enter(&rw, RW_ANY);
     },
     "bad rwop: 0x2\n"},
    {"rw owned with op 5",
     [] {
         static qor_rw_t rw;
         qor_rw_init(&rw);
         qor_rw_owned(&rw, static_cast<qor_rw_op_t>(5));
     },
     "bad rwop: 0x5\n"},
    {"downgrade of a free lock",
     [] {
         static qor_rw_t rw;
         qor_rw_init(&rw);
         qor_rw_downgrade(&rw);
     },
     "not RWLCK_WRT 0x[0-9a-f]+\n"},
    {"try-upgrade without a read hold",
     [] {
         static qor_rw_t rw;
         qor_rw_init(&rw);
         qor_rw_tryupgrade(&rw);
     },
     "Assertion failed: qor_rw_owned_mtx\\(rwlck, RW_READ\\)\n"},
    {"upgrade without a read hold",
     [] {
         static qor_rw_t rw;
         qor_rw_init(&rw);
         qor_rw_upgrade(&rw);
     },
     "Assertion failed: qor_rw_owned_mtx\\(rwlck, RW_READ\\)\n"},
    {"upgrade of a write hold",
     [] {
         // A write hold does not count as a read hold, so the same assertion fails as with no hold
         // at all.
         static qor_rw_t rw;
         qor_rw_init(&rw);
         qor_rw_enter(&rw, RW_WRITE);
         qor_rw_upgrade(&rw);
     },
     "Assertion failed: qor_rw_owned_mtx\\(rwlck, RW_READ\\)\n"},
    {"two upgraders of one lock",
     [] {
         // Each upgrader keeps its read hold while it waits for the other readers to leave, so two
         // of them would wait for each other forever.
         static qor_rw_t rw;
         qor_rw_init(&rw);
         qor_rw_enter(&rw, RW_READ);
         std::thread([] {
             qor_rw_enter(&rw, RW_READ);
             qor_rw_upgrade(&rw);
         }).detach();
         // A waiting upgrader is counted among the write waiters. Waiting for it here makes sure
         // that the second upgrade is the one that closes the cycle.
         qor_test::wait_or_fail([] { return qor_rw_waiters(&rw, RW_WRITE) == 1; }, "an upgrader to wait");
         qor_rw_upgrade(&rw);
     },
     "Deadlock detected between threads [0-9]+ and [0-9]+\n"},
    {"recursive read enter",
     [] {
         static qor_rw_t rw;
         qor_rw_init(&rw);
         qor_rw_enter(&rw, RW_READ);
         qor_rw_enter(&rw, RW_READ);
     },
     "Recursive read lock enter: 0x[0-9a-f]+\n"},
    {"recursive read enter while a writer waits",
     [] {
         // A waiting writer holds back new readers, so without the check this thread would queue
         // behind a writer that is itself waiting for this thread's first hold.
         static qor_rw_t rw;
         qor_rw_init(&rw);
         qor_rw_enter(&rw, RW_READ);
         std::thread([] { qor_rw_enter(&rw, RW_WRITE); }).detach();
         qor_test::wait_or_fail([] { return qor_rw_waiters(&rw, RW_WRITE) == 1; }, "a writer to wait");
         qor_rw_enter(&rw, RW_READ);
     },
     "Recursive read lock enter: 0x[0-9a-f]+\n"},
    {"129th reader",
     [] {
         static qor_rw_t rw;
         qor_rw_init(&rw);
         // Counted after the enter, so the full count means that every thread is inside. They stay
         // in pause() and keep their holds; this thread's enter is then one more than the owner
         // table takes.
         static std::atomic<int> in{0};
         for (int i = 0; i < QOR_RW_MAX_OWNERS; i++)
             std::thread([] {
                 qor_rw_enter(&rw, RW_READ);
                 in++;
                 pause();
             }).detach();
         qor_test::wait_or_fail([] { return in.load() == QOR_RW_MAX_OWNERS; }, "every reader to enter");
         qor_rw_enter(&rw, RW_READ);
     },
     "rw lock at 0x[0-9a-f]+ has exceeded MAX_OWNERS.\n"},
};

// Lets gtest print the case's name instead of the raw bytes of the struct.
void PrintTo(const misuse_case &c, std::ostream *os)
{
    *os << c.name;
}

class LockMisuse : public ::testing::TestWithParam<misuse_case> {};

TEST_P(LockMisuse, Panics)
{
    /* The text follows the PANIC header, or a line prefix for an assertion. */
    EXPECT_PANIC(ContainsRegex(std::string("(\\]:|\\}) ") + GetParam().text), GetParam().run());
}

INSTANTIATE_TEST_SUITE_P(Cases, LockMisuse, ::testing::ValuesIn(misuse_cases),
                         [](const ::testing::TestParamInfo<misuse_case> &i) {
                             // gtest allows only letters, digits and underscores in these names,
                             // so "rw exit when free" becomes "rw_exit_when_free". Two names that
                             // differ only in other characters would clash. The cast is needed
                             // because isalnum() is undefined for negative values.
                             std::string n;
                             for (const char *p = i.param.name; *p; p++)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

/* ---- deadlock ---- */

namespace {

// At namespace scope because thread A gets no argument; the test initialises both in the child
// before it starts A.
qor_mutex_t dl_m1, dl_m2;
std::atomic<int> dl_a_tid{0};

int dl_thread_a(void *)
{
    // Stored before either lock is taken, so the number is there once A is seen waiting for dl_m2.
    dl_a_tid = qor_gettid();
    qor_mutex_enter(&dl_m1);
    qor_mutex_enter(&dl_m2); /* waits for B */
    return 0;
}

/* "Deadlock detected between threads B and A": the thread closing the
 * cycle first, then the holder it waits for. */
bool names_b_then_a(const std::string &err)
{
    // Reads the two thread numbers from the line the child printed and compares them with the
    // panic. The panicking thread must be B. sscanf() counts only the numbers, so the words after
    // them are checked by strstr(), whose trailing newline keeps 12 from matching the start of
    // 123.
    int b = 0, a = 0, p = 0, t = 0;
    const char *exp = strstr(err.c_str(), "expect ");
    const char *pan = strstr(err.c_str(), "PANIC [pid: ");
    return exp && pan && sscanf(exp, "expect B=%d A=%d", &b, &a) == 2 &&
           sscanf(pan, "PANIC [pid: %d, thread: %d]: Deadlock detected between threads", &p, &t) == 2 &&
           t == b &&
           strstr(pan,
                  ("between threads " + std::to_string(b) + " and " + std::to_string(a) + "\n").c_str()) !=
               nullptr;
}

} // namespace

TEST(Deadlock, TwoThreadsTwoMutexesNamesCloserThenHolder)
{
    // This thread holds m2, and A holds m1 and waits for m2. The enter of m1 closes the cycle, so
    // it must come only after A is known to wait; otherwise A might be the one that panics.
    EXPECT_PANIC(::testing::Truly(names_b_then_a), {
        qor_mutex_init(&dl_m1);
        qor_mutex_init(&dl_m2);
        qor_mutex_enter(&dl_m2); /* this thread is B */
        qor_thread_create(dl_thread_a, nullptr);
        qor_test::wait_or_fail([] { return qor_mutex_waiters(&dl_m2) == 1; }, "thread A to wait for m2");
        fprintf(stderr, "expect B=%d A=%d\n", qor_gettid(), dl_a_tid.load());
        qor_mutex_enter(&dl_m1);
    });
}

TEST(Deadlock, WriteLockCycleIsDetectedToo)
{
    // The same cycle with write holds: this thread has r2, the other has r1 and waits for r2, and
    // the enter of r1 closes it.
    EXPECT_PANIC(ContainsRegex("Deadlock detected between threads [0-9]+ and [0-9]+\n"), {
        static qor_rw_t r1, r2;
        qor_rw_init(&r1);
        qor_rw_init(&r2);
        qor_rw_enter(&r2, RW_WRITE);
        std::thread([] {
            // Taken before the wait for r2 starts, so a waiter on r2 proves that r1 is held.
            qor_rw_enter(&r1, RW_WRITE);
            qor_rw_enter(&r2, RW_WRITE);
        }).detach();
        qor_test::wait_or_fail([] { return qor_rw_waiters(&r2, RW_WRITE) == 1; }, "the other writer to wait");
        qor_rw_enter(&r1, RW_WRITE);
    });
}

TEST(Deadlock, SixtyFifthHeldLockIsNotSeen)
{
    // One lock more than the 64 held locks that are recorded for a thread; the last one, many[64],
    // is the lock the cycle goes through.
    static qor_mutex_t many[65], other;
    for (auto &m : many)
        qor_mutex_init(&m);
    qor_mutex_init(&other);
    helper a;
    a.run([] {
        for (auto &m : many)
            qor_mutex_enter(&m); /* the 65th is held but not recorded */
    });
    // Held before the helper asks for it, so the helper blocks on other while it holds all of
    // many.
    qor_mutex_enter(&other);
    a.start([] {
        qor_mutex_enter(&other);
        qor_mutex_exit(&other);
    });
    // Only now does the cycle exist: the helper holds many[64] and waits for other, which this
    // thread holds.
    ASSERT_TRUE(wait_for([] { return qor_mutex_waiters(&other) == 1; }));
    /* A cycle through the 65th lock: no panic, the wait simply times out. */
    EXPECT_EQ(0, qor_mutex_timedenter(&many[64], 1));
    // Lets the helper's blocked step finish; the next run() waits for that step before it releases
    // the 65 locks.
    qor_mutex_exit(&other);
    a.run([] {
        for (auto &m : many)
            qor_mutex_exit(&m);
    });
}

/* ---- mutex and condition variable ---- */

TEST(Mutex, TimedEnterWithZeroTimeout)
{
    static qor_mutex_t m = new_mutex();
    EXPECT_EQ(1, qor_mutex_timedenter(&m, 0));
    EXPECT_TRUE(qor_mutex_owned(&m));
    // The refusals need a second thread, because a try-enter by the owner is a panic and not a
    // plain 0.
    helper h;
    int got = -1;
    h.run([&] { got = qor_mutex_timedenter(&m, 0); });
    EXPECT_EQ(got, 0);
    h.run([&] { got = qor_mutex_try_enter(&m); });
    EXPECT_EQ(got, 0);
    // Ownership is asked for the calling thread, so the helper gets 0 although the mutex is held.
    h.run([&] { got = qor_mutex_owned(&m); });
    EXPECT_EQ(got, 0);
    qor_mutex_exit(&m);
    EXPECT_FALSE(qor_mutex_owned(&m));
    EXPECT_EQ(1, qor_mutex_try_enter(&m));
    qor_mutex_exit(&m);
}

// C linkage and external visibility give dladdr() a plain name to find. noinline keeps a frame of
// its own, and the barrier after the call stops a tail call that would remove that frame from the
// recorded callers.
extern "C" __attribute__((noinline)) void osdep_test_mutex_enter(qor_mutex_t *m)
{
    qor_mutex_enter(m);
    asm volatile("" ::: "memory");
}

TEST(Mutex, RecordsOwnerAndCaller)
{
    qor_mutex_t m = new_mutex();
    // A free mutex has all bits set in its owner field, both after init and after exit.
    EXPECT_EQ(m.sm_info.owner.pid, ~(qor_thread_t)0);
    // The callers are found by a frame walk that stops at the end of a stack block, so the enter
    // must run with enough room in one block.
    osdep_test::in_one_stack_block([&] { osdep_test_mutex_enter(&m); });
    EXPECT_EQ(m.sm_info.owner.pid, (qor_thread_t)qor_gettid());
    Dl_info info;
    // dladdr() returns 0 on failure, and it can succeed without a symbol name, so both are checked
    // before the name is compared.
    ASSERT_NE(0, dladdr(m.sm_info.owner.where[0], &info));
    ASSERT_NE(info.dli_sname, nullptr);
    EXPECT_STREQ(info.dli_sname, "osdep_test_mutex_enter"); /* the caller of enter */
    qor_mutex_exit(&m);
    EXPECT_EQ(m.sm_info.owner.pid, ~(qor_thread_t)0);
}

TEST(Mutex, ContendedCounterStaysExact)
{
    static qor_mutex_t m = new_mutex();
    // A plain long on purpose: only the mutex keeps the eight threads' 2000 additions each from
    // getting lost, so the sum must be 16000.
    static long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++)
        ts.emplace_back([] {
            for (int j = 0; j < 2000; j++) {
                qor_mutex_enter(&m);
                counter++;
                qor_mutex_exit(&m);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, 16000);
}

TEST(CondVar, MilliDeadlineCarriesIntoSeconds)
{
    // 1500 ms is 1 s and 500000000 ns. The nanoseconds add up to 1200000000, so one more second is
    // carried: 100 + 1 + 1 = 102, with 200000000 left. 999 ms from zero stays below a second and
    // carries nothing.
    struct timespec d = qor_milli_deadline({100, 700000000}, 1500);
    EXPECT_EQ(d.tv_sec, 102);
    EXPECT_EQ(d.tv_nsec, 200000000);
    d = qor_milli_deadline({100, 0}, 999);
    EXPECT_EQ(d.tv_sec, 100);
    EXPECT_EQ(d.tv_nsec, 999000000);
}

TEST(CondVar, TimedWaitsEndOnBothClocks)
{
    qor_mutex_t m = new_mutex();
    qor_cv_t wall, mono;
    qor_cv_init(&wall);
    qor_cv_init_canonical(&mono);
    qor_mutex_enter(&m);
    EXPECT_EQ(ETIMEDOUT, qor_milli_cv_wait(&wall, &m, 20));
    EXPECT_EQ(ETIMEDOUT, qor_milli_cv_wait(&mono, &m, 20)); /* would never end on a wall deadline */
    EXPECT_EQ(ETIMEDOUT, qor_cv_wait_and_check(&mono, &m, 20, 5, nullptr, nullptr));
    // qor_cv_timedwait() takes a point in time on the variable's own clock, so each deadline is
    // built from that clock just before the wait. Taken from the other clock, it would lie far in
    // the past or far in the future.
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at = qor_milli_deadline(at, 20);
    EXPECT_EQ(ETIMEDOUT, qor_cv_timedwait(&mono, &m, &at));
    clock_gettime(CLOCK_REALTIME, &at);
    at = qor_milli_deadline(at, 20);
    EXPECT_EQ(ETIMEDOUT, qor_cv_timedwait(&wall, &m, &at));
    EXPECT_TRUE(qor_mutex_owned(&m)); /* held again in every case */
    qor_mutex_exit(&m);
}

TEST(CondVar, SignalWakesWaiterHoldingTheMutexAgain)
{
    static qor_mutex_t m = new_mutex();
    static qor_cv_t cv;
    // Read and written only with m held, so the waiter cannot miss the change between its test and
    // its wait.
    static bool ready = false;
    qor_cv_init(&cv);
    std::thread waiter([] {
        qor_test::watchdog dog("the signal to reach the waiter");
        qor_mutex_enter(&m);
        // The loop covers a signal sent before the waiter arrived, when ready is already true, and
        // a wake-up without a signal.
        while (!ready)
            qor_cv_wait(&cv, &m);
        EXPECT_TRUE(qor_mutex_owned(&m));
        qor_mutex_exit(&m);
    });
    qor_mutex_enter(&m);
    ready = true;
    qor_cv_signal(&cv);
    qor_mutex_exit(&m);
    waiter.join();
}

/* ---- reader/writer lock ---- */

TEST(RwLock, WaitingWriterGoesBeforeANewReader)
{
    static qor_rw_t rw;
    qor_rw_init(&rw);
    static std::mutex order_m;
    static std::vector<std::string> order;
    // The notes have their own mutex, so the record does not depend on the lock under test.
    auto note = [](const char *s) {
        std::lock_guard<std::mutex> g(order_m);
        order.push_back(s);
    };

    // This read hold keeps the writer waiting while the queue is built up.
    qor_rw_enter(&rw, RW_READ);
    helper w, r2;
    w.start([&] {
        qor_rw_enter(&rw, RW_WRITE);
        note("writer");
        qor_rw_exit(&rw);
    });
    ASSERT_TRUE(wait_for([] { return qor_rw_waiters(&rw, RW_WRITE) == 1; }));
    int got = -1;
    // Only a read hold is in place, so the reader is turned away because of the waiting writer
    // alone.
    r2.run([&] { got = qor_rw_try_enter(&rw, RW_READ); });
    EXPECT_EQ(got, 0);
    r2.start([&] {
        qor_rw_enter(&rw, RW_READ);
        note("reader");
        qor_rw_exit(&rw);
    });
    // Both must be queued before the lock is released, or the order would be left to the
    // scheduler.
    ASSERT_TRUE(wait_for([] { return qor_rw_waiters(&rw, RW_READ) == 1; }));
    qor_rw_exit(&rw);
    // Empty steps wait for the started ones to finish; only then is order complete.
    w.run([] {});
    r2.run([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(RwLock, AdmitsOneHundredTwentyEightReaders)
{
    static qor_rw_t rw;
    qor_rw_init(&rw);
    static std::atomic<int> in{0};
    static std::atomic<bool> leave{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < QOR_RW_MAX_OWNERS; i++)
        ts.emplace_back([] {
            qor_rw_enter(&rw, RW_READ);
            in++;
            // All readers stay in until the last has entered, so the 128 holds exist at the same
            // time and not one after another.
            qor_test::wait_or_fail([] { return leave.load(); }, "the test to let the readers go");
            EXPECT_TRUE(qor_rw_owned(&rw, RW_READ));
            qor_rw_exit(&rw);
        });
    ASSERT_TRUE(wait_for([] { return in.load() == QOR_RW_MAX_OWNERS; }));
    EXPECT_TRUE(qor_rw_owned(&rw, RW_ANY) == 0); /* this thread holds nothing */
    EXPECT_EQ(0, qor_rw_try_enter(&rw, RW_WRITE));
    leave = true;
    for (auto &t : ts)
        t.join();
    // Once every reader has left, the write lock is free to take, so no slot of the owner table
    // stayed occupied.
    EXPECT_EQ(1, qor_rw_try_enter(&rw, RW_WRITE));
    qor_rw_exit(&rw);
}

TEST(RwLock, TryUpgradeNeedsTheOnlyReader)
{
    static qor_rw_t rw;
    qor_rw_init(&rw);
    helper other;
    qor_rw_enter(&rw, RW_READ);
    other.run([] { qor_rw_enter(&rw, RW_READ); });
    // A refused try-upgrade leaves the caller's read hold in place, as the next check shows.
    EXPECT_EQ(0, qor_rw_tryupgrade(&rw));
    EXPECT_TRUE(qor_rw_owned(&rw, RW_READ));
    int other_reads = 0;
    other.run([&] { other_reads = qor_rw_owned(&rw, RW_READ); });
    EXPECT_TRUE(other_reads);
    other.run([] { qor_rw_exit(&rw); });
    // The other reader has left, so this is the only hold, and it turns into a write hold without
    // a release in between.
    EXPECT_EQ(1, qor_rw_tryupgrade(&rw));
    EXPECT_TRUE(qor_rw_owned(&rw, RW_WRITE));
    // A downgrade keeps a hold: the thread is a reader afterwards and still owes one exit.
    qor_rw_downgrade(&rw);
    EXPECT_TRUE(qor_rw_owned(&rw, RW_READ));
    EXPECT_FALSE(qor_rw_owned(&rw, RW_WRITE));
    qor_rw_exit(&rw);
    EXPECT_FALSE(qor_rw_owned(&rw, RW_ANY));
}

TEST(RwLock, UpgradeWaitsForOtherReadersAndGoesBeforeWaiters)
{
    static qor_rw_t rw;
    qor_rw_init(&rw);
    static std::mutex order_m;
    static std::vector<std::string> order;
    auto note = [](const char *s) {
        std::lock_guard<std::mutex> g(order_m);
        order.push_back(s);
    };

    // r2 and up hold the lock for reading, then w queues to write, up asks to upgrade and r3
    // queues to read. Since up keeps its read hold while it waits, w cannot get in before it
    // although w asked first.
    helper up, r2, w, r3;
    r2.run([] { qor_rw_enter(&rw, RW_READ); });
    up.run([] { qor_rw_enter(&rw, RW_READ); });
    w.start([&] {
        qor_rw_enter(&rw, RW_WRITE);
        note("writer");
        qor_rw_exit(&rw);
    });
    ASSERT_TRUE(wait_for([] { return qor_rw_waiters(&rw, RW_WRITE) == 1; }));
    up.start([&] {
        qor_rw_upgrade(&rw);
        // Notes whether the write hold is really there, so an upgrade that returned too early
        // shows up in the order.
        note(qor_rw_owned(&rw, RW_WRITE) ? "upgrade" : "upgrade without the write hold");
        qor_rw_exit(&rw);
    });
    // Two write waiters: the writer and the upgrader.
    ASSERT_TRUE(wait_for([] { return qor_rw_waiters(&rw, RW_WRITE) == 2; }));
    r3.start([&] {
        qor_rw_enter(&rw, RW_READ);
        note("reader");
        qor_rw_exit(&rw);
    });
    ASSERT_TRUE(wait_for([] { return qor_rw_waiters(&rw, RW_READ) == 1; }));
    {
        // Nobody may have got through yet, because r2 still reads.
        std::lock_guard<std::mutex> g(order_m);
        EXPECT_TRUE(order.empty());
    }
    // This leaves up as the only reader, which lets the upgrade through; its exit then admits the
    // writer, and the writer's exit the reader.
    r2.run([] { qor_rw_exit(&rw); });
    up.run([] {});
    w.run([] {});
    r3.run([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"upgrade", "writer", "reader"}));
    EXPECT_FALSE(qor_rw_owned(&rw, RW_ANY));
}

TEST(RwLock, DowngradeLetsWaitingReadersIn)
{
    static qor_rw_t rw;
    qor_rw_init(&rw);
    qor_rw_enter(&rw, RW_WRITE);
    helper r;
    r.start([] { qor_rw_enter(&rw, RW_READ); });
    ASSERT_TRUE(wait_for([] { return qor_rw_waiters(&rw, RW_READ) == 1; }));
    qor_rw_downgrade(&rw);
    // This empty step can run only after the enter has returned. The test thread still has its
    // read hold at that point, so both are readers together.
    r.run([] {}); /* the reader got in */
    int reading = 0;
    r.run([&] {
        reading = qor_rw_owned(&rw, RW_READ);
        qor_rw_exit(&rw);
    });
    EXPECT_TRUE(reading);
    qor_rw_exit(&rw);
}

TEST(RwLock, TimedEnterGivesUpAndLeavesTheLockAsItWas)
{
    static qor_rw_t rw;
    qor_rw_init(&rw);
    helper h;
    h.run([] { qor_rw_enter(&rw, RW_WRITE); });
    // A timeout of 0 gives up at once, whether the caller wants to read or to write.
    EXPECT_EQ(0, qor_rw_timedenter(&rw, RW_READ, 0));
    EXPECT_EQ(0, qor_rw_timedenter(&rw, RW_WRITE, 0));
    EXPECT_EQ(0, qor_rw_try_enter(&rw, RW_READ));
    h.run([] { qor_rw_exit(&rw); });
    // Succeeds only if the attempts that gave up left neither a hold nor a waiter behind.
    EXPECT_EQ(1, qor_rw_timedenter(&rw, RW_WRITE, 0));
    qor_rw_exit(&rw);
}

TEST(RwLock, ConditionWaitReleasesAndRetakes)
{
    static qor_rw_t rw;
    static qor_cv_t cv;
    static bool ready = false;
    qor_rw_init(&rw);
    qor_cv_init(&cv);
    helper h;
    h.start([] {
        qor_test::watchdog dog("the signal to reach the waiter");
        qor_rw_enter(&rw, RW_WRITE);
        // The wait gives up the write hold and takes it again before it returns, so ready is read
        // only under the lock.
        while (!ready)
            qor_rw_cv_wait(&cv, &rw, RW_WRITE);
        EXPECT_TRUE(qor_rw_owned(&rw, RW_WRITE));
        qor_rw_exit(&rw);
    });
    // The try-enter succeeds either before the helper has entered or while it waits, since the
    // wait releases the lock. In the first case the helper finds ready already true; in the second
    // the broadcast wakes it.
    ASSERT_TRUE(wait_for([] {
        if (!qor_rw_try_enter(&rw, RW_WRITE))
            return false;
        ready = true;
        qor_cv_broadcast(&cv);
        qor_rw_exit(&rw);
        return true;
    }));
    h.run([] {});
}

TEST(RwLock, EmulatedKernelAnswersForAnyHolder)
{
    // The emulation switch takes no lock as argument and acts on the whole process, so it is
    // thrown in a child and cannot change the other tests. Failed checks in the child reach this
    // test through its exit status.
    EXPECT_CHILD_OK({
        static qor_rw_t rw;
        qor_rw_init(&rw);
        qor_rw_emulate_kernel();
        std::thread([] { qor_rw_enter(&rw, RW_READ); }).join();
        EXPECT_TRUE(qor_rw_owned(&rw, RW_READ));
        EXPECT_TRUE(qor_rw_owned(&rw, RW_ANY));
        EXPECT_FALSE(qor_rw_owned(&rw, RW_WRITE));
        qor_rw_exit(&rw); /* no owner tracking: any thread may release */
        EXPECT_FALSE(qor_rw_owned(&rw, RW_ANY));
    });
}

/* ---- write-hold limit, trace file, statistics ---- */

namespace {

// The time the lock layer sees under the fake clock. Tests add to it instead of sleeping, so a
// hold of five hours takes no time.
std::atomic<long> fake_sec{1000000};

int fake_clock(struct timeval *tv)
{
    tv->tv_sec = fake_sec.load();
    // A constant part of a second, so the difference of two readings is a whole number of seconds.
    tv->tv_usec = 500000;
    return 0;
}

/* The lock layer reads the fake clock while one of these lives. */
struct fake_lock_clock {
    // Initialised before the constructor's body runs, so it keeps the hook that was there before
    // the fake one is set.
    int (*saved)(struct timeval *) = qor_lock_clock_hook;
    fake_lock_clock() { qor_lock_clock_hook = fake_clock; }
    ~fake_lock_clock() { qor_lock_clock_hook = saved; }
};

} // namespace

/* Exported so that recorded callers carry their names. */
extern "C" void osdep_test_guard_hold_for(qor_rw_t *rw, long seconds);

// Holds the write lock for the given fake seconds. The barrier after the exit keeps this
// function's frame in place, so the panic can name it.
extern "C" __attribute__((noinline)) void osdep_test_hold_for(qor_rw_t *rw, long seconds)
{
    qor_rw_enter(rw, RW_WRITE);
    fake_sec += seconds;
    qor_rw_exit(rw);
    asm volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) struct timeval osdep_test_read_hold(qor_rw_t *rw, long seconds)
{
    qor_rw_enter(rw, RW_READ);
    fake_sec += seconds;
    // Asked before the exit, because the time counts only while the lock is held.
    struct timeval held = qor_rw_how_long(rw);
    qor_rw_exit(rw);
    asm volatile("" ::: "memory");
    return held;
}

// Two ways to hold a lock too long; in both, the panic must name the function that did it and not
// a layer below.
struct write_holder {
    const char *name; /* the code the panic names */
    void (*hold_for)(qor_rw_t *, long);
};

const write_holder write_holders[] = {
    {"osdep_test_hold_for", osdep_test_hold_for},             /* plain enter and exit */
    {"osdep_test_guard_hold_for", osdep_test_guard_hold_for}, /* a guard */
};

TEST(WriteHoldLimit, ArmedLockPanicsAfter18001Seconds)
{
    // 18001 s is the first whole second above the limit of 18000. Each holder gets a child of its
    // own, since the panic ends the process.
    for (const write_holder &h : write_holders) {
        SCOPED_TRACE(h.name);
        EXPECT_PANIC(
            ContainsRegex(std::string("\\]: rw lock held too long \\(18001 seconds, limit is 18000\\): ") +
                          h.name + ":"),
            {
                static qor_rw_t rw;
                qor_rw_init(&rw);
                rw_mutex_timeout_panic_init(&rw);
                fake_lock_clock fake;
                osdep_test::in_one_stack_block([&] { h.hold_for(&rw, 18001); });
            });
    }
}

TEST(WriteHoldLimit, UnarmedOrOutsideTheWindowDoesNotPanic)
{
    static qor_rw_t plain, armed;
    qor_rw_init(&plain);
    qor_rw_init(&armed);
    rw_mutex_timeout_panic_init(&armed);
    fake_lock_clock fake;
    // These holds run in the test process itself, so a panic would end the whole program; getting
    // to the end is the result. The same 18001 s that stops an armed lock passes here on a lock
    // that was not armed.
    osdep_test_hold_for(&plain, 18001);
    osdep_test_hold_for(&armed, 18000);  /* not more than the limit */
    osdep_test_hold_for(&armed, 43200);  /* the limit no longer applies */
    osdep_test_read_hold(&armed, 20000); /* read holds are not timed */
    SUCCEED();
}

TEST(WriteHoldLimit, PanicShowsOldAndNewTextOfTheNamedFile)
{
    // The file says "old" when the write hold begins and "new" by the time it ends. It is unlinked
    // before the exit, so the new text cannot come from opening the path again.
    EXPECT_PANIC(
        ContainsRegex(
            "Old read data for mutex 0x0x[0-9a-f]+:\nold\n\n.*"
            "New read data for mutex 0x0x[0-9a-f]+:\nnew\n\n.*rw lock held too long \\(20000 seconds"),
        {
            static qor_rw_t rw;
            char path[] = "/tmp/qor_panic_read_XXXXXX";
            int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(4, write(fd, "old\n", 4));
            qor_rw_init(&rw);
            rw_mutex_timeout_panic_init(&rw);
            rw_mutex_panic_read(&rw, path);
            fake_lock_clock fake;
            qor_rw_enter(&rw, RW_WRITE);
            ASSERT_EQ(0, ftruncate(fd, 0));
            ASSERT_EQ(4, pwrite(fd, "new\n", 4, 0));
            unlink(path);
            fake_sec += 20000;
            qor_rw_exit(&rw);
        });
}

TEST(LockTrace, FileIsPrivateNotFollowedAndHasOneLinePerStep)
{
    char dir[] = "/tmp/qor_trace_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string victim = std::string(dir) + "/victim";
    std::string path = std::string(dir) + "/mutex_info_test_osdep";
    int vfd = open(victim.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(7, write(vfd, "intact\n", 7));
    close(vfd);
    // A link waits at the very path the trace file will get; if it were followed, the victim's
    // text would change.
    ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));

    const char *saved = qor_lock_trace_dir;
    qor_lock_trace_dir = dir;
    // With an empty mask the 0600 checked below must come from the mode the lock layer itself asks
    // for.
    mode_t old_mask = umask(0);
    static qor_rw_t rw;
    qor_rw_init(&rw);
    rw_mutex_output_init(&rw);
    umask(old_mask);
    // The folder matters only while the file is opened; from then on the lock writes through
    // rw_debug_fd.
    qor_lock_trace_dir = saved;
    ASSERT_GE(rw.rw_debug_fd, 0);
    EXPECT_TRUE(fcntl(rw.rw_debug_fd, F_GETFD) & FD_CLOEXEC);

    // Two enters and two exits make the four lines counted below.
    qor_rw_enter(&rw, RW_WRITE);
    qor_rw_exit(&rw);
    qor_rw_enter(&rw, RW_READ);
    qor_rw_exit(&rw);

    struct stat st;
    // lstat() would report a link as a link, so a regular file here proves that a new one took its
    // place.
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Zero-filled, so the 7 bytes read are followed by a terminator for the string comparison.
    char vbuf[16] = {};
    int rfd = open(victim.c_str(), O_RDONLY);
    EXPECT_EQ(7, read(rfd, vbuf, sizeof(vbuf)));
    close(rfd);
    EXPECT_STREQ(vbuf, "intact\n"); /* the old link was moved aside, not followed */
    EXPECT_EQ(0, lstat((path + ".old").c_str(), &st));

    std::string text;
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[1100];
    int lines = 0;
    char addr[32];
    snprintf(addr, sizeof(addr), " %p ", static_cast<void *>(&rw));
    // Each line must begin with the thread number and the lock's address; rfind() with position 0
    // tests only the start of the line.
    std::string lead = std::to_string(qor_gettid()) + addr;
    while (fgets(line, sizeof(line), f)) {
        lines++;
        EXPECT_EQ(std::string(line).rfind(lead, 0), 0u) << line;
    }
    fclose(f);
    EXPECT_EQ(lines, 4);
    unlink(path.c_str());
    unlink((path + ".old").c_str());
    unlink(victim.c_str());
    rmdir(dir);
}

namespace {

/* What the hold statistics of rw print while holds() runs, with a report
 * time of 1 s, on the fake clock. */
std::string hold_report(qor_rw_t *rw, const std::function<void()> &holds)
{
    // Initialised anew for each report, so counts from an earlier use do not carry over. The fake
    // clock lasts until the capture has ended.
    qor_rw_init(rw);
    fake_lock_clock fake;
    return osdep_test::capture_stdout([&] {
        // The report names its entry and exit points from the recorded callers, so the holds need
        // the room for the frame walk.
        osdep_test::in_one_stack_block([&] {
            qor_rw_ct_start(rw, 1);
            holds();
            qor_rw_ct_end(1);
        });
    });
}

} // namespace

TEST(HoldStats, ReportsHoldsAndHowLong)
{
    static qor_rw_t rw;
    // The first hold sets last, maximum and sum to 2 s with one grab. The second lasts 0 s: last
    // falls to 0, maximum and sum stay at 2, and the grabs rise to 2.
    std::string out = hold_report(&rw, [] {
        EXPECT_EQ(osdep_test_read_hold(&rw, 2).tv_sec, 2); /* reaches the 1 s report time */
        osdep_test_read_hold(&rw, 0);                      /* cumulative 2 s at the end: the report again */
    });
    EXPECT_THAT(out, HasSubstr("Lock stats: Last:   2.00 Max:   2.00 Cumulative:     2.00 Grabs:     1\n"));
    EXPECT_THAT(out, HasSubstr("Entry point: osdep_test_read_hold:"));
    EXPECT_THAT(out, HasSubstr("Exit point:  osdep_test_read_hold:"));
    EXPECT_THAT(out, HasSubstr("Lock stats: Last:   0.00 Max:   2.00 Cumulative:     2.00 Grabs:     2\n"));
    // Nobody holds the lock any more, so the time held is 0.
    struct timeval none = qor_rw_how_long(&rw);
    EXPECT_EQ(none.tv_sec, 0);
}

/* ---- guards: the code that uses the guard is the recorded caller ---- */

namespace {

std::string symbol_at(void *addr)
{
    Dl_info info;
    // dladdr() may find the module but no symbol; the name is then null, and "?" is returned
    // instead.
    return dladdr(addr, &info) && info.dli_sname ? info.dli_sname : "?";
}

// Shared by the test and osdep_test_guard_a(), which ignores its argument; the test initialises
// them in the child.
qor_mutex_t guard_m1, guard_m2;

} // namespace

/* Exported so that recorded callers carry their names. */
extern "C" __attribute__((noinline)) void *osdep_test_guard_owner(qor_mutex_t *m)
{
    qor::mutex_guard g(m);
    // Read while the guard still holds the mutex, when the record belongs to this enter.
    void *where = m->sm_info.owner.where[0];
    asm volatile("" ::: "memory");
    return where;
}

extern "C" __attribute__((noinline)) void *osdep_test_guard_relock(qor_mutex_t *m)
{
    qor::mutex_guard g(m);
    // After unlock() and lock() the guard holds the mutex again and releases it at the end of the
    // scope; the second enter must record this function afresh.
    g.unlock();
    EXPECT_FALSE(qor_mutex_owned(m));
    g.lock();
    void *where = m->sm_info.owner.where[0];
    asm volatile("" ::: "memory");
    return where;
}

// The exit comes from the guard's destructor at the closing brace, after the clock has moved, so
// the limit is checked there.
extern "C" __attribute__((noinline)) void osdep_test_guard_hold_for(qor_rw_t *rw, long seconds)
{
    qor::rw_guard g(rw, RW_WRITE);
    fake_sec += seconds;
    asm volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void osdep_test_guard_read_hold(qor_rw_t *rw, long seconds)
{
    // A read hold that ends in the destructor, so the report has to name this function for both
    // the entry and the exit.
    qor::rw_guard g(rw, RW_READ);
    fake_sec += seconds;
    asm volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) int osdep_test_guard_a(void *)
{
    // Taken first, so once this thread waits for guard_m2 it surely holds guard_m1.
    qor::mutex_guard g1(&guard_m1);
    qor::mutex_guard g2(&guard_m2); /* waits for the test thread */
    return 0;
}

TEST(Guard, MutexOwnerIsTheCodeThatMadeTheGuard)
{
    qor_mutex_t m = new_mutex();
    void *made = nullptr, *retaken = nullptr;
    osdep_test::in_one_stack_block([&] {
        // The addresses are only collected here and looked up after the block, so the symbol
        // search needs no part of the measured stack.
        made = osdep_test_guard_owner(&m);
        retaken = osdep_test_guard_relock(&m);
    });
    EXPECT_EQ(symbol_at(made), "osdep_test_guard_owner");
    EXPECT_EQ(symbol_at(retaken), "osdep_test_guard_relock");
    EXPECT_FALSE(qor_mutex_owned(&m));
    EXPECT_EQ(m.sm_info.owner.pid, ~static_cast<qor_thread_t>(0));
}

TEST(Guard, HoldStatsNameTheCodeHoldingTheGuard)
{
    static qor_rw_t rw;
    // 2 s is above the report time of 1 s that hold_report() sets, so the hold is reported.
    std::string out = hold_report(&rw, [] { osdep_test_guard_read_hold(&rw, 2); });
    EXPECT_THAT(out, HasSubstr("Entry point: osdep_test_guard_read_hold:"));
    EXPECT_THAT(out, HasSubstr("Exit point:  osdep_test_guard_read_hold:"));
    EXPECT_FALSE(qor_rw_owned(&rw, RW_ANY));
}

TEST(Guard, CycleOfGuardsIsDetected)
{
    // The child prints who took m1 before it closes the cycle, so that line must come before the
    // panic; (.|\n)* lets the match run across the lines between them.
    EXPECT_PANIC(ContainsRegex("m1 taken in osdep_test_guard_a\n(.|\n)*"
                               "Deadlock detected between threads [0-9]+ and [0-9]+\n"),
                 {
                     qor_mutex_init(&guard_m1);
                     qor_mutex_init(&guard_m2);
                     qor::mutex_guard g2(&guard_m2);
                     qor_thread_create(osdep_test_guard_a, nullptr);
                     ASSERT_TRUE(wait_for([] { return qor_mutex_waiters(&guard_m2) == 1; }))
                         << "thread A never waited for the second mutex";
                     /* A holds m1 through its guard: the owner record names A's code. */
                     fprintf(stderr, "m1 taken in %s\n", symbol_at(guard_m1.sm_info.owner.where[0]).c_str());
                     qor::mutex_guard g1(&guard_m1);
                 });
}
