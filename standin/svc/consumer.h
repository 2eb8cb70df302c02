/*
 * An event consumer of a role that holds its name: a getter per online
 * node fetches (as the role's consumer identity) and acknowledges each
 * event and hands it on; a new generation, started when the role becomes
 * primary, ends the getters of the one before.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "qorsim/em.h"

namespace qorsim::svcd {

class event_consumer {
public:
    using keep_fn = std::function<void(const qorsim_evt_t &e, int node)>;
    /* Called when a fetch found nothing (false) and when a getter ends (true). */
    using idle_fn = std::function<void(bool ending)>;

    event_consumer(int identity, keep_fn keep, idle_fn idle)
        : identity_(identity), keep_(std::move(keep)), idle_(std::move(idle))
    {
    }
    /* A new generation: getters for every online node, now and later. */
    void start();
    /* The role lost its session: the getters end. */
    void stop() { gen_++; }

private:
    void consume(uint64_t gen);
    void getter(uint64_t gen, int node);

    int identity_;
    keep_fn keep_;
    idle_fn idle_;
    std::atomic<uint64_t> gen_{1};
    std::mutex nodes_mu_;
    uint16_t serving_ = 0; /* nodes with a getter of the current generation */
};

} // namespace qorsim::svcd
