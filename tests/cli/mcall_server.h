// A management-call server for the tests: a thread of the test process
// that binds an endpoint name and answers each request through a handler,
// straight on interconnect IPC, so that the client's transport is tested
// against replies of every shape (longer, shorter, empty, refused).
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qor_mcall.h"
#include "ulvipc.h"

namespace clitest {

inline qor_u64 addr(const void *p)
{
    return (qor_u64)(uintptr_t)p;
}

struct Request {
    ulvipc_msg_t msg;
    std::vector<uint8_t> data;
    const mcall_t *hdr() const
    {
        return data.size() >= sizeof(mcall_t) ? (const mcall_t *)data.data() : nullptr;
    }
};

struct Reply {
    enum action { REPLY, NO_REPLY, EXIT_THREAD };
    action what = REPLY;
    int reason = 0;
    std::vector<uint8_t> data; // a multiple of 8 bytes
};

using Handler = std::function<Reply(const Request &)>;

// The request written over as a server does: len bytes (the request's
// length when 0), mc_status and mc_size set, usr_reason = the status.
inline Reply answer(const Request &r, status_t status, size_t len = 0, const char *ertxt = nullptr)
{
    Reply rep;
    rep.reason = status;
    rep.data = r.data;
    rep.data.resize(len ? len : r.data.size(), 0);
    if (rep.data.size() >= sizeof(mcall_t)) {
        mcall_t *h = (mcall_t *)rep.data.data();
        h->mc_status = status;
        h->mc_size = (qor_u32)rep.data.size();
        if (ertxt)
            snprintf(h->mc_ertxt, sizeof(h->mc_ertxt), "%s", ertxt);
    }
    return rep;
}

// A ping answer with the given protocol version.
inline Handler ping_handler(qor_u32 version = MCALL_VERSION)
{
    return [version](const Request &r) {
        Reply rep = answer(r, 0, sizeof(mcping_t));
        ((mcping_t *)rep.data.data())->mp_version = version;
        return rep;
    };
}

class Server {
public:
    static constexpr qor_u32 STOP_CODE = 0x7FFF5354;

    Server(std::string name, Handler h) : name_(std::move(name)), handler_(std::move(h))
    {
        std::promise<int> bound;
        auto ready = bound.get_future();
        thread_ = std::thread([this, &bound] { run(bound); });
        EXPECT_EQ(ready.get(), 0) << "binding " << name_;
    }
    ~Server() { stop(); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    void stop()
    {
        if (!thread_.joinable())
            return;
        if (!exited_.load()) {
            ulvipc_phandle_t me, to;
            ulvipc_get_phandle(nullptr, &me);
            if (ulvipc_find_phandle(name_.c_str(), &to) == 0) {
                ulvipc_msg_t m;
                memset(&m, 0, sizeof(m));
                m.msg_code = STOP_CODE;
                if (ulvipc_request(to, &m, nullptr, 0) == 0 &&
                    ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, -1) == 0)
                    ulvipc_read_reply(m.msg_id, nullptr, 0); // consumed, as every reply
            }
        }
        thread_.join();
    }

    int requests() const { return requests_.load(); }
    std::vector<Request> received()
    {
        std::lock_guard<std::mutex> g(lock_);
        return received_;
    }
    void keep_requests(bool keep) { keep_ = keep; }

private:
    void run(std::promise<int> &bound)
    {
        ulvipc_phandle_t ph;
        int rc = ulvipc_get_phandle(name_.c_str(), &ph);
        bound.set_value(rc);
        if (rc != 0)
            return;
        for (;;) {
            Request r;
            if (ulvipc_listen(&r.msg, ULVIPC_FLAG_BLOCKED, -1) != 0)
                break;
            if (r.msg.msg_code == STOP_CODE) {
                // The name is free again before the stopper hears back.
                ulvipc_unbind_phandle(ph);
                ulvipc_reply(r.msg.msg_id, 0, nullptr, 0);
                break;
            }
            r.data.resize((size_t)r.msg.msg_size8 * 8);
            if (!r.data.empty()) {
                ulvipc_buff_t b = {addr(r.data.data()), (qor_u64)r.msg.msg_size8};
                EXPECT_EQ(ulvipc_read_request(r.msg.msg_id, &b, 1), (int)r.data.size());
            }
            requests_++;
            Reply rep = handler_(r);
            if (keep_) {
                std::lock_guard<std::mutex> g(lock_);
                received_.push_back(r);
            }
            if (rep.what == Reply::EXIT_THREAD) {
                exited_ = true;
                break;
            }
            if (rep.what == Reply::NO_REPLY)
                continue;
            ulvipc_buff_t b = {addr(rep.data.data()), (qor_u64)(rep.data.size() / 8)};
            ulvipc_reply(r.msg.msg_id, rep.reason, rep.data.empty() ? nullptr : &b, rep.data.empty() ? 0 : 1);
        }
    }

    std::string name_;
    Handler handler_;
    std::thread thread_;
    std::atomic<int> requests_{0};
    std::atomic<bool> exited_{false};
    std::atomic<bool> keep_{true};
    std::mutex lock_;
    std::vector<Request> received_;
};

} // namespace clitest
