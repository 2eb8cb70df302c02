// The event consumer end to end: taking and acknowledging events of every
// node through one handle, flow control, the cluster monitor's retries and
// node changes, redelivery without second copies, bad records, the
// injection points, and nodes going down and up while events flow.
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "consumer_e2e.h"
#include "em_post_action.h"
#include "qor_test_death.h"
#include "qor_test_journal.h"

namespace em_consumer_e2e {

using namespace std::chrono_literals;

evt_t *take(evt_consumer_handle_t h)
{
    evt_t *e = nullptr;
    EXPECT_EQ(evt_get_next(h, 1, 30, &e), EM_SUCCESS) << "no event within 30 s";
    return e;
}

void open_twice()
{
    evt_consumer_handle_t a, b;
    evt_get_handle(&a, CONSUMER_WEXTOR);
    evt_get_handle(&b, CONSUMER_WEXTOR);
}

TEST_F(ConsumerSim, ProgrammingErrorsStopTheProcess)
{
    evt_id_t ids[2] = {};
    ids[1].nid = 1;
    EXPECT_QOR_PANIC(evt_ack_batch(nullptr, ids, 0), "count > 0");
    EXPECT_QOR_PANIC(evt_ack_batch(nullptr, ids, 2), regex_literal("id[i].nid == id[0].nid"));
    EXPECT_QOR_PANIC(open_twice(), "evt_get_handle called emget initialization twice");
}

// Empty queue, time-out, null handle; an ack the kernel answers with
// EM_INVAL leaves the count as it was.
TEST_F(ConsumerSim, TakingAndAcknowledgingResults)
{
    evt_t *e = reinterpret_cast<evt_t *>(&e);
    evt_id_t none = {};
    EXPECT_EQ(evt_get_next(nullptr, 1, 0, &e), EM_INVAL);
    EXPECT_EQ(evt_ack(nullptr, &none), EM_INVAL);
    evt_consumer_handle_t h = open_handle();
    EXPECT_EQ(evt_get_next(h, 0, 0, &e), EM_NO_MORE_EVENTS);
    EXPECT_EQ(e, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(evt_get_next(h, 1, 2, &e), EM_NO_MORE_EVENTS);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms) << "the time-out is 2 s";
    EXPECT_EQ(e, nullptr);

    ASSERT_TRUE(post(1, "first"));
    ASSERT_TRUE(post(1, "second"));
    evt_t *a = take(h), *b = take(h);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(text_of(a), "first");
    EXPECT_EQ(text_of(b), "second");
    EXPECT_EQ(a->evt_id.nid, 1);
    EXPECT_EQ(pending(h, 1), 2);
    EXPECT_EQ(evt_ack(h, &a->evt_id), EM_SUCCESS);
    EXPECT_EQ(pending(h, 1), 1);
    EXPECT_EQ(evt_ack(h, &a->evt_id), EM_INVAL) << "acknowledged before";
    EXPECT_EQ(pending(h, 1), 1);
    EXPECT_EQ(evt_ack_batch(h, &b->evt_id, 1), EM_SUCCESS);
    EXPECT_EQ(pending(h, 1), 0);
    EXPECT_EQ(listed(1, "acked"), 2);
    evt_free(a, 0);
    evt_free(b, 0);
}

// 200 events held on node 1: the getter pauses at 106, looks again within
// 5 s once at most 100 are held, is woken at once below 100, and for good
// when flow control is switched off.
TEST_F(ConsumerSim, FlowControlPausesAndResumes)
{
    ASSERT_TRUE(c.ctl_ok("event post 1 --raw " + raw_event("flood") + " --repeat 200"));
    evt_consumer_handle_t h = open_handle();
    const std::string sleeping = "Thread for node 1 sleeping because too many events";
    const std::string woke = "Thread for node 1 waking up because too few events";
    ASSERT_TRUE(log.wait_for(sleeping)) << "the getter never paused";
    EXPECT_EQ(pending(h, 1), 106);
    EXPECT_EQ(queued(h), 106);

    auto take_and_ack = [&](int k) {
        for (int i = 0; i < k; i++) {
            evt_t *e = take(h);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(evt_ack(h, &e->evt_id), EM_SUCCESS);
            evt_free(e, 0);
        }
    };
    take_and_ack(6);
    EXPECT_EQ(pending(h, 1), 100);
    ASSERT_TRUE(log.wait_for(woke, 1, 10s)) << "at 100 the getter looks again within 5 s";
    ASSERT_TRUE(qor_test::wait_until([&] { return pending(h, 1) == 106 && log.count(sleeping) >= 2; }))
        << "paused again at 106: " << pending(h, 1);

    take_and_ack(7);
    ASSERT_TRUE(log.wait_for(woke, 2, 3s)) << "an ack below 100 wakes the getter at once";
    // At 106 the getter pauses only after it queued the event: a line after
    // the wake shows it in the pause (again every 5 s while it sleeps).
    size_t pauses = log.count(sleeping);
    ASSERT_TRUE(qor_test::wait_until([&] { return pending(h, 1) == 106 && log.count(sleeping) > pauses; }))
        << "paused a third time at 106: " << pending(h, 1);

    evt_set_no_max_threshold(h);
    ASSERT_TRUE(log.wait_for("Thread for node 1 waking up because threshold disabled", 1, 3s));
    ASSERT_TRUE(qor_test::wait_until([&] { return pending(h, 1) == 200 - 13; }))
        << "everything is fetched without flow control: " << pending(h, 1);
    EXPECT_EQ(queued(h), 200 - 13);
}

// The monitor: no node online at first, a change ioctl failing with 12 is
// retried silently and another failure is logged; a node that leaves ends
// its getter, an ack meanwhile gives EM_EIO, and when the node returns its
// new getter redelivers the event.
TEST_F(ConsumerSim, MonitorRetriesAndNodeChanges)
{
    ASSERT_TRUE(c.ctl_ok("fault ioctl SCCMD_GETCINFO --status 37 --count 1"));
    ASSERT_TRUE(c.ctl_ok("fault ioctl SCCMD_CICHANGE --status 12 --count 1"));
    ASSERT_TRUE(post(2, "before"));
    evt_consumer_handle_t h = open_handle();
    ASSERT_TRUE(log.wait_for("Waiting for cluster to form."));
    ASSERT_TRUE(log.wait_for("emlib: new cluster membership: 0xf"));
    ASSERT_TRUE(qor_test::wait_until([&] { return qor_test_journal_count(c, "^SCCMD_CICHANGE$") >= 1; }))
        << "the first change ioctl failed with 12";
    evt_t *e = take(h);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(text_of(e), "before");

    ASSERT_TRUE(c.ctl_ok("fault ioctl SCCMD_CICHANGE --status 8 --count 1"));
    ASSERT_TRUE(c.node_down(2));
    ASSERT_TRUE(log.wait_for("Stopping events thread for 2 because node is offline"));
    ASSERT_TRUE(log.wait_for("emlib: new cluster membership: 0xb"));
    ASSERT_TRUE(log.wait_for("Error from SCCMD_CICHANGE ioctl: -1, 5"));
    EXPECT_EQ(log.count("Error from SCCMD_CICHANGE"), 1u) << "status 12 is retried without a line";
    EXPECT_GE(qor_test_journal_count(c, "^SCCMD_CICHANGE$"), 3)
        << "failed (12), answered at the change, failed (8)";

    EXPECT_EQ(evt_ack(h, &e->evt_id), EM_EIO) << "the node is down: nothing was acknowledged";
    EXPECT_EQ(pending(h, 2), 0) << "the id is given back";

    std::string rst = "Calling EMCMD_RSTEVT ioctl with (0, " + std::to_string(getpid()) + ")";
    ASSERT_TRUE(log.wait_for(rst, 4));
    ASSERT_TRUE(c.node_up(2));
    ASSERT_TRUE(log.wait_for("emlib: new cluster membership: 0xf", 2));
    ASSERT_TRUE(log.wait_for(rst, 5)) << "the returning node's getter redelivers";
    evt_t *again = take(h);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(text_of(again), "before");
    EXPECT_EQ(again->evt_id.id, e->evt_id.id);
    EXPECT_EQ(again->evt_id.eincn, e->evt_id.eincn);
    EXPECT_EQ(evt_ack(h, &again->evt_id), EM_SUCCESS);
    EXPECT_EQ(listed(2, "acked"), 1);
    evt_free(e, 0);
    evt_free(again, 0);
}

// The seconds of the simulator's journal entries whose name matches name_re.
std::vector<double> journal_times(const qorsim::SimCluster &c, const std::string &name_re)
{
    std::string j = c.ctl("journal --name '" + name_re + "'");
    std::vector<double> t;
    for (size_t at = j.find("\"t\":"); at != std::string::npos; at = j.find("\"t\":", at + 1))
        t.push_back(strtod(j.c_str() + at + 4, nullptr));
    return t;
}

// A change ioctl that fails because the device is gone is asked again after
// a growing wait, and its line is logged once for the repeated failure.
TEST_F(ConsumerSim, MonitorBacksOffWhileTheDeviceIsGone)
{
    evt_consumer_handle_t h = open_handle();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(log.wait_for("emlib: new cluster membership: 0xf"));
    // The failures come at the first change request or at the one after the
    // node leaves, whichever is asked first.
    ASSERT_TRUE(c.ctl_ok("fault ioctl SCCMD_CICHANGE --errno 19 --count 6"));
    ASSERT_TRUE(c.node_down(3));
    ASSERT_TRUE(log.wait_for("emlib: new cluster membership: 0x7"));
    ASSERT_TRUE(qor_test::wait_until([&] { return qor_test_journal_count(c, "^fault fired$") >= 6; }))
        << "the six failures were asked";
    ASSERT_TRUE(c.node_up(3));
    ASSERT_TRUE(log.wait_for("emlib: new cluster membership: 0xf", 2)) << "the monitor follows changes again";
    EXPECT_EQ(log.count("Error from SCCMD_CICHANGE ioctl: -1, 19"), 1u);
    std::vector<double> t = journal_times(c, "^fault fired$");
    ASSERT_EQ(t.size(), 6u);
    EXPECT_GE(t.back() - t.front(), 0.3) << "waits of 10, 20, 40, 80 and 160 ms between the six";
}

// Events the program holds come back from the kernel after a redelivery;
// they are not queued a second time and the count stays exact.
TEST_F(ConsumerSim, HeldEventsAreNotQueuedTwice)
{
    for (const char *t : {"a", "b", "c"})
        ASSERT_TRUE(post(1, t));
    evt_consumer_handle_t h = open_handle();
    std::vector<evt_t *> held;
    for (int i = 0; i < 3; i++)
        held.push_back(take(h));
    ASSERT_NE(held[2], nullptr);
    EXPECT_EQ(pending(h, 1), 3);
    ASSERT_TRUE(c.node_down(1));
    ASSERT_TRUE(c.node_up(1));
    ASSERT_TRUE(qor_test::wait_until([&] { return listed(1, "unacked") == 3; }))
        << "the kernel sends them again";
    ASSERT_TRUE(post(1, "after"));
    evt_t *after = take(h);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(text_of(after), "after") << "no second copy of a held event";
    evt_t *e = nullptr;
    EXPECT_EQ(evt_get_next(h, 0, 0, &e), EM_NO_MORE_EVENTS);
    EXPECT_EQ(pending(h, 1), 4);

    evt_id_t ids[3] = {held[0]->evt_id, held[1]->evt_id, held[2]->evt_id};
    EXPECT_EQ(evt_ack_batch(h, ids, 3), EM_SUCCESS);
    EXPECT_EQ(evt_ack(h, &after->evt_id), EM_SUCCESS);
    EXPECT_EQ(pending(h, 1), 0);
    EXPECT_EQ(listed(1, "acked"), 4);
    for (evt_t *x : held)
        evt_free(x, 0);
    evt_free(after, 0);
}

// A delivered record that is no sane event is logged and acknowledged.
TEST_F(ConsumerSim, BadRecordIsAcknowledgedNotQueued)
{
    ASSERT_TRUE(post(3, "bad", 9));
    ASSERT_TRUE(post(3, "good"));
    evt_consumer_handle_t h = open_handle();
    evt_t *e = take(h);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(text_of(e), "good");
    EXPECT_TRUE(log.wait_for("emlib: bad event record from node 3"));
    EXPECT_EQ(listed(3, "acked"), 1);
    EXPECT_EQ(pending(h, 3), 1);
    evt_free(e, 0);
}

evt_t seen_event;
evt_id_t seen_id;

unsigned int record_event(void *context, qor_inj_t *, inj_action_t *)
{
    memcpy(&seen_event, context, sizeof seen_event);
    return 0;
}

unsigned int record_id(void *context, qor_inj_t *, inj_action_t *)
{
    memcpy(&seen_id, context, sizeof seen_id);
    return 0;
}

TEST_F(ConsumerSim, DeliveryAndAckPointsSeeEventAndId)
{
    ASSERT_TRUE(post(2, "watched"));
    evt_consumer_handle_t h = open_handle();
    evt_t *e = nullptr;
    {
        em_e2e::post_action at(record_event, &evtinj_deliver_point_id);
        ASSERT_TRUE(at.ok());
        e = take(h);
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(memcmp(&seen_event, e, sizeof seen_event), 0) << "the delivery point gets the event";
    {
        em_e2e::post_action at(record_id, &evtinj_ack_point_id);
        ASSERT_TRUE(at.ok());
        EXPECT_EQ(evt_ack(h, &e->evt_id), EM_SUCCESS);
    }
    EXPECT_EQ(memcmp(&seen_id, &e->evt_id, sizeof seen_id), 0) << "the ack point gets the id";
    evt_free(e, 0);
}

// Nodes 1 to 3 post in rounds while one consumer takes and acknowledges in
// batches;
// between rounds nodes go down and up, one at a time and two together,
// with flow control on and then off.  Every event ends acknowledged, and
// none reaches the program after an ack of it returned 0.
TEST_F(ConsumerSim, KillAndRestart)
{
    evt_consumer_handle_t h = open_handle();
    using key = std::tuple<int, qor_u32, qor_time_t>;
    std::mutex m;
    std::set<key> acked;
    std::vector<key> late;
    std::map<int, int> odd_results;
    std::atomic<bool> stop{false}, drain{false};
    // Takes what is there (up to 150 events), then acknowledges it per node
    // in one batch each, so that a node's getter reaches its limit.
    auto ack_node = [&](std::vector<evt_t *> &got, int n) {
        std::vector<evt_id_t> ids;
        for (evt_t *e : got)
            if (e->evt_id.nid == n)
                ids.push_back(e->evt_id);
        if (ids.empty())
            return;
        int r = evt_ack_batch(h, ids.data(), static_cast<int>(ids.size()));
        std::lock_guard<std::mutex> g(m);
        for (const evt_id_t &id : ids)
            if (r == EM_SUCCESS)
                acked.insert(key{id.nid, id.id, id.eincn});
        if (r != EM_SUCCESS && r != EM_EIO)
            odd_results[r]++;
    };
    // The consumer takes events only while drain is set; a batch runs
    // under `busy`, so that once drain is cleared and busy taken, it takes
    // nothing more.
    std::mutex busy;
    std::thread consumer([&] {
        while (!stop.load()) {
            std::vector<evt_t *> got;
            {
                std::lock_guard<std::mutex> b(busy);
                evt_t *e = nullptr;
                while (drain.load() && got.size() < 150 && evt_get_next(h, 0, 0, &e) == EM_SUCCESS)
                    got.push_back(e);
                {
                    std::lock_guard<std::mutex> g(m);
                    for (evt_t *x : got)
                        if (acked.count(key{x->evt_id.nid, x->evt_id.id, x->evt_id.eincn}))
                            late.push_back(key{x->evt_id.nid, x->evt_id.id, x->evt_id.eincn});
                }
                for (int n = 0; n < EM_MAX_NODES; n++)
                    ack_node(got, n);
                for (evt_t *x : got)
                    evt_free(x, 0);
            }
            if (got.empty())
                std::this_thread::sleep_for(1ms);
        }
    });

    int posted = 0;
    {
        struct joiner {
            std::atomic<bool> &stop;
            std::thread &t;
            ~joiner()
            {
                stop = true;
                t.join();
            }
        } join_consumer{stop, consumer};

        struct round {
            cluster_t down;
            bool flow_control;
        } rounds[] = {{0, true}, {0x2, true}, {0xC, true}, {0x8, false}, {0x6, false}, {0xE, false}};
        // Each round: the nodes post while the consumer takes nothing, so their
        // getters fill the queue (to 106 each with flow control); the nodes go
        // down and up with their events queued or held; then the consumer
        // drains everything.
        const int per_node = 150;
        auto all_acked = [&] {
            return listed(1, "acked") == posted && listed(2, "acked") == posted &&
                   listed(3, "acked") == posted;
        };
        for (const round &r : rounds) {
            if (!r.flow_control)
                evt_set_no_max_threshold(h);
            for (int n = 1; n <= 3; n++)
                ASSERT_TRUE(c.ctl_ok("event post " + std::to_string(n) + " --raw " + raw_event("round") +
                                     " --repeat " + std::to_string(per_node)));
            posted += per_node;
            int full = r.flow_control ? 106 : per_node;
            ASSERT_TRUE(qor_test::wait_until([&] {
                return pending(h, 1) == full && pending(h, 2) == full && pending(h, 3) == full;
            })) << "queued before the round's changes: "
                << pending(h, 1) << ", " << pending(h, 2) << ", " << pending(h, 3)
                << "; node 1 in the kernel: " << listed(1, "queued") << " queued, " << listed(1, "unacked")
                << " unacked";
            // The monitor follows the online mask only: it must see the nodes
            // gone before they return, or their getters are not started again.
            char gone[64];
            snprintf(gone, sizeof gone, "emlib: new cluster membership: 0x%x\n", 0xFu & ~r.down);
            size_t seen = log.count(gone);
            // A returned node's new getter starts, or waits for the old one
            // (paused, it missed the restart) to end at its next pause: the
            // drain begins once it did either, so that the handover is within
            // the round.
            auto new_getters = [&](int n) {
                return log.count("Starting events thread for " + std::to_string(n) + " ") +
                       log.count("Waiting for old event thread for node " + std::to_string(n) + " to exit.");
            };
            std::map<int, size_t> getters;
            for (int n = 1; n <= 3; n++)
                getters[n] = new_getters(n);
            for (int n = 1; n <= 3; n++)
                if (r.down & (1u << n)) {
                    ASSERT_TRUE(c.node_down(n));
                }
            if (r.down != 0) {
                ASSERT_TRUE(log.wait_for(gone, seen + 1))
                    << "the monitor never saw the nodes leave: " << gone;
            }
            for (int n = 1; n <= 3; n++)
                if (r.down & (1u << n)) {
                    ASSERT_TRUE(c.node_up(n));
                }
            for (int n = 1; n <= 3; n++)
                if (r.down & (1u << n)) {
                    ASSERT_TRUE(qor_test::wait_until([&] { return new_getters(n) > getters[n]; }))
                        << "no new getter for node " << n;
                }
            drain = true;
            ASSERT_TRUE(qor_test::wait_until(all_acked, 60s))
                << "acknowledged: " << listed(1, "acked") << ", " << listed(2, "acked") << ", "
                << listed(3, "acked") << " of " << posted << " each";
            drain = false;
            std::lock_guard<std::mutex> quiet(busy);
        }
    }
    EXPECT_TRUE(late.empty()) << late.size() << " events came after their ack returned 0";
    EXPECT_TRUE(odd_results.empty()) << "an ack returned "
                                     << (odd_results.empty() ? 0 : odd_results.begin()->first);
    for (int n = 1; n <= 3; n++)
        EXPECT_EQ(pending(h, n), 0) << "node " << n;
    EXPECT_EQ(acked.size(), static_cast<size_t>(3 * posted));
}

} // namespace em_consumer_e2e
