// Shared by the event consumer's end-to-end tests: a four-node simulated
// cluster run in this process (so that this process's node 0 stays up
// while others go down), this process on node 0, its standard output
// tapped for the library's log lines, and events posted as other nodes'
// kernels with numbered payloads.
//
// A process has one consumer handle for its life, and its threads never
// end: every test runs in a process of its own (CTest runs them so), and
// the fixture ends that process when the test ends, before the simulator
// stops under the library's running getters.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "em_consumer.h"
#include "em_text.h"
#include "evt_consumer_impl.h"
#include "qor_test_wait.h"
#include "qorsim/sim_cluster.h"
#include "sim_test.h"

namespace em_consumer_e2e {

constexpr int wextor = CONSUMER_WEXTOR;

// Copies everything written to standard output into a text that tests can
// wait on, and on to the original output.
class stdout_tap {
public:
    stdout_tap()
    {
        fflush(stdout);
        int p[2];
        if (pipe(p) != 0)
            return;
        saved_ = dup(1);
        dup2(p[1], 1);
        close(p[1]);
        reader_ = std::thread([this, rd = p[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(rd, buf, sizeof buf)) > 0) {
                (void)!write(saved_, buf, static_cast<size_t>(n));
                std::lock_guard<std::mutex> g(m_);
                text_.append(buf, static_cast<size_t>(n));
            }
            close(rd);
        });
    }
    ~stdout_tap() { finish(); }
    // Puts the original output back once all was copied.
    void finish()
    {
        if (saved_ < 0)
            return;
        fflush(stdout);
        dup2(saved_, 1); /* closes the pipe: the reader sees its end */
        reader_.join();
        ::close(saved_);
        saved_ = -1;
    }
    size_t count(const std::string &s) const
    {
        std::lock_guard<std::mutex> g(m_);
        size_t n = 0;
        for (size_t at = text_.find(s); at != std::string::npos; at = text_.find(s, at + 1))
            n++;
        return n;
    }
    bool has(const std::string &s) const { return count(s) > 0; }
    // Waits until s has been written `times` times in all.
    bool wait_for(const std::string &s, size_t times = 1,
                  std::chrono::milliseconds limit = qor_test::wait_limit) const
    {
        return qor_test::wait_until([&] { return count(s) >= times; }, limit);
    }

private:
    mutable std::mutex m_;
    std::string text_;
    int saved_ = -1;
    std::thread reader_;
};

// The first total_len bytes of an event as hex for "event post --raw".
inline std::string event_hex(const evt_t *e)
{
    std::string hex;
    const auto *b = reinterpret_cast<const unsigned char *>(e);
    char two[3];
    for (qor_u32 i = 0; i < e->total_len; i++) {
        snprintf(two, sizeof two, "%02x", b[i]);
        hex += two;
    }
    return hex;
}

// An event of type 3 whose text is `text`, as hex for "event post --raw".
inline std::string raw_event(const std::string &text, int severity = EVT_SEV_INFO)
{
    evt_largest_evt_t e = {};
    evt_init(&e.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY,
             static_cast<qor_u32>(EVT_HDR_LEN + text.size() + 1));
    e.hdr.severity = severity;
    e.hdr.ordering = 3;
    memcpy(e.data, text.c_str(), text.size() + 1);
    return event_hex(&e.hdr);
}

inline std::string text_of(const evt_t *e)
{
    const char *t = reinterpret_cast<const char *>(e) + EVT_HDR_LEN;
    return std::string(t, strnlen(t, e->total_len - EVT_HDR_LEN));
}

class ConsumerSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (__atomic_load_n(&em_handle, __ATOMIC_ACQUIRE) != nullptr)
            GTEST_SKIP() << "one consumer per process: run each test in a process of its own (ctest does)";
        ASSERT_TRUE(c.start());
        simtest::act_as_node(c, 0);
        sc_open();
        em_producer_init();
    }
    void TearDown() override
    {
        if (__atomic_load_n(&em_handle, __ATOMIC_ACQUIRE) == nullptr)
            return;
        bool failed = HasFailure();
        if (!failed)
            std::filesystem::remove_all(c.state_dir(), ignored_);
        log.finish();
        fflush(stderr);
        std::_Exit(failed ? 1 : 0);
    }

    evt_consumer_handle_t open_handle()
    {
        evt_consumer_handle_t h = nullptr;
        EXPECT_EQ(evt_get_handle(&h, static_cast<evt_consumers_enum>(wextor)), 0);
        EXPECT_EQ(h, em_handle);
        return h;
    }

    // Posts the event with this text on node n as its kernel.
    bool post(int n, const std::string &text, int severity = EVT_SEV_INFO) const
    {
        return c.ctl("event post " + std::to_string(n) + " --raw " + raw_event(text, severity))
                   .find("\"ok\":true") != std::string::npos;
    }

    // Node n's events for the WEXTOR identity in state `state`.
    int listed(int n, const std::string &state) const
    {
        std::string j = c.ctl("event list " + std::to_string(n) + " --consumer " + std::to_string(wextor));
        std::string key = "\"state\":\"" + state + "\"";
        int k = 0;
        for (size_t at = j.find(key); at != std::string::npos; at = j.find(key, at + 1))
            k++;
        return k;
    }

    static int pending(evt_consumer_handle_t h, int n)
    {
        qor::mutex_guard g(&h->lock);
        return h->pending_evt_count[n];
    }
    static int queued(evt_consumer_handle_t h)
    {
        qor::mutex_guard g(&h->lock);
        int k = 0;
        for (ulv_dlist_t *l = h->events.next; l != &h->events; l = l->next)
            k++;
        return k;
    }

    stdout_tap log;
    qorsim::SimCluster c{{.nodes = 0xF, .in_process = true}};
    std::error_code ignored_;
};

} // namespace em_consumer_e2e
