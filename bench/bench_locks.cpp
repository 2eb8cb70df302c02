/*
 * Enter and exit of the kernel-style locks, uncontended and with 8
 * threads on one lock, beside pthread_mutex_lock/unlock and the POSIX
 * reader/writer lock measured the same way.
 */
#include <benchmark/benchmark.h>
#include <pthread.h>
#include "qor_osdep.h"

namespace {

// One lock of each kind is shared by the benchmarks and by the threads of a run, so a run with 8
// threads has all of them contending for the same object.
pthread_mutex_t pmtx = PTHREAD_MUTEX_INITIALIZER;
pthread_rwlock_t prw = PTHREAD_RWLOCK_INITIALIZER;
qor_mutex_t qmtx = QOR_MUTEX_INITIALIZER;
// Has no static initializer, unlike the three above; init_rw_once sets it up before main() runs a
// benchmark.
qor_rw_t qrw;

void BM_pthread_mutex(benchmark::State &state)
{
    for (auto _ : state) {
        pthread_mutex_lock(&pmtx);
        // A compiler barrier standing in for the critical section: memory counts as read and
        // written here, yet no instruction is added to the timing.
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&pmtx);
    }
    // Counts this thread's own iterations; the library sums the threads, so 8 threads doing 1000
    // each report 8000 items.
    state.SetItemsProcessed(state.iterations());
}

void BM_qor_mutex(benchmark::State &state)
{
    for (auto _ : state) {
        qor_mutex_enter(&qmtx);
        benchmark::ClobberMemory();
        qor_mutex_exit(&qmtx);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_pthread_rwlock_read(benchmark::State &state)
{
    for (auto _ : state) {
        pthread_rwlock_rdlock(&prw);
        benchmark::ClobberMemory();
        pthread_rwlock_unlock(&prw);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_qor_rw_read(benchmark::State &state)
{
    for (auto _ : state) {
        qor_rw_enter(&qrw, RW_READ);
        benchmark::ClobberMemory();
        // Takes no mode, so the same call ends a read, a write or an upgraded hold.
        qor_rw_exit(&qrw);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_pthread_rwlock_write(benchmark::State &state)
{
    for (auto _ : state) {
        pthread_rwlock_wrlock(&prw);
        benchmark::ClobberMemory();
        pthread_rwlock_unlock(&prw);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_qor_rw_write(benchmark::State &state)
{
    for (auto _ : state) {
        qor_rw_enter(&qrw, RW_WRITE);
        benchmark::ClobberMemory();
        qor_rw_exit(&qrw);
    }
    state.SetItemsProcessed(state.iterations());
}

/* Uncontended: the try-upgrade is the baseline of the waiting upgrade. */
template <void (*Upgrade)(qor_rw_t *)>
void BM_qor_rw_read_upgrade(benchmark::State &state)
{
    for (auto _ : state) {
        qor_rw_enter(&qrw, RW_READ);
        // A template argument, so the call target is fixed at compile time and no pointer load is
        // timed.
        Upgrade(&qrw);
        benchmark::ClobberMemory();
        qor_rw_exit(&qrw);
    }
    state.SetItemsProcessed(state.iterations());
}

// Adapts the try-upgrade to the template's void signature. The result can be dropped because the
// loop's exit names no mode.
void try_upgrade(qor_rw_t *rw)
{
    (void)qor_rw_tryupgrade(rw);
}

// Real time matters with 8 threads: a blocked thread uses little CPU time, which would hide the
// waiting.
BENCHMARK(BM_pthread_mutex)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_qor_mutex)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_pthread_rwlock_read)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_qor_rw_read)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_pthread_rwlock_write)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_qor_rw_write)->Threads(1)->Threads(8)->UseRealTime();
// Without Threads() this runs on one thread, so no other reader holds qrw during the upgrade.
BENCHMARK(BM_qor_rw_read_upgrade<try_upgrade>)->Name("BM_qor_rw_read_tryupgrade_exit");
BENCHMARK(BM_qor_rw_read_upgrade<qor_rw_upgrade>)->Name("BM_qor_rw_read_upgrade_exit");

// The constructor runs during static initialization. Standing after the BENCHMARK lines is
// harmless, since those only register functions.
struct init_rw {
    init_rw() { qor_rw_init(&qrw); }
} init_rw_once;

} // namespace

BENCHMARK_MAIN();
