/* The simulator's event loop: epoll and a timer heap. */
#include "loop.h"

#include <cerrno>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

namespace qorsim {

// Waits on epoll for descriptor events and on a heap for timers, and runs the callbacks of both
// from run(). A timer lives in two places: the heap gives its order, and the map holds its
// callback until it runs or is cancelled. A descriptor event goes to its watch only when the
// generation numbers of both agree.
event_loop::event_loop() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {}

event_loop::~event_loop()
{
    if (ep_ >= 0)
        ::close(ep_);
}

int64_t event_loop::now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool event_loop::add(int fd, uint32_t events, fd_cb cb)
{
    // A closed descriptor's number can be reused while events of its old watch still wait in the
    // batch; the new generation makes run() skip them. Generation 3 on fd 7 packs to
    // 0x0000000300000007.
    uint32_t g = ++gen_;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (static_cast<uint64_t>(g) << 32) | static_cast<uint32_t>(fd);
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0)
        return false;
    watches_[fd] = watch{g, std::move(cb)};
    return true;
}

void event_loop::mod(int fd, uint32_t events)
{
    auto it = watches_.find(fd);
    if (it == watches_.end())
        return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (static_cast<uint64_t>(it->second.gen) << 32) | static_cast<uint32_t>(fd);
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
}

void event_loop::del(int fd)
{
    if (watches_.erase(fd))
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
}

int64_t deadline_after(int64_t now, int64_t ms)
{
    if (ms <= 0)
        return now;
    return ms > INT64_MAX - now ? INT64_MAX : now + ms; /* saturated: a huge wait never wraps */
}

uint64_t event_loop::after(int64_t ms, timer_cb cb)
{
    uint64_t id = next_timer_++;
    heap_.push(timer{deadline_after(now_ms(), ms), id});
    timers_.emplace(id, std::move(cb));
    return id;
}

void event_loop::cancel(uint64_t id)
{
    // The heap entry stays behind; next_timeout() or run_timers() drops it on reaching the top.
    timers_.erase(id);
}

int event_loop::next_timeout()
{
    while (!heap_.empty() && !timers_.count(heap_.top().id))
        heap_.pop();
    if (heap_.empty())
        return -1;
    int64_t d = heap_.top().deadline - now_ms();
    if (d <= 0)
        return 0;
    // A longer wait is cut to a minute, which fits the int; run() then wakes with nothing due and
    // waits again.
    return d > 60000 ? 60000 : static_cast<int>(d);
}

void event_loop::run_timers()
{
    int64_t now = now_ms();
    while (!heap_.empty() && heap_.top().deadline <= now && !stop_) {
        timer t = heap_.top();
        heap_.pop();
        auto it = timers_.find(t.id);
        if (it == timers_.end())
            continue;
        // Taken out of the map before the call, so the callback may add or cancel timers freely.
        timer_cb cb = std::move(it->second);
        timers_.erase(it);
        cb();
    }
}

void event_loop::run()
{
    epoll_event evs[64];
    while (!stop_) {
        int n = ::epoll_wait(ep_, evs, 64, next_timeout());
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n && !stop_; i++) {
            int fd = static_cast<int>(evs[i].data.u64 & 0xFFFFFFFFu);
            uint32_t g = static_cast<uint32_t>(evs[i].data.u64 >> 32);
            auto it = watches_.find(fd);
            if (it == watches_.end() || it->second.gen != g)
                continue;
            fd_cb cb = it->second.cb; /* the callback may delete its own watch */
            cb(evs[i].events);
        }
        run_timers();
    }
}

} // namespace qorsim
