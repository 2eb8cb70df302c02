/*
 * The marker files that switch libcli's behaviour, and the sleep of the
 * retry helpers, each replaceable by the tests (cli_seam.h).
 */
#include <unistd.h>

#include <atomic>

#include "cli_internal.h"
#include "qor_node_root.h"
#include "qor_mcall.h"
#include "qor_mcall_server.h"

namespace {

std::atomic<const char *> developer_marker{QOR_DEVELOPER_MARKER};
std::atomic<const char *> direct_touchfile{MCALL_DIRECT_TOUCHFILE};
std::atomic<void (*)(time_t)> sleep_fn{nullptr};

// The fixed paths lie beneath the node root (a simulated node's tree); a
// path a test set is taken as it stands.
bool exists(const char *path, const char *fixed)
{
    return path == fixed ? qor_node_path_exists(path) != 0 : access(path, F_OK) == 0;
}

} // namespace

bool cli_developer_mode()
{
    return exists(developer_marker.load(std::memory_order_relaxed), QOR_DEVELOPER_MARKER);
}

bool cli_direct_touchfile_exists()
{
    return exists(direct_touchfile.load(std::memory_order_relaxed), MCALL_DIRECT_TOUCHFILE);
}

void cli_sleep(time_t seconds)
{
    if (void (*fn)(time_t) = sleep_fn.load(std::memory_order_relaxed)) {
        fn(seconds);
        return;
    }
    while (seconds > 0)
        seconds = static_cast<time_t>(sleep(static_cast<unsigned>(seconds)));
}

extern "C" bool mcall_developer_marker_exists(void)
{
    return cli_developer_mode();
}

extern "C" void cli_set_developer_marker(const char *path)
{
    developer_marker.store(path ? path : QOR_DEVELOPER_MARKER, std::memory_order_relaxed);
}

extern "C" void cli_set_direct_touchfile(const char *path)
{
    direct_touchfile.store(path ? path : MCALL_DIRECT_TOUCHFILE, std::memory_order_relaxed);
}

extern "C" void cli_set_sleep(void (*fn)(time_t seconds))
{
    sleep_fn.store(fn, std::memory_order_relaxed);
}
