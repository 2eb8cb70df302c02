/*
 * qor_probe: exercises the glue interface from a shell.
 *
 *   qor_probe demo                 named threads printing through the ring
 *   qor_probe print NAME TEXT...   one line from a thread named NAME
 *   qor_probe flood [LINES] [THREADS]  fill the ring; report waits and drops
 *   qor_probe panic [TEXT]         panic (abort, status 134 in a shell)
 *   qor_probe assert               a failing assertion
 *   qor_probe death [TEXT]         qor_death (status 255)
 *   qor_probe lock CASE            a lock misuse; "qor_probe lock" lists them
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <atomic>
#include <string>
#include <unistd.h>
#include "osdep_internal.h"

extern "C" {

/* Thread start functions are exported so the threads carry their names. */
/* The demo's threads print only what they did. */
int ring_writer(void *arg)
{
    // The count travels inside the pointer value itself, so no argument object has to outlive the
    // creating function.
    long n = reinterpret_cast<long>(arg);
    for (long i = 0; i < n; i++)
        qor_print("wrote line %ld of %ld through the print ring\n", i + 1, n);
    return 0;
}

int clock_reader(void *arg)
{
    long n = reinterpret_cast<long>(arg);
    for (long i = 0; i < n; i++) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Nanoseconds are cut to microseconds and zero-padded to six digits: 45678901 ns prints as
        // .045678.
        qor_print("read the monotonic clock: %ld.%06ld s\n", static_cast<long>(ts.tv_sec), ts.tv_nsec / 1000);
    }
    return 0;
}

int self_reporter(void *)
{
    qor_print("running as pid %d, thread %ld\n", static_cast<int>(getpid()), static_cast<long>(gettid()));
    return 0;
}

int flood_writer(void *arg)
{
    long n = reinterpret_cast<long>(arg);
    for (long i = 0; i < n; i++)
        qor_print("flood line %ld from a writer that does not wait for the log file\n", i);
    return 0;
}

} // extern "C"

namespace {

// Lives on the stack of cmd_print and is only borrowed by the thread, which is valid because
// cmd_print joins the thread before it returns.
struct probe_print_arg {
    std::string name;
    std::string text;
};

int named_printer(void *p)
{
    probe_print_arg *a = static_cast<probe_print_arg *>(p);
    // Replaces the name that thread_start set just before calling this function.
    qor_thread_change_name(0, "%s", a->name.c_str());
    qor_print("%s\n", a->text.c_str());
    return 0;
}

int cmd_demo()
{
    qor_thread_change_name(0, "qor_probe main");
    qor_print("synchronous line before the ring starts\n");
    qor_setup_async_printing(0);
    qor_print("asynchronous printing on\n");
    qor_thread_t th[3] = {
        qor_thread_create(ring_writer, reinterpret_cast<void *>(3L)),
        qor_thread_create(clock_reader, reinterpret_cast<void *>(2L)),
        qor_thread_create(self_reporter, nullptr),
    };
    // Joining first guarantees that each thread has issued its lines before the closing one.
    for (qor_thread_t t : th)
        qor_thread_wait(t);
    qor_print("all threads done\n");
    // Returning from main ends the printer thread too, so pending text gets up to two seconds to
    // drain. The ring reads as empty only after the printer has written and flushed its batch.
    qor_wait_for_async_prt_flush(2000000);
    return 0;
}

int cmd_print(int argc, char **argv)
{
    // main has already shifted the arguments: argv[0] is "print", argv[1] the name, and text
    // starts at argv[2].
    if (argc < 3) {
        fprintf(stderr, "usage: qor_probe print NAME TEXT...\n");
        return 2;
    }
    probe_print_arg a;
    a.name = argv[1];
    for (int i = 2; i < argc; i++)
        a.text += (i > 2 ? " " : "") + std::string(argv[i]);
    qor_thread_t t = qor_thread_create(named_printer, &a);
    // A failed creation yields id 0, which was never recorded as joinable, so the wait returns 1
    // and so does the command.
    return qor_thread_wait(t) == 0 ? 0 : 1;
}

int cmd_flood(int argc, char **argv)
{
    long lines = argc > 1 ? atol(argv[1]) : 200000;
    long threads = argc > 2 ? atol(argv[2]) : 4;
    // atol turns text that is not a number into 0, which ends up here as well. The upper bound of
    // 64 is the size of the th array below.
    if (lines <= 0 || threads <= 0 || threads > 64) {
        fprintf(stderr, "usage: qor_probe flood [LINES] [THREADS<=64]\n");
        return 2;
    }
    qor_setup_async_printing(0);
    qor_thread_t th[64];
    // With the defaults, 200000 lines over 4 threads, each writer prints 50000.
    for (long i = 0; i < threads; i++)
        th[i] = qor_thread_create(flood_writer, reinterpret_cast<void *>(lines / threads));
    for (long i = 0; i < threads; i++)
        qor_thread_wait(th[i]);
    qor_wait_for_async_prt_flush(10 * 1000000);
    // Written to stderr directly, so the report does not pass through the ring whose drops it
    // counts.
    fprintf(stderr, "flood: %ld lines, writers waited %u times, %u messages dropped\n", lines,
            qor_prt_waitcnt, qor_prt_dropped_total);
    return 0;
}

/* ---- lock misuse ---- */

qor_mutex_t m1, m2;
qor_rw_t rw;

// One half of the deadlock case: the main thread already holds m2, so this thread gets m1 and then
// blocks on m2.
int hold_m1_then_wait_m2(void *)
{
    qor_mutex_enter(&m1);
    qor_mutex_enter(&m2);
    return 0;
}

// Raised only after the read lock is granted, so it counts actual holders, not threads still
// trying.
std::atomic<int> readers_in{0};

int read_forever(void *)
{
    qor_rw_enter(&rw, RW_READ);
    readers_in++;
    // Keeps the thread alive with the lock held; there is no matching exit.
    pause();
    return 0;
}

int write_waiter(void *)
{
    qor_rw_enter(&rw, RW_WRITE);
    return 0;
}

// Polls every millisecond with no time limit. The condition is a plain function pointer, so the
// lambdas passed in cannot capture and must look at globals.
void wait_until(bool (*cond)())
{
    while (!cond())
        usleep(1000);
}

// One misuse to provoke. run is expected not to return; if it does, cmd_lock reports that as a
// failure.
struct lock_case {
    const char *name;
    const char *what;
    void (*run)();
};

const lock_case lock_cases[] = {
    {"mutex-exit-free", "release a mutex nobody holds", [] { qor_mutex_exit(&m1); }},
    {"mutex-recursive-try", "try-enter a mutex the caller holds",
     [] {
         qor_mutex_enter(&m1);
         qor_mutex_try_enter(&m1);
     }},
    {"cv-not-owner", "wait on a condition without its mutex",
     [] {
         qor_cv_t cv;
         qor_cv_init(&cv);
         qor_cv_wait(&cv, &m1);
     }},
    {"rw-exit-free", "release a free reader/writer lock", [] { qor_rw_exit(&rw); }},
    {"rw-bad-op", "enter with an op other than read or write", [] { qor_rw_enter(&rw, RW_ANY); }},
    {"rw-downgrade-free", "downgrade a lock that is not write-held", [] { qor_rw_downgrade(&rw); }},
    {"rw-recursive-read", "read again while a writer waits",
     [] {
         qor_rw_enter(&rw, RW_READ);
         qor_thread_create_detached(write_waiter, nullptr);
         // The writer must be queued before the second read, or the case would merely read twice
         // with no writer waiting.
         wait_until([] { return qor_rw_waiters(&rw, RW_WRITE) == 1; });
         qor_rw_enter(&rw, RW_READ);
     }},
    {"rw-129-readers", "a 129th concurrent reader",
     [] {
         for (int i = 0; i < QOR_RW_MAX_OWNERS; i++)
             qor_thread_create_detached(read_forever, nullptr);
         // Once all slots are taken by real holders, the main thread's own read is the one beyond
         // QOR_RW_MAX_OWNERS.
         wait_until([] { return readers_in.load() == QOR_RW_MAX_OWNERS; });
         qor_rw_enter(&rw, RW_READ);
     }},
    {"deadlock", "two threads, two mutexes, each waiting for the other",
     [] {
         qor_mutex_enter(&m2);
         qor_thread_create_detached(hold_m1_then_wait_m2, nullptr);
         // Seeing one waiter on m2 proves that the other thread already owns m1, since it enters
         // m1 first. Entering m1 here then closes the cycle.
         wait_until([] { return qor_mutex_waiters(&m2) == 1; });
         qor_mutex_enter(&m1);
     }},
};

int cmd_lock(int argc, char **argv)
{
    // The cases share these globals, so they are initialised before any case runs.
    qor_mutex_init(&m1);
    qor_mutex_init(&m2);
    qor_rw_init(&rw);
    for (const lock_case &c : lock_cases) {
        if (argc > 1 && strcmp(argv[1], c.name) == 0) {
            qor_thread_change_name(0, "qor_probe %s", c.name);
            c.run();
            fprintf(stderr, "lock case %s did not panic\n", c.name);
            return 1;
        }
    }
    // Reached with no case name or an unknown one; the table itself supplies the list, so a new
    // entry shows up here without further edits.
    fprintf(stderr, "usage: qor_probe lock CASE\n");
    for (const lock_case &c : lock_cases)
        fprintf(stderr, "  %-20s %s\n", c.name, c.what);
    return 2;
}

// Skips argv[0], the command name: "panic disk full" gives "disk full", while "panic" alone gives
// dflt.
std::string joined(int argc, char **argv, const char *dflt)
{
    if (argc < 2)
        return dflt;
    std::string s;
    for (int i = 1; i < argc; i++)
        s += (i > 1 ? " " : "") + std::string(argv[i]);
    return s;
}

void usage()
{
    fprintf(stderr, "usage: qor_probe demo | print NAME TEXT... | flood [LINES] [THREADS] |\n"
                    "                 panic [TEXT] | assert | death [TEXT] | lock CASE\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage();
        return 2;
    }
    std::string cmd = argv[1];
    // Drops the program name, so each command finds its own name in argv[0] and its first operand
    // in argv[1].
    argc--;
    argv++;
    if (cmd == "demo")
        return cmd_demo();
    if (cmd == "print")
        return cmd_print(argc, argv);
    if (cmd == "flood")
        return cmd_flood(argc, argv);
    // The temporary string lives until the full call ends, so c_str() stays valid inside it.
    // Passing it through "%s" keeps percent signs in the user's text literal.
    if (cmd == "panic")
        qor_panic("%s", joined(argc, argv, "probe panic").c_str());
    if (cmd == "assert") {
        int reviewer_asked = 1;
        QOR_ASSERT(reviewer_asked == 0);
        return 1;
    }
    if (cmd == "death")
        qor_death("%s", joined(argc, argv, "probe death").c_str());
    if (cmd == "lock")
        return cmd_lock(argc, argv);
    usage();
    return 2;
}
