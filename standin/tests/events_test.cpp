/* The event manager: posts, per-node delivery to consumer identities,
 * acknowledgement and redelivery. */
#include <thread>

#include "helpers.h"
#include "qorsim/em.h"

using namespace qst;
using qorsim::SimCluster;

namespace {

constexpr int wextor = 2;

/* An event whose payload carries a sequence number. */
std::vector<uint8_t> event(int type, uint32_t seq, uint32_t len = 56)
{
    std::vector<uint8_t> e(len, 0);
    auto *h = reinterpret_cast<qorsim_evt_t *>(e.data());
    h->type = type;
    h->severity = 5;
    h->evt_class = 2;
    h->ordering = 3;
    h->total_len = len;
    if (len >= 52)
        memcpy(e.data() + 48, &seq, 4);
    return e;
}

int post(int node, const std::vector<uint8_t> &e)
{
    auto b = iobuf(cmd::EMCMD_POST, sizeof(qorsim_evt_post_t), static_cast<uint8_t>(node));
    memcpy(b.data() + QORSIM_POST_EVT_OFF, e.data(),
           std::min<size_t>(e.size(), b.size() - QORSIM_POST_EVT_OFF));
    if (issue(b) != 0)
        return -static_cast<int>(hdr(b)->io_status);
    return reinterpret_cast<qorsim_evt_post_t *>(b.data())->err;
}

struct fetched {
    int rc = 0; /* 0, or the io_status of a failed ioctl */
    int err = -1;
    qorsim_evt_t e{};
    uint32_t seq = 0;
};

fetched next(int node, int cid, int ticks, int32_t pid = static_cast<int32_t>(getpid()))
{
    auto b = iobuf(cmd::EMCMD_NEXTEVT, sizeof(qorsim_nextevt_t), static_cast<uint8_t>(node));
    auto *n = reinterpret_cast<qorsim_nextevt_t *>(b.data());
    n->c_pid = pid;
    n->c_id = cid;
    n->blocking = ticks > 0;
    n->num_ticks = ticks;
    fetched f;
    if (issue(b) != 0) {
        f.rc = static_cast<int>(hdr(b)->io_status);
        return f;
    }
    f.err = reinterpret_cast<qorsim_nextevt_t *>(b.data())->err;
    if (f.err == 0) {
        memcpy(&f.e, b.data() + QORSIM_NEXTEVT_EVT_OFF, sizeof(f.e));
        memcpy(&f.seq, b.data() + QORSIM_NEXTEVT_EVT_OFF + 48, 4);
    }
    return f;
}

int ack(int node, int cid, const std::vector<qorsim_evt_id_t> &ids)
{
    auto b = iobuf(cmd::EMCMD_ACKEVT, static_cast<uint32_t>(sizeof(qorsim_ackevt_t) + 16 * ids.size()),
                   static_cast<uint8_t>(node));
    auto *a = reinterpret_cast<qorsim_ackevt_t *>(b.data());
    a->c_id = cid;
    a->cnt = static_cast<int32_t>(ids.size());
    memcpy(b.data() + sizeof(qorsim_ackevt_t), ids.data(), 16 * ids.size());
    if (issue(b) != 0)
        return -1;
    return reinterpret_cast<qorsim_ackevt_t *>(b.data())->err;
}

int redeliver(int node, int cid, int32_t pid = static_cast<int32_t>(getpid()))
{
    auto b = iobuf(cmd::EMCMD_RSTEVT, sizeof(qorsim_rstevt_t), static_cast<uint8_t>(node));
    auto *r = reinterpret_cast<qorsim_rstevt_t *>(b.data());
    r->c_pid = pid;
    r->c_id = cid;
    return issue(b);
}

uint64_t eincn(int node)
{
    auto b = iobuf(cmd::EMCMD_GETINCN, sizeof(qorsim_getincn_t), static_cast<uint8_t>(node));
    return issue(b) == 0 ? reinterpret_cast<qorsim_getincn_t *>(b.data())->eincn : 0;
}

/* Posts on three nodes, one consumer per node: every event arrives once,
 * in its node's order, named by its node, id and incarnation. */
TEST(Events, EveryEventOnceInPerNodeOrder)
{
    SimCluster c({.nodes = 0x7, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    constexpr uint32_t per_node = 40;
    /* Posts from three threads, interleaved, each to its own node. */
    std::vector<std::thread> posters;
    for (int n = 0; n < 3; n++)
        posters.emplace_back([n] {
            for (uint32_t i = 0; i < per_node; i++)
                EXPECT_EQ(post(n, event(100 + n, i)), 0);
        });
    for (auto &t : posters)
        t.join();
    std::vector<std::thread> consumers;
    for (int n = 0; n < 3; n++)
        consumers.emplace_back([n] {
            uint64_t inc = eincn(n);
            EXPECT_NE(inc, 0u);
            EXPECT_EQ(redeliver(n, wextor), 0);
            for (uint32_t i = 0; i < per_node; i++) {
                fetched f = next(n, wextor, 0);
                ASSERT_EQ(f.err, 0) << "node " << n << " event " << i;
                EXPECT_EQ(f.seq, i);
                EXPECT_EQ(f.e.type, 100 + n);
                EXPECT_EQ(f.e.evt_id.nid, n);
                EXPECT_EQ(f.e.evt_id.id, i + 1);
                EXPECT_EQ(f.e.evt_id.eincn, inc);
                EXPECT_NE(f.e.evt_time, 0u);
                EXPECT_EQ(ack(n, wextor, {f.e.evt_id}), 0);
            }
            EXPECT_EQ(next(n, wextor, 0).err, QORSIM_EM_NO_MORE_EVENTS);
        });
    for (auto &t : consumers)
        t.join();
    /* Every event went to FILTER and HALVEX as well, still queued there. */
    EXPECT_EQ(next(1, 1, 0).seq, 0u);
    close_dev();
}

/* A parked fetch returns at the post; a node going down fails it at once. */
TEST(Events, ParkedFetchWakesAtPostAndFailsAtNodeDown)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    fetched got;
    std::thread t([&] { got = next(1, wextor, 3000); });
    ASSERT_TRUE(c.wait("parked 1"));
    EXPECT_EQ(post(1, event(7, 42)), 0);
    t.join();
    EXPECT_EQ(got.err, 0);
    EXPECT_EQ(got.seq, 42u);

    EXPECT_EQ(next(1, wextor, 1).err, QORSIM_EM_NO_MORE_EVENTS); /* 10 ms, then nothing */

    std::thread d([&] { got = next(1, wextor, 3000); });
    ASSERT_TRUE(c.wait("parked 1"));
    ASSERT_TRUE(c.node_down(1));
    d.join();
    EXPECT_EQ(got.rc, 37);
    EXPECT_EQ(next(1, wextor, 0).rc, 37);
    close_dev();
}

/* Unacknowledged events come back after a redeliver, a new consumer pid and
 * a node's down and up; a bad id in an acknowledgement gives EM_INVAL and
 * the good ids are still acknowledged. */
TEST(Events, UnacknowledgedEventsAreDeliveredAgain)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    for (uint32_t i = 0; i < 4; i++)
        ASSERT_EQ(post(1, event(9, i)), 0);
    auto take = [](int32_t pid, uint32_t expect_first, int count) {
        std::vector<qorsim_evt_id_t> ids;
        for (int i = 0; i < count; i++) {
            fetched f = next(1, wextor, 0, pid);
            EXPECT_EQ(f.err, 0);
            EXPECT_EQ(f.seq, expect_first + i);
            ids.push_back(f.e.evt_id);
        }
        return ids;
    };
    int32_t me = static_cast<int32_t>(getpid());
    std::vector<qorsim_evt_id_t> first = take(me, 0, 3);
    ASSERT_EQ(redeliver(1, wextor), 0);
    std::vector<qorsim_evt_id_t> again = take(me, 0, 3); /* the same three, in order */
    EXPECT_EQ(again[0].id, first[0].id);

    qorsim_evt_id_t bogus = first[0];
    bogus.eincn ^= 1; /* the same id of another incarnation */
    EXPECT_EQ(ack(1, wextor, {first[0], bogus}), QORSIM_EM_INVAL);
    EXPECT_EQ(ack(1, wextor, {first[0]}), QORSIM_EM_INVAL); /* it was acknowledged by the call before */

    /* A new consumer pid gets the unacknowledged ones again. */
    std::vector<qorsim_evt_id_t> other = take(me + 1, 1, 3);
    EXPECT_EQ(other[0].id, first[1].id);

    ASSERT_TRUE(c.node_down(1));
    ASSERT_TRUE(c.node_up(1));
    std::vector<qorsim_evt_id_t> back = take(me + 1, 1, 3);
    EXPECT_EQ(ack(1, wextor, back), 0);
    EXPECT_EQ(next(1, wextor, 0, me + 1).err, QORSIM_EM_NO_MORE_EVENTS);

    /* A new incarnation numbers its events from 1 again. */
    ASSERT_EQ(post(1, event(9, 9)), 0);
    fetched f = next(1, wextor, 0, me + 1);
    EXPECT_EQ(f.e.evt_id.id, 1u);
    EXPECT_NE(f.e.evt_id.eincn, first[0].eincn);
    EXPECT_EQ(f.e.evt_id.eincn, eincn(1));
    close_dev();
}

/* An ack of a delivered event that waits for redelivery (after a redeliver,
 * a node down or a new pid) acknowledges it and takes it off the queue; an
 * event never delivered is still unknown to an ack. */
TEST(Events, AckOfAnEventAwaitingRedeliveryTakesIt)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    int32_t me = static_cast<int32_t>(getpid());
    for (uint32_t i = 0; i < 6; i++)
        ASSERT_EQ(post(1, event(9, i)), 0);
    std::vector<qorsim_evt_id_t> ids;
    for (int i = 0; i < 5; i++)
        ids.push_back(next(1, wextor, 0, me).e.evt_id);

    ASSERT_EQ(redeliver(1, wextor), 0);
    EXPECT_EQ(ack(1, wextor, {ids[0]}), 0) << "single ack after a redeliver";
    ASSERT_TRUE(c.node_down(1));
    ASSERT_TRUE(c.node_up(1));
    EXPECT_EQ(ack(1, wextor, {ids[1], ids[2]}), 0) << "batched ack after a node down";
    EXPECT_EQ(next(1, wextor, 0, me + 1).seq, 3u) << "a new pid gets the rest again";
    EXPECT_EQ(ack(1, wextor, {ids[4]}), 0) << "ack after a new pid";

    qorsim_evt_id_t never = ids[4];
    never.id += 1; /* posted, never delivered */
    EXPECT_EQ(ack(1, wextor, {never}), QORSIM_EM_INVAL);
    fetched f = next(1, wextor, 0, me + 1);
    EXPECT_EQ(f.seq, 5u) << "acknowledged events never come back";
    EXPECT_EQ(ack(1, wextor, {ids[3], f.e.evt_id}), 0);
    EXPECT_EQ(next(1, wextor, 0, me + 1).err, QORSIM_EM_NO_MORE_EVENTS);
    close_dev();
}

/* A table of posts → err; a batch judges each event alone. */
TEST(Events, PostChecksAndBatches)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    struct row {
        int type;
        uint32_t len;
        int err;
    } rows[] = {{1, 48, 0}, {1048, 768, 0}, {0, 56, 2}, {1049, 56, 2}, {5, 47, 2}, {5, 769, 3}};
    for (const row &r : rows) {
        std::vector<uint8_t> e = event(r.type, 0, r.len < 48 ? 48 : r.len);
        reinterpret_cast<qorsim_evt_t *>(e.data())->total_len = r.len;
        EXPECT_EQ(post(0, e), r.err) << r.type << "/" << r.len;
    }
    ASSERT_EQ(redeliver(0, wextor), 0);
    EXPECT_EQ(next(0, wextor, 0).e.type, 1);
    EXPECT_EQ(next(0, wextor, 0).e.type, 1048);
    EXPECT_EQ(next(0, wextor, 0).err, QORSIM_EM_NO_MORE_EVENTS);

    std::vector<uint8_t> batch;
    for (auto [type, seq] : {std::pair{20, 1u}, {0, 2u}, {21, 3u}}) {
        std::vector<uint8_t> e = event(type, seq);
        batch.insert(batch.end(), e.begin(), e.end());
    }
    auto b = iobuf(cmd::EMCMD_POST_BATCHED, 4096, 1);
    memcpy(b.data() + QORSIM_POST_EVT_OFF, batch.data(), batch.size());
    hdr(b)->io_len = static_cast<uint32_t>(QORSIM_POST_EVT_OFF + batch.size());
    ASSERT_EQ(issue(b), 0);
    EXPECT_EQ(reinterpret_cast<qorsim_evt_post_t *>(b.data())->err, QORSIM_EM_INVAL);
    EXPECT_EQ(next(1, wextor, 0).seq, 1u);
    EXPECT_EQ(next(1, wextor, 0).seq, 3u);

    ASSERT_TRUE(c.ctl_ok("fault em post --result EM_BUSY --node 1 --count 1"));
    EXPECT_EQ(post(1, event(5, 0)), QORSIM_EM_BUSY);
    EXPECT_EQ(post(1, event(5, 0)), 0);
    ASSERT_TRUE(c.ctl_ok("fault em fetch --node 1 --fail 37 --count 1"));
    EXPECT_EQ(next(1, wextor, 0).rc, 37);
    EXPECT_EQ(next(1, wextor, 0).err, 0);
    close_dev();
}

/* Kernel-posted events from the control interface, the listing and the
 * wait on an acknowledgement. */
TEST(Events, ControlPostsListsAndWaits)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    std::vector<uint8_t> e = event(333, 77);
    std::string hex;
    for (uint8_t b : e) {
        char x[3];
        snprintf(x, sizeof(x), "%02x", b);
        hex += x;
    }
    std::string a = c.ctl("event post 1 --raw " + hex + " --repeat 2");
    EXPECT_NE(a.find("\"ids\":[1,2]"), std::string::npos) << a;
    EXPECT_FALSE(c.ctl_ok("event post 1 --raw 0011"));
    fetched f = next(1, wextor, 0);
    ASSERT_EQ(f.err, 0);
    EXPECT_EQ(f.e.type, 333);
    EXPECT_EQ(f.seq, 77u);
    ASSERT_EQ(ack(1, wextor, {f.e.evt_id}), 0);
    EXPECT_TRUE(c.wait("event 1 --consumer 2 --acked 1"));
    std::string list = c.ctl("event list 1 --consumer 2");
    EXPECT_NE(list.find("\"id\":1,"), std::string::npos);
    EXPECT_NE(list.find("\"state\":\"acked\""), std::string::npos);
    EXPECT_NE(list.find("\"state\":\"queued\""), std::string::npos);
    EXPECT_EQ(list.find("\"data\""), std::string::npos);
    /* --data: the payload as text, other bytes as \xNN (JSON-escaped). */
    std::string with_data = c.ctl("event list 1 --data");
    std::string nul7;
    for (int i = 0; i < 7; i++)
        nul7 += "\\\\x00";
    EXPECT_NE(with_data.find("\"data\":\"M" + nul7 + "\""), std::string::npos) << with_data;
    ASSERT_TRUE(c.ctl_ok("node reset 1 --cold"));
    EXPECT_EQ(c.ctl("event list 1"), "{\"ok\":true,\"events\":[]}");
    close_dev();
}

} // namespace
