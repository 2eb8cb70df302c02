/*
 * Callers on the stack by the frame-pointer chain. The walk stays inside
 * the 16 KiB-aligned block that holds the walker's own frame, and inside
 * the thread's stack, and only moves to higher addresses, so a chain
 * broken by code without frame pointers ends the walk instead of reading
 * outside the stack.
 */
#include <pthread.h>
#include <stdint.h>
#include "osdep_internal.h"

namespace {

constexpr uintptr_t block_mask = ~static_cast<uintptr_t>(0x3FFF);

thread_local uintptr_t stack_top; /* highest address of this thread's stack */

uintptr_t thread_stack_top()
{
    if (stack_top == 0) {
        pthread_attr_t attr;
        void *addr = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            if (pthread_attr_getstack(&attr, &addr, &size) != 0)
                size = 0;
            pthread_attr_destroy(&attr);
        }
        stack_top = size != 0 ? reinterpret_cast<uintptr_t>(addr) + size : UINTPTR_MAX;
    }
    return stack_top;
}

struct frame {
    struct frame *next; /* the caller's frame */
    void *ret;          /* return address into the caller */
};

/* A frame the walk may read: in the block, above the previous frame and
 * wholly below the top of the stack. */
inline bool frame_ok(const frame *f, uintptr_t base, uintptr_t lowest, uintptr_t top)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(f);
    return a != 0 && (a & block_mask) == base && a >= lowest && (a & 7) == 0 && a + sizeof(frame) <= top;
}

/* Return addresses starting at frame f: out[0] = f->ret. */
__attribute__((no_sanitize_address, noinline)) int walk(const frame *f, uintptr_t base, void **out, int n)
{
    uintptr_t top = thread_stack_top();
    uintptr_t lowest = reinterpret_cast<uintptr_t>(f);
    int i = 0;
    for (; i < n; i++) {
        if (!frame_ok(f, base, lowest, top))
            break;
        out[i] = f->ret;
        lowest = reinterpret_cast<uintptr_t>(f) + sizeof(frame);
        f = f->next;
    }
    for (int j = i; j < n; j++)
        out[j] = nullptr;
    return i;
}

} // namespace

extern "C" {

__attribute__((noinline)) void qor_pcstk(int n, void **pcstk)
{
    QOR_ASSERT(n >= 1);
    const frame *own = static_cast<const frame *>(__builtin_frame_address(0));
    walk(own, reinterpret_cast<uintptr_t>(own) & block_mask, pcstk, n);
    asm volatile("" ::: "memory"); /* keep this frame alive: no tail call */
}

__attribute__((noinline, no_sanitize_address)) void *qor_get_callern(int n)
{
    const frame *own = static_cast<const frame *>(__builtin_frame_address(0));
    uintptr_t base = reinterpret_cast<uintptr_t>(own) & block_mask;
    uintptr_t top = thread_stack_top();
    const frame *f = own;
    uintptr_t lowest = reinterpret_cast<uintptr_t>(own);
    for (int i = 1; i < n; i++) {
        if (!frame_ok(f, base, lowest, top))
            return nullptr;
        lowest = reinterpret_cast<uintptr_t>(f) + sizeof(frame);
        f = f->next;
    }
    if (n < 1 || !frame_ok(f, base, lowest, top))
        return nullptr;
    return f->ret;
}

__attribute__((noinline, no_sanitize_address)) void *qor_get_caller(void)
{
    /* The caller's frame records where the caller returns to. */
    const frame *own = static_cast<const frame *>(__builtin_frame_address(0));
    uintptr_t base = reinterpret_cast<uintptr_t>(own) & block_mask;
    uintptr_t top = thread_stack_top();
    const frame *f = own->next;
    if (!frame_ok(own, base, reinterpret_cast<uintptr_t>(own), top) ||
        !frame_ok(f, base, reinterpret_cast<uintptr_t>(own) + sizeof(frame), top))
        return nullptr;
    return f->ret;
}

__attribute__((noinline, no_sanitize_address)) void qor_capture_callers(void **out, int n)
{
    const frame *own = static_cast<const frame *>(__builtin_frame_address(0));
    uintptr_t base = reinterpret_cast<uintptr_t>(own) & block_mask;
    const frame *caller = own->next; /* the lock operation's frame */
    if (!frame_ok(caller, base, reinterpret_cast<uintptr_t>(own), thread_stack_top())) {
        for (int i = 0; i < n; i++)
            out[i] = nullptr;
        return;
    }
    walk(caller, base, out, n);
    asm volatile("" ::: "memory");
}

} // extern "C"
