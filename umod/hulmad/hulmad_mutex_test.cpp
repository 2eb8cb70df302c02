/*
 * Self-tests of the kernel-style locks, run by name through the debug
 * call: scripted scenarios of threads taking numbered mutexes or write
 * holds in given orders (the cyclic ones end the process in the lock
 * layer's deadlock detection), a load test of one reader/writer lock and
 * a short sequence of reader/writer transitions.  The lock tables are
 * shared and re-initialised by every test, so the tests run one at a time.
 */
#include "hulmad_mutex_test.h"

#include <vector>

#include "qor_memory.h"
#include "qor_print.h"
#include "qor_thread.h"

extern "C" {

qor_mutex_t mutex_test_mtxs[MUTEX_TEST_LOCKS];
qor_rw_t mutex_test_rw_mtxs[MUTEX_TEST_LOCKS];

/* (lock, seconds) pairs ended by -1; a scenario ends with a script whose
 * first number is -1. */
int mutex_test_table[MUTEX_TEST_CASES][MUTEX_TEST_THREADS][MUTEX_TEST_SCRIPT] = {
    {{1, 1, 2, 1, -1}, {1, 1, 2, 1, -1}, {-1}},
    {{1, 1, 2, 1, -1}, {2, 1, 1, 1, -1}, {-1}},
    {{1, 1, 2, 1, -1}, {2, 1, 3, 1, -1}, {-1}},
    {{1, 2, 2, 1, -1}, {2, 1, 3, 1, 1, 1, -1}, {-1}},
    {{1, 1, 2, 1, -1}, {2, 1, 3, 1, -1}, {3, 1, 4, 1, -1}, {-1}},
    {{1, 1, 2, 1, -1}, {2, 1, 3, 1, -1}, {3, 1, 1, 1, -1}, {-1}},
};

} // extern "C"

namespace {

/* One test at a time: each re-initialises the tables the other's threads hold. */
qor_mutex_t mutex_test_serial = QOR_MUTEX_INITIALIZER;

constexpr int thrash_readers = 50;
constexpr int thrash_reads = 2000;
constexpr int thrash_writes = 1000;

void init_mutexes()
{
    for (qor_mutex_t &m : mutex_test_mtxs)
        qor_mutex_init(&m);
}

void init_rw_locks()
{
    for (qor_rw_t &rw : mutex_test_rw_mtxs)
        qor_rw_init(&rw);
}

/* Takes each lock of the script in order, holding it the given seconds;
 * then releases them in reverse order. */
template <typename Take, typename Release>
int run_script(const int *script, Take take, Release release)
{
    int taken[MUTEX_TEST_SCRIPT / 2];
    int n = 0;
    for (int i = 0; i + 1 < MUTEX_TEST_SCRIPT && script[i] != -1; i += 2) {
        qor_print("Grabbing mutex %d\n", script[i]);
        take(script[i]);
        qor_print("Grabbed mutex %d\n", script[i]);
        taken[n++] = script[i];
        qor_milli_sleep(static_cast<qor_u32>(script[i + 1]) * 1000);
    }
    while (n > 0) {
        n--;
        qor_print("Releasing mutex %d\n", taken[n]);
        release(taken[n]);
    }
    return 0;
}

/* Starts a thread per script of the scenario, then joins them in order. */
int run_scenario(int testcase, qor_thread_fn_t body)
{
    if (testcase < 0 || testcase >= MUTEX_TEST_CASES)
        return -1;
    std::vector<qor_thread_t> threads;
    for (int t = 0; t < MUTEX_TEST_THREADS && mutex_test_table[testcase][t][0] != -1; t++)
        threads.push_back(qor_thread_create(body, mutex_test_table[testcase][t]));
    for (qor_thread_t th : threads)
        (void)qor_thread_join(th, nullptr);
    return 0;
}

} // namespace

extern "C" {

int mutex_test_thread(void *script)
{
    return run_script(
        static_cast<const int *>(script), [](int l) { qor_mutex_enter(&mutex_test_mtxs[l]); },
        [](int l) { qor_mutex_exit(&mutex_test_mtxs[l]); });
}

int mutex_test_thread_rw(void *script)
{
    return run_script(
        static_cast<const int *>(script), [](int l) { qor_rw_enter(&mutex_test_rw_mtxs[l], RW_WRITE); },
        [](int l) { qor_rw_exit(&mutex_test_rw_mtxs[l]); });
}

int mutex_test(int testcase)
{
    qor::mutex_guard g(&mutex_test_serial);
    init_mutexes();
    return run_scenario(testcase, mutex_test_thread);
}

int mutex_test_rw(int testcase)
{
    qor::mutex_guard g(&mutex_test_serial);
    init_rw_locks();
    return run_scenario(testcase, mutex_test_thread_rw);
}

int read_thrash_thread(void *lock)
{
    auto *rw = static_cast<qor_rw_t *>(lock);
    qor_u32 hold = static_cast<qor_u32>(qor_my_thread_id() % 5);
    for (int i = 0; i < thrash_reads; i++) {
        qor_rw_enter(rw, RW_READ);
        qor_milli_sleep(hold);
        qor_rw_exit(rw);
    }
    return 0;
}

int write_thrash_thread(void *lock)
{
    auto *rw = static_cast<qor_rw_t *>(lock);
    for (int i = 0; i < thrash_writes; i++) {
        qor_milli_sleep(10);
        qor_rw_enter(rw, RW_WRITE);
        qor_rw_exit(rw);
    }
    return 0;
}

int mutex_thrash(void)
{
    qor::mutex_guard g(&mutex_test_serial);
    qor_rw_t *rw = &mutex_test_rw_mtxs[0];
    qor_rw_init(rw);
    qor_thread_t writer = qor_thread_create(write_thrash_thread, rw);
    qor_thread_t readers[thrash_readers];
    for (qor_thread_t &r : readers)
        r = qor_thread_create(read_thrash_thread, rw);
    for (qor_thread_t r : readers)
        (void)qor_thread_join(r, nullptr);
    (void)qor_thread_join(writer, nullptr);
    return 0;
}

int mutex_test_others(int arg)
{
    (void)arg;
    qor::mutex_guard g(&mutex_test_serial);
    qor_rw_t *rw = &mutex_test_rw_mtxs[0];
    qor_rw_init(rw);
    qor_rw_enter(rw, RW_READ);
    qor_rw_upgrade(rw);
    qor_rw_downgrade(rw);
    for (int i = 0; i < 3; i++) {
        qor_rw_exit(rw);
        qor_rw_enter(rw, RW_WRITE);
    }
    qor_rw_exit(rw);
    return 0;
}

} // extern "C"
