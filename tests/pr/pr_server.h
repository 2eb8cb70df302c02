// The repository server suites' fixture: one cluster for the process with
// the stand-in's outside daemons on the master (node 0), this process on
// node 1 with the library initialised once, the library's sleeps
// recorded; and a double that binds "pr" in place of the stand-in's
// server to send replies no sound server sends.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pr_test.h"
#include "qor_pr_client.h"
#include "qor_hook.h"
#include "ulvipc.h"

namespace prtest {

class ServerSuite : public ::testing::Test {
protected:
    // The library's worker stays tied to the first cluster's device, so
    // every suite of the process shares that cluster.
    static void SetUpTestSuite()
    {
        if (cluster)
            return;
        cluster = std::make_unique<qorsim::SimCluster>(qorsim::SimClusterOptions{.nodes = 0x3, .svcd = 0x1});
        c = cluster.get();
        ASSERT_TRUE(c->start());
        act_as_node(*c, 1);
        ASSERT_EQ(sc_open_try(), 1);
        sleeps::install();
        pr_init();
    }
    void SetUp() override
    {
        ASSERT_NE(c, nullptr);
        const char *dev = getenv("QOR_DEVICE");
        if (dev == nullptr || c->device(1) != dev) { // another suite ran on its own cluster
            act_as_node(*c, 1);
            ASSERT_EQ(sc_open_try(), 1);
        }
        ASSERT_TRUE(c->ctl_ok("fault clear all"));
        ASSERT_TRUE(c->ctl_ok("svc set pr state 3"));
        start_server();
        sleeps::clear();
    }

    static void start_server()
    {
        ASSERT_TRUE(c->ctl_ok("svc start pr"));
        ASSERT_TRUE(c->wait("name pr")) << "the repository server binds \"pr\"";
    }
    static void stop_server()
    {
        ASSERT_TRUE(c->ctl_ok("svc stop pr"));
        ASSERT_TRUE(c->wait("unbound pr")) << "the repository server lets \"pr\" go";
    }
    // IPC sends of this process (node 1).
    static int sends() { return journal_count(*c, 1, "^hook 110$"); }
    static int requests(const std::string &cmd) { return journal_count(*c, 1, "^" + cmd + "$"); }

    static inline std::unique_ptr<qorsim::SimCluster> cluster;
    static inline qorsim::SimCluster *c = nullptr;
};

// Serves "pr" on a thread of this process: each request's reply is what
// answer(code, request bytes) returns (rounded up to 8 bytes).
class PrDouble {
public:
    using answer_fn = std::function<std::vector<uint8_t>(qor_u32 code, const std::vector<uint8_t> &req)>;

    explicit PrDouble(answer_fn answer) : answer_(std::move(answer))
    {
        th_ = std::thread([this] { run(); });
        while (state_ == 0)
            std::this_thread::yield();
    }
    ~PrDouble()
    {
        stop_ = true;
        th_.join();
    }
    bool bound() const { return state_ == 1; }

private:
    void run()
    {
        ulvipc_phandle_t ph = 0;
        state_ = ulvipc_get_phandle(PR_SERVER_NAME, &ph) == 0 ? 1 : 2;
        while (state_ == 1 && !stop_) {
            ulvipc_msg_t m;
            // One bounded wait (the library's listen waits for ever).
            if (qor_krn_hook(QOR_HOOK_IPC_LISTEN, reinterpret_cast<uintptr_t>(&m),
                             ULVIPC_FLAG_BLOCKED | ULVIPC_FLAG_USER_LAND, 100, 0) != 0)
                continue;
            std::vector<uint8_t> req((size_t)m.msg_size8 * 8);
            ulvipc_buff_t in = {reinterpret_cast<uintptr_t>(req.data()), (qor_u64)m.msg_size8};
            ulvipc_read_request(m.msg_id, req.empty() ? nullptr : &in, req.empty() ? 0 : 1);
            std::vector<uint8_t> out = answer_(m.msg_code, req);
            out.resize((out.size() + 7) / 8 * 8);
            ulvipc_buff_t ob = {reinterpret_cast<uintptr_t>(out.data()), (qor_u64)(out.size() / 8)};
            ulvipc_reply(m.msg_id, 0, out.empty() ? nullptr : &ob, out.empty() ? 0 : 1);
        }
        if (state_ == 1)
            ulvipc_unbind_phandle(ph);
    }

    answer_fn answer_;
    std::atomic<int> state_{0}; // 1 bound, 2 the bind failed
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// The bytes of a record, and of a record followed by data.
template <typename T>
std::vector<uint8_t> bytes_of(const T &rec)
{
    std::vector<uint8_t> out(sizeof(rec));
    memcpy(out.data(), &rec, sizeof(rec));
    return out;
}

template <typename T>
std::vector<uint8_t> bytes_of(const T &rec, const std::string &data)
{
    std::vector<uint8_t> out(sizeof(rec) + data.size());
    memcpy(out.data(), &rec, sizeof(rec));
    std::copy(data.begin(), data.end(), out.begin() + sizeof(rec));
    return out;
}

} // namespace prtest
