/*
 * The simulator's single-threaded event loop: epoll for descriptors, a heap
 * of timers. Callbacks run on the loop's thread in a deterministic order
 * (descriptor events as epoll reports them, then expired timers by deadline
 * and creation order).
 */
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

namespace qorsim {

/* now + ms milliseconds, saturated at INT64_MAX; now for ms <= 0. */
int64_t deadline_after(int64_t now, int64_t ms);

class event_loop {
public:
    using fd_cb = std::function<void(uint32_t events)>;
    using timer_cb = std::function<void()>;

    event_loop();
    ~event_loop();
    event_loop(const event_loop &) = delete;
    event_loop &operator=(const event_loop &) = delete;

    bool ok() const { return ep_ >= 0; }
    bool add(int fd, uint32_t events, fd_cb cb);
    void mod(int fd, uint32_t events);
    void del(int fd);

    /* Runs cb once after ms milliseconds; returns an id for cancel(). */
    uint64_t after(int64_t ms, timer_cb cb);
    void cancel(uint64_t id);

    void run();
    void stop() { stop_ = true; }

    static int64_t now_ms();

private:
    struct timer {
        int64_t deadline;
        uint64_t id;
        bool operator>(const timer &o) const
        {
            return deadline != o.deadline ? deadline > o.deadline : id > o.id;
        }
    };
    struct watch {
        uint32_t gen;
        fd_cb cb;
    };

    int next_timeout();
    void run_timers();

    int ep_ = -1;
    bool stop_ = false;
    uint32_t gen_ = 0;
    uint64_t next_timer_ = 1;
    std::unordered_map<int, watch> watches_;
    std::priority_queue<timer, std::vector<timer>, std::greater<timer>> heap_;
    std::unordered_map<uint64_t, timer_cb> timers_;
};

} // namespace qorsim
