// The event consumer of the roles that hold a consumer identity.
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "consumer.h"
#include "qorsim/ioctl_names.h"
#include "svcd.h"

namespace qorsim::svcd {

namespace {

// Runs one detached consume() thread per generation, which starts a detached getter() thread for
// each online node not yet in serving_. A getter resets its node's event stream, then loops over
// fetch, keep_ and acknowledge. Threads are never joined: each compares the generation number it
// was started with to gen_ and leaves when they differ, so the object has to outlive them.
// nodes_mu_ guards serving_, which consume() and the getters share.
constexpr int fetch_ticks = 100; /* 1 s: a stopped consumer notices soon */

} // namespace

void event_consumer::start()
{
    uint64_t gen = ++gen_;
    {
        // gen_ is raised before the mask is cleared, so a getter of the old generation that ends
        // later fails the test in done() and cannot clear a bit of the new one.
        std::lock_guard<std::mutex> g(nodes_mu_);
        serving_ = 0;
    }
    std::thread([this, gen] { consume(gen); }).detach();
}

/* Starts a getter for each node that comes online, as long as this
 * generation of the role holds the name. */
void event_consumer::consume(uint64_t gen)
{
    std::vector<uint8_t> b;
    if (ioctl_to(cmd::SCCMD_GETCINFO, b, sizeof(qorsim_cichange_t), QORSIM_NODE_ANY) != 0)
        return;
    for (;;) {
        auto *cc = reinterpret_cast<qorsim_cichange_t *>(b.data());
        uint16_t online = cc->cc_cur.cs_online;
        if (gen != gen_ || ctx().fatal)
            return;
        // Bit n stands for node n: with online 0x5 and serving_ 0x1 only node 2 gets a getter, and
        // serving_ becomes 0x5.
        for (int n = 0; n < QORSIM_MAX_NODES; n++) {
            if (!((online >> n) & 1))
                continue;
            std::lock_guard<std::mutex> g(nodes_mu_);
            if ((serving_ >> n) & 1)
                continue;
            serving_ |= static_cast<uint16_t>(1u << n);
            std::thread([this, gen, n] { getter(gen, n); }).detach();
        }
        /* Waits for the next membership change. */
        std::vector<uint8_t> keep(b);
        auto *h = reinterpret_cast<qorsim_iohdr_t *>(keep.data());
        h->io_cmd = cmd::SCCMD_CICHANGE;
        h->io_total = h->io_len = sizeof(qorsim_cichange_t);
        h->io_status = 2;
        h->io_node = QORSIM_NODE_ANY;
        b = keep;
        if (issue(b) != 0)
            return;
    }
}

void event_consumer::getter(uint64_t gen, int node)
{
    std::vector<uint8_t> b;
    auto done = [&] {
        std::lock_guard<std::mutex> g(nodes_mu_);
        if (gen == gen_)
            serving_ &= static_cast<uint16_t>(~(1u << node));
    };
    // On failure the node's bit is cleared, so a later pass of consume() can try it again.
    if (ioctl_to(cmd::EMCMD_RSTEVT, b, sizeof(qorsim_rstevt_t), static_cast<uint8_t>(node)) != 0) {
        done();
        return;
    }
    while (gen == gen_ && !ctx().fatal) {
        std::vector<uint8_t> nb(sizeof(qorsim_nextevt_t), 0);
        auto prep = [&](std::vector<uint8_t> &x, uint32_t cmdv, uint32_t total) {
            x.assign(total, 0);
            auto *h = reinterpret_cast<qorsim_iohdr_t *>(x.data());
            h->io_node = static_cast<uint8_t>(node);
            h->io_srcnid = QORSIM_NODE_ANY;
            h->io_status = 2;
            h->io_cmd = cmdv;
            h->io_total = h->io_len = total;
        };
        prep(nb, cmd::EMCMD_NEXTEVT, sizeof(qorsim_nextevt_t));
        auto *ne = reinterpret_cast<qorsim_nextevt_t *>(nb.data());
        ne->c_nid = static_cast<uint8_t>(ctx().node);
        ne->c_pid = static_cast<int32_t>(getpid());
        ne->c_id = identity_;
        ne->blocking = 1;
        ne->num_ticks = fetch_ticks;
        if (issue(nb) != 0)
            break; /* the node went down */
        ne = reinterpret_cast<qorsim_nextevt_t *>(nb.data());
        if (ne->err != QORSIM_EM_SUCCESS) {
            idle_(false);
            continue;
        }
        qorsim_evt_t e;
        memcpy(&e, nb.data() + QORSIM_NEXTEVT_EVT_OFF, sizeof(e));
        // The event is handed on before it is acknowledged, so an acknowledgement never goes out
        // for an event that keep_ has not seen.
        keep_(e, node);
        std::vector<uint8_t> ab;
        prep(ab, cmd::EMCMD_ACKEVT, sizeof(qorsim_ackevt_t) + sizeof(qorsim_evt_id_t));
        auto *ak = reinterpret_cast<qorsim_ackevt_t *>(ab.data());
        ak->c_id = identity_;
        ak->cnt = 1;
        // The one event id follows the fixed record directly, which is why the total above is the
        // sum of both sizes.
        memcpy(ab.data() + sizeof(qorsim_ackevt_t), &e.evt_id, sizeof(e.evt_id));
        if (issue(ab) != 0)
            break;
    }
    // idle_ runs while the node still counts as served, so no second getter of this generation can
    // start before it returns.
    idle_(true);
    done();
}

} // namespace qorsim::svcd
