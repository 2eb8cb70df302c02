// Clients of the benchmarks that serve management calls: `clients` threads
// each send `rounds` header-sized calls of one opcode to a server name the
// way qormcall sends them, and the calls per second of all threads.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qor_mcall.h"
#include "ulvipc.h"

namespace qorbench {

// size: the bytes in use of each call (at most 1152); status: what every
// reply must carry in usr_reason.
inline double mcall_calls_per_sec(const char *server, qor_u32 opcode, size_t size, int status, int clients,
                                  int rounds)
{
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < clients; t++)
        ts.emplace_back([&] {
            ulvipc_phandle_t me, to;
            ulvipc_get_phandle(nullptr, &me);
            if (ulvipc_find_phandle(server, &to) != 0)
                abort();
            mcall_t *h = static_cast<mcall_t *>(mcall_alloc(opcode, size));
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < rounds; i++) {
                ulvipc_msg_t m = {};
                m.msg_code = opcode;
                m.msg_ver = MCALL_VERSION;
                m.msg_size8 = 144;
                m.usr_reason = (int)h->mc_bufsize;
                ulvipc_buff_t b = {(qor_u64)(uintptr_t)h, 144};
                if (ulvipc_request(to, &m, &b, 1) != 0 || ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, -1) != 0)
                    abort();
                if (ulvipc_read_reply(m.msg_id, &b, 1) != 1152 || m.usr_reason != status)
                    abort();
            }
            mcall_free(h);
        });
    auto t0 = std::chrono::steady_clock::now();
    go = true;
    for (std::thread &t : ts)
        t.join();
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    return clients * rounds / (static_cast<double>(ns) / 1e9);
}

} // namespace qorbench
