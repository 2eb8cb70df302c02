/*
 * Hooks for an allocation counter placed in the process from outside:
 * its entry points are looked up by name at every call, so the hooks do
 * nothing when no counter is loaded. Also the allocate-if-null helpers.
 */
#include <dlfcn.h>
#include <string.h>
#include "osdep_internal.h"

namespace {

typedef int (*count_fn)(void);
typedef void (*note_fn)(void);

void *counter_entry(const char *name)
{
    if (memcount_no_dl)
        return nullptr;
    return dlsym(RTLD_DEFAULT, name);
}

} // namespace

extern "C" {

int memcount_no_dl = 0;

int get_memcount_simple_malloc_count(void)
{
    count_fn fn = reinterpret_cast<count_fn>(counter_entry("get_current_malloc_count"));
    return fn != nullptr ? fn() : 0;
}

void someone_else_frees_that(void)
{
    note_fn fn = reinterpret_cast<note_fn>(counter_entry("memcount_someone_else_frees_that"));
    if (fn != nullptr)
        fn();
}

void someone_else_allocated_that(void)
{
    note_fn fn = reinterpret_cast<note_fn>(counter_entry("memcount_someone_else_allocated_that"));
    if (fn != nullptr)
        fn();
}

qor_bool qor_can_wait(void)
{
    return true;
}

void *qor_alloc_if_null(void *pointer, size_t size)
{
    if (pointer != nullptr)
        return pointer;
    return qor_alloc(size, qor_can_wait(), 0);
}

void *qor_alloc_and_copy(void *target, const void *source, size_t size)
{
    void *p = qor_alloc_if_null(target, size);
    if (p != nullptr)
        memcpy(p, source, size);
    return p;
}

void *qor_alloc_and_set(void *pointer, int value, size_t size)
{
    void *p = qor_alloc_if_null(pointer, size);
    if (p != nullptr)
        memset(p, value, size);
    return p;
}

} // extern "C"
