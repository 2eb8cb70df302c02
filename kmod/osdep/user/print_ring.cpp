/*
 * The asynchronous print ring: writers copy one message each into a
 * 128 KiB ring under qor_prt_mtx and signal; one printer thread writes
 * all text gathered since its last batch to standard output. A writer
 * waits for a full ring at most qor_prt_ticks_maxwait since the printer
 * began its batch, then drops the message and counts it; the printer
 * reports the count after its next batch.
 *
 * Layout: pending text runs from qor_prt_bufread to the NUL at
 * qor_prt_bufwrite, one string of consecutive messages. When the writer
 * wraps to the start of the buffer, the pending text is the string at
 * qor_prt_bufread followed by the one at the start (bufwrite < bufread).
 * A message never covers the byte at qor_prt_bufread.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include "osdep_internal.h"

extern "C" {

int qor_prt_async;
qor_u64 qor_prt_ticks_maxwait = 2000000;
qor_u32 qor_prt_waitcnt;
qor_u32 qor_prt_dropped_total;
qor_u32 qor_prt_writelen_max;
qor_u64 qor_prt_ticks_wrmax;

} // extern "C"

namespace {

pthread_mutex_t qor_prt_mtx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t qor_prt_cv = PTHREAD_COND_INITIALIZER;
thread_local bool prt_mtx_mine;

char *qor_prt_buf;
char *qor_prt_bufmax;
char *qor_prt_bufread;
char *qor_prt_bufwrite;
qor_u32 qor_prt_dropped;
qor_u32 qor_prt_writelen;
qor_u64 qor_prt_ticks_start;

void prt_lock()
{
    pthread_mutex_lock(&qor_prt_mtx);
    prt_mtx_mine = true;
}

void prt_unlock()
{
    prt_mtx_mine = false;
    pthread_mutex_unlock(&qor_prt_mtx);
}

bool ring_empty()
{
    return qor_prt_bufread == qor_prt_bufwrite;
}

/* Where a message of len characters and its NUL can go, or NULL. */
char *find_room(size_t len)
{
    if (qor_prt_bufread > qor_prt_bufwrite)
        return qor_prt_bufwrite + len < qor_prt_bufread ? qor_prt_bufwrite : nullptr;
    if (qor_prt_bufwrite + len < qor_prt_bufmax)
        return qor_prt_bufwrite;
    if (qor_prt_buf + len < qor_prt_bufread)
        return qor_prt_buf;
    return nullptr;
}

/* Microseconds a writer may still wait for room; 0 when none. */
qor_u64 wait_allowed()
{
    qor_u64 maxwait = __atomic_load_n(&qor_prt_ticks_maxwait, __ATOMIC_RELAXED);
    if (qor_prt_ticks_start == 0)
        return maxwait;
    qor_u64 spent = (qor_cputicks() - qor_prt_ticks_start) / qor_get_usec_ticks();
    return spent < maxwait ? maxwait - spent : 0;
}

void drop_message()
{
    qor_prt_dropped++;
    qor_prt_dropped_total++;
    prt_unlock();
}

} // namespace

extern "C" {

void qor_prt_get_state(struct qor_prt_state *st)
{
    prt_lock();
    st->writing = qor_prt_ticks_start != 0;
    st->writing_usec =
        qor_prt_ticks_start != 0 ? (qor_cputicks() - qor_prt_ticks_start) / qor_get_usec_ticks() : 0;
    st->waitcnt = qor_prt_waitcnt;
    st->dropped = qor_prt_dropped;
    st->dropped_total = qor_prt_dropped_total;
    st->writelen_max = qor_prt_writelen_max;
    st->empty = ring_empty();
    prt_unlock();
}

int qor_prt_fits(size_t len)
{
    prt_lock();
    int fits = qor_prt_buf != nullptr && find_room(len) != nullptr;
    prt_unlock();
    return fits;
}

int qor_prt_mtx_held(void)
{
    return prt_mtx_mine;
}

int qor_prt_async_running(void)
{
    return __atomic_load_n(&qor_prt_async, __ATOMIC_ACQUIRE);
}

void qor_print_async_va(const char *format, va_list ap)
{
    char msg[QOR_PRT_MSGMAX];
    int n = vsnprintf(msg, sizeof(msg), format, ap);
    if (n < 0) {
        n = 0;
        msg[0] = '\0';
    } else if (n > QOR_PRT_MSGMAX - 1) {
        n = QOR_PRT_MSGMAX - 1;
    }
    size_t len = static_cast<size_t>(n);

    prt_lock();
    for (int attempt = 0;; attempt++) {
        if (!qor_prt_async_running() || qor_prt_buf == nullptr) {
            /* The ring was switched off (a panic): print directly. */
            prt_unlock();
            fputs(msg, stdout);
            return;
        }
        char *at = find_room(len);
        if (at != nullptr) {
            memcpy(at, msg, len + 1);
            qor_prt_bufwrite = at + len;
            qor_prt_writelen += static_cast<qor_u32>(len);
            pthread_cond_signal(&qor_prt_cv);
            prt_unlock();
            return;
        }
        if (qor_prt_dropped != 0 || attempt > 0) {
            drop_message();
            return;
        }
        qor_u64 wait = wait_allowed();
        if (wait == 0) {
            drop_message();
            return;
        }
        qor_prt_waitcnt++;
        prt_unlock();
        qor_wait_for_async_prt_flush(wait);
        prt_lock();
    }
}

void qor_print_async(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    qor_print_async_va(format, ap);
    va_end(ap);
}

int qor_async_printer(void *arg)
{
    (void)arg;
    prt_lock();
    for (;;) {
        while (ring_empty())
            pthread_cond_wait(&qor_prt_cv, &qor_prt_mtx);
        prt_mtx_mine = true;

        char *batch = qor_prt_bufread;
        char *next;
        size_t len;
        if (qor_prt_bufread < qor_prt_bufwrite) {
            len = static_cast<size_t>(qor_prt_bufwrite - qor_prt_bufread);
            next = qor_prt_bufwrite + 1;
            if (next >= qor_prt_bufmax)
                next = qor_prt_buf;
            if (next == qor_prt_bufread) {
                /* The batch fills the ring from its start: the next one
                 * begins at this batch's NUL, left where it is. */
                next = qor_prt_bufwrite;
            } else {
                *next = '\0';
                qor_prt_bufwrite = next;
            }
        } else {
            len = strlen(qor_prt_bufread);
            next = qor_prt_buf;
        }

        qor_u32 dropped = qor_prt_dropped;
        qor_prt_dropped = 0;
        if (qor_prt_writelen > qor_prt_writelen_max)
            qor_prt_writelen_max = qor_prt_writelen;
        qor_prt_writelen = 0;
        qor_u64 t0 = qor_cputicks();
        qor_prt_ticks_start = t0 ? t0 : 1;
        prt_unlock();

        fwrite(batch, 1, len, stdout);
        if (dropped != 0)
            qor_print_online("Dropped %d messages.\n", static_cast<int>(dropped));
        fflush(stdout);
        qor_u64 took = qor_cputicks() - t0;

        prt_lock();
        if (took > qor_prt_ticks_wrmax)
            qor_prt_ticks_wrmax = took;
        qor_prt_ticks_start = 0;
        qor_prt_bufread = next;
    }
    return 0;
}

void qor_setup_async_printing(int break_lock)
{
    if (break_lock) {
        /* After a fork: the printer of the parent does not exist here. */
        pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
        memcpy(&qor_prt_mtx, &fresh, sizeof(fresh));
        __atomic_store_n(&qor_prt_async, 0, __ATOMIC_RELEASE);
        free(qor_prt_buf);
        qor_prt_buf = nullptr;
    }
    QOR_ASSERT(qor_prt_async == 0);

    qor_get_usec_ticks(); /* the tick rate is measured now, not by a waiting writer */
    char *buf = static_cast<char *>(calloc(1, QOR_PRT_BUFSZ));
    QOR_ASSERT(buf != NULL);
    prt_lock();
    qor_prt_buf = buf;
    qor_prt_bufmax = buf + QOR_PRT_BUFSZ - 2;
    qor_prt_bufread = buf;
    qor_prt_bufwrite = buf;
    qor_prt_dropped = 0;
    qor_prt_writelen = 0;
    qor_prt_ticks_start = 0;
    pthread_cond_init(&qor_prt_cv, nullptr);
    prt_unlock();

    qor_thread_t tid = qor_thread_create_custom_stack(qor_async_printer, nullptr, 1024 * 1024);
    QOR_ASSERT(qor_valid_thread_id(tid));
    __atomic_store_n(&qor_prt_async, 1, __ATOMIC_RELEASE);
}

void qor_wait_for_async_prt_flush(qor_u64 usecs_max)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (!qor_prt_async_running())
            return;
        pthread_mutex_lock(&qor_prt_mtx);
        bool empty = ring_empty();
        pthread_mutex_unlock(&qor_prt_mtx);
        if (empty)
            return;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t spent_ns =
            static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
        if (static_cast<qor_u64>(spent_ns / 1000) >= usecs_max)
            return;
        struct timespec tick = {0, 10 * 1000 * 1000};
        nanosleep(&tick, nullptr);
    }
}

} // extern "C"
