/*
 * Memory and glue wrappers of the portable interface: allocation that can
 * give up locked memory to succeed, object caches, string and memory
 * helpers, byte order and IPv4 text, time, thread-specific data, process
 * and thread identity, the time-stamp counter and the frame-pointer walk.
 */
#ifndef QOR_MEMORY_H
#define QOR_MEMORY_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <pthread.h>
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Memory */
void qor_use_mlock(void);
void *qor_alloc(size_t size, int wait, int zero);
void *qor_realloc(void *ptr, size_t size, size_t oldsize, int zero);
void qor_free(void *ptr, size_t size);

/* Object cache: the handle stands for the object size. */
typedef struct qor_cache *qor_cache_t;
qor_cache_t qor_cache_create(const char *name, size_t size, void (*constructor)(void *),
                             void (*destructor)(void *));
void *qor_cache_alloc(qor_cache_t cache, int wait);
void qor_cache_free(qor_cache_t cache, void *object);
void qor_cache_destroy(qor_cache_t cache);
void qor_cache_shrink(qor_cache_t cache);

/* Strings and memory blocks */
char *qor_strncpy(char *a, const char *b, int length);
char *qor_strcpy(char *d, const char *s);
int qor_strncmp(const char *a, const char *b, int length);
int qor_strcmp(const char *a, const char *b);
int qor_strlen(const char *s);
int qor_strnlen(const char *s, int maxlen);
char *qor_strstr(const char *haystack, const char *needle);
char *qor_strsep(char **s, const char *ct);
qor_u64 qor_strtoul(const char *str, char **endp, int base);
char *qor_strdup(const char *s);
void *qor_copy(void *d, const void *s, int count);
void *qor_move(void *d, const void *s, int count);
int qor_compare_memory(const void *a, const void *b, size_t length);
void *qor_set_memory(void *a, int val, int len);
void *qor_find_memory(const void *haystack, size_t haystacklen, const void *needle, size_t needlelen);
int qor_isalnum(int ch);
int qor_isspace(int ch);
int qor_copy_from_user(void *a, const void *b, size_t length);
int qor_copy_to_user(void *a, const void *b, size_t length);

/* Byte order */
qor_u16 qor_htons(qor_u16 v);
qor_u32 qor_htonl(qor_u32 v);
qor_u32 qor_ntohl(qor_u32 v);
qor_u16 qor_ntohs(qor_u16 v);

/* Time */
void qor_milli_sleep(qor_u32 milliseconds);
int64_t qor_get_time(void);
qor_u64 qor_get_time_in_usec(void);
usec_time_t qor_get_usec_time(void);
long qor_get_random(void);
void qor_sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *));

/* Formatting; the result is the length the whole text would have had. */
int qor_snprintf(char *buffer, size_t len, const char *format, ...) QOR_PRINTF(3, 4);
int qor_vsnprintf(char *buf, size_t size, const char *fmt, va_list args) QOR_PRINTF(3, 0);
#define QOR_ERBUFF_LEN 512
int erbuff_printf(char *buf, const char *format, ...) QOR_PRINTF(2, 3);

/* Thread-specific data */
typedef pthread_key_t qor_thread_key_t;
int qor_thread_key_create(qor_thread_key_t *key, void (*destructor)(void *));
int qor_thread_key_delete(qor_thread_key_t key);
int qor_thread_setspecific(qor_thread_key_t key, const void *ptr);
void *qor_thread_getspecific(qor_thread_key_t key);

/* Identity */
int qor_getpid(void);
int qor_gettid(void);
qor_thread_t qor_my_thread_id(void);
int qor_get_cpu_id(void);
qor_u64 qor_va_to_pa(const void *va);
void qor_set_resched(void);

/* Time-stamp counter and its rates (calibrated once per process). */
qor_u64 qor_cputicks(void);
qor_u32 qor_get_usec_ticks(void);
qor_u32 qor_get_msec_ticks(void);

/* IPv4 and ports */
char *qor_in_ntoa(qor_u32 inet_adr);     /* static buffer */
qor_u32 qor_in_aton(const char *ipadr);  /* network order */
int qor_ip_address_type(const char *ip); /* AF_INET, AF_INET6 or 0 */
qor_bool qor_port_is_listening(const char *host_IP, qor_u32 host_port, int timeout);

/* Callers on the stack (frame-pointer walk) */
void qor_pcstk(int n, void **pcstk);
void *qor_get_callern(int n);
void *qor_get_caller(void);

#ifdef __cplusplus
}
#endif

#endif /* QOR_MEMORY_H */
