/* Allocation with locked memory, the allocate-or-stop helpers, glue
 * wrappers, tick rate, frame walk and the allocation-counter hooks. */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <condition_variable>
#include <mutex>
#include "osdep_test.h"
#include "qor_comm_memory.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

/* ---- giving up locked memory ---- */

namespace {

// Atomic because the relock wait has to run on a different thread from the test body: it blocks
// until that body sets relock_go.
std::atomic<int> heap_failures{0}; /* calls left that fail */
// These counts run on from test to test and are not reset, so a later test must compare against a
// value it reads first.
std::atomic<int> unlocks{0}, locks{0};
std::mutex relock_m;
std::condition_variable relock_cv;
// Guarded by relock_m. It stays true once set, so a later wait on it would return at once.
bool relock_go = false;

// Each failing call uses up one count: with heap_failures at 1 the first call returns NULL and the
// second reaches malloc.
void *flaky_heap(size_t size)
{
    if (heap_failures.load() > 0) {
        heap_failures--;
        return nullptr;
    }
    return malloc(size);
}

int count_unlock()
{
    unlocks++;
    return 0;
}
int count_lock()
{
    locks++;
    return 0;
}

// Takes the place of the relock delay. The predicate matters: if the test notifies before this
// thread waits, the flag is already true and the wakeup is not lost.
void relock_when_told()
{
    std::unique_lock<std::mutex> g(relock_m);
    qor_test::cv_wait_or_fail(
        relock_cv, g, [] { return relock_go; }, "the test to let the relock go");
}

bool disabled()
{
    return __atomic_load_n(&mlock_disabled, __ATOMIC_ACQUIRE);
}

} // namespace

TEST(LockedMemory, GivesUpOnceThenRelocks)
{
    struct qor_mem_seams saved = qor_mem_seams;
    qor_mem_seams.heap_alloc = flaky_heap;
    qor_mem_seams.lock_all = count_lock;
    qor_mem_seams.unlock_all = count_unlock;
    // Holding the relock back keeps mlock_disabled set while the checks below run; with a real
    // delay they would depend on timing.
    qor_mem_seams.relock_sleep = relock_when_told;

    std::string out = osdep_test::capture_stdout([] {
        qor_use_mlock();
        EXPECT_TRUE(__atomic_load_n(&mlock_active, __ATOMIC_ACQUIRE));

        // The first attempt takes the count from 1 to 0 and gets NULL, then memory is unlocked and
        // the second attempt reaches malloc.
        heap_failures = 1; /* the retry after unlocking succeeds */
        void *p = qor_alloc(64, 1, 1);
        EXPECT_NE(p, nullptr);
        // Byte 63 is the last of the 64, and malloc does not clear memory, so the zero has to come
        // from qor_alloc.
        EXPECT_EQ(((char *)p)[63], 0);
        qor_free(p, 64);
        EXPECT_EQ(unlocks.load(), 1);
        EXPECT_TRUE(disabled());

        heap_failures = 1000; /* unlocked already: NULL at once */
        EXPECT_EQ(qor_alloc(64, 1, 0), nullptr);
        EXPECT_EQ(unlocks.load(), 1);

        {
            // Setting the flag under the mutex keeps it from changing between the waiter's
            // predicate check and its going to sleep.
            std::lock_guard<std::mutex> g(relock_m);
            relock_go = true;
        }
        relock_cv.notify_all();
        EXPECT_TRUE(osdep_test::wait_for([] { return !disabled(); }));
        heap_failures = 0;
    });
    // One lock comes from qor_use_mlock and at least one more from the relock.
    EXPECT_GE(locks.load(), 2);
    EXPECT_THAT(out, HasSubstr("mlock enabled\n"));
    EXPECT_THAT(
        out,
        HasSubstr("Disabled mlock due to inability to allocate, will attempt to relock in 1 minutes.\n"));
    EXPECT_THAT(out, HasSubstr("Reapplied mlockall\n"));
    size_t first = out.find("Disabled mlock");
    EXPECT_EQ(out.find("Disabled mlock", first + 1), std::string::npos); /* one message only */

    // Leaves the process looking as if it had never locked memory, which the next test depends on.
    __atomic_store_n(&mlock_active, false, __ATOMIC_RELEASE);
    qor_mem_seams = saved;
}

TEST(LockedMemory, NeverLockedProcessReturnsNullAtOnce)
{
    struct qor_mem_seams saved = qor_mem_seams;
    qor_mem_seams.heap_alloc = flaky_heap;
    qor_mem_seams.unlock_all = count_unlock;
    int before = unlocks.load();
    // A single failure is enough: a retry would find the count at 0 and return a block, so NULL
    // shows that there was no second attempt.
    heap_failures = 1;
    EXPECT_EQ(qor_alloc(16, 1, 0), nullptr);
    EXPECT_EQ(unlocks.load(), before);
    heap_failures = 0;
    qor_mem_seams = saved;
}

// A null pointer with old size 0 acts as a first allocation. Growing from 8 to 32 must keep bytes
// 0 to 7 and clear bytes 8 to 31.
TEST(LockedMemory, ReallocGrowsAndClearsTheNewPart)
{
    char *p = static_cast<char *>(qor_realloc(nullptr, 8, 0, 1));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abcdefgh", 8);
    p = static_cast<char *>(qor_realloc(p, 32, 8, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "abcdefgh", 8), 0);
    for (int i = 8; i < 32; i++)
        EXPECT_EQ(p[i], 0);
    qor_free(p, 32);
}

TEST(LockedMemory, ReallocAssertions)
{
    EXPECT_PANIC(HasSubstr("Assertion failed: size > oldsize\n"), qor_realloc(nullptr, 8, 16, 0));
    // With both sizes 0, size > oldsize is false as well, so this message also shows that size > 0
    // is tested first.
    EXPECT_PANIC(HasSubstr("Assertion failed: size > 0\n"), qor_realloc(nullptr, 0, 0, 0));
}

TEST(GetMemory, StopsTheProcessWhenMemoryIsExhausted)
{
    // The failing heap is not put back here, yet get_memory(100) below must succeed, so the test
    // relies on EXPECT_PANIC keeping the statement's changes away from the rest of the body.
    EXPECT_PANIC(ContainsRegex("\\]: Unable to allocate 4096 bytes\n"), {
        qor_mem_seams.heap_alloc = [](size_t) -> void * { return nullptr; };
        get_memory(4096);
    });
    EXPECT_PANIC(ContainsRegex("\\]: Unable to allocate 12 bytes\n"), {
        qor_mem_seams.heap_alloc = [](size_t) -> void * { return nullptr; };
        get_memoryn(12);
    });
    char *p = static_cast<char *>(get_memory(100));
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(p[i], 0);
    qor_free(p, 100);
}

TEST(Sleeps, LastAtLeastTheTimeAsked)
{
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    usleep_check(20000);
    clock_gettime(CLOCK_MONOTONIC, &b);
    // The nanosecond difference may be negative: from 1 s 990000000 ns to 2 s 10000000 ns gives
    // 1000000 - 980000 = 20000.
    long long us = (b.tv_sec - a.tv_sec) * 1000000LL + (b.tv_nsec - a.tv_nsec) / 1000;
    EXPECT_GE(us, 20000);
}

/* ---- wrappers ---- */

TEST(Wrappers, StringsAndMemoryBlocks)
{
    char d[6];
    qor_strncpy(d, "abcdef", 6);
    EXPECT_STREQ(d, "abcde");
    EXPECT_EQ(qor_strnlen("abcdef", 4), 4);
    EXPECT_EQ(qor_strnlen("ab", 4), 2);

    const char hay[] = "needle in a haystack";
    // An empty needle matches at the start, whatever its pointer refers to.
    EXPECT_EQ(qor_find_memory(hay, 20, "x", 0), hay);
    EXPECT_EQ(qor_find_memory(hay, 3, "needle", 6), nullptr);
    EXPECT_EQ(qor_find_memory(hay, 20, "hay", 3), hay + 12);
    EXPECT_EQ(qor_find_memory(hay, 20, "straw", 5), nullptr);

    char *dup = qor_strdup("copy");
    EXPECT_STREQ(dup, "copy");
    qor_free(dup, 5);

    char err[QOR_ERBUFF_LEN + 8];
    // The fill makes a write past QOR_ERBUFF_LEN visible. The return value is the untruncated
    // length, 600, as with snprintf.
    memset(err, 'z', sizeof(err));
    std::string longtext(600, 'e');
    EXPECT_EQ(erbuff_printf(err, "%s", longtext.c_str()), 600);
    EXPECT_EQ(strlen(err), (size_t)QOR_ERBUFF_LEN - 1);
    EXPECT_EQ(err[QOR_ERBUFF_LEN], 'z');
}

TEST(Wrappers, Ipv4TextRoundTrip)
{
    qor_u32 a = qor_in_aton("10.1");
    unsigned char b[4];
    memcpy(b, &a, 4);
    EXPECT_EQ(b[0], 10);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[3], 0);
    EXPECT_STREQ(qor_in_ntoa(a), "10.1.0.0");
    EXPECT_STREQ(qor_in_ntoa(qor_in_aton("192.168.7.254")), "192.168.7.254");
    EXPECT_EQ(qor_ip_address_type("10.0.0.1"), AF_INET);
    EXPECT_EQ(qor_ip_address_type("fe80::1"), AF_INET6);
    EXPECT_EQ(qor_ip_address_type("node0"), 0);
}

TEST(Wrappers, PortProbe)
{
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(srv, 0);
    struct sockaddr_in sin;
    // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back.
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(srv, (struct sockaddr *)&sin, sizeof(sin)));
    socklen_t len = sizeof(sin);
    ASSERT_EQ(0, getsockname(srv, (struct sockaddr *)&sin, &len));
    qor_u32 port = ntohs(sin.sin_port);
    EXPECT_FALSE(qor_port_is_listening("127.0.0.1", port, 1)); /* bound, not listening */
    ASSERT_EQ(0, listen(srv, 1));
    EXPECT_TRUE(qor_port_is_listening("127.0.0.1", port, 1));
    close(srv);
    // 65536 is one above the largest port and would wrap to 0 in 16 bits.
    EXPECT_FALSE(qor_port_is_listening("127.0.0.1", 65536, 1));
    EXPECT_FALSE(qor_port_is_listening("not an address", 22, 1));
}

TEST(Wrappers, IdentityAndTime)
{
    EXPECT_EQ(qor_getpid(), (int)getpid());
    EXPECT_EQ(qor_my_thread_id(), (qor_thread_t)qor_gettid());
    int other = 0;
    std::thread([&] { other = qor_gettid(); }).join();
    EXPECT_NE(other, qor_gettid());
    usec_time_t t = qor_get_usec_time();
    // Seconds sit in the high 32 bits and microseconds in the low 32, so 5.25 s is (5 << 32) |
    // 250000.
    EXPECT_LT(t & 0xFFFFFFFFu, 1000000u);
    EXPECT_LE((int64_t)(t >> 32) - qor_get_time(), 1);
}

/* ---- tick rate ---- */

TEST(Ticks, RateComesFromTheCounterNotAFixedValue)
{
    EXPECT_EQ(qor_ticks_rate_hz(3000000000ull, 1000000000ull), 3000000000ull);
    // The rate is ticks times 1000000000 over elapsed nanoseconds: 2400000 ticks in 1 ms make
    // 2400000000 per second.
    EXPECT_EQ(qor_ticks_rate_hz(2400000ull, 1000000ull), 2400000000ull);

    qor_u32 usec = qor_get_usec_ticks();
    qor_u32 msec = qor_get_msec_ticks();
    EXPECT_NEAR((double)msec / usec, 1000.0, 1.0);

    /* Ticks over a sleep, converted with the rate, agree with the clock. */
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    qor_u64 t0 = qor_cputicks();
    usleep(50000);
    qor_u64 t1 = qor_cputicks();
    clock_gettime(CLOCK_MONOTONIC, &b);
    double clock_us = (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3;
    // Ticks divided by ticks per microsecond: at 3000 per microsecond, 150000000 ticks are 50000
    // us.
    double tick_us = static_cast<double>(t1 - t0) / usec;
    EXPECT_NEAR(tick_us / clock_us, 1.0, 0.25);
}

/* ---- frame walk ---- */

extern "C" __attribute__((noinline)) void osdep_test_walk_here(void **pcs, int n)
{
    qor_pcstk(n, pcs);
    // Work after the call keeps it from becoming a tail call, which would drop this function's
    // frame before the walk.
    asm volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void osdep_test_deep(int depth, void **pcs, int n)
{
    // Volatile, so the array is really kept and each frame takes at least 1500 bytes of stack.
    volatile char pad[1500];
    pad[0] = static_cast<char>(depth);
    if (depth > 0)
        osdep_test_deep(depth - 1, pcs, n);
    else
        qor_pcstk(n, pcs);
    asm volatile("" ::: "memory");
    (void)pad[0];
}

TEST(FrameWalk, OwnReturnAddressFirst)
{
    void *pcs[4];
    // The walk ends at a 16 KiB boundary, so the frames it needs must lie within one block.
    osdep_test::in_one_stack_block([&] { osdep_test_walk_here(pcs, 4); });
    Dl_info info;
    ASSERT_NE(0, dladdr(pcs[0], &info));
    EXPECT_STREQ(info.dli_sname, "osdep_test_walk_here");
    EXPECT_EQ(qor_get_callern(0), nullptr);
    EXPECT_PANIC(HasSubstr("Assertion failed: n >= 1\n"), qor_pcstk(0, pcs));
}

TEST(FrameWalk, StopsAtTheSixteenKibBlock)
{
    /* Twenty frames of 1.5 KiB span more than 16 KiB: the walk ends at
     * the block boundary and the rest of the entries are 0. */
    void *pcs[20];
    // Nonzero filler, so null entries at the end must have been written by the walk itself.
    memset(pcs, 0xff, sizeof(pcs));
    // Depth 25 makes 26 nested calls, more than the 20 entries, so running out of frames cannot be
    // what ends the walk.
    osdep_test_deep(25, pcs, 20);
    int filled = 0;
    while (filled < 20 && pcs[filled] != nullptr)
        filled++;
    EXPECT_GE(filled, 1);
    // 16384 / 1500 is about 10.9, so fewer than 12 such frames fit in one block.
    EXPECT_LT(filled, 12);
    for (int i = filled; i < 20; i++)
        EXPECT_EQ(pcs[i], nullptr);
    for (int i = 0; i < filled; i++) {
        Dl_info info;
        ASSERT_NE(0, dladdr(pcs[i], &info));
        EXPECT_STREQ(info.dli_sname, "osdep_test_deep");
    }
}

/* ---- allocation-counter hooks ---- */

namespace {
std::atomic<int> frees_noted{0}, allocs_noted{0};
}

/* A counter as a leak checker would place it in the process. */
extern "C" int get_current_malloc_count(void)
{
    return 77;
}
extern "C" void memcount_someone_else_frees_that(void)
{
    frees_noted++;
}
extern "C" void memcount_someone_else_allocated_that(void)
{
    allocs_noted++;
}

TEST(MemHooks, ReachTheCounterByNameUnlessSwitchedOff)
{
    EXPECT_EQ(get_memcount_simple_malloc_count(), 77);
    someone_else_frees_that();
    someone_else_allocated_that();
    EXPECT_EQ(frees_noted.load(), 1);
    EXPECT_EQ(allocs_noted.load(), 1);

    // With the switch set, the count reads 0 instead of 77 and the free hook no longer reaches the
    // counter, so frees_noted stays at 1.
    memcount_no_dl = 1;
    EXPECT_EQ(get_memcount_simple_malloc_count(), 0);
    someone_else_frees_that();
    EXPECT_EQ(frees_noted.load(), 1);
    memcount_no_dl = 0;
}

TEST(MemHooks, AllocateIfNullHelpers)
{
    char target[4] = {0, 0, 0, 0};
    EXPECT_EQ(qor_alloc_and_copy(target, "abc", 4), target);
    EXPECT_STREQ(target, "abc");
    // Only three bytes are set; a non-null target is filled in place and returned.
    EXPECT_EQ(qor_alloc_and_set(target, 'q', 3), target);
    EXPECT_EQ(memcmp(target, "qqq", 3), 0);

    // With a null target the helper allocates the block, and the caller has to free it.
    char *fresh = static_cast<char *>(qor_alloc_and_copy(nullptr, "xyz", 4));
    ASSERT_NE(fresh, nullptr);
    EXPECT_STREQ(fresh, "xyz");
    qor_free(fresh, 4);
    EXPECT_TRUE(qor_can_wait());
}
