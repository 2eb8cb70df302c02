/*
 * The node server's start-up: forking with the fork-failure report,
 * daemonizing, detached threads, the file-service endpoint and the server
 * set-up that main runs before the request loop.
 */
#ifndef HULMAD_START_H
#define HULMAD_START_H

#include "em_fork.h"
#include "qor_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* fork(2); the time-stamp prefix of printed lines is off in the child. */
int fork_or_evt(ffork_handle_enum_t now_what);
/* Forks twice; the grandchild goes on as the daemon in a new session. */
void become_a_daemon(void);
/* A detached thread, or "hulmad: could not create %s thread." and exit 1. */
void crthread_detached(qor_thread_fn_t proc, void *arg, const char *name);
/* Binds this process's endpoint to "<N>.node", or exits with 1. */
void bind_client_to_nameserver(void);
void init_server(void);
/* The daemon's start: configuration, device, logging, daemonizing,
 * repository client, server set-up, then the request loop. */
int hulmad_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
