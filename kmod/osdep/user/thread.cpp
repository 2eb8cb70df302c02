/*
 * Threads of the portable interface. A new thread names itself after its
 * start function (dladdr, so start functions are exported with C
 * linkage), then runs it. Joinable threads created here are remembered
 * until joined, so that a second join, or a join of a detached thread,
 * fails with 1 instead of touching a thread that no longer exists.
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <mutex>
#include <unordered_set>
#include "osdep_internal.h"

namespace {

std::mutex joinable_mtx;
std::unordered_set<pthread_t> *joinable; /* never freed: threads may outlive statics */

bool forget_joinable(pthread_t th)
{
    std::lock_guard<std::mutex> g(joinable_mtx);
    return joinable != nullptr && joinable->erase(th) == 1;
}

void name_after(qor_thread_fn_t fn)
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(fn), &info) != 0 && info.dli_sname != nullptr) {
        qor_thread_change_name(0, "%s", info.dli_sname);
    } else {
        char name[32];
        snprintf(name, sizeof(name), "Static function %p", reinterpret_cast<void *>(fn));
        qor_thread_change_name(0, "%s", name);
    }
}

void *thread_start(void *p)
{
    qor_thread_wrapper_t *w = static_cast<qor_thread_wrapper_t *>(p);
    qor_thread_fn_t fn = w->vfp;
    void *arg = w->arg;
    name_after(fn);
    qor_free(w, sizeof(*w));
    qor_thread_wrapper_perprog(fn);
    return reinterpret_cast<void *>(static_cast<intptr_t>(fn(arg)));
}

enum class start_kind { joinable, custom_stack, detached };

void report_failure(start_kind kind, qor_thread_fn_t fn, void *arg, int err)
{
    if (kind == start_kind::detached)
        qor_print("Failed to create detached thread %p/%p: %s\n", reinterpret_cast<void *>(fn), arg,
                  strerror(err));
    else
        qor_print("Failed to create thread %p/%p: %s\n", reinterpret_cast<void *>(fn), arg, strerror(err));
}

qor_thread_t start_thread(qor_thread_fn_t fn, void *arg, start_kind kind, size_t stack)
{
    qor_thread_wrapper_t *w = static_cast<qor_thread_wrapper_t *>(qor_alloc(sizeof(*w), 1, 0));
    if (w == nullptr) {
        report_failure(kind, fn, arg, ENOMEM);
        return 0;
    }
    w->vfp = fn;
    w->arg = arg;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    int rc = 0;
    if (kind == start_kind::detached)
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0 && kind == start_kind::custom_stack)
        rc = pthread_attr_setstacksize(&attr, stack);
    pthread_t th = 0;
    if (rc == 0) {
        /* Remember the handle before the thread can end; the lock keeps
         * a join from looking before it is recorded. */
        std::lock_guard<std::mutex> g(joinable_mtx);
        rc = pthread_create(&th, &attr, thread_start, w);
        if (rc == 0 && kind != start_kind::detached) {
            if (joinable == nullptr)
                joinable = new std::unordered_set<pthread_t>;
            joinable->insert(th);
        }
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        qor_free(w, sizeof(*w));
        report_failure(kind, fn, arg, rc);
        return 0;
    }
    return static_cast<qor_thread_t>(th);
}

} // namespace

extern "C" {

qor_thread_t qor_thread_create(qor_thread_fn_t fn, void *arg)
{
    return start_thread(fn, arg, start_kind::joinable, 0);
}

qor_thread_t qor_thread_create_custom_stack(qor_thread_fn_t fn, void *arg, size_t size)
{
    return start_thread(fn, arg, start_kind::custom_stack, size);
}

qor_thread_t qor_thread_create_detached(qor_thread_fn_t fn, void *arg)
{
    return start_thread(fn, arg, start_kind::detached, 0);
}

int qor_thread_join(qor_thread_t th, int *retval)
{
    if (!forget_joinable(static_cast<pthread_t>(th)))
        return 1;
    void *res = nullptr;
    if (pthread_join(static_cast<pthread_t>(th), &res) != 0)
        return 1;
    if (retval != nullptr)
        *retval = static_cast<int>(reinterpret_cast<intptr_t>(res));
    return 0;
}

long qor_thread_wait(qor_thread_t tid)
{
    return qor_thread_join(tid, nullptr);
}

int qor_valid_thread_id(qor_thread_t tid)
{
    return tid != 0;
}

void qor_thread_change_name(qor_thread_t id, const char *fmt, ...)
{
    (void)id;
    char text[QOR_THREAD_NAME_LEN];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n < 0)
        text[0] = '\0';

    /* Double every '%': the name is later part of a print format. A '%'
     * whose double no longer fits is dropped, so the name never ends in
     * a lone conversion character. */
    const size_t max = QOR_THREAD_NAME_LEN - 1;
    size_t o = 0;
    for (const char *p = text; *p != '\0' && o < max; p++) {
        if (*p == '%') {
            if (o + 2 > max)
                break;
            thread_name[o++] = '%';
        }
        thread_name[o++] = *p;
    }
    thread_name[o] = '\0';
}

void qor_set_thread_high_priority(void) {}

void qor_thread_wrapper_perprog(qor_thread_fn_t vfp)
{
    (void)vfp;
}

} // extern "C"
