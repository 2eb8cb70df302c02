/*
 * The system serial number: asked of the kernel (SCCMD_GETSERNUM) until
 * it gives one, then kept for the life of the process.  The kernel's text
 * serves when it has one, else the number in decimal.  A call that failed
 * (tolerated: a power failure or a down node) answers "0" for this call
 * only, so that a passing failure is not kept as the serial number.
 */
#include <stdio.h>
#include <string.h>

#include "qor_platform.h"
#include "platform_internal.h"

extern "C" {
char system_serial_number[QOR_SERNUM_TEXT_LEN] = "";
}

namespace {

char failed_serial[QOR_SERNUM_TEXT_LEN] = "0";

} // namespace

/* The serial text of a SCCMD_GETSERNUM record into out (12 bytes). */
void platform_serial_text(const sernum_t *sn, char *out)
{
    size_t n = strnlen(sn->sernum_text, QOR_SERNUM_TEXT_LEN - 1);
    if (n > 0) {
        memcpy(out, sn->sernum_text, n);
        out[n] = '\0';
    } else {
        snprintf(out, QOR_SERNUM_TEXT_LEN, "%u", (unsigned)sn->sernum_sernum);
    }
}

void platform_reset_sernum_cache()
{
    system_serial_number[0] = '\0';
}

extern "C" const char *get_sernum(void)
{
    if (system_serial_number[0] != '\0')
        return system_serial_number;
    auto *sn = static_cast<sernum_t *>(ioctl_alloc(SCCMD_GETSERNUM, sizeof(sernum_t)));
    sn->sernum_hdr.io_node = IO_NODE_ANY;
    int rc = ioctl_check(sn);
    char text[QOR_SERNUM_TEXT_LEN];
    platform_serial_text(sn, text);
    ioctl_free(&sn);
    if (rc < 0)
        return failed_serial;
    memcpy(system_serial_number, text, sizeof(text));
    return system_serial_number;
}
