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

#include "em_emitters.h"
#include "em_fork.h"
#include "em_post.h"
#include "em_seam.h"
#include "em_wait.h"

namespace {

constexpr char unknown_name[] = "unknowable-program-name";
constexpr size_t link_max = 1023;
constexpr qor_u32 fork_retry_ms = 1000;

char name_buf[link_max + 1];
const char *link_override = nullptr;

} // namespace

extern "C" {

const char *this_program_name = nullptr;

void em_set_program_link(const char *path)
{
    link_override = path;
    this_program_name = nullptr;
}

void set_this_program_name(void)
{
    char path[64], target[link_max + 1];
    const char *link = link_override;
    if (link == nullptr) {
        snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(getpid()));
        link = path;
    }
    ssize_t n = readlink(link, target, link_max);
    if (n < 0) {
        this_program_name = unknown_name;
        return;
    }
    target[n] = '\0';
    const char *slash = strrchr(target, '/');
    const char *base = slash != nullptr ? slash + 1 : target;
    memmove(name_buf, base, strlen(base) + 1);
    this_program_name = name_buf;
}

int evt_fork_fail(ffork_handle_enum_t how)
{
    int err = errno;
    if (em_has_inited()) {
        if (this_program_name == nullptr)
            set_this_program_name();
        (void)do_emit_fork_fail_event(this_program_name, err);
    }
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
