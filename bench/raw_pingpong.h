// The baseline of the benchmarks that cross a socket: a raw ping-pong of
// `size` bytes each way over a Unix stream socket pair with an echo thread,
// the least any request/reply between two threads can cost here.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace qorbench {

class unix_pingpong {
public:
    explicit unix_pingpong(size_t size) : size_(size), buf_(size, 'x')
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0)
            abort();
        echo_ = std::thread([this] {
            std::vector<char> b(size_);
            while (full(sv_[1], b.data(), size_, false) && full(sv_[1], b.data(), size_, true)) {
            }
        });
    }
    ~unix_pingpong()
    {
        shutdown(sv_[0], SHUT_RDWR);
        echo_.join();
        close(sv_[0]);
        close(sv_[1]);
    }
    unix_pingpong(const unix_pingpong &) = delete;
    unix_pingpong &operator=(const unix_pingpong &) = delete;

    // One round trip; aborts when the echo fails.
    void round_trip()
    {
        if (!full(sv_[0], buf_.data(), size_, true) || !full(sv_[0], buf_.data(), size_, false))
            abort();
    }

private:
    static bool full(int fd, char *p, size_t n, bool out)
    {
        while (n > 0) {
            ssize_t r = out ? send(fd, p, n, MSG_NOSIGNAL) : recv(fd, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    size_t size_;
    std::vector<char> buf_;
    int sv_[2] = {-1, -1};
    std::thread echo_;
};

// Nanoseconds of one raw round trip of `size` bytes, measured once per size.
inline double raw_round_trip_ns(size_t size)
{
    static std::map<size_t, double> cache;
    auto it = cache.find(size);
    if (it != cache.end())
        return it->second;
    unix_pingpong p(size);
    constexpr int rounds = 20000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++)
        p.round_trip();
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / rounds;
    return cache[size] = ns;
}

// The baseline as a benchmark of its own: Arg = bytes each way.
inline void BM_RawUnixPingPong(benchmark::State &state)
{
    unix_pingpong p(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        p.round_trip();
}

} // namespace qorbench
