// Object configuration events end to end: the layout of the families, the
// coalescing of modifications on a test clock (merging, the quiet time,
// the longest wait, the full list), removals after the pending
// modifications even against a concurrent modifier, the ACL class events,
// and a race of many modifiers (for the TSan run).
#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "em_e2e.h"
#include "em_post_action.h"
#include "em_obj.h"
#include "em_seam.h"

namespace em_e2e {

namespace {

// Nothing is copied: the result points into the vector's own bytes and ends with the vector. The
// size is not looked at either, so the caller has to know that an event came back; an empty vector
// has no bytes to read.
const evt_obj_t *obj(const std::vector<char> &e)
{
    return reinterpret_cast<const evt_obj_t *>(e.data());
}

// The test clock: time moves only when the test advances it, and the
// flusher's sleep ends when it has moved far enough.
struct test_clock {
    // Guards now, wake_at and sleeping, which the flusher's thread, the test's thread and the post
    // hooks share.
    std::mutex m;
    std::condition_variable cv;
    // In microseconds: clock_sleep turns its milliseconds into this unit with a factor of 1000,
    // and ms() divides by it.
    qor_u64 now = 1'700'000'000'000'000ull;
    // End of the latest sleep. It keeps its old value after the sleep, so it means something only
    // together with sleeping.
    qor_u64 wake_at = 0;
    // Stays true for a moment after the time has come, until the sleeping thread has run again;
    // settled() has to allow for that gap.
    bool sleeping = false;
};

// Never destroyed: the flusher may still sleep on it when the process exits.
test_clock &tc = *new test_clock;

qor_u64 clock_now()
{
    std::lock_guard<std::mutex> g(tc.m);
    return tc.now;
}

// Blocks the calling thread until the test has moved the clock far enough. The end is worked out
// under the same lock as the wait, so a step cannot slip in between. Asked for 250 ms, it returns
// after the third step of 100 ms.
void clock_sleep(qor_u32 ms)
{
    std::unique_lock<std::mutex> g(tc.m);
    // The 64-bit factor keeps the product from wrapping: 5,000,000 ms is more microseconds than 32
    // bits hold.
    qor_u64 until = tc.now + ms * 1000ull;
    tc.wake_at = until;
    tc.sleeping = true;
    // advance() wakes the waiter at each step, mostly too early, and a wait may also wake by
    // itself; the condition sends it back to sleep until its end is reached.
    tc.cv.wait(g, [until] { return tc.now >= until; });
    tc.sleeping = false;
}

class EmObjSim : public EmSim {
protected:
    // The simulator is set up first, then the clock is swapped. start_ must be read after the
    // swap, or ms() would count from a time on another clock.
    void SetUp() override
    {
        EmSim::SetUp();
        em_set_clock(clock_now, clock_sleep);
        start_ = clock_now();
    }
    // The flush comes first, while the simulator and the test clock still stand, so that
    // modifications a test left pending are not carried into the next test's list.
    void TearDown() override
    {
        evt_post_flush_obj_evts();
        em_set_clock(nullptr, nullptr);
        EmSim::TearDown();
    }

    // The flusher is settled when it sleeps towards a time still ahead, or
    // when nothing is pending and it is not in its sleep (it waits for work).
    bool settled()
    {
        {
            // The sleeping flag alone is not enough. When a step brings now up to wake_at, the
            // flag is still set although the flusher is about to work; as the two times are then
            // equal, this test fails and the caller goes on waiting.
            std::lock_guard<std::mutex> g(tc.m);
            if (tc.sleeping && tc.wake_at > tc.now)
                return true;
        }
        // The list lock is given back before the clock's lock is taken. Holding both here could
        // deadlock with code that reads the clock while it holds the list.
        qor_mutex_enter(&evt_obj_lock);
        bool idle = evt_obj_num_evt == 0;
        qor_mutex_exit(&evt_obj_lock);
        std::lock_guard<std::mutex> g(tc.m);
        // An empty list does not settle it while sleeping is still set: the flusher has then yet
        // to come out of a sleep that has ended.
        return idle && !tc.sleeping;
    }

    // Polls on the real clock, since the test clock stands still meanwhile. A timeout is recorded
    // as a failure, but the assertion leaves just this helper and the caller runs on.
    void wait_settled()
    {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!settled()) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit)
                << "the flusher did not reach its sleep or its wait";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Milliseconds of test time since the test began.
    qor_u64 ms() { return (clock_now() - start_) / 1000; }

    // Moves the test clock on in steps of 100 ms, collecting every event
    // posted on the way with the time it was seen.
    void advance(qor_u64 by_ms)
    {
        // A part of a step counts as a whole one: 250 ms gives three steps, so 300 ms. Zero moves
        // nothing.
        for (qor_u64 done = 0; done < by_ms; done += 100) {
            // Time may not move while the flusher is still working out its next sleep, or it would
            // reckon from a later time and the results would depend on thread scheduling.
            wait_settled();
            {
                std::lock_guard<std::mutex> g(tc.m);
                tc.now += 100'000;
            }
            tc.cv.notify_all();
            // Waits again so that whatever this step set off is already posted when the events are
            // fetched, and is stamped with this step's time and not the next one's.
            wait_settled();
            // fetch() gives an empty vector when no event is left, which ends the loop.
            for (std::vector<char> e = fetch(); !e.empty(); e = fetch())
                seen_.push_back({ms(), e});
        }
    }

    struct seen {
        qor_u64 at_ms;
        std::vector<char> e;
    };
    // Grows over successive calls of advance() within a test, in the order the events were
    // fetched.
    std::vector<seen> seen_;
    // The test clock is shared by the tests of a process and is not set back, so each test keeps
    // its own starting time.
    qor_u64 start_ = 0;
};

} // namespace

TEST_F(EmObjSim, TenIdenticalChangesInASecondGiveOneEvent)
{
    for (int i = 0; i < 10; i++) {
        // Moving the clock before the second and later changes puts the ten changes at 0, 100 and
        // so on up to 900 ms, with no step after the last.
        if (i > 0)
            advance(100);
        evt_post_modified_named_obj(COMP_SW_VV, 17, "vol17");
    }
    qor_u64 last = ms();
    ASSERT_EQ(last, 900u);
    // Goes well past both the quiet time and the longest wait, so a change that had not been
    // merged would also have shown up as a second event.
    advance(4000);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(hdr(seen_[0].e)->type, EVT_CHANGED_OBJ_CONF);
    EXPECT_EQ(obj(seen_[0].e)->component_id, 17u);
    // The quiet time runs from the last change, not the first: with the last at 900 ms, the event
    // has to appear between 1900 and 2400 ms.
    EXPECT_GE(seen_[0].at_ms - last, 1000u);
    EXPECT_LE(seen_[0].at_ms - last, 1500u);
}

TEST_F(EmObjSim, ChangesEvery400msArePostedByAbout3s)
{
    // Gaps of 400 ms never let the one-second quiet time run out, so it is the longest wait,
    // counted from the first change, that has to post the event.
    for (int i = 0; i < 10; i++) {
        evt_post_modified_obj(COMP_SW_VV, 3);
        advance(400);
    }
    ASSERT_FALSE(seen_.empty());
    // Only the first event is bounded. Changes made after it start a new pending entry, which may
    // be posted later in the loop.
    EXPECT_GE(seen_[0].at_ms, 2500u);
    EXPECT_LE(seen_[0].at_ms, 3500u);
}

TEST_F(EmObjSim, The101stDistinctChangePostsTheHundredPending)
{
    // The clock is not advanced in this test, so neither the quiet time nor the longest wait can
    // post anything; a full list is the one trigger left.
    for (qor_u64 cid = 1; cid <= MAX_EVT_OBJ; cid++)
        evt_post_modified_obj(COMP_SW_VV, cid);
    EXPECT_TRUE(fetch().empty()) << "a hundred distinct changes wait";
    // The list is full at this point, so the look-up for a pending entry has to come before the
    // check for room; otherwise this repeat would push the hundred out.
    evt_post_modified_obj(COMP_SW_VV, 50);
    EXPECT_TRUE(fetch().empty()) << "a repeat of a pending one is merged";
    evt_post_modified_obj(COMP_SW_VV, 101);
    for (qor_u64 cid = 1; cid <= MAX_EVT_OBJ; cid++) {
        std::vector<char> e = fetch();
        ASSERT_FALSE(e.empty()) << cid;
        EXPECT_EQ(obj(e)->component_id, cid) << "posted in list order";
    }
    EXPECT_TRUE(fetch().empty()) << "the 101st stays pending";
    // The flusher's thread uses the count too, hence the lock around a single read.
    qor_mutex_enter(&evt_obj_lock);
    qor_u8 pending = evt_obj_num_evt;
    qor_mutex_exit(&evt_obj_lock);
    EXPECT_EQ(pending, 1u);
    evt_post_flush_obj_evts();
    EXPECT_EQ(obj(fetch())->component_id, 101u);
}

namespace {

// Runs at the post of a removal: a second thread tries to queue a
// modification; whether it got through within 100 ms is kept.
std::atomic<bool> modifier_got_through{false};
// Set by the first removal that reaches the hook, so that a later one starts no second thread.
std::atomic<bool> removal_seen{false};
std::thread modifier;

extern "C" unsigned int em_test_modify_during_removal(void *ctx, qor_inj_t *, inj_action_t *)
{
    // The type is tested first, so the modification flushed ahead of the removal passes through
    // without setting the flag.
    if (static_cast<evt_t *>(ctx)->type != EVT_REMOVED_OBJ || removal_seen.exchange(true))
        return 0;
    std::atomic<bool> done{false};
    modifier = std::thread([&done] {
        evt_post_modified_named_obj(COMP_SW_VV, 5, "late");
        done = true;
    });
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (!done && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    modifier_got_through = done.load();
    if (!done)
        modifier.detach(); // it finishes once the removal lets go of the list
    else
        modifier.join();
    return 0;
}

} // namespace

TEST_F(EmObjSim, RemovalPostsThePendingModificationFirstEvenAgainstAConcurrentModifier)
{
    // Held by pointer so that the hook can be taken out in the middle of the test, ahead of the
    // last flush.
    auto hook = std::make_unique<post_action>(em_test_modify_during_removal);
    ASSERT_TRUE(hook->ok());

    evt_post_modified_named_obj(COMP_SW_VV, 5, "vol5");
    // Flushes the pending modification and then posts the removal; the hook runs inside that
    // second post.
    evt_post_removed_named_obj(COMP_SW_VV, 5, "vol5");
    // Without this check the next one would pass for nothing: modifier_got_through is also false
    // when the hook never ran.
    EXPECT_TRUE(removal_seen);
    EXPECT_FALSE(modifier_got_through)
        << "a modification got queued between the flush and the removal's post";

    // The late modification is queued after the removal: flush it.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The late modification stays in the list once it is there, because the test clock stands
    // still and its quiet time cannot run out.
    for (;;) {
        qor_mutex_enter(&evt_obj_lock);
        bool queued = evt_obj_num_evt != 0;
        qor_mutex_exit(&evt_obj_lock);
        if (queued)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the late modification was never queued";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hook.reset();
    evt_post_flush_obj_evts();

    // The three are initialised from left to right, so first holds the earliest event.
    std::vector<char> first = fetch(), second = fetch(), third = fetch();
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(hdr(first)->type, EVT_CHANGED_OBJ_CONF);
    EXPECT_STREQ(obj(first)->component_name, "vol5");
    EXPECT_EQ(hdr(second)->type, EVT_REMOVED_OBJ);
    EXPECT_EQ(hdr(third)->type, EVT_CHANGED_OBJ_CONF);
    // Both modifications are of object 5, so the name is what tells the late one from the early
    // one.
    EXPECT_STREQ(obj(third)->component_name, "late");
}

namespace {

// Each posted modification takes 40 ms of test time.
extern "C" unsigned int em_test_slow_post(void *ctx, qor_inj_t *, inj_action_t *)
{
    if (static_cast<evt_t *>(ctx)->type == EVT_CHANGED_OBJ_CONF) {
        // Moved from inside the post, the time falls within the flush that is being measured: 75
        // events take 3.000 seconds and 76 take 3.040.
        std::lock_guard<std::mutex> g(tc.m);
        tc.now += 40'000;
    }
    return 0;
}

} // namespace

TEST_F(EmObjSim, OnlyAFlushOfMoreThanThreeSecondsIsReported)
{
    post_action hook(em_test_slow_post);
    ASSERT_TRUE(hook.ok());
    struct flush_case {
        int events;
        const char *printed;
    } cases[] = {{75, ""}, {76, "Took 3.040 seconds to flush 76 modified object events\n"}};
    // Both counts stay below the hundred that fill the list, so nothing is posted before the flush
    // under test.
    for (const flush_case &k : cases) {
        for (int cid = 0; cid < k.events; cid++)
            evt_post_modified_obj(COMP_SW_VV, static_cast<qor_u64>(cid));
        testing::internal::CaptureStdout();
        evt_post_flush_obj_evts();
        std::string out = testing::internal::GetCapturedStdout();
        // An empty string is found in any output, so for 75 events this line proves nothing and
        // the check below does the work.
        EXPECT_NE(out.find(k.printed), std::string::npos) << out;
        if (k.printed[0] == '\0') {
            EXPECT_EQ(out.find("Took"), std::string::npos) << "3.000 seconds are not reported: " << out;
        }
    }
}

struct layout_case {
    const char *what;
    // Must leave exactly one event to fetch. The modified cases therefore flush at their end, as
    // their change would otherwise stay pending.
    std::function<void()> post;
    evt_obj_t want; // header: type, class; payload fields
};

evt_obj_t expect_obj(int type, int class_, component_type_t ctype, int specified, qor_u64 cid,
                     const char *name, int ct1, qor_u64 c1, int ct2, qor_u64 c2, qor_u64 wwn, qor_u64 wwn_re)
{
    // Fields without an argument stay 0, which is what the posted event is compared with.
    evt_obj_t o = {};
    evt_init(&o.hdr, EVT_SEV_INFO, class_, type, sizeof o);
    o.component_id = cid;
    o.container_id1 = c1;
    o.container_id2 = c2;
    o.component_type = ctype;
    o.component_id_specified = specified;
    // Does not cut: the name handed in must already fit the field with its terminator, so the long
    // case passes the 31 characters it expects.
    strcpy(o.component_name, name);
    o.container_type1 = ct1;
    o.container_type2 = ct2;
    o.component_wwn = wwn;
    o.component_wwn_re = wwn_re;
    return o;
}

TEST_F(EmObjSim, FamiliesFillTheirFieldsAndCutTheName)
{
    const std::string forty(40, 'n');
    const char *cut = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"; // 31
    const layout_case cases[] = {
        {"added, wwn, container",
         [] { evt_post_new_wwn_obj_container(COMP_HW_DISK, 7, "d7", 0xAA, 0xBB, COMP_HW_CAGE, 2); },
         expect_obj(64, 4, COMP_HW_DISK, 1, 7, "d7", COMP_HW_CAGE, 2, 0, 0, 0xAA, 0xBB)},
        {"added by name only", [] { evt_post_new_noid_obj(COMP_SW_VV, "byname"); },
         expect_obj(64, 4, COMP_SW_VV, 0, 0, "byname", 0, 0, 0, 0, 0, 0)},
        {"removed, id as passed", [] { evt_post_removed_obj_int(COMP_SW_VV, 0, 9, "v", COMP_HW_CAGE, 4); },
         expect_obj(65, 8, COMP_SW_VV, 0, 9, "v", COMP_HW_CAGE, 4, 0, 0, 0, 0)},
        {"removed, no name", [] { evt_post_removed_obj(COMP_SW_VV, 8); },
         expect_obj(65, 8, COMP_SW_VV, 1, 8, "", 0, 0, 0, 0, 0, 0)},
        {"modified, two containers",
         [] {
             evt_post_modified_obj_int(COMP_SW_VV, 1, 3, 32, "m", COMP_HW_CAGE, 1, COMP_HW_DISK, 2);
             evt_post_flush_obj_evts();
         },
         expect_obj(66, 32, COMP_SW_VV, 1, 3, "m", COMP_HW_CAGE, 1, COMP_HW_DISK, 2, 0, 0)},
        {"modified, null name",
         [] {
             evt_post_modified_named_obj(COMP_SW_VV, 4, nullptr);
             evt_post_flush_obj_evts();
         },
         expect_obj(66, 16, COMP_SW_VV, 1, 4, "", 0, 0, 0, 0, 0, 0)},
        {"modified, 40 characters",
         [&forty] {
             evt_post_modified_noid_obj(COMP_SW_VV, forty.c_str());
             evt_post_flush_obj_evts();
         },
         expect_obj(66, 16, COMP_SW_VV, 0, 0, cut, 0, 0, 0, 0, 0, 0)},
    };
    for (const layout_case &k : cases) {
        SCOPED_TRACE(k.what);
        k.post();
        std::vector<char> e = fetch();
        // Has to stop the test on a wrong size, since the comparison below reads a whole
        // evt_obj_t.
        ASSERT_EQ(e.size(), sizeof(evt_obj_t));
        // Kernel-filled identity and time aside, every byte is as built
        // from zero: the name's tail and the unused fields are 0.
        EXPECT_EQ(memcmp(e.data() + 28, reinterpret_cast<const char *>(&k.want) + 28, sizeof(evt_obj_t) - 28),
                  0);
    }
}

struct acl_case {
    int type;
    qor_u32 len; // 0: nothing posted
    int autofix;
    // The eight bytes at offset 48 of the posted event: the upgrade state for EVT_ONLINE_UPGRADE,
    // the wwn for the other types that are posted.
    qor_u64 slot;
};

TEST_F(EmObjSim, AclEventsByType)
{
    const qor_u64 wwn = 0x5000C500ABCDEF01ull;
    const acl_case cases[] = {
        {EVT_ONLINE_UPGRADE, 56, 1, OU_COMPLETED},
        {EVT_DRIVE_FW_UPDATE, 56, 0, wwn},
        {EVT_CAGE_FW_UPDATE, 56, 0, wwn},
        {EVT_DISK_PRESENT, 56, 0, wwn},
        {EVT_NEW_OBJ, 136, 0, wwn},
        {EVT_REMOVED_OBJ, 0, 0, 0},
        {0, 0, 0, 0},
    };
    for (const acl_case &k : cases) {
        SCOPED_TRACE(k.type);
        // The count of post commands is the evidence for the refused types: they leave no event to
        // look at.
        int before = posts("^EMCMD_POST$");
        evt_post_acl(wwn, k.type);
        if (k.len == 0) {
            EXPECT_EQ(posts("^EMCMD_POST$"), before) << "nothing is posted";
            continue;
        }
        std::vector<char> e = fetch();
        ASSERT_EQ(e.size(), k.len);
        EXPECT_EQ(hdr(e)->type, k.type);
        EXPECT_EQ(hdr(e)->evt_class, EVT_ACL_CLASS);
        EXPECT_EQ(hdr(e)->severity, EVT_SEV_INFO);
        EXPECT_EQ(hdr(e)->evt_autofix, k.autofix);
        qor_u64 v;
        // Copied out because the byte buffer makes no promise that a qor_u64 may be read in place.
        memcpy(&v, e.data() + 48, sizeof v);
        EXPECT_EQ(v, k.slot);
        if (k.type == EVT_NEW_OBJ) {
            EXPECT_EQ(obj(e)->component_type, COMP_HW_DISK);
            EXPECT_EQ(obj(e)->component_id_specified, 1);
            EXPECT_STREQ(obj(e)->component_name, "");
            EXPECT_EQ(obj(e)->container_type1, 0);
        }
    }
    evt_post_acl_dskstc(wwn, 2, 5, -7);
    std::vector<char> e = fetch();
    ASSERT_EQ(e.size(), sizeof(evt_dskstc_t));
    const auto *d = reinterpret_cast<const evt_dskstc_t *>(e.data());
    EXPECT_EQ(d->hdr.type, EVT_DISK_STATE_CHANGE);
    EXPECT_EQ(d->hdr.evt_class, EVT_ACL_CLASS);
    EXPECT_EQ(d->dskstc_wwn, wwn);
    EXPECT_EQ(d->dskstc_wwn_re, 0u);
    // The caller passes no such value; -2 is filled in by evt_post_acl_dskstc itself.
    EXPECT_EQ(d->dskstc_pdid, -2);
    EXPECT_EQ(d->dskstc_oldstate, 2u);
    EXPECT_EQ(d->dskstc_newstate, 5u);
    EXPECT_EQ(d->dskstc_reason, -7);
}

// Many modifiers, removals and flushes at once on the real clock: every
// distinct object is posted, and no removal is followed by a modification
// of its object that was queued before it.
TEST_F(EmSim, ConcurrentModifiersRemovalsAndTheFlusher)
{
    constexpr int threads = 4, rounds = 300, objects = 40;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < rounds; i++) {
                // Each thread has its own range of 40 objects, thread 2 for instance 2000 to 2039,
                // so the four together modify 160 distinct ones.
                evt_post_modified_obj(COMP_SW_VV, static_cast<qor_u64>(t * 1000 + i % objects));
                // True for i = 49, 99 and so on up to 299: six removals per thread, 24 in all. The
                // object ending in 999 lies outside the modified range.
                if (i % 50 == 49)
                    evt_post_removed_obj(COMP_SW_VV, static_cast<qor_u64>(t * 1000 + 999));
                if (i % 97 == 0)
                    evt_post_flush_obj_evts();
            }
        });
    for (std::thread &t : ts)
        t.join();
    // After the joins nobody adds to the list any more, so this flush brings out whatever is still
    // pending.
    evt_post_flush_obj_evts();
    // A set, because how often an object is posted depends on how its changes happened to merge.
    std::set<qor_u64> modified;
    int removals = 0;
    for (std::vector<char> e = fetch(); !e.empty(); e = fetch()) {
        if (hdr(e)->type == EVT_REMOVED_OBJ)
            removals++;
        else
            modified.insert(obj(e)->component_id);
    }
    EXPECT_EQ(removals, threads * (rounds / 50));
    EXPECT_EQ(modified.size(), size_t{threads * objects});
}

} // namespace em_e2e
