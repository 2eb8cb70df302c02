/*
 * Writing a whole buffer to a descriptor (qor_write.h).
 */
#include "qor_write.h"

#include <errno.h>
#include <stdint.h>
#include <unistd.h>

// Repeats write until the whole buffer is out, since one call may take only part. Returns 0 or an
// errno value, EIO when write accepts nothing.
extern "C" int qor_write_all(int fd, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}
