// Shared by the files of the TOC reader: the reason text, dump file names,
// sizes and the header length of a version.
#ifndef TOC_READ_IMPL_H
#define TOC_READ_IMPL_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "toc_read.h"
#include "tocconv.h"

namespace wextor_read {

inline void set_reason(char *reason, const char *format, ...) __attribute__((format(printf, 2, 3)));
inline void set_reason(char *reason, const char *format, ...)
{
    if (reason == nullptr)
        return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(reason, TOC_REASON_LEN, format, ap);
    va_end(ap);
}

inline std::string dump_path(const char *prefix, const char *suffix)
{
    return std::string(prefix) + suffix;
}

inline bool has_prefix(const char *prefix)
{
    return prefix != nullptr && *prefix != '\0';
}

// Size of a regular file, -1 when it cannot be looked at.
int64_t file_size(const std::string &path);

// Header length of a version (100 at 126 and later); 0 when unknown.
inline uint32_t header_size(uint32_t version)
{
    return tocconv_struct_sizes(0x42444854u, version);
}

inline uint64_t round_up(uint64_t n, uint64_t step)
{
    return (n + step - 1) / step * step;
}

// Message key of the alternate base of a disk.
inline uint64_t alternate_key(uint64_t wwn)
{
    return wwn | (1ull << 63);
}

} // namespace wextor_read

#endif
