/*
 * Threads: every thread is started here and named after its start
 * function (dladdr), so that its printed lines show who printed them.
 */
#ifndef QOR_THREAD_H
#define QOR_THREAD_H

#include <stddef.h>
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*qor_thread_fn_t)(void *arg);

/* Start record handed to a new thread; freed by it before fn runs. */
typedef struct {
    qor_thread_fn_t vfp;
    void *arg;
} qor_thread_wrapper_t;

qor_thread_t qor_thread_create(qor_thread_fn_t fn, void *arg);
qor_thread_t qor_thread_create_custom_stack(qor_thread_fn_t fn, void *arg, size_t size);
qor_thread_t qor_thread_create_detached(qor_thread_fn_t fn, void *arg);
int qor_thread_join(qor_thread_t th, int *retval); /* 0 ok, 1 failed */
long qor_thread_wait(qor_thread_t tid);
int qor_valid_thread_id(qor_thread_t tid);
/* Names the calling thread; id is not used. */
void qor_thread_change_name(qor_thread_t id, const char *fmt, ...) QOR_PRINTF(2, 3);
void qor_set_thread_high_priority(void);
/* Called by the start wrapper just before fn runs; a program may interpose. */
void qor_thread_wrapper_perprog(qor_thread_fn_t vfp);

#ifdef __cplusplus
}
#endif

#endif /* QOR_THREAD_H */
