// Shared by the event library's end-to-end tests: a two-node cluster with
// this process posting on node 1, and a raw fetch of the stored events
// through EMCMD_NEXTEVT (the consumer of the library comes later).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "qor_test_events.h"
#include "em_text.h"
#include "qorsim/em.h"
#include "sim_test.h"

namespace em_e2e {

constexpr int wextor_consumer = 2;

class EmSim : public ::testing::Test {
protected:
    explicit EmSim(qorsim::SimClusterOptions o = {.nodes = 0x3}) : c{std::move(o)} {}

    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(c.start());
        simtest::act_as_node(c, 1);
        sc_open();
        em_producer_init();
    }
    void TearDown() override { sc_close(); }

    // The next stored event for the WEXTOR identity; empty when none is left.
    std::vector<char> fetch() { return qor_test_next_event(wextor_consumer); }

    static const evt_t *hdr(const std::vector<char> &e) { return reinterpret_cast<const evt_t *>(e.data()); }
    int posts(const char *cmd) const { return simtest::journal_count(c, cmd); }

    qorsim::SimCluster c;
};

} // namespace em_e2e
