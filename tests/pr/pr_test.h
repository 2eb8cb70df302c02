// Shared by the repository client's tests: the library's seam with a
// recorded sleep and a clock that only sleeps advance, and helpers for
// the simulated cluster (journal counts, this process as a node).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "pr_seam.h"
#include "qor_ioctl.h"
#include "qor_test_journal.h"
#include "qorsim/sim_cluster.h"

namespace prtest {

// Every sleep of the library, in milliseconds; the fake clock moves by them.
struct sleeps {
    static std::mutex &lock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<qor_u32> &log()
    {
        static std::vector<qor_u32> v;
        return v;
    }
    static std::atomic<long long> &clock_ms()
    {
        static std::atomic<long long> t{1000000};
        return t;
    }
    static void record(qor_u32 ms)
    {
        std::lock_guard<std::mutex> g(lock());
        log().push_back(ms);
        clock_ms() += ms;
    }
    static int now(struct timespec *ts)
    {
        long long t = clock_ms().load();
        ts->tv_sec = t / 1000;
        ts->tv_nsec = (t % 1000) * 1000000;
        return 0;
    }
    static void install()
    {
        pr_set_sleep(record);
        pr_set_clock(now);
        clear();
    }
    static void clear()
    {
        std::lock_guard<std::mutex> g(lock());
        log().clear();
    }
    static std::vector<qor_u32> taken()
    {
        std::lock_guard<std::mutex> g(lock());
        return log();
    }
};

// This process acts as `node`; the device opens on first use.
inline void act_as_node(const qorsim::SimCluster &c, int node)
{
    sc_close();
    setenv("QOR_DEVICE", c.device(node).c_str(), 1);
}

// Journal entries of node `node` whose name matches the regular expression.
inline int journal_count(const qorsim::SimCluster &c, int node, const std::string &name_re)
{
    return qor_test_journal_count(c, name_re, node);
}

} // namespace prtest
