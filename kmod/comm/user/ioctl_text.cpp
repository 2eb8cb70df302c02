/*
 * Texts of the ioctl layer: the name of a command and the description of a
 * failed command that the checking policies panic with.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "qor_ioctl.h"
#include "qor_status.h"

// Turns ioctl command codes and failed request headers into readable text. ioctl_errtext builds a
// four-line report in the caller's buffer, handing the fill level and a fits flag from one
// add_line call to the next, so the first line that does not fit ends the report. The buffer must
// hold IOCTL_ERRTEXT_LEN bytes.
static const char no_translation[] = "no ioctl translation";
static const char no_info[] = "No additional information";

extern "C" const char *ioctl_cmdtext(ioctl_enum_t cmd)
{
    // The subtraction is unsigned, so a command below QOR_IOCTL_FIRST wraps to a huge row and one
    // comparison rejects both sides.
    qor_u32 row = cmd - QOR_IOCTL_FIRST;
    if (row >= QOR_IOCTL_COUNT)
        return no_translation;
    return ioxlat[row].tx_text;
}

namespace {

/* Appends one line while everything before it fitted; false once full. */
QOR_PRINTF(4, 5) bool add_line(char *buf, size_t *used, bool fits, const char *fmt, ...)
{
    if (!fits)
        return false;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *used, IOCTL_ERRTEXT_LEN - *used, fmt, ap);
    va_end(ap);
    if (n < 0)
        return false;
    // vsnprintf returns the length it wanted: with 10 bytes left, a result of 10 means that only 9
    // characters and the terminator were stored.
    if (static_cast<size_t>(n) >= IOCTL_ERRTEXT_LEN - *used) {
        *used = IOCTL_ERRTEXT_LEN - 1;
        return false;
    }
    *used += static_cast<size_t>(n);
    return true;
}

} // namespace

extern "C" char *ioctl_errtext(void *ptr, char *buf, const char *s)
{
    iohdr_t *hdr = static_cast<iohdr_t *>(ptr);
    const char *prefix = s ? s : "";
    if (hdr->io_ertxt[0] == '\0')
        memcpy(hdr->io_ertxt, no_info, sizeof(no_info));
    // Bounded by the field, so a text that fills it without a terminator still prints correctly
    // through %.*s.
    int ertxt_len = static_cast<int>(strnlen(hdr->io_ertxt, sizeof(hdr->io_ertxt)));

    size_t used = 0;
    buf[0] = '\0';
    bool fits = add_line(buf, &used, true, "%sOpcode         = %s\n", prefix, ioctl_cmdtext(hdr->io_cmd));
    fits = add_line(buf, &used, fits, "%sNode           = %u\n", prefix, static_cast<unsigned>(hdr->io_node));
    fits = add_line(buf, &used, fits, "%sQor error code = %s\n", prefix, findtext(texlat, hdr->io_status));
    add_line(buf, &used, fits, "%sQor error info = %.*s\n", prefix, ertxt_len, hdr->io_ertxt);
    return buf;
}

extern "C" char *ioctl_errtext_errno(void *ptr, char *buf, const char *s, int errnoval)
{
    (void)errnoval;
    return ioctl_errtext(ptr, buf, s);
}
