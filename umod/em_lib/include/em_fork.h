/*
 * The process's program name and the event of a failed fork.
 */
#ifndef EM_FORK_H
#define EM_FORK_H

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ffork_handle_enum { FFORK_RETURN = 0, FFORK_WAIT = 1, FFORK_PANIC = 2 } ffork_handle_enum_t;

/* File name of the running program without its directory; NULL until set. */
extern const char *this_program_name;

void set_this_program_name(void);

/* Call right after a failed fork(2), errno as it left it.  Posts the
 * fork-failure event (when the producer is initialised), then returns -1
 * (FFORK_RETURN), stops the process (FFORK_PANIC), or retries fork(2) once
 * a second until it succeeds and returns its result (FFORK_WAIT). */
int evt_fork_fail(ffork_handle_enum_t how);

#ifdef __cplusplus
}
#endif

#endif /* EM_FORK_H */
