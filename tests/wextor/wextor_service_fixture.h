// The TOC call service of this process on an in-process cluster: one
// management call on its own thread, and the fixture that starts the
// service.  The service never ends, so each test ends its process once it
// is done (each test runs in its own).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_test_wait.h"
#include "qorsim/sim_cluster.h"
#include "wextor_cli.h"
#include "wextor_mcall.h"
#include "wextor_state.h"

namespace wx_test {

using namespace std::chrono_literals;

// One management call on its own thread (each thread has its connection).
class Call {
public:
    Call(qor_u32 op, size_t size, const void *payload = nullptr, size_t len = 0, const char *caller = nullptr)
    {
        std::string who = caller ? caller : "";
        th_ = std::thread([=, this] {
            if (who.empty())
                (void)qoropen_sys(0);
            else
                (void)qoropen(who.c_str(), &sys_domains, 0);
            auto *h = static_cast<mcall_t *>(mcall_alloc(op, size));
            if (payload != nullptr)
                memcpy(reinterpret_cast<char *>(h) + sizeof(mcall_t), payload, len);
            status_ = qorcall(&h);
            hdr_ = h;
            done_ = true;
        });
    }
    ~Call()
    {
        if (th_.joinable())
            th_.join();
        if (hdr_ != nullptr)
            mcall_free(hdr_);
    }
    bool done() const { return done_; }
    bool finish()
    {
        if (!qor_test::wait_until([this] { return done(); }, 10s))
            return false;
        th_.join();
        return true;
    }
    status_t status() const { return status_; }
    mcall_t *hdr() const { return hdr_; }
    std::string text() const { return hdr_ ? std::string(hdr_->mc_ertxt) : ""; }

private:
    std::thread th_;
    std::atomic<bool> done_{false};
    status_t status_ = -1;
    mcall_t *hdr_ = nullptr;
};

// The number of the next call allowed to start, read without its lock
// (the test may hold the TOC lock, which comes after it).
inline uint32_t order_next()
{
    return __atomic_load_n(&wextor_mcall_order_next, __ATOMIC_ACQUIRE);
}

class WextorService : public ::testing::Test {
protected:
    void SetUp() override
    {
        cluster_ = new qorsim::SimCluster({.nodes = nodes_, .in_process = true}); // lives until _exit
        ASSERT_TRUE(cluster_->start());
        setenv("QOR_DEVICE", cluster_->device(0).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        em_producer_init();
        wextor_init(0);
        sys_tocinfo.ti_online_nodes = nodes_;
        sys_tocinfo.ti_state = TS_READY;
        sys_tocinfo.ti_initial_events_handled = 1;
        std::thread([] { toc_mcall_svr(); }).detach();
        ASSERT_TRUE(cluster_->wait("name TSMCALL", 10s));
    }
    void TearDown() override
    {
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    qorsim::SimCluster *cluster_ = nullptr;
    uint16_t nodes_ = 0x1;
};

} // namespace wx_test
