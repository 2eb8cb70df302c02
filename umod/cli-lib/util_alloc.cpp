/*
 * Allocation wrappers (plain, and counting for leak hunts), traced mutex
 * wrappers, and the small functions that serve as places to stop a
 * debugger and as plug-in callbacks.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qor_print.h"
#include "qor_util.h"

extern "C" {

// Running totals behind the leak count: the util_cnt_ allocators update them and util_cnt_print
// reports them, while the plain wrappers leave them alone, so a block should be taken and released
// through the same family.
int util_cnt_nbmalloc = 0;
int util_cnt_szmalloc = 0;
int util_cnt_nbfree = 0;

void *util_malloc(size_t size)
{
    return malloc(size);
}

void *util_realloc(void *pt, size_t size)
{
    return realloc(pt, size);
}

void util_free(void *pt)
{
    free(pt);
}

void *util_cnt_malloc(const char *, int, size_t size)
{
    void *p = malloc(size);
    if (p == nullptr)
        return nullptr;
    // Filled with nonzero bytes so that a caller counting on cleared memory shows up early.
    memset(p, 0xFF, size);
    util_cnt_nbmalloc++;
    util_cnt_szmalloc += (int)size;
    return p;
}

void *util_cnt_realloc(const char *, int, void *pt, size_t size)
{
    void *p = realloc(pt, size);
    // On failure the old block stays valid and the caller's, and no count moves.
    if (p == nullptr)
        return nullptr;
    // Counted as one malloc and one free: 3 and 1 become 4 and 2, still 2 remaining. The size
    // total gains the whole new size, not the growth.
    util_cnt_nbmalloc++;
    util_cnt_szmalloc += (int)size;
    util_cnt_nbfree++;
    return p;
}

void util_cnt_free(const char *, int, void *pt)
{
    util_cnt_nbfree++;
    free(pt);
}

void freeifnonnull(void *pt)
{
    // util_cnt_free counts even a null pointer, which would lower the remaining number.
    if (pt != nullptr)
        util_cnt_free(__FILE__, __LINE__, pt);
}

void util_cnt_print(void)
{
    printf("number of malloc: %i\n", util_cnt_nbmalloc);
    printf("malloc size     : %i B\n", util_cnt_szmalloc);
    printf("number of free  : %i \n", util_cnt_nbfree);
    printf("number remaining: %i \n", util_cnt_nbmalloc - util_cnt_nbfree);
}

void util_mutex_enter(qor_mutex_t *m, const char *file, const char *func, int line)
{
    // Printed before blocking, so an enter without its "done" marks a waiting thread.
    printf("mutex: enter(%s , %s , %i) wait ....\n", file, func, line);
    qor_mutex_enter(m);
    printf("mutex: enter(%s , %s , %i) done\n", file, func, line);
}

void util_mutex_exit(qor_mutex_t *m, const char *file, const char *func, int line)
{
    printf("mutex: exit(%s , %s , %i) wait ....\n", file, func, line);
    qor_mutex_exit(m);
    printf("mutex: exit(%s , %s , %i) done\n", file, func, line);
}

int breakpoint(void)
{
    qor_print("Break\n");
    return 0;
}

int breakPoint_onError(void)
{
    return 0;
}

void noopfct(void *) {}

void die_now(int value)
{
    exit(value);
}

int int_add(int a, int b)
{
    return a + b;
}

} // extern "C"
