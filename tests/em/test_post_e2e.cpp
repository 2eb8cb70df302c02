// Posting end to end through the simulated event manager: the single post
// and its refusals and deaths, the one-time set-up, the batch buffer and
// the results the kernel gives back.
#include "cli_seam.h"
#include "em_e2e.h"
#include "em_post_action.h"
#include "qor_inject.h"
#include "qor_test_death.h"

namespace em_e2e {

// len counts the header too. The payload is filled with 'p' except for its last byte, which stays
// as evt_alloc left it. len must be greater than EVT_HDR_LEN, or the unsigned count for the fill
// would wrap. The caller frees the event.
evt_t *text_event(qor_u32 len, int type = EVT_NOTIFY)
{
    evt_t *e = evt_alloc(EVT_SEV_INFO, EVT_NOTIFY_CLASS, type, len);
    memset(reinterpret_cast<char *>(e) + EVT_HDR_LEN, 'p', len - EVT_HDR_LEN - 1);
    return e;
}

TEST_F(EmSim, PostKeepsTheCallersOrderingAndTheKernelFillsTheCopy)
{
    evt_t *e = text_event(60);
    e->ordering = 0;
    EXPECT_EQ(evt_post(e), EM_SUCCESS);
    // The default ordering goes into the posted copy, where it shows as 3 below, and not into the
    // caller's event.
    EXPECT_EQ(e->ordering, 0u) << "the caller's event is not changed";
    EXPECT_EQ(evt_post_ordered(e, 5), EM_SUCCESS);
    // Declared in one line but fetched from left to right, so first is the plain post and second
    // the one with an explicit ordering.
    std::vector<char> first = fetch(), second = fetch();
    ASSERT_EQ(first.size(), 60u);
    EXPECT_EQ(hdr(first)->ordering, 3u);
    EXPECT_EQ(hdr(second)->ordering, 5u);
    EXPECT_NE(hdr(first)->evt_id.id, 0u);
    EXPECT_EQ(hdr(first)->evt_id.nid, 1);
    EXPECT_NE(hdr(first)->evt_time, 0u);
    // The payload of a 60-byte event is 12 bytes and has to arrive as it was sent; the header is
    // left out because the kernel fills parts of it.
    EXPECT_EQ(memcmp(first.data() + EVT_HDR_LEN, reinterpret_cast<char *>(e) + EVT_HDR_LEN, 12), 0);
    evt_free(e, 0);
}

TEST_F(EmSim, TypesOutsideTheCatalogueAreRefusedUnsent)
{
    int before = posts("^EMCMD_POST$");
    struct type_case {
        int type;
        int result;
        int sent;
    } cases[] = {{0, EM_TOO_BIG, 0},
                 {1049, EM_TOO_BIG, 0},
                 {-3, EM_TOO_BIG, 0},
                 {1048, EM_SUCCESS, 1},
                 {1, EM_SUCCESS, 1}};
    // The cases stand on both sides of the limits: 1 and 1048 are sent, 0 and 1049 are refused,
    // and so is a negative type.
    for (const type_case &k : cases) {
        evt_t *e = text_event(56, k.type);
        EXPECT_EQ(evt_post(e), k.result) << k.type;
        EXPECT_EQ(posts("^EMCMD_POST$"), before + k.sent) << k.type;
        // Moves the base on by what this case should have sent, so that the next case is judged by
        // itself.
        before += k.sent;
        evt_free(e, 0);
    }
    evt_t *e = text_event(MAX_EVENT_LEN);
    EXPECT_EQ(evt_post(e), EM_SUCCESS) << "768 bytes are posted";
    evt_free(e, 0);
}

TEST_F(EmSim, ProgrammingErrorsStopTheProcess)
{
    // The largest event type gives the storage; the length in the header is then set by hand to
    // what evt_alloc is not asked for here.
    evt_largest_evt_t e = {};
    evt_init(&e.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY, 56);
    // One more than the 768 bytes that are still posted.
    e.hdr.total_len = 769;
    EXPECT_QOR_PANIC(evt_post(&e.hdr), regex_literal("Assertion failed: e->total_len <= MAX_EVENT_LEN"));
    // Put right again so that the next call can stop on the severity alone. The stops happen in
    // child processes, so this one carries on.
    e.hdr.total_len = 56;
    e.hdr.severity = 7;
    EXPECT_QOR_PANIC(evt_post(&e.hdr),
                     regex_literal("(e->severity >= EVT_SEV_FATAL) && (e->severity <= EVT_SEV_DEBUG)"));
    e.hdr.severity = EVT_SEV_INFO;
    EXPECT_QOR_PANIC(evt_post_ordered(&e.hdr, 6), regex_literal("(order >= 0) && (order <= EVT_ORDER_MAX)"));
}

// The re-executed death-test child is a fresh process: nothing initialised.
TEST(EmNoInit, PostBeforeInitStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    evt_largest_evt_t e = {};
    evt_init(&e.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY, 56);
    EXPECT_QOR_PANIC(evt_post(&e.hdr), "Assertion failed: mod_p_init");
}

TEST(EmInit, InitTwiceOpensTheDeviceOnce)
{
    if (em_has_inited())
        GTEST_SKIP() << "needs a process that has not initialised the producer";
    qorsim::SimCluster c{{.nodes = 0x3}};
    ASSERT_TRUE(c.start());
    // Starting the simulator may already have opened the device, so the check counts from here.
    int before = simtest::journal_count(c, "^SCCMD_VERSION$");
    // The set-up runs in a child, which leaves this process uninitialised and lets the second
    // child below begin from nothing as well.
    simtest::Child child(c, 1, [] {
        em_producer_init();
        em_producer_init();
        em_init();
        return em_has_inited() && !in_developer_mode ? 0 : 1;
    });
    EXPECT_EQ(child.reap(), 0);
    EXPECT_EQ(simtest::journal_count(c, "^SCCMD_VERSION$"), before + 1);
    simtest::Child developer(c, 1, [] {
        // Has to come before the set-up, which is where the marker is looked at.
        cli_set_developer_marker("/proc/self/exe"); // a marker that exists
        em_producer_init();
        return in_developer_mode ? 0 : 1;
    });
    EXPECT_EQ(developer.reap(), 0);
}

TEST_F(EmSim, BatchFlushesBeforeAnEventThatWouldNotFit)
{
    // An empty queue already has an io_len of 600, and events are added on top of that: the big
    // one brings it to 1300.
    evt_post_batched_info_t *q = evt_queue_alloc(EVT_QUEUE_MIN_SIZE);
    evt_t *big = text_event(700), *small = text_event(100);
    int before = posts("^EMCMD_POST_BATCHED$");
    EXPECT_EQ(evt_queue_flush(&q), EM_SUCCESS);
    EXPECT_EQ(posts("^EMCMD_POST_BATCHED$"), before) << "an empty flush sends nothing";
    EXPECT_EQ(evt_queue(big, &q), EM_SUCCESS);
    // Unlike evt_post, queueing writes the default ordering into the caller's own event.
    EXPECT_EQ(big->ordering, 3u);
    EXPECT_EQ(posts("^EMCMD_POST_BATCHED$"), before);
    EXPECT_EQ(evt_queue(small, &q), EM_SUCCESS);
    EXPECT_EQ(posts("^EMCMD_POST_BATCHED$"), before + 1) << "1300 + 100 is not below 1369";
    // The big event went out with the flush, so the buffer holds 600 and the 100 of the small one.
    EXPECT_EQ(q->hdr.io_len, 700u);
    EXPECT_EQ(evt_queue_flush(&q), EM_SUCCESS);
    EXPECT_EQ(q->hdr.io_len, 600u);
    EXPECT_EQ(fetch().size(), 700u);
    EXPECT_EQ(fetch().size(), 100u);
    ioctl_free(&q);
    evt_free(big, 0);
    evt_free(small, 0);
}

// Events that could never fit are refused before anything is written: the
// queue's io_len never passes io_total.
TEST_F(EmSim, BatchRefusesWhatNoFlushMakesRoomFor)
{
    // Of these 1000 bytes 600 are taken from the start, which leaves 400 for events.
    evt_post_batched_info_t *q = evt_queue_alloc(1000);
    evt_t *e = text_event(MAX_EVENT_LEN);
    EXPECT_EQ(evt_queue(e, &q), EM_TOO_BIG) << "768 bytes do not fit 400";
    EXPECT_EQ(q->hdr.io_len, 600u);
    // Only the length in the header changes from here on; the event was allocated with 768 bytes,
    // so the lengths that are accepted stay inside it.
    e->total_len = 401;
    EXPECT_EQ(evt_queue(e, &q), EM_TOO_BIG);
    e->total_len = 400;
    EXPECT_EQ(evt_queue(e, &q), EM_SUCCESS) << "exactly the room of an empty queue";
    // The queue is full by now, but a length this short is refused for itself: no flush would help
    // it.
    e->total_len = 47;
    EXPECT_EQ(evt_queue(e, &q), EM_TOO_BIG);
    e->total_len = 900;
    EXPECT_EQ(evt_queue(e, &q), EM_TOO_BIG);
    e->total_len = 60;
    e->type = 1049;
    EXPECT_EQ(evt_queue(e, &q), EM_TOO_BIG);
    EXPECT_LE(q->hdr.io_len, q->hdr.io_total);
    ioctl_free(&q);
    evt_free(e, 0);
}

TEST_F(EmSim, KernelRefusalsAndFailedCallsComeBack)
{
    evt_t *e = text_event(64);
    // The count of 1 uses the refusal up on the first post, so the second shows that nothing of it
    // stays behind.
    ASSERT_TRUE(c.ctl_ok("fault em post --result EM_BUSY --count 1"));
    EXPECT_EQ(evt_post(e), EM_BUSY);
    EXPECT_EQ(evt_post(e), EM_SUCCESS);
    // A power failure is tolerated by the ioctl layer: EM_EIO, not the err
    // of the previous post left in the reused buffer.
    ASSERT_TRUE(c.ctl_ok("fault em post --result EM_BUSY --count 1"));
    EXPECT_EQ(evt_post(e), EM_BUSY);
    ASSERT_TRUE(c.ctl_ok("fault ioctl EMCMD_POST --status 22 --errno EIO --count 1"));
    EXPECT_EQ(evt_post(e), EM_EIO);
    EXPECT_EQ(evt_post(e), EM_SUCCESS);

    evt_post_batched_info_t *q = evt_queue_alloc(EVT_QUEUE_MIN_SIZE);
    // A single small event fits without a flush, so the results prepared next are met by the
    // explicit flush.
    ASSERT_EQ(evt_queue(e, &q), EM_SUCCESS);
    ASSERT_TRUE(c.ctl_ok("fault em post --result EM_BUSY --count 1"));
    EXPECT_EQ(evt_queue_flush(&q), EM_BUSY);
    ASSERT_EQ(evt_queue(e, &q), EM_SUCCESS);
    ASSERT_TRUE(c.ctl_ok("fault ioctl EMCMD_POST_BATCHED --status 22 --errno EIO --count 1"));
    EXPECT_EQ(evt_queue_flush(&q), EM_EIO);
    // A flush that evt_queue makes itself gives its result back.
    e->total_len = 700;
    ASSERT_EQ(evt_queue(e, &q), EM_SUCCESS);
    ASSERT_TRUE(c.ctl_ok("fault ioctl EMCMD_POST_BATCHED --status 22 --errno EIO --count 1"));
    EXPECT_EQ(evt_queue(e, &q), EM_EIO);
    ioctl_free(&q);
    evt_free(e, 0);
}

// The event-post injection point fires with the event before the checks:
// an action that spoils the type makes the post refused, single or queued.
extern "C" unsigned int em_test_spoil_type(void *ctx, qor_inj_t *, inj_action_t *)
{
    // Changes the event it is handed, which for evt_queue and evt_post is the caller's own.
    static_cast<evt_t *>(ctx)->type = 0;
    return 0;
}

TEST_F(EmSim, PostInjectionPointFiresWithTheEvent)
{
    evt_t *e = text_event(64);
    EXPECT_EQ(evt_post(e), EM_SUCCESS) << "no point registered";
    evt_post_batched_info_t *q = evt_queue_alloc(EVT_QUEUE_MIN_SIZE);
    {
        post_action hook(em_test_spoil_type);
        ASSERT_TRUE(hook.ok());
        EXPECT_EQ(evt_post(e), EM_TOO_BIG);
        // The first post left the type at 0. It is put back so that the refusal below comes from
        // the hook firing again and not from the old damage.
        e->type = EVT_NOTIFY;
        EXPECT_EQ(evt_queue(e, &q), EM_TOO_BIG);
    }
    ioctl_free(&q);
    evt_free(e, 0);
}

} // namespace em_e2e
