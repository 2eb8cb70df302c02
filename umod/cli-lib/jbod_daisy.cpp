/*
 * How many enclosures one chain may hold on this system: by the system
 * series, for SAS chains or FC loops, unless a touch file gives the
 * number.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>

#include "qor_jbod.h"
#include "qor_print.h"
#include "qor_textconv.h"
#include "platform_internal.h"

namespace {

bool one_of(qor_u32 series, std::initializer_list<qor_u32> codes)
{
    for (qor_u32 c : codes)
        if (c == series)
            return true;
    return false;
}

// The lists are disjoint, so their order does not matter; series 55 is in no list but falls in 51
// to 61 and gives 2, while an unlisted series such as 24 gives 1.
int sas_limit(qor_u32 s)
{
    if (one_of(s, {22, 23, 34, 42, 46, 47, 48}))
        return 10;
    if (one_of(s, {26, 27, 30, 31, 33, 39, 41}))
        return 5;
    if (one_of(s, {32, 40}))
        return 6;
    if (one_of(s, {35, 36, 37, 43, 44, 45}) || (s >= 51 && s <= 61))
        return 2;
    return 1;
}

int fc_limit(qor_u32 s)
{
    return one_of(s, {11, 12, 19, 20, 21}) ? 2 : 1;
}

} // namespace

extern "C" {

// Returns 1 with *value set, or 0 with *value untouched, so the caller can fall back; an
// unreadable or absent file is passed over silently, later failures are printed.
int jbod_force_max_daisy(unsigned int *value, const char *path)
{
    errno = 0;
    if (access(path, R_OK) != 0)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qor_print("jbod_force_max_daisy: Could not open file %s\n", path);
        return 0;
    }
    char text[64];
    // At most 63 bytes are read, which keeps text[n] inside the buffer for the terminator strtol
    // needs.
    ssize_t n = read(fd, text, sizeof(text) - 1);
    if (n <= 0) {
        qor_print("jbod_force_max_daisy: read 0 bytes from %s\n", path);
        close(fd);
        return 0;
    }
    text[n] = '\0';
    errno = 0;
    // Base 0 lets the prefix choose the radix: "12" gives 12, "0x10" gives 16 and "010" gives 8.
    unsigned int v = (unsigned int)strtol(text, nullptr, 0);
    if (errno != 0 && v == 0) {
        qor_print("jbod_force_max_daisy: strtol failed %u %u\n", v, (unsigned)errno);
        close(fd);
        return 0;
    }
    qor_print("jbod_force_max_daisy: Using value %u in %s formax daisy chain length\n", v, path);
    *value = v;
    close(fd);
    return 1;
}

int jbod_max_daisy_chain(int sas)
{
    unsigned int forced = 0;
    // A number from the file wins for any series, and the series is then not looked up.
    if (jbod_force_max_daisy(&forced, sas ? cli_max_daisy_sas_path() : cli_max_daisy_fc_path()))
        return (int)forced;
    qor_u32 series = (qor_u32)get_sys_series();
    return sas ? sas_limit(series) : fc_limit(series);
}

} // extern "C"
