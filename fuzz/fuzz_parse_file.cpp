// parse_file over any file content: the first byte picks the line length
// and the separator, the rest is the file (through a memfd).
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qor_node_utils.h"

namespace {

size_t pairs;

void count(const char *key, const char *value)
{
    pairs += strlen(key) + strlen(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int max_linelen = 2 + data[0] % 64;
    char sep = (data[0] & 0x80) ? ':' : '=';
    int fd = memfd_create("parse_file", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data + 1, size - 1) == (ssize_t)(size - 1)) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
        parse_file(path, max_linelen, sep, count);
    }
    close(fd);
    return 0;
}
