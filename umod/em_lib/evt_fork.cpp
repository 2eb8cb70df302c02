/*
 * The program name of the process and the fork-failure event.
 *
 * FFORK_WAIT is for a caller that treats the result as fork's own (0 in the
 * child, the child's pid in the parent): after posting it pauses a second
 * and retries fork(2) until it succeeds, and returns that result, so such
 * a caller never mistakes a failure for a child.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "em_emitters.h"
#include "em_fork.h"
#include "em_post.h"
#include "em_seam.h"
#include "em_wait.h"

namespace {

constexpr char unknown_name[] = "unknowable-program-name";
constexpr size_t link_max = 1023;
constexpr qor_u32 fork_retry_ms = 1000;

/* name_mtx guards name_buf, link_override and the writes of
 * this_program_name: threads that fail their first fork together take the
 * name once and all post the finished one. */
std::mutex name_mtx;
char name_buf[link_max + 1];
const char *link_override = nullptr;

/* Reads the program's link into name_buf and publishes it; under name_mtx. */
void take_name()
{
    char path[64], target[link_max + 1];
    const char *link = link_override;
    if (link == nullptr) {
        snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(getpid()));
        link = path;
    }
    ssize_t n = readlink(link, target, link_max);
    if (n < 0) {
        __atomic_store_n(&this_program_name, static_cast<const char *>(unknown_name), __ATOMIC_RELEASE);
        return;
    }
    target[n] = '\0';
    const char *slash = strrchr(target, '/');
    const char *base = slash != nullptr ? slash + 1 : target;
    memmove(name_buf, base, strlen(base) + 1);
    __atomic_store_n(&this_program_name, static_cast<const char *>(name_buf), __ATOMIC_RELEASE);
}

/* The name, taken by the first caller that finds none. */
const char *program_name()
{
    std::lock_guard<std::mutex> g(name_mtx);
    if (this_program_name == nullptr)
        take_name();
    return this_program_name;
}

} // namespace

extern "C" {

const char *this_program_name = nullptr;

void em_set_program_link(const char *path)
{
    std::lock_guard<std::mutex> g(name_mtx);
    link_override = path;
    __atomic_store_n(&this_program_name, nullptr, __ATOMIC_RELEASE);
}

void set_this_program_name(void)
{
    std::lock_guard<std::mutex> g(name_mtx);
    take_name();
}

int evt_fork_fail(ffork_handle_enum_t how)
{
    int err = errno;
    if (em_has_inited())
        (void)do_emit_fork_fail_event(program_name(), err);
    if (how == FFORK_PANIC)
        qor_panic("fs error %d (%s) on fork(2)\n", err, strerror(err));
    if (how == FFORK_WAIT) {
        for (;;) {
            em_sleep_ms(fork_retry_ms);
            pid_t pid = fork();
            if (pid >= 0)
                return pid;
        }
    }
    errno = err;
    return -1;
}

} // extern "C"
