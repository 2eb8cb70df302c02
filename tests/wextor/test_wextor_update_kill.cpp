// Two hundred seeded kill moments under four clients, diskless: the server is killed
// (SIGKILL) while updates are in flight and started again; it goes on from
// the kernels with at least every acknowledged update, and each record is
// the last acknowledged value of its client or the one in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qor_mcall.h"
#include "qor_status.h"
#include "qor_test_wait.h"
#include "toc_walk.h"
#include "wextor_calls.h"
#include "wextor_mcall_update.h"
#include "wextor_proc.h"
#include "wextor_update_support.h"

using namespace std::chrono_literals;
using wx_test::WextorProc;

namespace {

// Each client has at most one request outstanding, so this number is also how far the recovered
// generation may run ahead of the acknowledged count.
constexpr int clients = 4;
constexpr int kill_moments = 200;

// While a round runs, only the client's own thread touches its entry. The main thread uses it
// after the join, so no lock is needed.
struct Client {
    uint32_t id;
    uint32_t acked = 0;     // last acknowledged value
    // Set before the send and cleared only on success, so a kill leaves the undecided value here
    // for the check after the restart.
    uint32_t in_flight = 0; // value sent without an answer (0: none)
};

status_t send_value(uint32_t id, uint32_t value)
{
    std::vector<uint8_t> u = wx_test::fake_update(id, 8);
    // The value goes 8 bytes into the record's data, past the update marker and the record header.
    // read_toc takes it from the same place.
    memcpy(u.data() + sizeof(mcts_updatetoc_marker_t) + TM_SIZE + 8, &value, sizeof value);
    auto *h = static_cast<mcall_t *>(mcall_alloc(524, sizeof(mcts_updatetoc_t) + u.size()));
    auto *r = reinterpret_cast<mcts_updatetoc_t *>(h);
    r->tsut_markers_length = static_cast<qor_u32>(u.size());
    memcpy(r->tsut_markers, u.data(), u.size());
    status_t s = qorcall(&h);
    mcall_free(h);
    return s;
}

// Generation and FAKE record values of the image that call 523 gives; false while not served.
bool read_toc(uint32_t *gen, std::map<uint32_t, uint32_t> *values)
{
    auto *h = static_cast<mcall_t *>(mcall_alloc(523, sizeof(mcall_t)));
    // A shorter reply would not hold the whole TOC header that is read below.
    bool ok = qorcall(&h) == TE_PASS && h->mc_size >= sizeof(mcts_getmarkers_t);
    if (ok) {
        const auto *m = reinterpret_cast<const mcts_getmarkers_t *>(h);
        const auto *img = reinterpret_cast<const uint8_t *>(&m->tsgm_toc_header);
        toc_marker_walk_t w;
        // mc_size counts from the start of the call, so what precedes the header is subtracted to
        // bound the walk.
        ok = toc_image_walk_init(&w, img, h->mc_size - offsetof(mcts_getmarkers_t, tsgm_toc_header)) ==
             TOC_WALK_OK;
        toc_header_t th;
        memcpy(&th, img, sizeof th);
        *gen = th.th_generation;
        // The caller polls with the same map, so entries of an earlier try must go.
        values->clear();
        toc_marker_ref_t ref;
        while (ok && toc_marker_next(&w, &ref) == TOC_WALK_OK)
            if (ref.type == FAKE_TYPE && ref.len >= 12) {
                // The id fills bytes 0 to 3 and the value bytes 8 to 11, hence the minimum length
                // of 12.
                uint32_t id, v;
                memcpy(&id, ref.data, 4);
                memcpy(&v, ref.data + 8, 4);
                (*values)[id] = v;
            }
    }
    mcall_free(h);
    return ok;
}

TEST(WextorKill, AcknowledgedUpdatesSurviveEveryKill)
{
    qorsim::SimCluster c{{.nodes = 0x3}};
    ASSERT_TRUE(c.start());
    auto start = [&] {
        return std::make_unique<WextorProc>(c, 0, WX_TEST_WEXTOR, c.state_dir() + "/wextor0.out");
    };
    auto w = start();
    ASSERT_TRUE(c.wait("name TSMCALL", 20s)) << w->output();
    setenv("QOR_DEVICE", c.device(1).c_str(), 1);
    ASSERT_EQ(qoropen_sys(0), TE_PASS);
    auto *h = static_cast<mcall_t *>(mcall_alloc(525, sizeof(mcts_wipe_t)));
    // The wipe puts the generation at 0, and each update adds one, so generations can be compared
    // with counts of acknowledgements.
    ASSERT_EQ(qorcall(&h), TE_PASS);
    mcall_free(h);

    std::mt19937 seed(3601);
    std::vector<Client> cs(clients);
    for (int i = 0; i < clients; i++)
        cs[static_cast<size_t>(i)].id = static_cast<uint32_t>(100 + i);
    uint64_t acked_total = 0;
    uint32_t next_value = 1;
    for (int round = 0; round < kill_moments; round++) {
        SCOPED_TRACE("kill moment " + std::to_string(round));
        // Kills after 10 to 69 further acknowledgements: with 100 so far and a remainder of 25, at
        // 135.
        const uint64_t kill_after = acked_total + 10 + seed() % 60;
        std::atomic<uint64_t> acks{acked_total};
        std::atomic<bool> stop{false};
        std::vector<std::thread> ts;
        std::vector<uint32_t> base(clients);
        for (int i = 0; i < clients; i++) {
            // Each client gets its own span of values per round: client 2 starts at 200001 in
            // round 0 and at 600001 in round 1. A stale value thus cannot pass for a newer one,
            // and 0 stays free to mean none.
            base[static_cast<size_t>(i)] = next_value + static_cast<uint32_t>(i) * 100000u;
            ts.emplace_back([&, i] {
                (void)qoropen_sys(0);
                Client &cl = cs[static_cast<size_t>(i)];
                for (uint32_t v = base[static_cast<size_t>(i)]; !stop; v++) {
                    cl.in_flight = v;
                    if (send_value(cl.id, v) != TE_PASS)
                        return; // the server is gone
                    cl.acked = v;
                    cl.in_flight = 0;
                    acks++;
                }
            });
        }
        ASSERT_TRUE(qor_test::wait_until([&] { return acks.load() >= kill_after; }, 30s)) << w->output();
        // The kill comes before the stop flag, or the clients could finish their calls and leave
        // nothing in flight.
        w.reset(); // SIGKILL with updates in flight
        stop = true;
        for (std::thread &t : ts)
            t.join();
        // Read after the joins, since acknowledgements can still arrive between the threshold and
        // the kill.
        acked_total = acks.load();
        next_value += clients * 100000u;
        w = start();
        uint32_t gen = 0;
        std::map<uint32_t, uint32_t> values;
        ASSERT_TRUE(qor_test::wait_until([&] { return read_toc(&gen, &values); }, 30s)) << w->output();
        // With 135 acknowledged, 135 to 139 is accepted: each of the four clients may have had one
        // update applied but not answered.
        EXPECT_GE(gen, acked_total) << "every acknowledged update is kept";
        EXPECT_LE(gen, acked_total + clients);
        for (Client &cl : cs) {
            auto it = values.find(cl.id);
            // A missing record counts as 0, which matches a client that never had an
            // acknowledgement.
            uint32_t have = it != values.end() ? it->second : 0;
            EXPECT_TRUE(have == cl.acked || (cl.in_flight != 0 && have == cl.in_flight))
                << "client " << cl.id << " has " << have << ", acknowledged " << cl.acked << ", in flight "
                << cl.in_flight;
            // The surviving value becomes the baseline, because an unanswered update may have
            // landed and the client may get no acknowledgement next round.
            cl.acked = have;
            cl.in_flight = 0;
        }
        // Unanswered updates that landed also advanced the generation, so the next round counts
        // from it.
        acked_total = gen;
    }
}

} // namespace
