/*
 * Clang's thread-safety analysis: which lock guards a field, which locks a
 * function takes, lets go or needs held.  The lint build (scripts/test
 * --lint) checks them with -Wthread-safety; other compilers ignore them.
 */
#ifndef QOR_THREAD_ANNOTATIONS_H
#define QOR_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define QOR_TSA(x) __attribute__((x))
#else
#define QOR_TSA(x)
#endif

#define CAPABILITY(x)        QOR_TSA(capability(x))
#define SCOPED_CAPABILITY    QOR_TSA(scoped_lockable)
#define GUARDED_BY(x)        QOR_TSA(guarded_by(x))
#define PT_GUARDED_BY(x)     QOR_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QOR_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...)  QOR_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...)        QOR_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...)         QOR_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...)         QOR_TSA(release_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QOR_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...)     QOR_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...)        QOR_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QOR_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) QOR_TSA(lock_returned(x))
/* For a function whose locking the analysis cannot follow (a lock taken
 * or let go for its caller, a hand-over to another function): say why
 * beside it. */
#define NO_THREAD_SAFETY_ANALYSIS QOR_TSA(no_thread_safety_analysis)

#endif
