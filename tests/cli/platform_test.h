// Shared by the platform suites: a fixed system series answered through
// the text-conversion library's seam, a fresh platform cache per test,
// and temporary files.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cli_seam.h"
#include "qor_print.h"
#include "qor_test_tmp.h"
#include "qor_textconv.h"
#include "textconv_seam.h"

namespace platform_test {

inline qor_u32 &series_answer()
{
    static qor_u32 s = 0;
    return s;
}

inline int fake_series_ioctl(void *buf)
{
    auto *ss = static_cast<sc_sysseries_t *>(buf);
    ss->ss_hdr.io_status = 0;
    ss->ss_series = series_answer();
    return 0;
}

// The kernel reports series s from now on; nothing cached is forgotten.
inline void kernel_series(qor_u32 s)
{
    series_answer() = s;
    qor_textconv_set_ioctl(fake_series_ioctl);
    qor_textconv_reset_series();
}

// A fresh process's view with series s.
inline void fresh_series(qor_u32 s)
{
    kernel_series(s);
    cli_reset_platform();
}

// A file of this content under $TMPDIR; removed by the destructor.
struct temp_file {
    std::string path;
    explicit temp_file(const std::string &content, const char *prefix = "plat")
    {
        path = qor_test_tmp_template(prefix);
        int fd = mkstemp(path.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
    }
    ~temp_file() { unlink(path.c_str()); }
};

// Diagnostic prints without their time prefix while it lives.
struct no_print_prefix {
    int saved = qor_print_use_timestamp;
    no_print_prefix() { qor_print_use_timestamp = 0; }
    ~no_print_prefix() { qor_print_use_timestamp = saved; }
};

// A path under $TMPDIR that does not exist.
inline std::string missing_path(const char *prefix)
{
    std::string p = qor_test_tmp_template(prefix);
    int fd = mkstemp(p.data());
    close(fd);
    unlink(p.c_str());
    return p;
}

} // namespace platform_test
