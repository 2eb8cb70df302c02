// Thread pools: growth, queue limit, destroy, ordering, removal, reaping
// (with the test clock), naming, monitor, grandparent pools and fixed
// consumers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qor_thdpool.h"
#include "qor_osdep.h"
#include "qor_test_wait.h"
#include "thdpool_seam.h"

namespace thdpool_test {

// A gate that blocking work items wait on, counting who runs.
struct Gate {
    // Guards all the fields below. The condition variable serves both directions: items report
    // progress on it and the test announces the opening.
    std::mutex m;
    std::condition_variable cv;
    // Never set back to false, so an item that starts after the release passes straight through,
    // and a test that needs a closed gate again needs a new Gate.
    bool open = false;
    // Counts items that have started. It is not lowered when they finish, so waiting for "at least
    // n" cannot miss the moment.
    int running = 0;
    int done = 0;
    std::vector<long> order;

    void release()
    {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    // The predicate runs with m held, so it may read the fields directly but must not lock m
    // itself.
    template <class Pred>
    void wait_for(Pred pred, const char *what = "the work items to reach the gate")
    {
        std::unique_lock<std::mutex> g(m);
        qor_test::cv_wait_or_fail(
            cv, g, [&] { return pred(); }, what);
    }
};

// The work function's argument is used up by the item's number, so the gate is reached through
// this pointer. It must be set before the first dispatch, and the gate must outlive the queued
// items.
static Gate *g_gate;

extern "C" void tp_blocking_item(void *arg)
{
    std::unique_lock<std::mutex> g(g_gate->m);
    // Start and order are recorded before the wait, so a test can see which items hold a worker
    // while the gate is closed. The wait gives up the mutex, which lets further items enter.
    g_gate->running++;
    g_gate->order.push_back(reinterpret_cast<long>(arg));
    g_gate->cv.notify_all();
    qor_test::cv_wait_or_fail(
        g_gate->cv, g, [] { return g_gate->open; }, "the test to open the gate");
    g_gate->done++;
    g_gate->cv.notify_all();
}

// Reads a pool's counters under its lock.
struct Counts {
    int active, idle, queued, blocked, thrash, hist;
};

// One lock covers all six reads, so the values belong to the same moment. They may be out of date
// as soon as the lock is dropped.
static Counts counts(qor_thdpool_t *pool)
{
    qor::mutex_guard g(&pool->pool_mtx);
    // Positional initialisation: the order here must match the order of the fields in Counts.
    return Counts{pool->pool_active_thr, pool->pool_nr_thr_lst, pool->pool_queue_elm,
                  pool->pool_queue_wait, pool->pool_thr_thrash, pool->pool_hist_max_thr};
}

// Waits until a condition on the pool's counters holds.
template <class Pred>
static void wait_counts(qor_thdpool_t *pool, Pred pred, const char *what = "the pool's counters")
{
    // Takes a fresh snapshot each time the condition is tested, so the pool's lock is not held
    // between tests.
    qor_test::wait_or_fail([&] { return pred(counts(pool)); }, what);
}

// Creates an ordinary pool and waits until its first workers are idle.
static qor_thdpool_t *create_ready(int min, int max, int ratio, int q_size, const char *name,
                                   qor_thdpool_t *gpool = nullptr)
{
    qor_thdpool_t *pool = qor_thdpool_create(min, max, ratio, 0, q_size, name, nullptr, gpool);
    // Without this wait a first dispatch could come before the worker is idle and make the pool
    // grow, which would upset the exact counts the tests expect.
    wait_counts(pool, [&](const Counts &c) { return c.idle == min; });
    return pool;
}

class ThdpoolTest : public ::testing::Test {
protected:
    Gate gate;
    void SetUp() override { g_gate = &gate; }
    void TearDown() override { g_gate = nullptr; }

    // The items carry first, first + 1 and so on, which later appear in gate.order. With a queue
    // limit n must stay small enough for each dispatch to return, since the caller opens the gate
    // only afterwards.
    void dispatch_blocking(qor_thdpool_t *pool, int n, long first = 1)
    {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(0, qor_thdpool_dispatch(pool, tp_blocking_item, reinterpret_cast<void *>(first + i)));
    }
    void wait_running(int n)
    {
        gate.wait_for([&] { return gate.running >= n; });
    }
};

struct GrowthCase {
    int min, max, ratio, items;
    int want_workers, want_queued;
};

TEST_F(ThdpoolTest, GrowsOneWorkerPerDispatchThatFindsNoIdleWorkerUpToMax)
{
    const GrowthCase cases[] = {
        {1, 8, 100, 8, 8, 0},  // grows on every dispatch that finds no idle worker
        {1, 8, 100, 12, 8, 4}, // and never beyond the maximum
        {2, 2, 100, 5, 2, 3},  // a fixed-size pool never grows
        {1, 4, 1, 4, 4, 0},    // ratio 1: the backlog alone also grows it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "min " << c.min << " max " << c.max << " items " << c.items);
        // Each case needs its own closed gate with counters at zero.
        Gate fresh;
        g_gate = &fresh;
        qor_thdpool_t *pool = create_ready(c.min, c.max, c.ratio, -1, "growpool");
        for (int i = 0; i < c.items; i++) {
            ASSERT_EQ(0, qor_thdpool_dispatch(pool, tp_blocking_item, reinterpret_cast<void *>(i + 1L)));
            int expect_running = std::min(i + 1, c.want_workers);
            // Waits until the item holds a worker before dispatching the next one, so that the
            // next dispatch finds no idle worker and growth does not depend on timing. With a
            // maximum of 8 and 12 items the target stops at 8.
            fresh.wait_for([&] { return fresh.running >= expect_running; });
            if (i + 1 <= c.want_workers && c.min < c.max) {
                EXPECT_EQ(std::max(i + 1, c.min), counts(pool).active);
            }
        }
        Counts n = counts(pool);
        EXPECT_EQ(c.want_workers, n.active);
        EXPECT_EQ(c.want_queued, n.queued);
        EXPECT_EQ(c.want_workers, n.hist);
        EXPECT_EQ(0, n.idle);
        fresh.release();
        qor_thdpool_destroy(pool);
        // Destroy returns only after the queue has been worked off, so done can be read here
        // without the lock.
        EXPECT_EQ(c.items, fresh.done);
        // fresh goes out of scope with this pass, so the pointer goes back to the fixture's gate.
        g_gate = &gate;
    }
}

TEST_F(ThdpoolTest, QueueLimitLetsLimitMinusOneWaitAndBlocksTheNextDispatch)
{
    qor_thdpool_t *pool = create_ready(1, 1, 1, 3, "limpool");
    // The first item has to occupy the only worker before more are sent. With limit 3 exactly two
    // can then wait, and a third waiter would block.
    dispatch_blocking(pool, 1);
    wait_running(1);
    dispatch_blocking(pool, 2, 2); // two wait in the queue
    EXPECT_EQ(2, counts(pool).queued);

    std::atomic<bool> returned{false};
    std::thread blocked([&] {
        EXPECT_EQ(0, qor_thdpool_dispatch(pool, tp_blocking_item, reinterpret_cast<void *>(4L)));
        returned = true;
    });
    // Waiting for the blocked counter shows that the dispatcher is really held up. Checking the
    // flag alone would also pass if the thread had not yet started.
    wait_counts(pool, [](const Counts &c) { return c.blocked == 1; });
    EXPECT_FALSE(returned);
    // The held-up request is not counted as queued until it is let in.
    EXPECT_EQ(2, counts(pool).queued);

    gate.release();
    blocked.join();
    qor_thdpool_destroy(pool);
    EXPECT_EQ(4, gate.done);
    EXPECT_EQ((std::vector<long>{1, 2, 3, 4}), gate.order);
}

TEST_F(ThdpoolTest, QueueLimitOfOneHandsOverToAWorkerThatBecomesIdle)
{
    // Limit 1 leaves room for 1 - 1 = 0 waiting requests, so the second dispatch blocks although
    // the queue is empty.
    qor_thdpool_t *pool = create_ready(1, 1, 1, 1, "lim1pool");
    dispatch_blocking(pool, 1);
    wait_running(1);
    std::thread blocked(
        [&] { EXPECT_EQ(0, qor_thdpool_dispatch(pool, tp_blocking_item, reinterpret_cast<void *>(2L))); });
    wait_counts(pool, [](const Counts &c) { return c.blocked == 1; });
    gate.release();
    blocked.join();
    qor_thdpool_destroy(pool);
    EXPECT_EQ(2, gate.done);
}

TEST_F(ThdpoolTest, DestroyRunsQueuedWorkAndRefusesNewWork)
{
    qor_thdpool_t *pool = create_ready(1, 1, 1, -1, "destpool");
    dispatch_blocking(pool, 6);
    wait_running(1);
    // Destroy waits for the worker that the closed gate is holding, so it needs a thread of its
    // own.
    std::thread destroyer([&] { qor_thdpool_destroy(pool); });
    // The dispatch below is refused only once the pool is marked as stopped. The closed gate keeps
    // the destroyer waiting, so the pool still exists while it is being used here.
    qor_test::wait_or_fail(
        [&] {
            qor::mutex_guard g(&pool->pool_mtx);
            return pool->pool_started == 0;
        },
        "the destroyer to stop the pool");
    long untouched = 0;
    // A refused dispatch returns 1 and never runs its item, which is why done ends at 6 and not 7.
    EXPECT_EQ(1, qor_thdpool_dispatch(pool, tp_blocking_item, &untouched));
    gate.release();
    destroyer.join();
    EXPECT_EQ(6, gate.done);
}

TEST_F(ThdpoolTest, DestroyReleasesADispatcherBlockedOnAFullQueue)
{
    qor_thdpool_t *pool = create_ready(1, 1, 1, 2, "destlim");
    dispatch_blocking(pool, 2); // one runs, one waits
    wait_running(1);
    // Starts as neither 0 (accepted) nor 1 (refused), so a value that was never written would
    // show. It is read only after the join.
    status_t blocked_rc = -1;
    std::thread blocked(
        [&] { blocked_rc = qor_thdpool_dispatch(pool, tp_blocking_item, reinterpret_cast<void *>(9L)); });
    wait_counts(pool, [](const Counts &c) { return c.blocked == 1; });
    std::thread destroyer([&] { qor_thdpool_destroy(pool); });
    // Joined while the gate is still closed: no queue space has come free, so only destroy can
    // have woken the dispatcher.
    blocked.join(); // woken by destroy, finds the pool stopped
    EXPECT_EQ(1, blocked_rc);
    gate.release();
    destroyer.join();
    EXPECT_EQ(2, gate.done);
}

TEST_F(ThdpoolTest, FrontDispatchRunsFirstOtherwiseQueueOrder)
{
    qor_thdpool_t *pool = create_ready(1, 1, 1, -1, "ordpool");
    // Item 100 keeps the only worker busy, so the next four requests collect in the queue and
    // their order is decided there.
    dispatch_blocking(pool, 1, 100);
    wait_running(1);
    ASSERT_EQ(0, qor_thdpool_dispatch(pool, tp_blocking_item, reinterpret_cast<void *>(1L)));
    ASSERT_EQ(0, qor_thdpool_dispatch(pool, tp_blocking_item, reinterpret_cast<void *>(2L)));
    ASSERT_EQ(0, qor_thdpool_dispatch_front(pool, tp_blocking_item, reinterpret_cast<void *>(3L)));
    ASSERT_EQ(0, qor_thdpool_dispatch(pool, tp_blocking_item, reinterpret_cast<void *>(4L)));
    gate.release();
    qor_thdpool_destroy(pool);
    EXPECT_EQ((std::vector<long>{100, 3, 1, 2, 4}), gate.order);
}

// A non-zero result selects the request. The cookie is the argument given to the dispatch.
extern "C" int tp_match_cookie(thdpool_req_t *req, void *arg)
{
    return req->pool_cookie == arg;
}

// Finds a request by its own address, for a thdpool_req_t that the caller supplied.
extern "C" int tp_match_request(thdpool_req_t *req, void *arg)
{
    return req == arg;
}

TEST_F(ThdpoolTest, RemoveMatchingTakesOneQueuedRequest)
{
    qor_thdpool_t *pool = create_ready(1, 1, 1, -1, "rmpool");
    dispatch_blocking(pool, 1, 100);
    wait_running(1);
    dispatch_blocking(pool, 4, 1); // 1 2 3 4 queued
    // Supplied by the caller and linked into the queue, so it must stay alive until it has run or
    // been removed. Here it is removed before the gate opens.
    thdpool_req_t embedded{};
    ASSERT_EQ(0, qor_thdpool_dispatch_req(pool, tp_blocking_item, &embedded));

    // For an ordinary dispatch the removed request's argument comes back, for an embedded one the
    // request itself. The second search for 3 finds nothing, and of the five queued requests three
    // remain.
    EXPECT_EQ(reinterpret_cast<void *>(3L),
              qor_thdpool_remove_matching(pool, tp_match_cookie, reinterpret_cast<void *>(3L)));
    EXPECT_EQ(nullptr, qor_thdpool_remove_matching(pool, tp_match_cookie, reinterpret_cast<void *>(3L)));
    EXPECT_EQ(&embedded, qor_thdpool_remove_matching(pool, tp_match_request, &embedded));
    EXPECT_EQ(3, counts(pool).queued);

    gate.release();
    qor_thdpool_destroy(pool);
    EXPECT_EQ((std::vector<long>{100, 1, 2, 4}), gate.order);
}

// Atomic because the test thread sets the time while pool workers may be reading it.
static std::atomic<qor_u64> g_fake_ticks;

extern "C" qor_u64 tp_fake_ticks(void)
{
    return g_fake_ticks.load();
}

// Blocking items with their own gates, so that workers can be let go one at a time.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
};

// The latch comes in as the argument, unlike the shared gate, so each worker can be released on
// its own.
extern "C" void tp_latched_item(void *arg)
{
    auto *l = static_cast<Latch *>(arg);
    std::unique_lock<std::mutex> g(l->m);
    l->entered = true;
    l->cv.notify_all();
    qor_test::cv_wait_or_fail(
        l->cv, g, [&] { return l->open; }, "the test to open the latch");
}

static void open_latch(Latch &l)
{
    std::lock_guard<std::mutex> g(l.m);
    l.open = true;
    l.cv.notify_all();
}

// Returns once a worker has picked up the item, which fixes both the clock value it started under
// and who is idle at the next dispatch.
static void wait_entered(Latch &l)
{
    std::unique_lock<std::mutex> g(l.m);
    qor_test::cv_wait_or_fail(
        l.cv, g, [&] { return l.entered; }, "the latched item to start");
}

extern "C" void tp_noop_item(void *) {}

struct ReapCase {
    int max;          // three workers are made
    qor_u64 idle_for; // how long the oldest idle worker has been idle
    int want_after;   // workers left after the administration
};

// Reaping is reached only when the pool is at its maximum: below it the
// administration considers growth and stops. The 120 s are counted in 64
// bits (in 32 they would wrap to about 4 s).
TEST(ThdpoolReap, LongestIdleWorkerEndsOnlyAtMaximumAndNeverTheLastIdleOne)
{
    // Ticks per microsecond times 120 million microseconds. The cases sit on both sides of this
    // limit: exactly idle keeps the worker, one tick more ends it.
    const qor_u64 idle = static_cast<qor_u64>(qor_get_usec_ticks()) * 120000000ULL;
    const qor_u64 t0 = 1000;
    const ReapCase cases[] = {
        {3, idle + 1, 2},
        {3, idle, 3},
        {4, idle + 1, 3},
    };
    // Installed before any pool exists, so workers take their times from the fake clock from the
    // start, and removed only after the last pool is destroyed.
    qor_thdpool_set_clock(tp_fake_ticks);
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "max " << c.max << " idle for " << c.idle_for);
        g_fake_ticks = t0;
        qor_thdpool_t *pool = create_ready(1, c.max, 100, -1, "reappool");
        // The items hold pointers into this array, so the pool has to be destroyed before the end
        // of the loop body.
        Latch l[4];
        for (int i = 0; i < 3; i++) { // three busy workers, each began at t0
            ASSERT_EQ(0, qor_thdpool_dispatch(pool, tp_latched_item, &l[i]));
            wait_entered(l[i]);
        }
        ASSERT_EQ(3, counts(pool).active);

        open_latch(l[0]); // worker A goes idle and begins anew later
        wait_counts(pool, [](const Counts &n) { return n.idle == 1; });
        // Moved on while A is the only idle worker, so the next item goes to A and gives it a
        // later start. B keeps its start at t0 and becomes the one idle longest.
        g_fake_ticks = t0 + c.idle_for;
        ASSERT_EQ(0, qor_thdpool_dispatch(pool, tp_latched_item, &l[3]));
        wait_entered(l[3]);
        open_latch(l[1]); // worker B idle, began at t0
        wait_counts(pool, [](const Counts &n) { return n.idle == 1; });

        open_latch(l[3]); // A administers with B alone on the idle list
        wait_counts(pool, [](const Counts &n) { return n.idle == 2; });
        EXPECT_EQ(3, counts(pool).active) << "a single idle worker is never ended";

        open_latch(l[2]); // C administers: two idle, B idle longest
        // The counts agree only when C has gone idle and a worker being ended has left, so the
        // numbers below are final.
        wait_counts(pool, [](const Counts &n) { return n.active == n.idle; }); // settled
        EXPECT_EQ(c.want_after, counts(pool).active);
        // Both starts and ends count: three workers made and one ended give 3 + 1 = 4, while with
        // none ended it stays 3.
        EXPECT_EQ(3 + (3 - c.want_after), counts(pool).thrash);
        EXPECT_EQ(3, counts(pool).hist);
        qor_thdpool_destroy(pool);
    }
    qor_thdpool_set_clock(nullptr);
}

// Naming and the dispatch constructor and destructor.
struct Seen {
    // Events are added by the worker and polled by the test thread, so both take this lock.
    std::mutex m;
    std::vector<std::string> events;
    void add(std::string s)
    {
        std::lock_guard<std::mutex> g(m);
        events.push_back(std::move(s));
    }
};
static Seen *g_seen;

extern "C" void tp_named_work(void *arg)
{
    // Stores the thread's name as it is during the call, so the test can see it change between the
    // work and the dtor.
    g_seen->add(std::string("work ") + static_cast<const char *>(arg) + " " + thread_name);
}

extern "C" void tp_record_ctor(void *arg)
{
    g_seen->add(std::string("ctor ") + static_cast<const char *>(arg));
}

extern "C" void tp_record_dtor(void *arg)
{
    g_seen->add(std::string("dtor ") + static_cast<const char *>(arg) + " " + thread_name);
}

extern "C" void tp_four_args(void *a1, void *a2, void *a3, void *a4)
{
    char text[64];
    snprintf(text, sizeof(text), "args %ld %ld %ld %ld", reinterpret_cast<long>(a1),
             reinterpret_cast<long>(a2), reinterpret_cast<long>(a3), reinterpret_cast<long>(a4));
    g_seen->add(text);
}

TEST(ThdpoolNaming, WorkerIsNamedPoolAndFunctionWhileItRunsARequest)
{
    Seen seen;
    g_seen = &seen;
    qor_thdpool_t *pool = create_ready(1, 1, 1, -1, "namepool");
    EXPECT_FALSE(qor_thdpool_disp_dtor_is_set(pool));
    qor_thdpool_init(pool, tp_record_ctor, tp_record_dtor);
    EXPECT_TRUE(qor_thdpool_disp_dtor_is_set(pool));
    static char arg[] = "a";
    ASSERT_EQ(0, qor_thdpool_dispatch(pool, tp_named_work, arg));
    for (;;) { // the ctor and dtor are those in force when the request starts
        // Locked afresh on each pass, so the worker can add its events between two looks.
        std::lock_guard<std::mutex> g(seen.m);
        if (seen.events.size() == 3)
            break;
    }
    // Clears both hooks, so the four-argument request leaves a single event.
    qor_thdpool_init(pool, nullptr, nullptr);
    ASSERT_EQ(0,
              qor_thdpool_dispatch_arg(pool, tp_four_args, (void *)1L, (void *)2L, (void *)3L, (void *)4L));
    qor_thdpool_destroy(pool);
    g_seen = nullptr;
    // The function is part of the name only while the work runs. By the time the dtor is called
    // the thread is plain "namepool" again.
    EXPECT_EQ((std::vector<std::string>{"ctor a", "work a namepool:tp_named_work", "dtor a namepool",
                                        "args 1 2 3 4"}),
              seen.events);
}

TEST(ThdpoolNaming, DispatchOfTheMarkerPanics)
{
    // The pool's worker thread is already running, and a plain fork would not carry it over. The
    // threadsafe style runs the test afresh in a new process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qor_thdpool_t *pool = create_ready(1, 1, 1, -1, "deathpool");
    // The assertion text goes to standard output.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            qor_thdpool_dispatch(pool, tp_noop_item, &thdpool_dont_free);
        },
        "Assertion failed: arg != &thdpool_dont_free");
    qor_thdpool_destroy(pool);
}

struct MonCtx {
    std::vector<std::pair<qor_u32, long>> calls;
};

extern "C" void tp_mon_cb(void *work, void *ctx, qor_u32 idx)
{
    static_cast<MonCtx *>(ctx)->calls.emplace_back(idx, reinterpret_cast<long>(work));
}

TEST_F(ThdpoolTest, MonitorListsBusyWorkersUpToTheRoomGiven)
{
    qor_thdpool_t *pool = create_ready(1, 4, 100, -1, "monpool");
    // The header is followed by room for four worker entries. A char array has no suitable
    // alignment of its own, hence the alignas.
    alignas(
        qor_thdpool_mstats_t) char buf[sizeof(qor_thdpool_mstats_t) + 4 * sizeof(qor_thdpool_mstats_thd_t)];
    auto *sts = reinterpret_cast<qor_thdpool_mstats_t *>(buf);

    EXPECT_EQ(0u, qor_thdpool_mon(pool, sts, nullptr, nullptr, 4));
    EXPECT_EQ(0u, sts->tps_cthd_ticks_old_tid);
    // With no busy worker the smallest start time keeps its largest possible value, and the thread
    // id stays 0.
    EXPECT_EQ(~0ULL, sts->tps_cthd_ticks_old);

    dispatch_blocking(pool, 5, 1); // four run, one waits
    wait_running(4);
    MonCtx ctx;
    // Room for two limits the entries and the callbacks, not the totals: all four busy workers and
    // the waiting request are still counted.
    EXPECT_EQ(2u, qor_thdpool_mon(pool, sts, tp_mon_cb, &ctx, 2));
    EXPECT_EQ(4u, sts->tps_cthd_total);
    EXPECT_EQ(4u, sts->tps_cthd_active);
    EXPECT_EQ(0u, sts->tps_cthd_idle);
    EXPECT_EQ(1u, sts->tps_wreq_waiting);
    EXPECT_EQ(2u, sts->tps_cthd_active_ary_ct);
    ASSERT_EQ(2u, ctx.calls.size());
    EXPECT_EQ(0u, ctx.calls[0].first);
    EXPECT_EQ(1u, ctx.calls[1].first);
    // Which two of the four are listed is left open. The set only shows that they are different
    // workers with items from 1 to 4.
    std::set<long> args{ctx.calls[0].second, ctx.calls[1].second};
    EXPECT_EQ(2u, args.size());
    for (long a : args)
        EXPECT_TRUE(a >= 1 && a <= 4);
    EXPECT_NE(0u, sts->tps_cthd_ticks_old_tid);
    // Not an equality, since a busy worker outside the two listed may have started earlier.
    EXPECT_LE(sts->tps_cthd_ticks_old,
              std::min(sts->qor_cthd_active_ary[0].tpst_ticks, sts->qor_cthd_active_ary[1].tpst_ticks));
    gate.release();
    qor_thdpool_destroy(pool);
}

TEST_F(ThdpoolTest, ExtraWorkersRunAsRequestsOnTheGrandparentPool)
{
    // The child has one worker of its own and may grow to three, so its two extra workers take up
    // both workers of this pool.
    qor_thdpool_t *gpool = create_ready(2, 2, 1, -1, "gpool");
    qor_thdpool_t *pool = create_ready(1, 3, 100, -1, "childpool", gpool);
    dispatch_blocking(pool, 3);
    wait_running(3);
    EXPECT_EQ(3, counts(pool).active);
    EXPECT_EQ(0, counts(gpool).idle); // both grandparent workers carry a child worker
    gate.release();
    // The extra workers end as soon as the queue is empty; the child's own stays.
    wait_counts(pool, [](const Counts &c) { return c.active == 1; });
    // Both borrowed workers are back before anything is destroyed. The child pool goes first
    // because its extra workers run on gpool.
    wait_counts(gpool, [](const Counts &c) { return c.idle == 2; });
    qor_thdpool_destroy(pool);
    qor_thdpool_destroy(gpool);
    EXPECT_EQ(3, gate.done);
}

struct Consumed {
    std::mutex m;
    std::condition_variable cv;
    std::vector<long> args;
    bool left = false;
};
static Consumed *g_consumed;

// Takes the place of the normal worker loop: it is given the pool and fetches requests itself
// until it meets the closing one.
extern "C" int tp_fixed_consumer(void *arg)
{
    auto *pool = static_cast<qor_thdpool_t *>(arg);
    for (;;) {
        // Cleared on each pass. Only one word is asked for, so the argument arrives in words[0].
        void *words[THDPOOL_MX_NR_ARGS] = {};
        // Returns the request's function, or null when there is nothing to take. The function is
        // not called here, since the test looks only at the arguments.
        qor_dispatch_fn fn = qor_thdpool_get_req(pool, words, sizeof(void *));
        if (fn == nullptr) {
            std::this_thread::yield();
            continue;
        }
        std::lock_guard<std::mutex> g(g_consumed->m);
        long a = reinterpret_cast<long>(words[0]);
        // Argument 0 marks the end, so it cannot stand for ordinary work. It is dispatched last,
        // after 1, 2 and 3.
        if (a == 0) {
            g_consumed->left = true;
            g_consumed->cv.notify_all();
            return 0;
        }
        g_consumed->args.push_back(a);
    }
}

TEST(ThdpoolConsumer, FixedConsumerTakesRequestsInQueueOrder)
{
    Consumed consumed;
    g_consumed = &consumed;
    qor_thdpool_t *pool = qor_thdpool_create(1, 1, 1, 0, -1, "conspool", tp_fixed_consumer, nullptr);
    for (long a : {1L, 2L, 3L, 0L})
        ASSERT_EQ(0, qor_thdpool_dispatch(pool, tp_noop_item, reinterpret_cast<void *>(a)));
    {
        std::unique_lock<std::mutex> g(consumed.m);
        qor_test::cv_wait_or_fail(
            consumed.cv, g, [&] { return consumed.left; }, "the consumer to take the closing request");
    }
    qor_thdpool_destroy(pool);
    g_consumed = nullptr;
    EXPECT_EQ((std::vector<long>{1, 2, 3}), consumed.args);
}

} // namespace thdpool_test
