/*
 * Glue wrappers of the portable interface: strings and memory blocks,
 * byte order, time, formatting, thread-specific data and identity. Each
 * does what the standard function of the same name does.
 */
#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include "osdep_internal.h"

namespace {

/* Kernel thread id of the calling thread, read once per thread. The
 * child of a fork gets a new id: the fork handler forgets the old one. */
thread_local int cached_tid;

// Runs in the child, whose only thread is the copy of the one that forked, so clearing the calling
// thread's own variable is enough.
void forget_tid_after_fork()
{
    cached_tid = 0;
}

// Registers the handler while the program is being loaded. Only the third slot of pthread_atfork,
// the one for the child, is filled: the parent's ids stay valid.
__attribute__((constructor)) void ids_init()
{
    pthread_atfork(nullptr, nullptr, forget_tid_after_fork);
}

} // namespace

extern "C" {

int qor_cached_tid(void)
{
    // Zero can mark an id not yet read because no thread has id 0. The variable is per thread, so
    // no lock is needed.
    if (cached_tid == 0)
        cached_tid = static_cast<int>(syscall(SYS_gettid));
    return cached_tid;
}

/* ---- strings and memory ---- */

char *qor_strncpy(char *a, const char *b, int length)
{
    // Without room for even the terminator, a is left untouched.
    if (length <= 0)
        return a;
    strncpy(a, b, static_cast<size_t>(length));
    // strncpy leaves no terminator when b fills the space, so the last byte is given up for one:
    // length 4 and "abcdef" yield "abc".
    a[length - 1] = '\0';
    return a;
}

char *qor_strcpy(char *d, const char *s)
{
    return strcpy(d, s);
}

int qor_strncmp(const char *a, const char *b, int length)
{
    // Zero or negative lengths compare nothing and count as equal; a negative one cast to size_t
    // would become a huge limit.
    return length <= 0 ? 0 : strncmp(a, b, static_cast<size_t>(length));
}

int qor_strcmp(const char *a, const char *b)
{
    return strcmp(a, b);
}

int qor_strlen(const char *s)
{
    return static_cast<int>(strlen(s));
}

int qor_strnlen(const char *s, int maxlen)
{
    return maxlen <= 0 ? 0 : static_cast<int>(strnlen(s, static_cast<size_t>(maxlen)));
}

char *qor_strstr(const char *haystack, const char *needle)
{
    return const_cast<char *>(strstr(haystack, needle));
}

char *qor_strsep(char **s, const char *ct)
{
    // Overwrites the delimiter in the caller's text and moves *s past it, or sets *s to NULL after
    // the last token. Adjacent delimiters yield empty tokens: "a,,b" splits into "a", "" and "b".
    return strsep(s, ct);
}

qor_u64 qor_strtoul(const char *str, char **endp, int base)
{
    return static_cast<qor_u64>(strtoul(str, endp, base));
}

char *qor_strdup(const char *s)
{
    // The count includes the terminator, so "abc" takes 4 bytes and the memcpy below carries the
    // NUL along.
    int len = qor_strlen(s) + 1;
    char *d = static_cast<char *>(qor_alloc(static_cast<size_t>(len), 1, 0));
    if (d != nullptr)
        memcpy(d, s, static_cast<size_t>(len));
    return d;
}

void *qor_copy(void *d, const void *s, int count)
{
    // The blocks must not overlap; qor_move is the one for overlapping blocks. A count of zero or
    // less touches neither pointer.
    return count <= 0 ? d : memcpy(d, s, static_cast<size_t>(count));
}

void *qor_move(void *d, const void *s, int count)
{
    return count <= 0 ? d : memmove(d, s, static_cast<size_t>(count));
}

int qor_compare_memory(const void *a, const void *b, size_t length)
{
    return memcmp(a, b, length);
}

void *qor_set_memory(void *a, int val, int len)
{
    // Only the low byte of val is stored: 0x1234 fills the block with 0x34.
    return len <= 0 ? a : memset(a, val, static_cast<size_t>(len));
}

void *qor_find_memory(const void *haystack, size_t haystacklen, const void *needle, size_t needlelen)
{
    // An empty needle matches at the very start, whatever the haystack's length.
    if (needlelen == 0)
        return const_cast<void *>(haystack);
    if (needlelen > haystacklen)
        return nullptr;
    return memmem(haystack, haystacklen, needle, needlelen);
}

int qor_isalnum(int ch)
{
    // ch must be EOF or a value that fits an unsigned char; a negative plain char has to be
    // converted first.
    return isalnum(ch);
}

int qor_isspace(int ch)
{
    return isspace(ch);
}

int qor_copy_from_user(void *a, const void *b, size_t length)
{
    // Both pointers are ordinary addresses of this process, so a plain copy does and 0 is the only
    // result.
    memcpy(a, b, length);
    return 0;
}

int qor_copy_to_user(void *a, const void *b, size_t length)
{
    memcpy(a, b, length);
    return 0;
}

/* ---- byte order ---- */

qor_u16 qor_htons(qor_u16 v)
{
    return htons(v);
}
qor_u32 qor_htonl(qor_u32 v)
{
    return htonl(v);
}
qor_u32 qor_ntohl(qor_u32 v)
{
    return ntohl(v);
}
qor_u16 qor_ntohs(qor_u16 v)
{
    return ntohs(v);
}

/* ---- time ---- */

void qor_milli_sleep(qor_u32 milliseconds)
{
    // Split because nanosleep rejects a nanosecond part of a full second or more: 1500 ms becomes
    // 1 s and 500,000,000 ns.
    struct timespec ts = {static_cast<time_t>(milliseconds / 1000),
                          static_cast<long>(milliseconds % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

int64_t qor_get_time(void)
{
    return static_cast<int64_t>(time(nullptr));
}

qor_u64 qor_get_time_in_usec(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return static_cast<qor_u64>(tv.tv_sec) * 1000000ull + static_cast<qor_u64>(tv.tv_usec);
}

usec_time_t qor_get_usec_time(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    // Seconds sit in the upper 32 bits and microseconds in the lower, so 2 s and 5 us give
    // 8589934597. Such values sort by time, but their difference is not a number of microseconds;
    // qor_get_time_in_usec gives 2000005 for the same moment.
    return (static_cast<usec_time_t>(tv.tv_sec) << 32) + static_cast<usec_time_t>(tv.tv_usec);
}

long qor_get_random(void)
{
    return random();
}

void qor_sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *))
{
    // qsort promises no order among elements that compare equal.
    qsort(base, num, size, cmp);
}

/* ---- formatting ---- */

int qor_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    return vsnprintf(buf, size, fmt, args);
}

int qor_snprintf(char *buffer, size_t len, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // n is the length the whole text needs, without the terminator; n >= len means the output was
    // cut.
    int n = vsnprintf(buffer, len, format, ap);
    va_end(ap);
    return n;
}

int erbuff_printf(char *buf, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // No size is passed in, so buf must hold at least QOR_ERBUFF_LEN bytes.
    int n = vsnprintf(buf, QOR_ERBUFF_LEN, format, ap);
    va_end(ap);
    return n;
}

/* ---- thread-specific data ---- */

int qor_thread_key_create(qor_thread_key_t *key, void (*destructor)(void *))
{
    return pthread_key_create(key, destructor);
}

int qor_thread_key_delete(qor_thread_key_t key)
{
    // Runs no destructors: values that threads still hold under the key must be released by the
    // caller.
    return pthread_key_delete(key);
}

int qor_thread_setspecific(qor_thread_key_t key, const void *ptr)
{
    return pthread_setspecific(key, ptr);
}

void *qor_thread_getspecific(qor_thread_key_t key)
{
    return pthread_getspecific(key);
}

/* ---- identity ---- */

int qor_getpid(void)
{
    return static_cast<int>(getpid());
}

int qor_gettid(void)
{
    return qor_cached_tid();
}

qor_thread_t qor_my_thread_id(void)
{
    return static_cast<qor_thread_t>(qor_cached_tid());
}

int qor_get_cpu_id(void)
{
    // Every thread reports CPU 0, so anything indexed by this number shares one slot.
    return 0;
}

qor_u64 qor_va_to_pa(const void *va)
{
    // The address is returned unchanged as a number; no translation takes place.
    return static_cast<qor_u64>(reinterpret_cast<uintptr_t>(va));
}

void qor_set_resched(void) {}

} // extern "C"
