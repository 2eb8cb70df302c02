/*
 * Shared inside libpr: the seam's sleep, clock and path, the library's
 * assertion (reported at file "prlib"), a guard for its mutexes, the one
 * ioctl exchange of the table calls, bounded name copies and the cached
 * handle of the repository server.
 */
#ifndef PR_IMPL_H
#define PR_IMPL_H

#include <time.h>

#include "qor_osdep.h"
#include "qor_pr.h"

#define PR_ASSERT(cond)                                                            \
    do {                                                                           \
        if (!(cond)) {                                                             \
            qor_print_no_evt("Assertion failed: %s\n", #cond);                     \
            qor_panic("Assertion point: file: %s, line: %d\n", "prlib", __LINE__); \
        }                                                                          \
    } while (0)

namespace pr {

/* Holds a mutex for its scope. */
class mutex_guard {
public:
    explicit mutex_guard(qor_mutex_t *m) : m_(m) { qor_mutex_enter(m_); }
    ~mutex_guard() { qor_mutex_exit(m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

private:
    qor_mutex_t *m_;
};

void sleep_ms(qor_u32 ms);
int clock_now(struct timespec *now);
const char *vvadmin_path();

/* True when name fits its 255-byte field (at most 254 characters). */
bool name_fits(const char *name);
/* Copies at most 254 characters and always terminates the field. */
void copy_name(char *field, const char *name);

/* A zero-filled buffer of the command's size; the call's steps 3 and 4:
 * PR_EIO when the call or the kernel failed, else the reply's err (17
 * becomes PR_EIO).  The caller copies out and frees the buffer. */
void *ioctl_buffer(ioctl_enum_t cmd, qor_u32 size);
pr_error_t ioctl_exchange(void *buf);
/* ioctl_exchange and ioctl_free, for calls without reply data. */
pr_error_t ioctl_status(void *buf);

/* The handle of "pr", 0 when it cannot be found; forget() drops a handle
 * that sends answered as gone, so that the next need looks it up again. */
qor_u64 server_handle(int retry);
void forget_server_handle(qor_u64 ph);
/* True when a send result says the handle no longer names a server. */
bool handle_gone(qor_u32 send_result);

} // namespace pr

#endif /* PR_IMPL_H */
