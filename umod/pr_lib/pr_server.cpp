/*
 * The cached endpoint handle of the repository server "pr".  It is looked
 * up on first need; a failed lookup leaves it empty so that the next need
 * looks again.  A send answered "no such endpoint" (129) or "endpoint
 * gone" (137) drops it, so that a server that came back under a new
 * handle is reached by the next try rather than by a new process only.
 */
#include <atomic>

#include "pr_impl.h"
#include "qor_pr_client.h"
#include "ulvipc.h"

namespace {

constexpr qor_u32 ulvipc_not_found = 129;
constexpr qor_u32 ulvipc_ph_gone = 137;
constexpr qor_u32 lookup_retry_ms = 1000;

std::atomic<qor_u64> server_ph{0};

/* The cached handle, looked up when empty; with retry the lookup is
 * repeated every second until it succeeds. */
qor_u64 get_server_handle(int retry)
{
    qor_u64 ph = server_ph.load();
    while (ph == 0) {
        ulvipc_phandle_t found = 0;
        int rc = ulvipc_find_phandle(PR_SERVER_NAME, &found);
        if (rc == 0) {
            server_ph.store(found);
            return found;
        }
        if (!retry)
            return 0;
        qor_print("PR: ");
        qor_print("PR client: not found server 0x%x\n", (unsigned)rc);
        pr::sleep_ms(lookup_retry_ms);
    }
    return ph;
}

} // namespace

namespace pr {

qor_u64 server_handle(int retry)
{
    return get_server_handle(retry);
}

void forget_server_handle(qor_u64 ph)
{
    server_ph.compare_exchange_strong(ph, 0);
}

bool handle_gone(qor_u32 send_result)
{
    return send_result == ulvipc_not_found || send_result == ulvipc_ph_gone;
}

} // namespace pr
