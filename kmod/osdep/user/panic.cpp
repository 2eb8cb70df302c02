/*
 * Panic: print the message (through the ring when it runs), give pending
 * output up to 2 s, then abort for a core dump, park the thread, or end
 * only the thread, as the process chose. qor_death ends the process with
 * status 255.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include "osdep_internal.h"

extern "C" {
int panic_count;
}

namespace {

int qor_panic_wantcore = 1;
void *qor_panic_pthread_exit;
pthread_mutex_t qor_panic_mtx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t qor_panic_cv = PTHREAD_COND_INITIALIZER;

} // namespace

extern "C" {

void qor_init_panic(int wantcore)
{
    qor_panic_wantcore = wantcore;
    pthread_cond_init(&qor_panic_cv, nullptr);
}

int qor_show_panic(void)
{
    return qor_panic_wantcore;
}

void qor_set_pthread_exit(void *exit_code)
{
    qor_panic_pthread_exit = exit_code;
}

void qor_panic(const char *format, ...)
{
    if (qor_prt_mtx_held())
        __atomic_store_n(&qor_prt_async, 0, __ATOMIC_RELEASE);

    qor_cprint("PANIC [pid: %ld, thread: %ld]: ", static_cast<long>(getpid()),
               static_cast<long>(qor_gettid()));
    va_list ap;
    va_start(ap, format);
    qor_cprint_va(format, ap);
    va_end(ap);
    qor_cprint("\n");
    /* Without the ring the text sits in stdio's buffer: push it out
     * before the process ends. */
    fflush(stdout);
    qor_wait_for_async_prt_flush(__atomic_load_n(&qor_prt_ticks_maxwait, __ATOMIC_RELAXED));

    pthread_mutex_lock(&qor_panic_mtx); /* never released */
    __atomic_add_fetch(&panic_count, 1, __ATOMIC_SEQ_CST);
    if (qor_panic_pthread_exit != nullptr)
        pthread_exit(qor_panic_pthread_exit);
    if (qor_panic_wantcore == 0) {
        for (;;)
            pthread_cond_wait(&qor_panic_cv, &qor_panic_mtx);
    }
    abort();
}

void qor_death(const char *text, ...)
{
    if (text != nullptr) {
        fputs("\nERROR :\t", stdout);
        va_list ap;
        va_start(ap, text);
        vprintf(text, ap);
        va_end(ap);
        fputs("\n", stdout);
        fflush(stdout);
    }
    exit(-1);
}

void stop_me(void)
{
    exit(-1);
}

} // extern "C"
