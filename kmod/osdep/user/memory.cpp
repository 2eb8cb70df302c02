/*
 * Allocation of the portable interface. In a process whose memory was
 * locked at its first try, an allocation the heap refuses gives up the
 * lock once (a relock thread takes it again later) and is retried.
 * Object caches are plain heap allocations of a fixed size.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include "osdep_internal.h"

namespace {

// Allocates through qor_mem_seams and gives up locked pages when the heap refuses. qor_use_mlock
// sets mlock_active; a failed qor_alloc or qor_realloc calls give_up_mlock, which unlocks, sets
// mlock_disabled and starts qor_relock_thread, and that thread clears the flag once locking works
// again. mlock_mtx keeps the unlocking and relocking in step with that flag.
int lock_all_pages()
{
    return mlockall(MCL_CURRENT | MCL_FUTURE);
}

int unlock_all_pages()
{
    return munlockall();
}

qor_mutex_t mlock_mtx = QOR_MUTEX_INITIALIZER;

/* Unlocks memory for a retry; false when that is not allowed. */
bool give_up_mlock()
{
    if (!__atomic_load_n(&mlock_active, __ATOMIC_ACQUIRE))
        return false;
    qor_mutex_enter(&mlock_mtx);
    // When set, a relock is already pending, so a second caller gets false and starts no other
    // thread.
    if (__atomic_load_n(&mlock_disabled, __ATOMIC_ACQUIRE)) {
        qor_mutex_exit(&mlock_mtx);
        return false;
    }
    qor_mem_seams.unlock_all();
    __atomic_store_n(&mlock_disabled, true, __ATOMIC_RELEASE);
    qor_mutex_exit(&mlock_mtx);
    qor_print("Disabled mlock due to inability to allocate, will attempt to relock in %d minutes.\n", 1);
    qor_thread_create_detached(qor_relock_thread, nullptr);
    return true;
}

void relock_pause()
{
    unsigned int left = 60;
    // sleep returns the seconds left when a signal cuts it short: interrupted after 20, it gives
    // 40, and the loop sleeps those.
    while (left > 0)
        left = sleep(left);
}

} // namespace

extern "C" {

// qor_free calls free directly, so whatever replaces the two heap calls has to return memory that
// free accepts.
struct qor_mem_seams qor_mem_seams = {malloc, realloc, lock_all_pages, unlock_all_pages, relock_pause};
qor_bool mlock_active;
qor_bool mlock_disabled;

int qor_relock_thread(void *)
{
    qor_mem_seams.relock_sleep();
    qor_mutex_enter(&mlock_mtx);
    while (qor_mem_seams.lock_all() != 0) {
        qor_print("Attempt to reapply mlockall failed: %s\n", strerror(errno));
        // Let go during the pause, or give_up_mlock would block an allocating thread for the whole
        // minute.
        qor_mutex_exit(&mlock_mtx);
        qor_mem_seams.relock_sleep();
        qor_mutex_enter(&mlock_mtx);
    }
    qor_print("Reapplied mlockall\n");
    __atomic_store_n(&mlock_disabled, false, __ATOMIC_RELEASE);
    qor_mutex_exit(&mlock_mtx);
    return 0;
}

void qor_use_mlock(void)
{
    if (qor_mem_seams.lock_all() == 0) {
        __atomic_store_n(&mlock_active, true, __ATOMIC_RELEASE);
        qor_print("mlock enabled\n");
        return;
    }
    qor_print("Unable to do mlockall: %s\n", strerror(errno));
    qor_mutex_enter(&mlock_mtx);
    // The exchange tells whether the flag was clear, so repeated failures share one relock thread.
    bool start = !__atomic_exchange_n(&mlock_disabled, true, __ATOMIC_ACQ_REL);
    qor_mutex_exit(&mlock_mtx);
    if (start)
        qor_thread_create_detached(qor_relock_thread, nullptr);
}

void *qor_alloc(size_t size, int wait, int zero)
{
    (void)wait;
    void *p = qor_mem_seams.heap_alloc(size);
    if (p == nullptr && give_up_mlock())
        p = qor_mem_seams.heap_alloc(size);
    if (p != nullptr && zero)
        memset(p, 0, size);
    return p;
}

void *qor_realloc(void *ptr, size_t size, size_t oldsize, int zero)
{
    QOR_ASSERT(size > 0);
    QOR_ASSERT(((ptr == NULL) && (oldsize == 0)) || (oldsize > 0));
    // Only growth is accepted. If the retry fails too, the result is null and the old block is
    // still valid and the caller's.
    QOR_ASSERT(size > oldsize);
    void *p = qor_mem_seams.heap_realloc(ptr, size);
    if (p == nullptr && give_up_mlock())
        p = qor_mem_seams.heap_realloc(ptr, size);
    // Growing from 100 to 160 bytes clears only bytes 100 to 159.
    if (p != nullptr && zero)
        memset(static_cast<char *>(p) + oldsize, 0, size - oldsize);
    return p;
}

void qor_free(void *ptr, size_t size)
{
    (void)size;
    free(ptr);
}

qor_cache_t qor_cache_create(const char *name, size_t size, void (*constructor)(void *),
                             void (*destructor)(void *))
{
    (void)name;
    (void)constructor;
    (void)destructor;
    // The handle is the object size itself, so nothing is allocated here. The constructor and
    // destructor are never called, and objects arrive uninitialised.
    return reinterpret_cast<qor_cache_t>(static_cast<uintptr_t>(size));
}

void *qor_cache_alloc(qor_cache_t cache, int wait)
{
    (void)wait;
    return malloc(static_cast<size_t>(reinterpret_cast<uintptr_t>(cache)));
}

void qor_cache_free(qor_cache_t cache, void *object)
{
    (void)cache;
    free(object);
}

void qor_cache_destroy(qor_cache_t cache)
{
    (void)cache;
}

void qor_cache_shrink(qor_cache_t cache)
{
    (void)cache;
}

} // extern "C"
