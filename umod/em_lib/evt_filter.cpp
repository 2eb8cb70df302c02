/*
 * The endpoint handle of the event filter service "filter", looked up once
 * per process.  The cache is atomic: concurrent first calls may each look
 * the handle up, and a failed lookup leaves it 0 for the next call.
 */
#include <unistd.h>

#include <atomic>

#include "em_render.h"
#include "ulvipc.h"

namespace {

std::atomic<ulvipc_phandle_t> filter_handle{0};

} // namespace

extern "C" qor_u64 ef_get_filter_handle(int wait)
{
    ulvipc_phandle_t h = filter_handle.load(std::memory_order_acquire);
    while (h == 0) {
        int rc = ulvipc_find_phandle("filter", &h);
        if (rc == 0 && h != 0) {
            filter_handle.store(h, std::memory_order_release);
            break;
        }
        h = 0;
        if (!wait)
            break;
        qor_print("PM: not found server 0x%x\n", static_cast<unsigned>(rc));
        usleep(1000 * 1000);
    }
    return h;
}
