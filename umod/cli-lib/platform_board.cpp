/*
 * The board revision (dual boot disks) and the touch file that disables
 * unmapping of spare SSD space.  The revision is a hexadecimal text read
 * once a read succeeds; the touch file is tested at every call.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "qor_platform.h"
#include "qor_print.h"
#include "qor_textconv.h"
#include "platform_internal.h"

namespace {

std::atomic<int> board_revision{-1};

/* The revision, or -1 when the file cannot be read now. */
int read_board_revision()
{
    const char *path = cli_boardrev_path();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qor_print("Error opening %s due to %d\n", path, errno);
        return -1;
    }
    char text[11];
    ssize_t n = read(fd, text, 10);
    close(fd);
    if (n < 0)
        return -1;
    text[n] = '\0';
    return (int)strtol(text, nullptr, 16);
}

} // namespace

void platform_reset_board_cache()
{
    board_revision.store(-1, std::memory_order_relaxed);
}

extern "C" {

bool solen_has_dualbootdisks(void)
{
    int rev = board_revision.load(std::memory_order_relaxed);
    if (rev < 0) {
        rev = read_board_revision();
        if (rev < 0)
            return false;
        board_revision.store(rev, std::memory_order_relaxed);
    }
    return rev > 1;
}

bool spare_unmap_supported_sys(void)
{
    const char *touch = cli_no_ssd_unmap_touchfile();
    if (access(touch, F_OK) == 0) {
        qor_print("UNMAP has been disabled by presence of %s\n", touch);
        return false;
    }
    return (qor_u32)get_sys_series() > 21;
}

} // extern "C"
